#!/bin/sh
# gui/ and core/ ask media/ to act on pipelines and the ICE agent: neither calls GStreamer or
# libnice itself. Lists every call that says otherwise.
root=${1:?usage: layering.sh SOURCE_DIR}
found=$(grep -nE '(^|[^A-Za-z0-9_])(gst|nice)_[a-z0-9_]+[[:space:]]*\(' \
  "$root"/gui/*.cpp "$root"/gui/*.h "$root"/core/*.cpp "$root"/core/*.h | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
if [ -n "$found" ]; then
  echo "GStreamer or libnice called outside media/:"
  echo "$found"
  exit 1
fi
