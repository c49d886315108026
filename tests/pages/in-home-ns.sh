#!/bin/sh
# Runs a test inside the client's side of the test NAT when the test environment made one.
if [ -n "$KESTRIN_NS_HOME" ]; then exec ip netns exec "$KESTRIN_NS_HOME" "$@"; fi
exec "$@"
