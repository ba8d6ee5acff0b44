#!/usr/bin/env bash
# Wake-ups of the idle daemon after StartServer: runs the release build on a
# private session bus with a private PulseAudio (null sink), starts the
# server, lets the playback stream come to rest, then counts each thread's
# context switches over a window (default 20 s).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" systemd
window=${1:-20}
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state idle
lab_bus
lab_pulse
lab_start_k2v
k2v=$lab_k2v_pid
sleep 1
port=$(( (RANDOM % 20000) + 30000 ))
lab_k2v_call sip_server StartServer sqssqb 127.0.0.1 "$port" "" "" 0 false >/dev/null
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
