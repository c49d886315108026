#!/usr/bin/env bash
# Test hosts behind a NAT, in network namespaces:
#   home-ID (client, 10.200.1.2) -- rtr-ID (10.200.1.1 | 10.200.2.1, masquerade with port
#   randomisation) -- fac-ID (simulator and coturn, 10.200.2.2).
# usage: netns.sh up ID [SHAPE] | down ID
# SHAPE gives the client's machine the addresses that families' machines have:
#   one         one address (default)
#   two-addr    two addresses on h0 (10.200.1.2 and 10.200.1.3), both behind the NAT
#   two-if      a second interface h1 (10.200.4.2) on a second link to the router
#   unrouted    beside h0, a veth pair inside the home (10.200.3.1, 10.200.3.2), as a container
#               bridge or VPN gives: those addresses have no way to the facility and back
#   ipv6        IPv6 on h0: a link-local address and a unique local one (fd00:200:1::2)
# Every IPv4 address is added without a broadcast address ("ip addr add A/24 dev X", no
# "brd +"), as hand-made and some tool-made set-ups are: getifaddrs then reports the address
# itself as the interface's broadcast, and the client must still take it for its own. The
# destination tests (tests/safety) cover the other form, "brd +", beside it.
set -euo pipefail
cmd=${1:?up|down}; id=${2:?run id}; shape=${3:-one}
if [ "$(id -u)" -ne 0 ]; then echo "netns.sh: network namespaces need root; run it as root" >&2; exit 1; fi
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
  case $shape in
  one) ;;
  two-addr) ip -n "$home" addr add 10.200.1.3/24 dev h0 ;;
  two-if)
    ip link add h1 netns "$home" type veth peer name r-h1 netns "$rtr"
    ip -n "$home" addr add 10.200.4.2/24 dev h1
    ip -n "$rtr" addr add 10.200.4.1/24 dev r-h1
    ip -n "$home" link set h1 up; ip -n "$rtr" link set r-h1 up ;;
  unrouted)
    ip -n "$home" link add v0 type veth peer name v1
    ip -n "$home" addr add 10.200.3.1/24 dev v0
    ip -n "$home" addr add 10.200.3.2/24 dev v1
    ip -n "$home" link set v0 up; ip -n "$home" link set v1 up ;;
  ipv6)
    ip netns exec "$home" sysctl -qw net.ipv6.conf.h0.disable_ipv6=0
    ip -n "$home" addr add fe80::1:2/64 dev h0 nodad
    ip -n "$home" addr add fd00:200:1::2/64 dev h0 nodad ;;
  *) echo "netns.sh: unknown shape $shape" >&2; exit 2 ;;
  esac
  ;;
down)
  down "$home" "$rtr" "$fac"
  ;;
*) echo "usage: $0 up|down ID" >&2; exit 2 ;;
esac
