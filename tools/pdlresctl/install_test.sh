#!/bin/sh
# Stages an install of the build in $1 and checks what lands: the tool and
# its man page, and nothing of the bundled store.
set -eu
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr/local >/dev/null
found=$(cd "$stage" && find . -type f | sort)
expected="./usr/local/bin/pdlresctl
./usr/local/share/man/man1/pdlresctl.1"
if [ "$found" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected"
  exit 1
fi
test -x "$stage/usr/local/bin/pdlresctl"
echo "install: $found" | tr '\n' ' '; echo
