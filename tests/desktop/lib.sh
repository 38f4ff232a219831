# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The framework's desktop manager (biometric-manager, Qt) on the stack of
# scripts/lib/stack.sh, for the desktop tests and the demo's --desktop mode:
# a virtual X server of a fixed size, a session bus, an accessibility bus with
# its registry, and the manager, whose window is read through its
# accessibility tree (ui.py) and driven with xdotool. The X server lives in a
# network namespace of its own, so that its display cannot meet another X
# server of the machine.
#
# Use: source stack.sh and this; desktop_enter "$0" "$@" instead of
# stack_enter; there stack_up, stack_host_start, desktop_up. Everything it
# starts is stopped by stack.sh's EXIT trap. The DESKTOP_* results of the
# functions below are the caller's to read.
# shellcheck disable=SC2034

DESKTOP_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DESKTOP_UI=(/usr/bin/python3 "$DESKTOP_HERE/ui.py") # Debian's python, which has the AT-SPI bindings
DESKTOP_SCREEN=1280x800x24

# stack_enter, with a private network namespace around it. The screenshots go
# to the folder DESKTOP_SHOTS (none are taken when it is empty), which is
# reached through a descriptor: the stack's private /tmp may hide its path.
desktop_enter() {
  if [ "${KVT35_DESKTOP_NET:-}" != 1 ]; then
    stack_require_root
    if [ -n "${DESKTOP_SHOTS:-}" ]; then
      mkdir -p "$DESKTOP_SHOTS"
      rm -f "$DESKTOP_SHOTS/failure.png"
      exec {DESKTOP_SHOTS_FD}<"$DESKTOP_SHOTS"
      export DESKTOP_SHOTS_FD
    fi
    KVT35_DESKTOP_NET=1 exec unshare --net bash "$(realpath "$1")" "${@:2}"
  fi
  DESKTOP_SHOTS=""
  [ -z "${DESKTOP_SHOTS_FD:-}" ] || DESKTOP_SHOTS=/proc/$$/fd/$DESKTOP_SHOTS_FD
  stack_enter "$@"
}

# desktop_bus NAME TYPE: a bus of that type, listening on DESKTOP_DIR/NAME.
desktop_bus() {
  cat >"$DESKTOP_DIR/$1.conf" <<EOF
<busconfig>
  <type>$2</type>
  <listen>unix:path=$DESKTOP_DIR/$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  stack_background dbus-daemon --config-file="$DESKTOP_DIR/$1.conf" --nofork --nopidfile \
    >"$DESKTOP_DIR/$1.log" 2>&1
  stack_wait "$1 bus" desktop_bus_has "unix:path=$DESKTOP_DIR/$1" org.freedesktop.DBus
}

desktop_bus_has() { # ADDRESS NAME
  gdbus call --address "$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$2" 2>/dev/null | grep -q true
}

# The X server, the buses, the accessibility registry, a recorder of what the
# window shows (DESKTOP_DIR/shown.log, see ui.py watch) and the manager;
# returns once its window is on screen and readable.
desktop_up() {
  DESKTOP_DIR=$STACK_DIR/desktop
  mkdir -m 700 "$DESKTOP_DIR" "$DESKTOP_DIR/home"
  # The manager's own settings stay in the stack's folder, its texts untranslated.
  export HOME=$DESKTOP_DIR/home XDG_RUNTIME_DIR=$DESKTOP_DIR LANG=C.UTF-8 LC_ALL=C.UTF-8

  stack_background Xvfb -displayfd 3 -screen 0 "$DESKTOP_SCREEN" -nolisten tcp -noreset \
    3>"$DESKTOP_DIR/display" >"$DESKTOP_DIR/x.log" 2>&1
  stack_wait "X server" test -s "$DESKTOP_DIR/display"
  DISPLAY=:$(cat "$DESKTOP_DIR/display")
  export DISPLAY

  desktop_bus session session
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$DESKTOP_DIR/session
  # Qt 5 finds the accessibility bus through the root window's property only
  # (its other way, org.a11y.Bus on the session bus, connects too late for the
  # first window); the registry and ui.py take the variable.
  desktop_bus a11y accessibility
  export AT_SPI_BUS_ADDRESS=unix:path=$DESKTOP_DIR/a11y
  xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$AT_SPI_BUS_ADDRESS"
  stack_background /usr/libexec/at-spi2-registryd >"$DESKTOP_DIR/registry.log" 2>&1
  stack_wait "accessibility registry" desktop_bus_has "$AT_SPI_BUS_ADDRESS" org.a11y.atspi.Registry

  stack_background "${DESKTOP_UI[@]}" watch "$DESKTOP_DIR/shown.log"
  stack_wait "window recorder" grep -sqx ready "$DESKTOP_DIR/shown.log"
  stack_background env QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 biometric-manager \
    >"$DESKTOP_DIR/manager.log" 2>&1
  DESKTOP_MANAGER_PID=${STACK_PIDS[-1]}
  stack_wait "the manager's window" desktop_find "push button" FingerPrint
  desktop_mark
}

