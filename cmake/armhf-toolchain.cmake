# Cross build for the phone: 32-bit ARM Linux, hard-float ABI (Debian armhf).
# Needs crossbuild-essential-armhf, qemu-user and the :armhf -dev packages of
# every dependency (scripts/setup.sh, k2v_install_armhf).
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# GCC notes on ARM that the passing of some argument types changed in GCC 7.1;
# it matters only when linking with code built by an older GCC, never here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The armhf libraries, their pkg-config files and CMake packages (GTest) live
# in Debian's multiarch directories under /usr (…/arm-linux-gnueabihf), next to
# the native ones: the architecture directory is what keeps them apart.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")
# Libraries, headers and packages from the cross toolchain's own tree and the
# multiarch directories under / (the architecture directory is searched first);
# tools (pkg-config, the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through user-mode emulation: binfmt_misc is not relied on.
# No -L and no QEMU_LD_PREFIX: the binaries' interpreter /lib/ld-linux-armhf.so.3
# comes from libc6:armhf, which matches the multiarch libraries they load;
# pointing the emulator at the cross toolchain's own libc instead mixes two
# C libraries and crashes every threaded program when it starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
