# Shared set-up for scripts/run and scripts/test; source it, do not run it.
# Installs the Debian packages the project needs when any is missing (running
# apt-get update only then), and configures and builds a tree.

K2V_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Build tools and libraries.
K2V_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format libosip2-dev
  libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev libpulse-dev libre2-dev libc-ares-dev libssl-dev libsrtp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The real services the daemon talks to, for running it and testing against them.
K2V_SERVICE_PACKAGES=(
  dbus dbus-bin dbus-daemon libglib2.0-bin pulseaudio pulseaudio-utils
)
# Peers and tools used only by the tests. clang with its sanitizer runtimes
# (libclang-rt-14-dev) builds the fuzz and ThreadSanitizer trees; llvm brings
# llvm-symbolizer, which turns sanitizer stacks into function names and lines.
# sox (with libsox-fmt-all) and ffmpeg read call recordings back in the tests,
# as the tools a user plays them with. iproute2, nftables and conntrack build
# the NAT lab (network namespaces, a masquerading router, its mappings).
K2V_TEST_PACKAGES=(
  clang libclang-rt-14-dev llvm kamailio sip-tester baresip-core dnsmasq sipsak procps
  sox libsox-fmt-all ffmpeg tshark iproute2 nftables conntrack kamailio-tls-modules openssl python3
)

# Cross toolchain, emulator and the armhf (32-bit ARM, the phone's own
# architecture) builds of every library, for scripts/test --armhf.
K2V_ARMHF_TOOLS=(crossbuild-essential-armhf qemu-user)
# No libsdbus-c++-bin here: the interface generator runs on the build machine,
# and its package (not Multi-Arch) would replace the native one.
K2V_ARMHF_LIBRARIES=(
  libsdbus-c++-dev libsystemd-dev libpulse-dev libre2-dev libc-ares-dev libssl-dev libsrtp2-1
  libgtest-dev libgmock-dev
)

k2v_log() { printf '[k2v] %s\n' "$*" >&2; }

# k2v_install PACKAGE... : install what is missing, nothing else.
k2v_install() {
  local missing=() pkg arch native status
  native=$(dpkg --print-architecture)
  for pkg in "$@"; do
    # A Multi-Arch library installed for two architectures (the armhf build)
    # is listed once per architecture; a name without ":arch" means ours.
    arch=$native
    [ "${pkg#*:}" = "$pkg" ] || arch=${pkg##*:}
    status=$(dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$pkg" 2>/dev/null || true)
    grep -qxE "installed ($arch|all)" <<<"$status" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  k2v_log "installing: ${missing[*]}"
  k2v_apt update -qq
  # Service starts are not wanted: the scripts start private instances themselves.
  DEBIAN_FRONTEND=noninteractive k2v_apt install -y -qq --no-install-recommends "${missing[@]}"
}

# k2v_apt ARGS... : apt-get ARGS, waiting while another apt or dpkg holds the
# package lock (on a freshly booted machine unattended upgrades often do)
# rather than failing. DPkg::Lock::Timeout covers the dpkg lock of an
# install; apt-get update does not wait on its lists lock, so a refusal for
# a lock is tried again, for up to K2V_APT_LOCK_WAIT seconds (default 900).
k2v_apt() {
  local sudo= output status wait=${K2V_APT_LOCK_WAIT:-900}
  local deadline=$((SECONDS + wait))
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for (( ; ; )); do
    status=0
    output=$($sudo env DEBIAN_FRONTEND="${DEBIAN_FRONTEND:-}" apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>&1) ||
      status=$?
    if [ "$status" -ne 0 ] && grep -q "Could not get lock" <<<"$output" && [ "$SECONDS" -lt "$deadline" ]; then
      k2v_log "another apt-get holds the package lock; waiting for it"
      sleep 5
      continue
    fi
    [ "$status" -eq 0 ] || printf '%s\n' "$output" >&2
    return "$status"
  done
}

# k2v_install_armhf : the cross toolchain, qemu-arm and the :armhf libraries.
# The -dev packages are Multi-Arch: same, so they sit beside the native ones;
# apt keeps both architectures at one version (it may upgrade a native library).
k2v_install_armhf() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    k2v_log "adding the armhf architecture"
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo dpkg --add-architecture armhf
  fi
  k2v_install "${K2V_ARMHF_TOOLS[@]}" "${K2V_ARMHF_LIBRARIES[@]/%/:armhf}"
}

# k2v_build BUILD_DIR [CMAKE_ARGS...] : configure once, then build incrementally.
k2v_build() {
  local dir=$1
  shift
  cmake -S "$K2V_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -- -k 0
}

# k2v_session_bus_reachable : true when DBUS_SESSION_BUS_ADDRESS names a live bus.
k2v_session_bus_reachable() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && dbus-send --session --dest=org.freedesktop.DBus \
    --type=method_call --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1
}
