#!/usr/bin/env bash
# How soon a caller gets through after one host flooded the phone: the
# release daemon (account alice, its server 127.0.0.1) is flooded by SIPp
# from 127.0.0.2, then SIPp calls it from 127.0.0.3 once a second until the
# phone rings. Two floods:
#   busy:   N INVITEs as fast as SIPp sends them (-r 1000); the first rings,
#           the rest are refused as busy; the ringing call is then hung up;
#   cancel: N calls one at a time, each cancelled once it rang, so that
#           each ended call stays its minute in the table of calls.
# For each it prints what the flood got (180, 486, 503) and, from the end
# of the flood, the time to the caller's 180 and the 503s it got first.
#
#   bench/flood_lockout.sh [--invites N]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" sip-tester systemd
invites=2000
while [ $# -gt 0 ]; do
  case "$1" in
    --invites) invites=$2; shift 2 ;;
    *) echo "usage: $0 [--invites N]" >&2; exit 2 ;;
  esac
done
source "$K2V_ROOT/scripts/lab.sh"
lab_build
scenarios="$K2V_ROOT/tests/data/sipp/incoming"
lab_state flood sipp
lab_ports

free_port() { # a UDP port that is free, with the one two above it (SIPp's video port)
  python3 -c 'import socket
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    try:
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", p + 2)); print(p); break
    except OSError:
        pass'
}
now_ms() { date +%s%3N; }

# The count of response $2 on the last screen of SIPp output $1.
screen_count() {
  awk -v code="$2" '$1 == code && $2 ~ /^<-/ {n = $3} END {print n + 0}' "$1"
}

# SIPp from address $1 with scenario $2, output to $3, further options after.
sipp_run() {
  local address=$1 scenario=$2 out=$3
  shift 3
  (cd "$state/sipp" && sipp "127.0.0.1:$k2v_sip" -sf "$scenarios/$scenario" -s alice -i "$address" \
    -p "$(free_port)" -mi 127.0.0.1 -mp "$(free_port)" -nostdin -trace_screen "$@" >"$out" 2>&1) || true
}

# Calls from 127.0.0.3 once a second until one rings; prints the ms from
# $1 to the 180 and the 503s before it.
get_through() {
  local flood_end=$1 refused=0 out rang
  for attempt in $(seq 120); do
    out="$state/sipp/caller-$attempt.out"
    sipp_run 127.0.0.3 uac_ringing.xml "$out" -m 1 -d 0 -timeout 30s -timeout_error -trace_msg
    # Each traced message follows a line of dashes with its date and time.
    rang=$(grep -h -B3 '^SIP/2.0 180 ' "$state"/sipp/uac_ringing_*_messages.log 2>/dev/null |
      awk '/^-+ [0-9]+-/ {t = $2 " " $3} END {print t}') || true
    rm -f "$state"/sipp/uac_ringing_*_messages.log
    if [ -n "$rang" ]; then
      local at
      at=$(date -d "$rang" +%s%3N)
      echo "rang $((at - flood_end)) ms after the flood, after $refused refusals with 503"
      return
    fi
    refused=$((refused + 1))
    sleep 1
  done
  echo "never rang within 120 tries ($refused refused)"
}

lab_bus
lab_pulse
lab_start_k2v
lab_k2v_call rtp_server Setup sqsuu 127.0.0.1 "$k2v_rtp" 127.0.0.1 0 0 >/dev/null
lab_k2v_call sip_server StartServer sqssqb 127.0.0.1 "$k2v_sip" "" "" 0 false >/dev/null
lab_k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 9 0 >/dev/null

for flood in busy cancel; do
  out="$state/sipp/flood-$flood.out"
  if [ "$flood" = busy ]; then
    sipp_run 127.0.0.2 uac_flood.xml "$out" -m "$invites" -r 1000 -timeout 120s
    flood_end=$(now_ms)
    lab_k2v_call sip_server Hangup >/dev/null
  else
    # The busy flood's ended calls are gone after their minute.
    sleep 62
    sipp_run 127.0.0.2 uac_flood_cancel.xml "$out" -m "$invites" -r 1000 -l 1 -timeout 600s
    flood_end=$(now_ms)
  fi
  screen=$(ls "$state"/sipp/uac_flood*_screen.log | tail -1)
  printf '%s flood of %s: %s rang, %s busy, %s refused with 503; caller from 127.0.0.3: %s\n' "$flood" \
    "$invites" "$(screen_count "$screen" 180)" "$(screen_count "$screen" 486)" \
    "$(screen_count "$screen" 503)" "$(get_through "$flood_end")"
  rm -f "$screen"
  lab_k2v_call sip_server Hangup >/dev/null || true
done
