#!/usr/bin/env bash
# scripts/run must end the daemon and every service it started when SIGINT or
# SIGTERM is sent to its own PID (not only on Ctrl-C in its terminal), and
# exit with 128 + the signal's number.
#   run_script_test.sh K2V_BINARY
set -euo pipefail
daemon=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/k2v-run-test.XXXXXX)
run=
finish() {
  [ -z "$run" ] || pkill -KILL -s "$run" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  sed 's/^/scripts\/run: /' "$work/log" >&2 || true
  exit 1
}

# until SECONDS COMMAND... : polls COMMAND every 100 ms.
until_true() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

for signal in INT TERM; do
  rm -f "$work/k2v.pid" "$work/log"
  mkdir -p "$work/runtime"
  # No session bus and no sound server reachable: the script starts its own,
  # so the test also sees that those are stopped. Its own session (setsid)
  # lets the test find anything left behind. A background job of this
  # non-interactive shell would start with SIGINT ignored, which no trap can
  # undo; perl restores the default, as a terminal would have it.
  env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER XDG_RUNTIME_DIR="$work/runtime" K2V_DAEMON="$daemon" \
    setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' "$root/scripts/run" -pid-file "$work/k2v.pid" >"$work/log" 2>&1 </dev/null &
  run=$!
  until_true 60 grep -q 'k2v process ready' "$work/log" || fail "$signal: the daemon did not start"
  test -s "$work/k2v.pid" || fail "$signal: no PID file"
  k2v_pid=$(cat "$work/k2v.pid")
  state=$(sed -n 's/^export DBUS_SESSION_BUS_ADDRESS=unix:path=\(.*\)\/bus$/\1/p' "$work/log")
  [ -n "$state" ] || fail "$signal: the script did not start a private bus"

  kill "-$signal" "$run"
  # A script that ignores the signal would hang the test: give it 20 s.
  (sleep 20 && kill -KILL "$run") >/dev/null 2>&1 &
  watchdog=$!
  status=0
  wait "$run" || status=$?
  kill "$watchdog" 2>/dev/null || true
  [ "$status" -ne 137 ] || fail "$signal: scripts/run did not end within 20 s of the signal"
  expected=130
  [ "$signal" = INT ] || expected=143
  [ "$status" -eq "$expected" ] || fail "$signal: exit status $status, expected $expected"
  kill -0 "$k2v_pid" 2>/dev/null && fail "$signal: the daemon (PID $k2v_pid) is still running"
  until_true 5 bash -c "! pgrep -s $run >/dev/null" || fail "$signal: processes left: $(pgrep -a -s "$run")"
  [ ! -e "$state" ] || fail "$signal: state directory $state left behind"
  ! grep -q 'Sanitizer' "$work/log" || fail "$signal: the daemon reported a sanitizer error"
  run=
  echo "$signal: scripts/run ended the daemon and its services (exit $status)"
done
