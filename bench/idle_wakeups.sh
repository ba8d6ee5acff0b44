#!/usr/bin/env bash
# Wake-ups of the idle daemon after StartServer: runs the release build on a
# private session bus with a private PulseAudio (null sink), starts the
# server, lets the playback stream come to rest, then counts each thread's
# context switches over a window (default 20 s).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}"
window=${1:-20}
build_dir="$K2V_ROOT/build/bench"
cmake -S "$K2V_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK2V_INTEGRATION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target k2v >/dev/null
state=$(mktemp -d /tmp/k2v-idle.XXXXXX)
mkdir -p "$state/run" "$state/home"
chmod 700 "$state/run"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
dbus-daemon --session --nofork --nopidfile --address="unix:path=$state/bus" &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$state/bus"
export XDG_RUNTIME_DIR="$state/run"
HOME="$state/home" pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --system=no \
  --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=k2v_null rate=8000 channels=1" 2>"$state/pulse.log" &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
"$build_dir/k2v/k2v" 2>"$state/k2v.log" &
k2v=$!
pids=("$k2v" "${pids[@]}")
for _ in $(seq 100); do busctl --user status com.velmora.k2v >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1
port=$(( (RANDOM % 20000) + 30000 ))
busctl --user call com.velmora.k2v / com.velmora.k2v.sip_server StartServer sqssqb \
  127.0.0.1 "$port" "" "" 0 false >/dev/null
sleep 5  # the playback stream is corked after 2 quiet seconds
snapshot() {
  for task in /proc/"$k2v"/task/*; do
    printf '%s %s %s\n' "$(basename "$task")" "$(tr ' ' '_' <"$task/comm")" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status")"
  done
}
before=$(snapshot)
sleep "$window"
after=$(snapshot)
printf '%-8s %-16s %s\n' tid thread "wake-ups/s over ${window}s"
join <(sort <<<"$before") <(sort <<<"$after") | awk -v w="$window" \
  '{n = ($5 - $3) / w; total += n; printf "%-8s %-16s %.2f\n", $1, $2, n} END {printf "%-25s %.2f\n", "total", total}'
