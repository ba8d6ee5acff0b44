#!/usr/bin/env bash
# Wake-ups of an idle phone: the release daemon on a private session bus and
# PulseAudio, after StartServer, registered as alice with kamailio (refresh
# an hour away), and beside it baresip as bob, registered with the same
# kamailio and as idle. k2v is given an external address, as behind a NAT,
# so its keep-alives to kamailio (one every 25 s) are counted too. Once both
# have settled (the playback stream corked, the registration's dialog
# cleaned up a minute after its 200), counts every thread's voluntary
# context switches over a window (default 120 s, a few keep-alives) and
# prints the wake-ups per second, per thread of k2v and in all for both.
# usage: bench/idle_wakeups.sh [SECONDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio baresip-core systemd
window=${1:-120}
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state idle
lab_ports
lab_bus
lab_pulse
lab_kamailio
lab_bob
LAB_K2V_EXTERNAL=127.0.0.3 lab_k2v_as_alice
k2v=$lab_k2v_pid bob=$lab_bob
# The playback stream is corked after 2 quiet seconds; the registration's
# dialog is removed 60 s after its 200.
sleep 65

# utime + stime in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
k2v_before=$(lab_thread_wakeups "$k2v") bob_before=$(lab_thread_wakeups "$bob")
k2v_ticks=$(ticks "$k2v") bob_ticks=$(ticks "$bob")
sleep "$window"
k2v_after=$(lab_thread_wakeups "$k2v") bob_after=$(lab_thread_wakeups "$bob")
k2v_ticks=$(($(ticks "$k2v") - k2v_ticks)) bob_ticks=$(($(ticks "$bob") - bob_ticks))

printf 'idle for %s s, from 65 s after StartServer and one registration (refresh an hour away), keep-alives every 25 s\n' "$window"
printf '%-8s %-16s %s\n' tid thread "wake-ups/s"
join <(sort <<<"$k2v_before") <(sort <<<"$k2v_after") | awk -v w="$window" \
  '{n = ($5 - $3) / w; total += n; printf "%-8s %-16s %.3f\n", $1, $2, n}
   END {printf "%-25s %.3f\n", "k2v in all", total}'
join <(sort <<<"$bob_before") <(sort <<<"$bob_after") | awk -v w="$window" \
  '{total += ($5 - $3) / w} END {printf "%-25s %.3f\n", "baresip in all", total}'
awk -v hz="$(getconf CLK_TCK)" -v w="$window" -v k="$k2v_ticks" -v b="$bob_ticks" 'BEGIN {
  printf "CPU over the window: k2v %d ms, baresip %d ms (%d ms resolution)\n", 1000 * k / hz, 1000 * b / hz, 1000 / hz }'
