# The call lab, shared by scripts/demo and the bench scripts, sourced after
# scripts/setup.sh: the release build of the daemon, a private state folder
# that is removed on exit with every process started into it, a private
# session bus and PulseAudio, kamailio as registrar and proxy, and baresip
# as bob, a phone that answers by itself.

lab_build_dir="$K2V_ROOT/build/bench"
lab_k2v="$lab_build_dir/k2v/k2v"
pids=()

# Builds the release daemon ($lab_k2v), or the targets named.
lab_build() {
  cmake -S "$K2V_ROOT" -B "$lab_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DK2V_INTEGRATION_TESTS=OFF >/dev/null
  cmake --build "$lab_build_dir" --target "${@:-k2v}" >/dev/null
}

# Makes $state, a private folder named after $1 with run/, home/ and the
# further folders named, and stops every process in $pids (first ones
# first, each before the next; bob is killed before them) and removes the
# folder on exit. Sound clients go before PulseAudio in $pids.
lab_state() {
  local name=$1
  shift
  state=$(mktemp -d "/tmp/k2v-$name.XXXXXX")
  mkdir -p "$state/run" "$state/home"
  for folder in "$@"; do mkdir -p "$state/$folder"; done
  chmod 700 "$state/run"
  lab_name=$name
  trap lab_cleanup EXIT
}

lab_cleanup() {
  # bob (baresip) would hang up a call first and wait for an answer to its
  # BYE: he is killed outright.
  [ -z "${lab_bob:-}" ] || kill -KILL "$lab_bob" 2>/dev/null || true
  # One at a time, in order, each gone before the next is asked: a sound
  # client still connected when PulseAudio ends says "Connection failure"
  # and "Stream error", which reads as the demo's failure.
  local pid
  for pid in "${pids[@]}"; do
    {
      kill -TERM "$pid" || continue
      lab_poll 200 lab_gone "$pid" || kill -KILL "$pid" || true
      wait "$pid" || true
    } 2>/dev/null
  done
  rm -rf "$state"
}

# Stops one process started into $pids (with SIGTERM, or the signal given)
# before the end of the script, waits for it (killing it after 10 s) and
# forgets it.
lab_stop() {
  local stopped=$1 keep=() pid
  # Without stderr: bash would report a killed child ("Killed ...").
  {
    kill -"${2:-TERM}" "$stopped" || true
    lab_poll 200 lab_gone "$stopped" || kill -KILL "$stopped" || true
    wait "$stopped" || true
  } 2>/dev/null
  for pid in "${pids[@]}"; do [ "$pid" = "$stopped" ] || keep+=("$pid"); done
  pids=("${keep[@]}")
}

# Whether process $1 has ended (a child not yet waited for is a zombie,
# which kill -0 still finds).
lab_gone() {
  local status
  status=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 0
  [ "${status%% *}" = Z ]
}

