#!/usr/bin/env bash
# Completed calls through a lossy network: k2v (the release daemon) and
# baresip, each in turn, take calls from SIPp and make calls to SIPp, one at
# a time, with every SIP datagram of both directions passing the harness's
# lossy relay (the phone is its party A, SIPp party B). For each loss rate
# both phones meet the same relay with the same seed, so the n-th datagram
# of a direction meets the same fate for both. RTP goes straight between
# the phone and SIPp.
#
#  in:  SIPp calls the phone, which answers by itself; SIPp hangs up after
#       1 s. Completed: SIPp counts the call successful.
#  out: the phone calls SIPp, which answers; the phone hangs up after 1 s.
#       Completed: SIPp counts the call successful and the phone reported
#       the call ended.
#
# Every call is bounded in time (SIPp gives up on a message after
# $recv_timeout_ms, the script on the phone after a few seconds more): a
# stuck call counts as failed and the next one starts. Prints one table of
# completed/attempted calls and one of the relay's counts.
# usage: bench/lossy_calls.sh [--calls N] [--loss "10 20 30"] [--seed N] [--logs DIR]
#                             [--phones "k2v baresip"]
#   --logs DIR  keep every log of the run (SIPp's messages, the relay's, the
#               phones') in DIR
set -euo pipefail
# shellcheck source=scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
# busctl comes with systemd, which a container need not have.
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}" sip-tester baresip-core systemd
calls=20 losses="10 20 30" seed=1 logs='' phones="k2v baresip"
while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=$2; shift 2 ;;
    --loss) losses=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    --phones) phones=$2; shift 2 ;;
    *) echo "usage: $0 [--calls N] [--loss \"10 20 30\"] [--seed N] [--logs DIR] [--phones \"k2v baresip\"]" >&2
      exit 2 ;;
  esac
done
# shellcheck source=scripts/lab.sh
source "$K2V_ROOT/scripts/lab.sh"
lab_build k2v k2vctl k2v_lossy_relay
k2vctl="$lab_build_dir/k2vctl/k2vctl"
scenarios="$K2V_ROOT/tests/data/sipp/lossy"
lab_state lossy
if [ -n "$logs" ]; then
  mkdir -p "$logs"
  logs=$(cd "$logs" && pwd)
  trap 'cp -r "$state"/*.log "$state"/*.csv "$logs"/ 2>/dev/null || true; lab_cleanup' EXIT
fi
lab_ports
# SIPp's own ports, 10000 above the lab's block (no kamailio here): its SIP
# port, fixed so that the relay knows it, and its media ports (+0, +2).
sipp_sip=$((kam_port + 10000)) sipp_media=$((kam_port + 10002))
# baresip listens for SIP over TLS on the TCP port after its SIP port, which
# is where lab_ports puts its control port: that one moves up here too.
bob_ctrl=$((kam_port + 10006))
lab_bus
# shellcheck disable=SC2119  # no further modules
lab_pulse

# SIPp waits this long for each message of a call before it fails the call.
recv_timeout_ms=10000
# The phone waits this long for an answer to its call before it hangs up.
answer_tries=300  # 15 s in lab_poll's steps

# ---- The phones: start, stop, dial, hang up and what they have reported ----

k2v_start() {
  phone_address=127.0.0.2 phone_port=$k2v_sip phone_user=alice
  lab_start_k2v
  lab_k2v_call rtp_server Setup sqsuu 127.0.0.2 "$k2v_rtp" 127.0.0.2 0 0 >/dev/null
  lab_k2v_call sip_server StartServer sqssqb 127.0.0.2 "$k2v_sip" 127.0.0.2 "" 0 false >/dev/null
  # 1: every incoming call is answered at once.
  lab_k2v_call sip_server SetAutoAnswerMode y 1 >/dev/null
  # Calls come for alice, the phone's account (its answers carry her
  # Contact); its server is set to the relay before calls go out.
  lab_k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" "" example.test 127.0.0.1 9 0 >/dev/null
  "$k2vctl" watch >"$state/k2v-$session.signals.log" 2>&1 &
  k2v_watch=$!
  pids+=($!)
  sleep 0.5  # the watcher has subscribed
}
k2v_stop() {
  lab_stop "$k2v_watch"
  lab_stop "$lab_k2v_pid"
  cp "$state/k2v.log" "$state/k2v-$session.log"
}
# Calls go to account 1, whose server is the relay, without registering.
k2v_prepare_out() {
  lab_k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" "" example.test 127.0.0.1 \
    "$relay_port_a" 0 >/dev/null
}
k2v_dial() { [ "$(lab_k2v_call sip_server Dial ys 1 service)" = "b true" ]; }
k2v_hangup() { lab_k2v_call sip_server Hangup >/dev/null 2>&1 || true; }
k2v_answered() { grep -c 'call_status 17 .* outbound' "$state/k2v-$session.signals.log" || true; }
k2v_ended() { grep -c 'call_status 20 .* outbound' "$state/k2v-$session.signals.log" || true; }

