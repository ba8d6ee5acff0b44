#!/usr/bin/env bash
# Send pacing of one established call: the release daemon, registered as
# alice with kamailio, dials bob (a baresip that answers by itself), and the
# RTP packets k2v sends are captured with tshark on loopback for a window
# (default 20 s). Prints the distribution of the intervals between
# consecutive packets, the marker bits and payload types seen, and the RTCP
# compounds sent. Figures only: nothing is asserted.
# usage: bench/send_pacing.sh [--seconds N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio baresip-core systemd tshark
seconds=20
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state sendpacing
lab_ports
lab_bus
lab_pulse
lab_kamailio
lab_bob
lab_k2v_as_alice
k2v_call() { lab_k2v_call "$@"; }
answered() { k2v_call sip_server GetActiveCall | awk '$2 == "true" && $4 == 17 {ok = 1} END {exit !ok}'; }
[ "$(k2v_call sip_server Dial ys 1 bob)" = "b true" ] || lab_fail "Dial was refused"
lab_poll 600 answered || lab_fail "the call was not answered"
sleep 1  # both streams running

capture="$state/send.pcap"
tshark -q -i lo -f "udp and src host 127.0.0.2 and (src port $k2v_rtp or src port $((k2v_rtp + 1)))" \
  -a "duration:$seconds" -w "$capture" 2>"$state/tshark.log" || lab_fail "tshark failed: $(cat "$state/tshark.log")"
answered || lab_fail "the call did not last the window"

# RTP: arrival time, marker, payload type, sequence, timestamp of each packet.
tshark -r "$capture" -d "udp.port==$k2v_rtp,rtp" -Y "rtp && udp.srcport == $k2v_rtp" -T fields \
  -e frame.time_epoch -e rtp.marker -e rtp.p_type -e rtp.seq -e rtp.timestamp 2>/dev/null >"$state/rtp.tsv"
rtcp=$(tshark -r "$capture" -Y "udp.srcport == $((k2v_rtp + 1))" 2>/dev/null | wc -l)

# Intervals between consecutive packets in ms, sorted, for the percentiles
# (plain awk has no sort of its own).
awk 'NR > 1 {printf "%.3f\n", ($1 - last) * 1000} {last = $1}' "$state/rtp.tsv" | sort -n >"$state/intervals"
awk -v w="$seconds" -v rtcp="$rtcp" -v sorted="$state/intervals" '
  {
    t = $1 * 1000
    if (NR > 1) {
      d = t - last
      n++
      sum += d
      if (d < 2) b[1]++
      else if (d < 10) b[2]++
      else if (d < 18) b[3]++
      else if (d <= 22) b[4]++
      else if (d <= 30) b[5]++
      else if (d < 80) b[6]++
      else b[7]++
      if ($4 != (prev_seq + 1) % 65536) seq_jumps++
      ts_step[$5 - prev_ts]++
    }
    if ($2 == "1" || $2 == "True") markers++
    types[$3]++
    last = t
    prev_seq = $4
    prev_ts = $5
  }
  END {
    printf "one established call, G.711 from k2v, %d s window: %d RTP packets sent (%.1f a second)\n", w, NR, NR / w
    if (n == 0) { print "no intervals"; exit }
    count = 0
    while ((getline v < sorted) > 0) all[++count] = v
    printf "send interval (ms): mean %.2f, median %.2f, p1 %.2f, p99 %.2f, max %.2f\n", sum / n,
      all[int(count * 0.5) + 1], all[int(count * 0.01) + 1], all[int(count * 0.99)], all[count]
    split("under 2 ms|2-10 ms|10-18 ms|18-22 ms|22-30 ms|30-80 ms|80 ms or more", names, "|")
    for (i = 1; i <= 7; i++) printf "  %-14s %6d  %5.1f%%\n", names[i], b[i], 100 * b[i] / n
    printf "marker bits: %d, sequence jumps: %d\n", markers, seq_jumps
    for (ty in types) printf "payload type %s: %d packets\n", ty, types[ty]
    for (s in ts_step) printf "timestamp step %s: %d\n", s, ts_step[s]
    printf "RTCP compounds sent: %d\n", rtcp
  }' "$state/rtp.tsv"
k2v_call sip_server Hangup >/dev/null
