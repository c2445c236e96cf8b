#!/bin/sh
# Stages an install of the build in $1 and checks what lands: the tool and
# its man page, and nothing of the bundled store.  The page is the one for
# this build's store, $3 (bundled-store or host-store), of the two the
# build made in $2; both are checked for what they say of the store.
#   install_test.sh BUILD MAN_DIR VARIANT
set -eu
build=$1 man=$2 variant=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
found=$(cd "$stage" && find . -type f | sort)
expected="./usr/local/bin/pdlresctl
./usr/local/share/man/man1/pdlresctl.1"
if [ "$found" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected"
  exit 1
fi
test -x "$stage/usr/local/bin/pdlresctl"
if ! cmp -s "$man/$variant/pdlresctl.1" "$stage/usr/local/share/man/man1/pdlresctl.1"; then
  echo "the installed man page is not the $variant page"
  exit 1
fi

failures=0
# has PAGE TEXT, lacks PAGE TEXT: whether the page holds the text.
has() {
  grep -q -e "$2" "$man/$1/pdlresctl.1" || {
    echo "the $1 page lacks \"$2\""
    failures=$((failures + 1))
  }
}
lacks() {
  ! grep -n -i -e "$2" "$man/$1/pdlresctl.1" || {
    echo "the $1 page tells of the bundled store: \"$2\""
    failures=$((failures + 1))
  }
}
# The tool, in both.
for page in bundled-store host-store; do
  has $page '^\.BI "usage : " name "  disable|enable "$'
  has $page '^\.B RizErer legacy impl not accessable\\c$'
  has $page '^\.BI "errno == " n " , " text " "$'
  has $page '^\.I /opt/TAVkos/configuration/server.config$'
  has $page '^\.I /opt/TAVkos/etc/ps/psserver/RizErer.ps$'
  has $page '^\.B 255$'
done
# The bundled store's lock file, temporary files, commit checks and syncs
# in its page; none of them in the host's, which leaves them to the store.
has bundled-store '^\.I /opt/TAVkos/configuration/\.server\.config\.lock$'
has bundled-store 'server\.config\.qvtmp\.'
has bundled-store 'new file synced to disk'
has bundled-store 'locked by another run for 30 seconds'
has host-store "the file's syntax are the configuration store's"
for text in 'lock file' '\.lock' 'qvtmp' 'sync' 'temporary' '30 seconds' \
  'owner, group and mode' 'times changed' 'POSIX record lock' 'grep'; do
  lacks host-store "$text"
done
test "$failures" -eq 0
echo "install: $found" | tr '\n' ' '; echo
