#!/usr/bin/env bash
# Test hosts behind a NAT, in network namespaces:
#   home-ID (client, 10.200.1.2) -- rtr-ID (10.200.1.1 | 10.200.2.1, masquerade with port
#   randomisation) -- fac-ID (simulator and coturn, 10.200.2.2).
# usage: netns.sh up ID | down ID
set -euo pipefail
cmd=${1:?up|down}; id=${2:?run id}
home=home-$id; rtr=rtr-$id; fac=fac-$id
made=()
down() {
  local ns
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
}
case $cmd in
up)
  # A step that fails or is interrupted part-way removes the namespaces this call made (and
  # only those: a name already taken belongs to someone else).
  trap 'rc=$?; if [ "$rc" != 0 ]; then down "${made[@]}"; fi' EXIT
  trap 'exit 130' INT; trap 'exit 143' TERM
  for ns in "$home" "$rtr" "$fac"; do ip netns add "$ns"; made+=("$ns"); done
  ip link add h0 netns "$home" type veth peer name r-h netns "$rtr"
  ip link add f0 netns "$fac" type veth peer name r-f netns "$rtr"
  ip -n "$home" addr add 10.200.1.2/24 dev h0
  ip -n "$rtr" addr add 10.200.1.1/24 dev r-h
  ip -n "$rtr" addr add 10.200.2.1/24 dev r-f
  ip -n "$fac" addr add 10.200.2.2/24 dev f0
  for ns in "$home" "$rtr" "$fac"; do ip -n "$ns" link set lo up; done
  ip -n "$home" link set h0 up; ip -n "$rtr" link set r-h up; ip -n "$rtr" link set r-f up; ip -n "$fac" link set f0 up
  ip -n "$home" route add default via 10.200.1.1
  ip -n "$fac" route add default via 10.200.2.1
  ip netns exec "$rtr" sysctl -qw net.ipv4.ip_forward=1
  # Port randomisation, so the server-reflexive port differs from the host port.
  ip netns exec "$rtr" nft 'table ip nat { chain post { type nat hook postrouting priority srcnat; oifname "r-f" meta l4proto udp masquerade to :20000-20999 random; oifname "r-f" masquerade; }; }'
  ;;
down)
  down "$home" "$rtr" "$fac"
  ;;
*) echo "usage: $0 up|down ID" >&2; exit 2 ;;
esac
