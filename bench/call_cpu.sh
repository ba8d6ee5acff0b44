#!/usr/bin/env bash
# CPU time of one established call: the release daemon, registered as alice
# with kamailio (which challenges the INVITE), dials bob, a baresip that
# answers by itself, and the call runs for a window (default 60 s). Prints
# the user + system CPU time of k2v and of baresip over that same window,
# side by side, and their ratio. Both phones on a private session bus and a
# private PulseAudio (one null sink; k2v captures its monitor, baresip plays
# a sine tone and has no sound device at all, nor any recording).
# usage: bench/call_cpu.sh [--seconds N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio baresip-core systemd
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done
build_dir="$K2V_ROOT/build/bench"
cmake -S "$K2V_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK2V_INTEGRATION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target k2v >/dev/null
state=$(mktemp -d /tmp/k2v-callcpu.XXXXXX)
mkdir -p "$state/run" "$state/home" "$state/kamailio" "$state/baresip"
chmod 700 "$state/run"
pids=()
bob=
cleanup() {
  # baresip would hang up first and wait for an answer to its BYE.
  [ -z "$bob" ] || kill -KILL "$bob" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
fail() {
  echo "call_cpu: $*" >&2
  for log in "$state"/*.log; do printf '\n== %s\n' "$log" >&2; tail -20 "$log" >&2; done
  exit 1
}
# Polls a command (0.1 s apart) until it succeeds, at most $1 tries.
poll() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Ports: a random block, so that runs beside the tests do not clash.
base=$(((RANDOM % 2000) * 10 + 30000))
kam_port=$base k2v_sip=$((base + 1)) k2v_rtp=$((base + 2)) bob_sip=$((base + 3)) bob_ctrl=$((base + 4))
bob_rtp="$((base + 5))-$((base + 9))"

dbus-daemon --session --nofork --nopidfile --address="unix:path=$state/bus" 2>"$state/bus.log" &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$state/bus"
export XDG_RUNTIME_DIR="$state/run"
HOME="$state/home" pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --system=no \
  --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=k2v_null rate=8000 channels=1" 2>"$state/pulse.log" &
pulse=$!
pids+=($!)
poll 100 pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"

kamailio -f "$K2V_ROOT/tests/data/kamailio/kamailio.cfg" -DD -E -Y "$state/kamailio" \
  -P "$state/kamailio/pid" -A "KAM_PORT=$kam_port" -A "KAM_CTL=\"unix:$state/kamailio/ctl\"" \
  -A WITH_INVITE_AUTH >"$state/kamailio.log" 2>&1 &
pids+=($!)
registered() { kamcmd -s "unix:$state/kamailio/ctl" ul.dump 2>/dev/null | grep -q "AoR: $1"; }
poll 100 kamcmd -s "unix:$state/kamailio/ctl" core.version >/dev/null 2>&1 || fail "kamailio did not start"

# The test configuration of baresip, without its recording module.
sed -e "s/@SIP_PORT@/$bob_sip/; s/@RTP_PORTS@/$bob_rtp/; s/@CTRL_PORT@/$bob_ctrl/; s/@TONE_HZ@/1000/" \
  -e '/sndfile/d; /snd_path/d' "$K2V_ROOT/tests/data/baresip/config" >"$state/baresip/config"
sed -e "s/@USER@/bob/; s/@PASSWORD@/bobpw/; s/@REGISTRAR_PORT@/$kam_port/" \
  "$K2V_ROOT/tests/data/baresip/accounts" >"$state/baresip/accounts"
baresip -f "$state/baresip" </dev/null >"$state/baresip.log" 2>&1 &
bob=$!
pids=("$bob" "${pids[@]}")
poll 100 registered bob || fail "baresip did not register"

"$build_dir/k2v/k2v" 2>"$state/k2v.log" &
k2v=$!
pids=("$k2v" "${pids[@]}")
poll 100 busctl --user status com.velmora.k2v >/dev/null 2>&1 || fail "k2v did not come up"
k2v_call() { busctl --user call com.velmora.k2v / "com.velmora.k2v.$1" "${@:2}"; }
# The daemon ignores packets sent from the very address they go to (its own,
# looped back): it takes another loopback address than baresip's 127.0.0.1.
k2v_call rtp_server Setup sqsuu 127.0.0.2 "$k2v_rtp" 127.0.0.2 0 0 >/dev/null
k2v_call sip_server StartServer sqssqb 127.0.0.2 "$k2v_sip" 127.0.0.2 "" 0 false >/dev/null
k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 "$kam_port" 3600 >/dev/null
poll 100 registered alice || fail "k2v did not register"
[ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || fail "Dial was refused"
answered() { k2v_call sip_server GetActiveCall | awk '$2 == "true" && $4 == 17 {ok = 1} END {exit !ok}'; }
poll 300 answered || fail "the call was not answered"
sleep 2  # both streams running

# utime + stime (fields 14 and 15) in clock ticks; the name in field 2
# holds no blanks for these processes.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
k2v_before=$(ticks "$k2v") bob_before=$(ticks "$bob") pulse_before=$(ticks "$pulse")
sleep "$seconds"
k2v_after=$(ticks "$k2v") bob_after=$(ticks "$bob") pulse_after=$(ticks "$pulse")
answered || fail "the call did not last the window"

awk -v hz="$(getconf CLK_TCK)" -v w="$seconds" -v k=$((k2v_after - k2v_before)) -v b=$((bob_after - bob_before)) \
  -v p=$((pulse_after - pulse_before)) '
  BEGIN {
    printf "one established call (G.711, 20 ms frames), %d s window\n", w
    printf "%-8s %10s %8s\n", "process", "CPU s", "CPU %"
    printf "%-8s %10.2f %7.2f%%\n", "k2v", k / hz, 100 * k / hz / w
    printf "%-8s %10.2f %7.2f%%\n", "baresip", b / hz, 100 * b / hz / w
    if (b > 0) printf "ratio k2v / baresip: %.2f\n", k / b
    else print "ratio k2v / baresip: n/a (baresip used no measurable CPU)"
    # Not in the ratio: the sound server that the streams of k2v run through
    # (baresip here has no sound device at all).
    printf "%-8s %10.2f %7.2f%%  (PulseAudio, serving k2v)\n", "pulse", p / hz, 100 * p / hz / w
  }'
