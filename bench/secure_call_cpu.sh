#!/usr/bin/env bash
# CPU time of a secure call beside a plain one, in the same run: the release
# daemon registers as alice twice with one kamailio (tests/harness/tlslab.sh:
# UDP, TCP and TLS, a CA made for the run), account 1 over UDP with plain
# RTP and account 2 over TLS with SRTP required. A baresip answers as bob
# over UDP with plain RTP and as 1001 over TLS with SRTP it requires too. k2v
# dials bob from account 1, then 1001 from account 2, and so on in turn for
# a number of rounds (default 2), so that a drift of the machine's load
# falls on both kinds alike. Each call is measured whole, from just before
# the Dial to its end: set-up (the INVITE over TLS, the keys, the SRTP
# sessions), a talk of N seconds once answered (default 60) and the
# hang-up. The user + system CPU time of k2v and of baresip over each call
# is printed, then the premium each phone pays for a secure call: its CPU
# over the secure calls against the plain ones.
# With --profile DIR, perf records k2v over each call into DIR.
# With --idle N, the registered phone is first left idle (its TLS connection
# open, pinged after 100 s of quiet) and its wake-ups over N seconds are
# counted per thread, from 65 s after the registrations.
# usage: bench/secure_call_cpu.sh [--seconds N] [--rounds N] [--idle N] [--profile DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" kamailio kamailio-tls-modules baresip-core \
  openssl python3 systemd linux-perf
seconds=60 idle=0 rounds=2 profile=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --profile) profile=$(realpath -m "$2"); mkdir -p "$profile"; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--rounds N] [--idle N] [--profile DIR]" >&2; exit 2 ;;
  esac
done
source "$K2V_ROOT/scripts/lab.sh"
lab_build
lab_state securecpu
lab_ports
# baresip takes TLS on its SIP port + 1: its control port moves out of the way.
bob_ctrl=$((kam_port + 9)) tls_lab_port=$((kam_port + 10))
lab_bus
lab_pulse
tlslab="$K2V_ROOT/tests/harness/tlslab.sh"
PORT=$tls_lab_port "$tlslab" up "$state/tlslab" >/dev/null || lab_fail "the TLS lab did not start"
trap 'PORT=$tls_lab_port "$tlslab" down "$state/tlslab" >/dev/null 2>&1 || true; lab_cleanup' EXIT
ctl="unix:$state/tlslab/ctl"
registered() { kamcmd -s "$ctl" ul.dump 2>/dev/null | grep -c "AoR: $1" | grep -q "^[1-9]"; }
binding_count() { kamcmd -s "$ctl" ul.dump 2>/dev/null | grep -c "Address: sip:$1@" || true; }

lab_bob_config
echo "sip_cafile $state/tlslab/ca.pem" >>"$state/baresip/config"
sed -i 's/^sip_transports.*/sip_transports\t\tudp,tls/' "$state/baresip/config"
cat >"$state/baresip/accounts" <<ACCOUNTS
<sip:bob@example.test>;auth_pass=bobpw;outbound="sip:127.0.0.1:$tls_lab_port";regint=300;answermode=auto;audio_codecs=PCMU
<sip:1001@example.test;transport=tls>;auth_pass=secret1001;outbound="sip:127.0.0.1:$((tls_lab_port + 2));transport=tls";regint=300;answermode=auto;audio_codecs=PCMU;mediaenc=srtp-mand
ACCOUNTS
baresip -f "$state/baresip" </dev/null >"$state/baresip.log" 2>&1 &
lab_bob=$!
pids=("$lab_bob" "${pids[@]}")
both_bobs() { registered bob && registered 1001; }
lab_poll 200 both_bobs || lab_fail "baresip did not register both accounts"

lab_start_k2v
k2v=$lab_k2v_pid bob=$lab_bob
k2v_call() { lab_k2v_call "$@"; }
k2v_call rtp_server Setup sqsuu 127.0.0.2 "$k2v_rtp" 127.0.0.2 0 0 >/dev/null
k2v_call sip_server StartServer sqssqb 127.0.0.2 "$k2v_sip" 127.0.0.2 "" 0 false >/dev/null
k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 "$tls_lab_port" 3600 \
  >/dev/null
k2v_call sip_server UpdateSipAccount ysssssqx 2 alice "" alicepw example.test 127.0.0.1 \
  "$((tls_lab_port + 2))" 0 >/dev/null
