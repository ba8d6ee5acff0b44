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
source "$K2V_ROOT/bench/lib.sh"
bench_build
bench_state callcpu
# baresip would hang up first and wait for an answer to its BYE.
bench_before_cleanup() { [ -z "${bench_bob:-}" ] || kill -KILL "$bench_bob" 2>/dev/null || true; }
bench_lab_ports
bench_bus
bench_pulse
bench_kamailio
bench_bob
bench_k2v_as_alice
k2v=$bench_k2v_pid bob=$bench_bob pulse=$bench_pulse
k2v_call() { bench_k2v_call "$@"; }
[ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || bench_fail "Dial was refused"
answered() { k2v_call sip_server GetActiveCall | awk '$2 == "true" && $4 == 17 {ok = 1} END {exit !ok}'; }
bench_poll 600 answered || bench_fail "the call was not answered"
sleep 2  # both streams running

# utime + stime (fields 14 and 15) in clock ticks; the name in field 2
# holds no blanks for these processes.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
k2v_before=$(ticks "$k2v") bob_before=$(ticks "$bob") pulse_before=$(ticks "$pulse")
sleep "$seconds"
k2v_after=$(ticks "$k2v") bob_after=$(ticks "$bob") pulse_after=$(ticks "$pulse")
answered || bench_fail "the call did not last the window"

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
