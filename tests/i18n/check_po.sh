#!/usr/bin/env bash
# The translations are complete and follow the code: the template equals what the code's
# marked texts make now, and every language of po/LINGUAS translates all of it (no
# untranslated or fuzzy entry) in a catalog that msgfmt --check accepts.
#   check_po.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=${1:?source dir} BUILD=${2:?build dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-po.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
fix="run: cmake --build $BUILD --target update-po
then translate every new or fuzzy entry in po/*.po (msgfmt --statistics shows what is left) and commit po/"

cmake -DSRC="$SRC" -DOUT="$work/now.pot" -P "$SRC/po/template.cmake" >"$work/xgettext.log" 2>&1 ||
  { cat "$work/xgettext.log"; echo "FAIL: the template cannot be made from the code"; exit 1; }
strip_date() { grep -v '^"POT-Creation-Date:' "$1"; }
if ! diff <(strip_date "$SRC/po/vantle.pot") <(strip_date "$work/now.pot") >"$work/pot.diff"; then
  echo "FAIL: po/vantle.pot is out of date: texts were marked, changed or removed in the code since the"
  echo "update target last ran. The differences (< template, > code):"
  head -n 60 "$work/pot.diff"
  echo "To fix it, $fix"
  fails=$((fails + 1))
fi

while read -r lang; do
  case $lang in ''|'#'*) continue ;; esac
  po=$SRC/po/$lang.po
  [ -f "$po" ] || { echo "FAIL: po/LINGUAS names $lang, but po/$lang.po does not exist"; fails=$((fails + 1)); continue; }
  if ! stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1); then
    echo "FAIL: msgfmt --check rejects po/$lang.po:"; echo "$stats"; fails=$((fails + 1)); continue
  fi
  echo "po/$lang.po: $stats"
  if grep -qE 'untranslated|fuzzy' <<<"$stats"; then
    echo "FAIL: po/$lang.po is not complete. To fix it, $fix"; fails=$((fails + 1))
  fi
  # Every text of the template has its translation here (not only the ones msgfmt counts).
  if ! msgcmp "$po" "$SRC/po/vantle.pot" >"$work/msgcmp-$lang.log" 2>&1; then
    echo "FAIL: po/$lang.po lacks texts of the template:"; head -n 20 "$work/msgcmp-$lang.log"
    echo "To fix it, $fix"; fails=$((fails + 1))
  fi
done <"$SRC/po/LINGUAS"
exit $((fails > 0))
