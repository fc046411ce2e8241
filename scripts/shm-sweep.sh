#!/bin/sh
# The library's shared objects in /dev/shm that a test run made, removed
# when the run is over (see "Shared objects in /dev/shm" in README.md):
#
#   shm-sweep.sh stamp FILE   before the run: FILE marks its beginning
#   shm-sweep.sh sweep FILE   after it: removes this user's sets (objects of
#                             one folder's key) that have an object newer
#                             than FILE and that no running process maps or
#                             holds open; then FILE
#
# Sets that existed before the run and that it did not renew, and sets that
# a running program still uses, stay. Linux only; elsewhere nothing to do.
set -u
action=${1:-}
stamp=${2:-}
[ -n "$stamp" ] || { echo "usage: shm-sweep.sh stamp|sweep FILE" >&2; exit 2; }
[ -d /dev/shm ] && [ -d /proc/self ] || exit 0
uid=$(id -u)

case $action in
stamp)
  mkdir -p "$(dirname "$stamp")" && : >"$stamp"
  ;;
sweep)
  [ -e "$stamp" ] || exit 0
  # Keys in use: a process that has the library loaded maps its objects; one
  # may hold only a descriptor (the attach lock).
  in_use=$( {
    cat /proc/[0-9]*/maps 2>/dev/null
    find /proc/[0-9]*/fd -lname '/dev/shm/*' -printf '%l\n' 2>/dev/null
  } | grep -oE "/dev/shm/(VANTREL|ZPA_MSECT_)[^ ]*\.$uid\.[0-9a-f]{16}" | sed 's/.*\.//' | sort -u)
  # Keys the run made or renewed.
  made=$(find /dev/shm -maxdepth 1 -type f -user "$uid" -newer "$stamp" \
           \( -name 'VANTREL*' -o -name 'ZPA_MSECT_*' \) -printf '%f\n' 2>/dev/null |
         grep -oE "\.$uid\.[0-9a-f]{16}$" | sed 's/.*\.//' | sort -u)
  removed=0
  for key in $made; do
    case " $(echo $in_use) " in *" $key "*) continue ;; esac
    for f in /dev/shm/VANTREL*."$uid.$key" /dev/shm/ZPA_MSECT_*."$uid.$key"; do
      [ -e "$f" ] && rm -f "$f" && removed=$((removed + 1))
    done
  done
  rm -f "$stamp"
  echo "shm-sweep: removed $removed object(s) of the run's sets in /dev/shm"
  ;;
*)
  echo "usage: shm-sweep.sh stamp|sweep FILE" >&2
  exit 2
  ;;
esac
