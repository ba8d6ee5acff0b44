#!/usr/bin/env bash
# Call soak: SIPp calls the release build of the daemon again and again
# (auto-answer on, a private session bus and PulseAudio with null devices),
# each call answered, fed audio and hung up by SIPp after a hold time. Prints
# the failed calls, the daemon's resident memory before the soak and after
# its dialogs are gone (they live 60 s after each call), and the daemon's
# CPU time per answered call; then the same load answered by baresip for
# the ratio of the two.
#
#   bench/incoming_soak.sh [--calls N] [--rate R] [--hold MS] [--warmup N] [--only k2v|baresip]
#
# The daemon's memory is also taken after a warm-up of calls (and their
# dialogs' minute): a dialog lives 60 s after its call, and the allocator
# keeps the high-water mark of the dialogs alive at once, so the warm-up
# must span more than a minute of the same load to tell that from what
# every call leaves behind.
#
# The phone has one line: a call that arrives while another is going on is
# refused as busy. SIPp therefore keeps one call at a time (-l 1) and starts
# the next as soon as the last ended, at most R per second; with a 1 s hold
# that is about one call a second.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" sip-tester baresip-core procps systemd
calls=1000 rate=10 hold=1000 warmup=100 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --calls) calls=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--calls N] [--rate R] [--hold MS] [--warmup N] [--only k2v|baresip]" >&2; exit 2 ;;
  esac
done
source "$K2V_ROOT/scripts/lab.sh"
lab_build
scenario="$K2V_ROOT/tests/data/sipp/incoming/uac_soak.xml"
lab_state soak sipp

# One second of A-law silence, looped by SIPp as the caller's voice.
head -c 8000 /dev/zero | tr '\0' '\325' >"$state/sipp/rtp.raw"

free_port() {  # a UDP port that is free, with the one two above it (SIPp's video port)
  python3 -c 'import socket
while True:
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    try:
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", p + 2)); print(p); break
    except OSError:
        pass'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ticks_per_second=$(getconf CLK_TCK)

# Runs the soak against 127.0.0.1:$1 (output named $2, $3 calls, default
# all); prints "successful failed".
soak() {
  local out="$state/sipp/$2.out" n=${3:-$calls}
  (cd "$state/sipp" && sipp "127.0.0.1:$1" -sf "$scenario" -s alice -i 127.0.0.1 -p "$(free_port)" \
    -mi 127.0.0.1 -mp "$(free_port)" -m "$n" -r "$rate" -l 1 -d "$hold" -timeout "$((n * 5 + 60))s" \
    -timeout_error -nostdin -trace_err -trace_screen >"$out" 2>&1) || true
  awk -F'|' '/Successful call/ {s = $3} /Failed call/ {f = $3} END {gsub(/ /, "", s); gsub(/ /, "", f); print s, f}' "$out"
}

k2v_soak() {
  lab_bus
  lab_pulse -L "module-null-source source_name=k2v_mic rate=8000 channels=1"
  lab_start_k2v
  local k2v=$lab_k2v_pid
  local sip_port rtp_port
  sip_port=$(free_port)
  rtp_port=$(free_port)
  call() { lab_k2v_call "$@" >/dev/null; }
  call rtp_server Setup sqsuu 127.0.0.1 "$rtp_port" 127.0.0.1 0 0
  call sip_server StartServer sqssqb 127.0.0.1 "$sip_port" "" "" 0 false
  call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 9 0
  call sip_server SetAutoAnswerMode y 1
  sleep 3  # the playback stream settles
  local rss_idle rss_before cpu_before cpu_after result successful failed deleted rss_after
  rss_idle=$(rss_kb "$k2v")
  if [ "$warmup" -gt 0 ]; then
    soak "$sip_port" warmup "$warmup" >/dev/null
    sleep 62
  fi
  rss_before=$(rss_kb "$k2v")
  cpu_before=$(cpu_ticks "$k2v")
  result=$(soak "$sip_port" k2v)
  cpu_after=$(cpu_ticks "$k2v")
  read -r successful failed <<<"$result"
  # Every call's dialog is deleted 60 s after its end (checked once a second).
  sleep 62
  deleted=$(($(grep -c "CleanupCallsDialogs .* - deleted dialog" "$state/k2v.log" || true) - warmup))
  local alive
  alive=$(lab_k2v_call sip_server GetActiveCall | awk '{print $2}')
  rss_after=$(rss_kb "$k2v")
  printf 'k2v:     %s calls answered, %s failed; dialogs deleted after the soak: %s of %s; active call: %s\n' \
    "$successful" "$failed" "$deleted" "$calls" "$alive"
  printf 'k2v:     resident memory %s kB idle, %s kB after %s warm-up calls, %s kB 60 s after the last call\n' \
    "$rss_idle" "$rss_before" "$warmup" "$rss_after"
  printf 'k2v:     resident memory over the soak %+d kB (%+d kB from idle)\n' \
    "$((rss_after - rss_before))" "$((rss_after - rss_idle))"
  k2v_cpu_ms=$(((cpu_after - cpu_before) * 1000 / ticks_per_second))
  k2v_answered=$successful
  printf 'k2v:     CPU %d ms in all, %s ms per answered call\n' "$k2v_cpu_ms" \
    "$(awk -v c="$k2v_cpu_ms" -v n="$successful" 'BEGIN {printf "%.2f", n ? c / n : 0}')"
}

baresip_soak() {
  local dir="$state/baresip" port
  port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/config" <<EOF
poll_method		epoll
sip_listen		127.0.0.1:$port
sip_transports		udp
net_interface		127.0.0.1
call_max_calls		4
audio_player		aubridge,nowhere
audio_alert		aubridge,nowhere
audio_source		ausine,440
ausrc_srate		48000
ausrc_channels		2
audio_level		no
rtp_ports		$((port + 10))-$((port + 200))
module_path		/usr/lib/baresip/modules
module			g711.so
module			ausine.so
module			aubridge.so
module_app		account.so
EOF
  echo "<sip:alice@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMA,PCMU" >"$dir/accounts"
  baresip -f "$dir" </dev/null >"$dir/baresip.log" 2>&1 &
  local pid=$!
  pids=("$pid" "${pids[@]}")
  sleep 2
  local cpu_before cpu_after result successful failed
  cpu_before=$(cpu_ticks "$pid")
  result=$(soak "$port" baresip)
  cpu_after=$(cpu_ticks "$pid")
  read -r successful failed <<<"$result"
  baresip_cpu_ms=$(((cpu_after - cpu_before) * 1000 / ticks_per_second))
  baresip_answered=$successful
  printf 'baresip: %s calls answered, %s failed; CPU %d ms in all, %s ms per answered call\n' \
    "$successful" "$failed" "$baresip_cpu_ms" \
    "$(awk -v c="$baresip_cpu_ms" -v n="$successful" 'BEGIN {printf "%.2f", n ? c / n : 0}')"
}

printf 'soak: %s calls, at most %s a second, one at a time, each held %s ms\n' "$calls" "$rate" "$hold"
[ "$only" = baresip ] || k2v_soak
[ "$only" = k2v ] || baresip_soak
if [ -z "$only" ]; then
  awk -v a="$k2v_cpu_ms" -v n="$k2v_answered" -v b="$baresip_cpu_ms" -v m="$baresip_answered" 'BEGIN {
    if (n && m && b) printf "CPU per answered call, k2v / baresip: %.2f\n", (a / n) / (b / m) }'
fi
