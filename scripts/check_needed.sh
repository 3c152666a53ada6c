#!/usr/bin/env bash
# Fails unless the executable needs no shared library but the C library's own (libc.so.6
# and the dynamic loader): each more one is mapped by the loader at every start.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/check_needed.sh EXECUTABLE" >&2; exit 2; }
exe=$1
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
others=$(grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+' <<< "$needed" || true)
if [ -n "$others" ]; then
  echo "$exe needs more than the C library: $(tr '\n' ' ' <<< "$others")" >&2
  exit 1
fi
