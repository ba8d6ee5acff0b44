#!/usr/bin/env bash
# CPU time of one established call: the release daemon, registered as alice
# with kamailio (which challenges the INVITE), dials bob, a baresip that
# answers by itself, and the call runs for a window (default 60 s). Prints
# the user + system CPU time of k2v and of baresip over that same window,
# side by side, and their ratio. Both phones on a private session bus and a
# private PulseAudio (one null sink; k2v captures its monitor, baresip plays
# a sine tone and has no sound device at all, nor any recording).
# With --recording a second call follows the first in the same run, with
# k2v recording both directions to WAV files, and the CPU time of k2v over
# the two windows is compared.
# usage: bench/call_cpu.sh [--seconds N] [--recording]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio baresip-core systemd
seconds=60 recording=0
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --recording) recording=1; shift ;;
    *) echo "usage: $0 [--seconds N] [--recording]" >&2; exit 2 ;;
  esac
done
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state callcpu
lab_ports
lab_bus
lab_pulse
lab_kamailio
lab_bob
lab_k2v_as_alice
k2v=$lab_k2v_pid bob=$lab_bob pulse=$lab_pulse
k2v_call() { lab_k2v_call "$@"; }
answered() { k2v_call sip_server GetActiveCall | awk '$2 == "true" && $4 == 17 {ok = 1} END {exit !ok}'; }
# utime + stime (fields 14 and 15) in clock ticks; the name in field 2
# holds no blanks for these processes.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Dials bob, waits for both streams, and takes the CPU ticks of the three
# processes over the window: k2v_ticks, bob_ticks, pulse_ticks.
measured_call() {
  [ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || lab_fail "Dial was refused"
  lab_poll 600 answered || lab_fail "the call was not answered"
  sleep 2  # both streams running
  local k2v_before bob_before pulse_before
  k2v_before=$(ticks "$k2v") bob_before=$(ticks "$bob") pulse_before=$(ticks "$pulse")
  sleep "$seconds"
  k2v_ticks=$(($(ticks "$k2v") - k2v_before)) bob_ticks=$(($(ticks "$bob") - bob_before))
  pulse_ticks=$(($(ticks "$pulse") - pulse_before))
  answered || lab_fail "the call did not last the window"
}
measured_call

awk -v hz="$(getconf CLK_TCK)" -v w="$seconds" -v k="$k2v_ticks" -v b="$bob_ticks" -v p="$pulse_ticks" '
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

if [ "$recording" -eq 1 ]; then
  plain=$k2v_ticks
  k2v_call sip_server Hangup >/dev/null
  ended() { ! answered; }
  lab_poll 200 ended || lab_fail "the first call did not end"
  mkdir -p "$state/rec"
  k2v_call rtp_server SetRecording bsy true "$state/rec/{LEG}" 2 >/dev/null
  sleep 1
  measured_call
  awk -v hz="$(getconf CLK_TCK)" -v w="$seconds" -v a="$plain" -v b="$k2v_ticks" 'BEGIN {
    printf "k2v without recording %6.2f s, with recording %6.2f s (%+.2f s, %+.1f%%) over %d s\n",
      a / hz, b / hz, (b - a) / hz, a ? 100 * (b - a) / a : 0, w }'
  k2v_call sip_server Hangup >/dev/null
  lab_poll 200 ended || lab_fail "the recorded call did not end"
  sleep 1
  ls -l "$state/rec"
fi
