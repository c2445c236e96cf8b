# What the host build is made for besides config.mk's values, by content:
# the store's headers and libraries, the compilers, the headers the
# configure wrote, each file with its checksum and size (cksum) in a line
# of config.mk:
#   #   made for: SUM SIZE FILE
#   store_sums.sh write    the lines, for the file names on standard input
#                          (./configure)
#   store_sums.sh check    each file of config.mk's lines as it was, or a
#                          message naming the first that is not and exit
#                          status 1 (make, before it builds, checks or
#                          installs anything)
set -f
# sum FILE: its checksum and size, "none none" where there is no file.
sum() {
  if [ -f "$1" ]; then cksum <"$1" | awk '{ print $1, $2 }'; else echo none none; fi
}
case $1 in
  write)
    while IFS= read -r f; do
      [ -z "$f" ] || printf '#   made for: %s %s\n' "$(sum "$f")" "$f"
    done ;;
  check)
    sed -n 's/^#   made for: //p' config.mk | while read -r was size f; do
      if [ "$(sum "$f")" != "$was $size" ]; then
        printf 'make: %s is not what ./configure checked (its contents changed since): run ./configure again\n' "$f" >&2
        exit 1
      fi
    done ;;
  *) echo "usage: store_sums.sh write|check" >&2; exit 2 ;;
esac
