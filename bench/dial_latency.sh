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
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state dial
lab_ports
lab_bus
lab_pulse
lab_kamailio
lab_bob

# Every Dial call and call_status signal, with the time the bus passed it on.
stdbuf -oL dbus-monitor --session "type='method_call',interface='com.velmora.k2v.sip_server',member='Dial'" \
  "type='signal',interface='com.velmora.k2v.sip_server',member='call_status'" >"$state/monitor.txt" 2>"$state/monitor.log" &
pids+=($!)
lab_poll 100 grep -q NameAcquired "$state/monitor.txt" || lab_fail "dbus-monitor did not start"

lab_k2v_as_alice
k2v_call() { lab_k2v_call "$@"; }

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
  [ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || lab_fail "Dial $i was refused"
  lab_poll 200 reached 17 "$i" || lab_fail "call $i was not answered"
  [ "$(k2v_call sip_server Hangup)" = "b true" ] || lab_fail "Hangup $i was refused"
  lab_poll 200 reached 20 "$i" || lab_fail "call $i did not end"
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
