# The man page of one variant from pdlresctl.1.in: lines between
# .\" <VARIANT> and .\" </VARIANT> kept, those of the other variant
# dropped, the markers and the source's own comments (.\"#) dropped.
#   awk -f man_page.awk variant=host-store pdlresctl.1.in
/^\.\\"#/ { next }
/^\.\\" <(bundled-store|host-store)>$/ {
  block = $0
  sub(/^\.\\" </, "", block)
  sub(/>$/, "", block)
  skip = (block != variant)
  next
}
/^\.\\" <\/(bundled-store|host-store)>$/ { skip = 0; next }
!skip { print }
