#!/usr/bin/env bash
# Purges exactly the Debian packages named in FILE (one a line) that are still on the system,
# and nothing else: dpkg removes only what it is named, and refuses to remove a package of
# the list that a package outside it still needs. Those stay, are named, and are what FILE
# lists afterwards (empty when all went). No autoremove: packages that apt marked as
# automatic stay too.
#   purge-packages.sh FILE
# Like dpkg, it acts on DPKG_ROOT when that is set.
set -euo pipefail
list=${1:?usage: purge-packages.sh FILE}
state() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }

mapfile -t named < <(grep -v '^[[:space:]]*$' "$list" | sort -u)
present=()
for p in "${named[@]}"; do
  case $(state "$p") in "" | not-installed) ;; *) present+=("$p") ;; esac
done
if ((${#present[@]} == 0)); then
  echo "none of the ${#named[@]} recorded packages is still installed"
  : >"$list"
  exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# One dpkg run for the whole list, so that packages of the list that depend on each other
# go together.
DEBIAN_FRONTEND=noninteractive dpkg --log="${DPKG_ROOT:-}/var/log/dpkg.log" --purge "${present[@]}" >"$out" 2>&1 || true
purged=() kept=()
for p in "${present[@]}"; do
  case $(state "$p") in "" | not-installed) purged+=("$p") ;; *) kept+=("$p") ;; esac
done
if ((${#purged[@]})); then echo "purged ${#purged[@]} packages: ${purged[*]}"; fi
if ((${#kept[@]})); then
  echo "kept ${#kept[@]} that other packages need: ${kept[*]}"
  grep -E 'depends on' "$out" | sed 's/^ */  /' || true
fi
printf '%s\n' "${kept[@]}" | grep . >"$list" || true