# baresip with the tests' configuration, an account that answers by itself
# and registers nowhere; steered over its control socket (netstrings of
# JSON), whose events a reader copies to a log.
baresip_start() {
  phone_address=127.0.0.1 phone_port=$bob_sip phone_user=bob
  lab_bob_config
  echo "<sip:$phone_user@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMA,PCMU" >"$state/baresip/accounts"
  baresip -f "$state/baresip" </dev/null >"$state/baresip-$session.log" 2>&1 &
  baresip=$!
  pids=("$baresip" "${pids[@]}")
  lab_poll 200 grep -qs "baresip is ready" "$state/baresip-$session.log" || lab_fail "baresip did not start"
  # Its control port may be taken (by a lab run beside this one): talking
  # to whoever holds it would steer another phone.
  ! grep -q "ctrl_tcp: failed" "$state/baresip-$session.log" || lab_fail "baresip's control port $bob_ctrl is taken"
  lab_poll 200 baresip_connect || lab_fail "baresip's control socket did not open"
  cat <&"$baresip_ctrl" >"$state/baresip-$session.events.log" &
  baresip_reader=$!
  pids+=($!)
}
baresip_connect() { exec {baresip_ctrl}<>"/dev/tcp/127.0.0.1/$bob_ctrl"; } 2>/dev/null
baresip_stop() {
  # It would hang up a call first and wait for an answer to its BYE.
  lab_stop "$baresip" KILL
  exec {baresip_ctrl}>&-
  lab_stop "$baresip_reader"
}
baresip_prepare_out() { :; }
baresip_command() {
  local body="{\"command\":\"$1\",\"params\":\"${2:-}\",\"token\":\"t\"}"
  # In a subshell: should baresip have gone, SIGPIPE ends only that.
  (printf '%d:%s,' "${#body}" "$body" >&"$baresip_ctrl")
}
baresip_dial() { baresip_command dial "sip:service@127.0.0.1:$relay_port_a"; }
baresip_hangup() { baresip_command hangup; }
baresip_count() { grep -o "\"type\":\"$1\"" "$state/baresip-$session.events.log" | wc -l; }
baresip_answered() { baresip_count CALL_ESTABLISHED; }
baresip_ended() { baresip_count CALL_CLOSED; }

# ---- SIPp ----

# A column of the last line of SIPp's statistics ($1: its name), 0 before
# the first line.
sipp_stat() {
  awk -F';' -v name="$1" 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == name) column = i}
    END {print (NR > 1 && column) ? $column : 0}' "$state/sipp-$run.csv" 2>/dev/null || echo 0
}
sipp_lines() { wc -l <"$state/sipp-$run.csv" 2>/dev/null || echo 0; }
# No call in SIPp in a statistics line written at least a second after line $1.
sipp_idle() { [ "$(sipp_lines)" -gt $(($1 + 1)) ] && [ "$(sipp_stat CurrentCall)" -eq 0 ]; }

# SIPp's arguments for scenario $1, at most $2 seconds; further ones follow.
sipp_args() {
  echo -sf "$scenarios/$1" -i 127.0.0.1 -p "$sipp_sip" -mi 127.0.0.1 -mp "$sipp_media" \
    -set relay_port "$relay_port_a" -l 1 -recv_timeout "$recv_timeout_ms" \
    -timeout "$2"s -nostdin -trace_stat -stf "$state/sipp-$run.csv" -fd 1 \
    -trace_msg -message_file "$state/sipp-$run.messages.log" -trace_err -error_file "$state/sipp-$run.errors.log"
}