desktop_manager_alive() {
  kill -0 "$DESKTOP_MANAGER_PID" 2>/dev/null || stack_die "the manager ended"
}

# desktop_find ROLE TEXT [WINDOW]: the widget is on screen and enabled; its
# centre in DESKTOP_AT ("x y").
desktop_find() {
  desktop_manager_alive
  DESKTOP_AT=$("${DESKTOP_UI[@]}" find "$@" 2>/dev/null) || return 1
}

# desktop_click ROLE TEXT [WINDOW]: waits for the widget, then clicks its centre.
desktop_click() {
  stack_wait "$1 \"$2\"${3:+ in \"$3\"}" desktop_find "$@"
  # shellcheck disable=SC2086 # "x y"
  xdotool mousemove $DESKTOP_AT click 1
}

desktop_type() { # TEXT: typed into the widget that has the keyboard
  xdotool type --delay 20 -- "$1"
}

# What the window showed since the last desktop_mark, one line per event of
# ui.py watch, in DESKTOP_SHOWN.
desktop_mark() {
  DESKTOP_FROM=$(($(wc -l <"$DESKTOP_DIR/shown.log") + 1))
}

desktop_since_mark() {
  DESKTOP_SHOWN=$(tail -n "+$DESKTOP_FROM" "$DESKTOP_DIR/shown.log")
}

desktop_showed() { # LINE: a whole line of what the window showed since the mark
  desktop_manager_alive
  desktop_since_mark
  grep -qxF -- "$1" <<<"$DESKTOP_SHOWN"
}

desktop_wait_shown() { # LINE
  stack_wait "the window showing \"$1\"" desktop_showed "$1"
}

# desktop_rows ROLE [WINDOW]: the rows of the lists of that role in the main
# window (or in WINDOW), cells separated by tabs, in DESKTOP_ROWS; the
# feature lists are trees ("index<TAB>name"), the dashboard's is a table.
desktop_rows() {
  DESKTOP_ROWS=$("${DESKTOP_UI[@]}" rows "$@")
}

desktop_field() { # CAPTION: the value shown beside it, in DESKTOP_VALUE
  DESKTOP_VALUE=$("${DESKTOP_UI[@]}" field "$1") || DESKTOP_VALUE=""
}

# desktop_shot NAME: the screen as DESKTOP_SHOTS/NAME.png. The manager's
# dialogs come out black in a picture of the whole screen (they ask for a
# translucent background, which needs a compositor): each window on screen is
# pasted over it from its own picture, bottom to top.
desktop_shot() {
  [ -n "$DESKTOP_SHOTS" ] || return 0
  local screen=$DESKTOP_DIR/screen.pnm win=$DESKTOP_DIR/window.pnm id info x y
  xwd -root -silent | xwdtopnm 2>/dev/null >"$screen"
  while read -r id; do
    info=$(xwininfo -id "$id")
    grep -q 'Map State: IsViewable' <<<"$info" || continue
    x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    xwd -id "$id" -silent | xwdtopnm 2>/dev/null >"$win"
    pnmpaste "$win" "$x" "$y" "$screen" >"$screen.new" && mv "$screen.new" "$screen"
  done < <(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}' | tac)
  pnmtopng "$screen" >"$DESKTOP_SHOTS/$1.png" 2>/dev/null
}
