#!/usr/bin/env bash
# How long a dialled call takes to be answered: the release daemon,
# registered as alice with kamailio (which challenges every INVITE), dials
# bob, a baresip on the same host that answers by itself, N times (default
# 20), hanging each call up before the next. For each call it prints the
# time from the Dial method call to the call_status signal with status 17,
# both as dbus-monitor saw them pass on the bus, then the median. The path
# measured: Dial, INVITE, 407, ACK, INVITE with credentials, kamailio's
# relay, baresip's answer, ACK, audio streams started, signal.
# usage: bench/dial_latency.sh [--calls N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio baresip-core systemd
calls=20
while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=$2; shift 2 ;;
    *) echo "usage: $0 [--calls N]" >&2; exit 2 ;;
  esac
done
build_dir="$K2V_ROOT/build/bench"
cmake -S "$K2V_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK2V_INTEGRATION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target k2v >/dev/null
state=$(mktemp -d /tmp/k2v-dial.XXXXXX)
mkdir -p "$state/run" "$state/home" "$state/kamailio" "$state/baresip"
chmod 700 "$state/run"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT
fail() {
  echo "dial_latency: $*" >&2
  for log in "$state"/*.log; do printf '\n== %s\n' "$log" >&2; tail -20 "$log" >&2; done
  exit 1
}
# Polls a command (0.05 s apart) until it succeeds, at most $1 tries.
poll() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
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
poll 100 test -S "$state/bus" || fail "dbus-daemon did not start"
HOME="$state/home" pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --system=no \
  --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=k2v_null rate=8000 channels=1" 2>"$state/pulse.log" &
pids+=($!)
poll 200 pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"

kamailio -f "$K2V_ROOT/tests/data/kamailio/kamailio.cfg" -DD -E -Y "$state/kamailio" \
  -P "$state/kamailio/pid" -A "KAM_PORT=$kam_port" -A "KAM_CTL=\"unix:$state/kamailio/ctl\"" \
  -A WITH_INVITE_AUTH >"$state/kamailio.log" 2>&1 &
pids+=($!)
registered() { kamcmd -s "unix:$state/kamailio/ctl" ul.dump 2>/dev/null | grep -q "AoR: $1"; }
poll 200 kamcmd -s "unix:$state/kamailio/ctl" core.version >/dev/null 2>&1 || fail "kamailio did not start"

# The test configuration of baresip (it answers by itself), without its
# recording module.
sed -e "s/@SIP_PORT@/$bob_sip/; s/@RTP_PORTS@/$bob_rtp/; s/@CTRL_PORT@/$bob_ctrl/; s/@TONE_HZ@/1000/" \
  -e '/sndfile/d; /snd_path/d' "$K2V_ROOT/tests/data/baresip/config" >"$state/baresip/config"
sed -e "s/@USER@/bob/; s/@PASSWORD@/bobpw/; s/@REGISTRAR_PORT@/$kam_port/" \
  "$K2V_ROOT/tests/data/baresip/accounts" >"$state/baresip/accounts"
baresip -f "$state/baresip" </dev/null >"$state/baresip.log" 2>&1 &
pids=("$!" "${pids[@]}")
poll 200 registered bob || fail "baresip did not register"

# Every Dial call and call_status signal, with the time the bus passed it on.
stdbuf -oL dbus-monitor --session "type='method_call',interface='com.velmora.k2v.sip_server',member='Dial'" \
  "type='signal',interface='com.velmora.k2v.sip_server',member='call_status'" >"$state/monitor.txt" 2>"$state/monitor.log" &
pids+=($!)
poll 100 grep -q NameAcquired "$state/monitor.txt" || fail "dbus-monitor did not start"

"$build_dir/k2v/k2v" 2>"$state/k2v.log" &
pids=("$!" "${pids[@]}")
poll 200 busctl --user status com.velmora.k2v >/dev/null 2>&1 || fail "k2v did not come up"
k2v_call() { busctl --user call com.velmora.k2v / "com.velmora.k2v.$1" "${@:2}"; }
# The daemon ignores packets sent from the very address they go to (its own,
# looped back): it takes another loopback address than baresip's 127.0.0.1.
k2v_call rtp_server Setup sqsuu 127.0.0.2 "$k2v_rtp" 127.0.0.2 0 0 >/dev/null
k2v_call sip_server StartServer sqssqb 127.0.0.2 "$k2v_sip" 127.0.0.2 "" 0 false >/dev/null
k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 "$kam_port" 3600 >/dev/null
poll 200 registered alice || fail "k2v did not register"

# The call_status signals seen so far with status $1.
statuses() {
  awk -v want="$1" '
    /^signal .*member=call_status/ { n = 0; next }
    /^(signal|method)/ { n = 2; next }
    /^   byte / && n < 2 { n++; if (n == 2 && $2 == want) count++ }
    END { print count + 0 }' "$state/monitor.txt"
}
reached() { [ "$(statuses "$1")" -ge "$2" ]; }
for i in $(seq "$calls"); do
  [ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || fail "Dial $i was refused"
  poll 200 reached 17 "$i" || fail "call $i was not answered"
  [ "$(k2v_call sip_server Hangup)" = "b true" ] || fail "Hangup $i was refused"
  poll 200 reached 20 "$i" || fail "call $i did not end"
done

# Status 12: the INVITE went again with credentials after kamailio's 407.
echo "INVITEs challenged and re-sent: $(statuses 12) of $calls"
# The i-th Dial goes with the i-th status 17 (one call at a time).
awk -v calls="$calls" '
  /^method call .*member=Dial/ { split($3, t, "="); dial[++d] = t[2]; n = 2; next }
  /^signal .*member=call_status/ { split($2, t, "="); at = t[2]; n = 0; next }
  /^(signal|method)/ { n = 2; next }
  /^   byte / && n < 2 { n++; if (n == 2 && $2 == 17) answered[++a] = at }
  END {
    if (d != calls || a != calls) { printf "dial_latency: %d Dial calls, %d answers\n", d, a; exit 1 }
    printf "Dial to call_status 17, k2v -> kamailio (INVITE challenged) -> baresip, loopback\n"
    for (i = 1; i <= calls; i++) {
      ms[i] = (answered[i] - dial[i]) * 1000
      printf "call %2d: %7.2f ms\n", i, ms[i]
    }
    # insertion sort: a handful of values
    for (i = 2; i <= calls; i++) {
      v = ms[i]
      for (j = i - 1; j >= 1 && ms[j] > v; j--) ms[j + 1] = ms[j]
      ms[j + 1] = v
    }
    median = calls % 2 ? ms[(calls + 1) / 2] : (ms[calls / 2] + ms[calls / 2 + 1]) / 2
    printf "median of %d calls: %.2f ms (min %.2f, max %.2f)\n", calls, median, ms[1], ms[calls]
  }' "$state/monitor.txt"