# SIPp calls the phone $calls times; $completed: the calls SIPp completed.
calls_in() {
  # The longest a call can take: the answer and the BYE's answer each up
  # to the receive timeout, 1 s of call, 2 s of timewait.
  local bound=$((calls * (2 * recv_timeout_ms / 1000 + 4) + 10))
  # shellcheck disable=SC2046  # sipp_args is a list of words
  timeout --foreground -s KILL $((bound + 10)) sipp "127.0.0.1:$relay_port_b" $(sipp_args uac_call.xml "$bound") \
    -m "$calls" -s "$phone_user" -d 1000 >"$state/sipp-$run.log" 2>&1 || true
  completed=$(sipp_stat 'SuccessfulCall(C)')
}

# The phone calls SIPp $calls times, each call after the one before has
# ended on both sides; $completed: the calls completed. SIPp takes calls
# until it is told to stop, without -m: a late copy of a BYE that reaches it
# after its call has ended makes a call of its own there (one that fails at
# once), and would use up one of the calls -m allows.
calls_out() {
  local bound=$((calls * (answer_tries / 20 + 2 * recv_timeout_ms / 1000 + 10) + 10))
  # shellcheck disable=SC2046  # sipp_args is a list of words
  # A late copy of an INVITE is logged, not fatal, as in the integration test.
  sipp $(sipp_args uas_call.xml "$bound") -default_behaviors all,-abortunexp >"$state/sipp-$run.log" 2>&1 &
  local sipp=$!
  pids+=($!)
  lab_poll 200 test -s "$state/sipp-$run.csv" || lab_fail "SIPp did not start"
  "${phone}_prepare_out"
  local answered ended successful mark ok
  completed=0
  for _ in $(seq "$calls"); do
    answered=$("${phone}_answered") ended=$("${phone}_ended") successful=$(sipp_stat 'SuccessfulCall(C)')
    ok=1
    if "${phone}_dial"; then
      if lab_poll "$answer_tries" grown "${phone}_answered" "$answered"; then sleep 1; fi
    fi
    # Ends the call, or gives up on one that was not answered.
    "${phone}_hangup"
    lab_poll 200 grown "${phone}_ended" "$ended" || ok=0
    mark=$(sipp_lines)
    lab_poll $((20 * (recv_timeout_ms / 1000 + 4))) sipp_idle "$mark" || ok=0
    [ "$(sipp_stat 'SuccessfulCall(C)')" -gt "$successful" ] || ok=0
    completed=$((completed + ok))
  done
  # SIGUSR1: SIPp ends once no call is left.
  kill -USR1 "$sipp" 2>/dev/null || true
  lab_poll 100 lab_gone "$sipp" || true
  lab_stop "$sipp" KILL
}
# Whether command $1 now prints more than $2.
grown() { [ "$("$1")" -gt "$2" ]; }

# ---- The runs ----

results=() relay_counts=()
for loss in $losses; do
  rate=$(awk -v p="$loss" 'BEGIN {printf "%.4f", p / 100}')
  row="$loss"
  for phone in $phones; do
    session="$phone-$loss"
    "${phone}_start"
    for direction in in out; do
      run="$phone-$loss-$direction"
      lab_relay "relay-$run" --a "$phone_address:$phone_port" --b "127.0.0.1:$sipp_sip" \
        --loss "$rate" --seed "$seed"
      "calls_$direction"
      row+=" $completed/$calls"
      lab_relay_stop "relay-$run" >"$state/relay-$run.counts"
      relay_counts+=("$loss $phone $direction $(awk '{printf " %s %s", $3, $5}' "$state/relay-$run.counts")")
      echo "$run: $completed/$calls completed" >&2
    done
    "${phone}_stop"
  done
  results+=("$row")
done

printf '\ncompleted calls through the relay (SIP only, both directions; seed %s)\n' "$seed"
header=("loss %")
for phone in $phones; do header+=("$phone in" "$phone out"); done
printf '%-12s' "${header[@]}"
echo
for row in "${results[@]}"; do
  # shellcheck disable=SC2086  # a row is a list of words
  printf '%-12s' $row
  echo
done
printf '\nrelay: datagrams received and dropped per direction (A = the phone, B = SIPp)\n'
printf '%-7s %-8s %-4s %10s %8s %10s %8s\n' "loss %" phone dir "A>B recv" dropped "B>A recv" dropped
for counts in "${relay_counts[@]}"; do
  # shellcheck disable=SC2086
  printf '%-7s %-8s %-4s %10s %8s %10s %8s\n' $counts
done