# Says what failed, shows the end of every log in $state, exits 1.
lab_fail() {
  echo "$lab_name: $*" >&2
  for log in "$state"/*.log; do
    [ -e "$log" ] || continue
    printf '\n== %s\n' "$log" >&2
    tail -20 "$log" >&2
  done
  exit 1
}

# Runs a command (0.05 s apart) until it succeeds, at most $1 times.
lab_poll() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# A private session bus in $state, for this script and what it starts.
lab_bus() {
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$state/bus" 2>"$state/bus.log" &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$state/bus"
  export XDG_RUNTIME_DIR="$state/run"
  lab_poll 200 test -S "$state/bus" || lab_fail "dbus-daemon did not start"
}

# A private PulseAudio with one null sink at the phone's rate ($lab_pulse
# is its pid); further arguments are more modules for it to load ("-L ...").
lab_pulse() {
  HOME="$state/home" pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --system=no \
    --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix auth-anonymous=1" \
    -L "module-null-sink sink_name=k2v_null rate=8000 channels=1" "$@" 2>"$state/pulse.log" &
  lab_pulse=$!
  pids+=($!)
  lab_poll 200 pactl info >/dev/null 2>&1 || lab_fail "PulseAudio did not start"
}

# The daemon on the private bus ($lab_k2v_pid), its log in $state/k2v.log;
# it is stopped before the services it talks to.
lab_start_k2v() {
  "$lab_k2v" >"$state/k2v.log" 2>&1 &
  lab_k2v_pid=$!
  pids=("$lab_k2v_pid" "${pids[@]}")
  lab_poll 200 busctl --user status com.velmora.k2v >/dev/null 2>&1 || lab_fail "k2v did not come up"
}

# Calls a method of the daemon: lab_k2v_call sip_server Dial ys 1 bob.
lab_k2v_call() { busctl --user call com.velmora.k2v / "com.velmora.k2v.$1" "${@:2}"; }

# The call lab's ports: a random block, so that runs beside the tests do
# not clash.
lab_ports() {
  local base=$(((RANDOM % 2000) * 10 + 30000))
  # k2v's RTCP takes the port above its RTP port: base + 9.
  kam_port=$base k2v_sip=$((base + 1)) bob_sip=$((base + 2)) bob_ctrl=$((base + 3))
  bob_rtp="$((base + 4))-$((base + 7))" k2v_rtp=$((base + 8))
}

# Whether kamailio holds a binding of user $1.
lab_registered() { kamcmd -s "unix:$state/kamailio/ctl" ul.dump 2>/dev/null | grep -q "AoR: $1"; }

# kamailio as registrar and proxy on $kam_port, challenging every INVITE.
lab_kamailio() {
  mkdir -p "$state/kamailio"
  kamailio -f "$K2V_ROOT/tests/data/kamailio/kamailio.cfg" -DD -E -Y "$state/kamailio" \
    -P "$state/kamailio/pid" -A "KAM_PORT=$kam_port" -A "KAM_CTL=\"unix:$state/kamailio/ctl\"" \
    -A WITH_INVITE_AUTH >"$state/kamailio.log" 2>&1 &
  pids+=($!)
  lab_poll 200 kamcmd -s "unix:$state/kamailio/ctl" core.version >/dev/null 2>&1 ||
    lab_fail "kamailio did not start"
}

# The tests' baresip configuration for bob, on $bob_sip, $bob_rtp and
# $bob_ctrl, without its recording module: $state/baresip/config.
lab_bob_config() {
  mkdir -p "$state/baresip"
  sed -e "s/@SIP_PORT@/$bob_sip/; s/@RTP_PORTS@/$bob_rtp/; s/@CTRL_PORT@/$bob_ctrl/; s/@TONE_HZ@/1000/" \
    -e '/sndfile/d; /snd_path/d' "$K2V_ROOT/tests/data/baresip/config" >"$state/baresip/config"
}

# bob: baresip with the tests' configuration (it answers by itself and plays
# a tone), without its recording module, registered with kamailio
# ($lab_bob is its pid).
lab_bob() {
  lab_bob_config
  sed -e "s/@USER@/bob/; s/@PASSWORD@/bobpw/; s/@REGISTRAR_PORT@/$kam_port/" \
    "$K2V_ROOT/tests/data/baresip/accounts" >"$state/baresip/accounts"
  baresip -f "$state/baresip" </dev/null >"$state/baresip.log" 2>&1 &
  lab_bob=$!
  pids=("$lab_bob" "${pids[@]}")
  lab_poll 200 lab_registered bob || lab_fail "baresip did not register"
}

# The daemon registered as alice with kamailio. It ignores packets sent from
# the very address they go to (its own, looped back), so it takes another
# loopback address than baresip's 127.0.0.1.
lab_k2v_as_alice() {
  lab_start_k2v
  lab_k2v_call rtp_server Setup sqsuu 127.0.0.2 "$k2v_rtp" 127.0.0.2 0 0 >/dev/null
  # LAB_K2V_EXTERNAL: an external address for StartServer, as a phone
  # behind a NAT has (it then sends keep-alives to its registrar).
  lab_k2v_call sip_server StartServer sqssqb 127.0.0.2 "$k2v_sip" 127.0.0.2 "${LAB_K2V_EXTERNAL:-}" 0 false \
    >/dev/null
  lab_k2v_call sip_server UpdateSipAccount ysssssqx 1 alice "" alicepw example.test 127.0.0.1 \
    "$kam_port" 3600 >/dev/null
  lab_poll 200 lab_registered alice || lab_fail "k2v did not register"
}

# The harness's lossy UDP relay (lab_build k2v_lossy_relay builds it)
# between party A and party B: lab_relay NAME --a HOST:PORT --b HOST:PORT
# [--loss P --seed N ...]. Its output goes to $state/NAME.log; $lab_relay is
# its pid, $relay_port_a the port A sends to, $relay_port_b the one B sends to.
lab_relay() {
  local log="$state/$1.log"
  "$lab_build_dir/tests/k2v_lossy_relay" "${@:2}" >"$log" 2>&1 &
  lab_relay=$!
  pids+=($!)
  lab_poll 200 grep -q '^ports ' "$log" || lab_fail "the relay did not start"
  # shellcheck disable=SC2034  # the ports are for the caller
  read -r _ relay_port_a relay_port_b < <(grep '^ports ' "$log")
}

# Stops the relay of lab_relay NAME and prints its counts, a line per
# direction: "a-to-b received N dropped N duplicated N reordered N sent N".
lab_relay_stop() {
  lab_stop "$lab_relay"
  grep -E '^(a-to-b|b-to-a) ' "$state/$1.log"
}

# "tid name wake-ups" for every thread of process $1: its voluntary context
# switches, one per sleep it woke from. Involuntary ones are preemptions by
# whatever else the machine runs, not wake-ups of ours.
lab_thread_wakeups() {
  for task in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "$(basename "$task")" "$(tr ' ' '_' <"$task/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
  done
}
