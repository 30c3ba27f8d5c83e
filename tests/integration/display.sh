# Sourced by the session scripts: start_display DIR starts a private Xvfb display, sets DISPLAY
# (exported) and xvfb_pid, and keeps its log in DIR. The display is reached through its abstract
# socket only (no socket file in /tmp/.X11-unix, which servers in other network namespaces would
# replace), on a number drawn at random: servers on one number share the files named after it (the
# compiled keymap in /tmp), and every server in a fresh network namespace would pick the same
# first free number.
start_display() {
  tries=0
  while :; do
    number=$(( $(od -An -N2 -tu2 /dev/urandom) % 30000 + 1000 ))
    rm -f "$1/display"
    Xvfb ":$number" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -nolisten unix \
      3>"$1/display" >"$1/xvfb.log" 2>&1 &
    xvfb_pid=$!
    i=0
    while [ ! -s "$1/display" ] && kill -0 "$xvfb_pid" 2>/dev/null && [ "$i" -le 400 ]; do
      i=$((i + 1))
      sleep 0.05
    done
    [ -s "$1/display" ] && break
    kill "$xvfb_pid" 2>/dev/null || true
    tries=$((tries + 1))
    if [ "$tries" -ge 5 ]; then
      echo "Xvfb did not start: $(tail -n 5 "$1/xvfb.log")" >&2
      return 1
    fi
  done
  DISPLAY=":$(cat "$1/display")"
  export DISPLAY
}
