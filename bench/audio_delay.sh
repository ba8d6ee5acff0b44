#!/usr/bin/env bash
# Capture-to-wire delay of the media engine against a private PulseAudio
# (null sink, its monitor as the default source). Arguments: stream
# latencies in seconds (default 0.2 and 0.02).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
k2v_install "${K2V_BUILD_PACKAGES[@]}" "${K2V_SERVICE_PACKAGES[@]}"
build_dir="$K2V_ROOT/build/bench"
cmake -S "$K2V_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK2V_INTEGRATION_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target audio_delay >/dev/null
state=$(mktemp -d /tmp/k2v-delay.XXXXXX)
mkdir -p "$state/run" "$state/home"
chmod 700 "$state/run"
HOME="$state/home" XDG_RUNTIME_DIR="$state/run" pulseaudio -n --daemonize=no --use-pid-file=no \
  --exit-idle-time=-1 --system=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$state/native" \
  -L "module-null-sink sink_name=k2v_delay rate=8000 channels=1" 2>"$state/pulse.log" &
pulse=$!
trap 'kill -TERM $pulse 2>/dev/null; wait $pulse 2>/dev/null; rm -rf "$state"' EXIT
export PULSE_SERVER="unix:$state/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
"$build_dir/bench/audio_delay" "$@"
