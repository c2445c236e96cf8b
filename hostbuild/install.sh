# make install (hostbuild/pdlresctl.mk): the tool into BINDIR (mode 755)
# and its man page into MANDIR (644), under $DESTDIR (from the
# environment) where it is set.  Every directory it makes is made 755,
# whatever the umask.  It stops, naming the directory, where the tool's
# directory or one above it may be written by an account other than root
# and the installer and is not sticky: such an account could put another
# program in the place of the tool that root runs.  With DESTDIR, which
# stages for another machine, only the directories it makes are judged.
#   install.sh TOOL BINDIR PAGE MANDIR
set -f
unset CDPATH
tool=$1 bindir=$2 page=$3 mandir=$4
me=$(id -u)

stop() { printf 'make install: %s\n' "$*" >&2; exit 1; }

# judged DIR: DIR belongs to root or the installer, and neither its group
# nor anyone else may write it, unless it is sticky; nor has it ACL
# entries (ls -l shows a + after the mode), which may let others write.
judged() {
  set -- "$1" $(ls -ldn "$1/" 2>/dev/null)
  [ $# -ge 4 ] || stop "cannot read the mode and owner of $1"
  judging=$1 mode=$2 uid=$4
  [ "$uid" = 0 ] || [ "$uid" = "$me" ] ||
    stop "$judging belongs to the account of uid $uid, which may replace what is installed under it, the tool root runs; install elsewhere (--prefix, --bindir) or give it to root"
  case $mode in
    ?????????[tT]*) ;;
    ?????w*|????????w*)
      stop "$judging may be written by accounts other than its owner ($mode) and is not sticky: any of them may replace what is installed under it, the tool root runs; install elsewhere (--prefix, --bindir) or take the write permission away" ;;
  esac
  case $mode in
    ??????????+*)
      stop "$judging has ACL entries ($mode), which may let other accounts replace what is installed under it, the tool root runs; install elsewhere (--prefix, --bindir) or remove them" ;;
  esac
}

# made DIR [JUDGE]: DIR made where it is not, each directory made 755
# (and, with JUDGE, judged).  Without DESTDIR and with JUDGE, the
# directories that stood already are judged too, from the deepest, as the
# system resolves it, up to /.
made() {
  dir=$1 judge=${2:-} missing=
  while [ "$dir" != / ] && [ ! -d "$dir" ]; do
    missing="${dir##*/} $missing"
    case $dir in */*) dir=${dir%/*}; [ -n "$dir" ] || dir=/ ;; *) dir=. ;; esac
  done
  if [ -n "$judge" ] && [ -z "${DESTDIR:-}" ]; then
    up=$(cd -P "$dir" && pwd -P) || stop "cannot enter $dir"
    while :; do
      judged "$up"
      [ "$up" != / ] || break
      up=${up%/*}
      [ -n "$up" ] || up=/
    done
  fi
  for name in $missing; do
    case $dir in /) dir=/$name ;; *) dir=$dir/$name ;; esac
    mkdir "$dir" && chmod 755 "$dir" || stop "cannot make $dir"
    [ -z "$judge" ] || judged "$dir"
  done
}

# put FILE DIR MODE: FILE into DIR under its own name, with MODE, put in
# place whole (by a rename) over what stood there.
put() {
  new=$2/.${1##*/}.new
  rm -f "$new" && cp "$1" "$new" && chmod "$3" "$new" && mv -f "$new" "$2/${1##*/}" ||
    stop "cannot install $2/${1##*/}"
}

bin=${DESTDIR:-}$bindir man=${DESTDIR:-}$mandir
case $bin in */) bin=${bin%/} ;; esac
case $man in */) man=${man%/} ;; esac
made "$bin" judge
made "$man"
put "$tool" "$bin" 755
put "$page" "$man" 644
echo "installed $bin/${tool##*/} and $man/${page##*/}"
