#!/bin/sh
# Runs the display test (the program, then its arguments) on a virtual X server of its
# own with a private D-Bus session.
# Skipped (status 77) only when those programs are missing; scripts/deps installs them.
missing=""
for p in xvfb-run Xvfb xauth dbus-run-session; do
  command -v "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "SKIPPED: the display test needs$missing (packages xvfb, xauth, dbus; run scripts/deps)"
  exit 77
fi
# The window system keeps some allocations until exit; those are not leaks of ours.
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- "$@"
