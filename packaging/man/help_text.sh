#!/bin/sh
# help_text.sh PROGRAM ARGS...: the program's own output for help2man, with further synopsis lines
# after "Usage:" marked the GNU way ("  or: ..."), the only form help2man reads as synopsis.
program="$1"
shift
"$program" "$@" | awk -v name="$(basename "$program")" '
  /^Usage: / { usage = 1; print; next }
  usage && $1 == name { sub(/^[ \t]+/, ""); print "  or: " $0; next }
  { usage = 0; print }'