k2v_call sip_server SetAccountTransport yss 2 tls "$state/tlslab/ca.pem" >/dev/null
k2v_call sip_server SetAccountMediaEncryption ys 2 required >/dev/null
k2v_call sip_server UpdateSipAccount ysssssqx 2 alice "" alicepw example.test 127.0.0.1 \
  "$((tls_lab_port + 2))" 3600 >/dev/null
two_alices() { [ "$(binding_count alice)" -ge 2 ]; }
lab_poll 400 two_alices || lab_fail "k2v did not register both accounts"

if [ "$idle" -gt 0 ]; then
  # The registrations' dialogs are removed 60 s after their 200s.
  sleep 65
  before=$(lab_thread_wakeups "$k2v")
  sleep "$idle"
  after=$(lab_thread_wakeups "$k2v")
  printf 'idle for %s s, one account registered over UDP and one over TLS (connection open)\n' "$idle"
  printf '%-8s %-16s %s\n' tid thread "wake-ups"
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v w="$idle" \
    '{n = $5 - $3; total += n; printf "%-8s %-16s %d\n", $1, $2, n}
     END {printf "%-25s %d (%.3f/s)\n\n", "k2v in all", total, total / w}'
fi

answered() { k2v_call sip_server GetActiveCall | awk '$2 == "true" && $4 == 17 {ok = 1} END {exit !ok}'; }
ended() { ! answered; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One whole call: dials `2` from account `1`, talks for the window once
# answered, hangs up and waits for the end; k2v_ticks and bob_ticks are the
# CPU ticks of k2v and baresip from just before the Dial to the end. `3`
# names the call for the table, `4` its profile.
measured_call() {
  local k2v_before bob_before recorder=""
  k2v_before=$(ticks "$k2v") bob_before=$(ticks "$bob")
  if [ -n "$profile" ]; then
    perf record -q -F 999 -g -p "$k2v" -o "$profile/$4.data" >/dev/null 2>&1 &
    recorder=$!
  fi
  [ "$(k2v_call sip_server Dial ys "$1" "$2")" = "b true" ] || lab_fail "Dial $2 was refused"
  lab_poll 600 answered || lab_fail "the call to $2 was not answered"
  sleep "$seconds"
  answered || lab_fail "the call to $2 did not last the window"
  encryption=$(k2v_call sip_server GetCallEncryption | awk '{print $4, $5}')
  k2v_call sip_server Hangup >/dev/null
  lab_poll 200 ended || lab_fail "the call to $2 did not end"
  k2v_ticks=$(($(ticks "$k2v") - k2v_before)) bob_ticks=$(($(ticks "$bob") - bob_before))
  if [ -n "$recorder" ]; then
    kill -TERM "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
  fi
  awk -v name="$3" -v k="$k2v_ticks" -v b="$bob_ticks" -v hz="$hz" -v w="$seconds" -v e="$encryption" \
    'BEGIN { printf "%-22s %10.2f %7.2f%% %10.2f   %s\n", name, k / hz, 100 * k / hz / w, b / hz, e }'
}
hz=$(getconf CLK_TCK)
printf 'whole calls (G.711 PCMU, 20 ms frames), %d s of talk each, %d rounds of one plain and one secure call\n' \
  "$seconds" "$rounds"
printf '%-22s %10s %8s %10s   %s\n' "call" "k2v CPU s" "k2v %" "baresip s" "encrypted, suite"
k2v_plain=0 k2v_secure=0 bob_plain=0 bob_secure=0
for round in $(seq "$rounds"); do
  measured_call 1 bob "UDP + RTP #$round" "plain-$round"
  k2v_plain=$((k2v_plain + k2v_ticks)) bob_plain=$((bob_plain + bob_ticks))
  sleep 1
  measured_call 2 1001 "TLS + SRTP #$round" "secure-$round"
  k2v_secure=$((k2v_secure + k2v_ticks)) bob_secure=$((bob_secure + bob_ticks))
  sleep 1
done
awk -v hz="$hz" -v kp="$k2v_plain" -v ks="$k2v_secure" -v bp="$bob_plain" -v bs="$bob_secure" -v n="$rounds" '
  function premium(secure, plain) { return plain ? sprintf("%.2fx", secure / plain) : "n/a" }
  BEGIN {
    printf "secure call premium over %d rounds (CPU of the secure calls / the plain ones)\n", n
    printf "  k2v:     %s (%.2f s against %.2f s, %+.2f s)\n", premium(ks, kp), ks / hz, kp / hz, (ks - kp) / hz
    printf "  baresip: %s (%.2f s against %.2f s, %+.2f s)\n", premium(bs, bp), bs / hz, bp / hz, (bs - bp) / hz
  }'
