# Cross build for the device (aarch64 Linux) on a Debian host with
# crossbuild-essential-arm64, qemu-user-static and the :arm64 -dev packages
# (scripts/install-deps.sh --cross arm64 installs them).
#
#   cmake --preset aarch64 && cmake --build --preset aarch64 && ctest --preset aarch64
#
# Tests run under qemu user-mode emulation; tools a test starts (openssl, ip,
# sh) are the host's own and run natively.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KIVO_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KIVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIVO_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIVO_CROSS_TRIPLE})

# The :arm64 packages live in the host's multiarch directories
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu), the cross libc
# in /usr/aarch64-linux-gnu. Libraries, headers and CMake packages come only
# from there; programs (openssl, sh) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KIVO_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never pick up a host library that sits in a plain lib/ directory.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config sees only the target's .pc files (and arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KIVO_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Loader prefix for qemu. The :arm64 -dev packages bring libc6:arm64 into the
# multiarch tree, so "/" keeps ld.so and libc.so.6 from the same build; with
# /usr/aarch64-linux-gnu qemu would take the cross package's ld.so while that
# ld.so still loads libc.so.6 from /lib/aarch64-linux-gnu, a mismatched pair
# whenever the two glibc packages differ in version.
set(KIVO_QEMU_LD_PREFIX "/" CACHE PATH "Root that qemu-aarch64 loads the target's ld.so and libraries from")
find_program(KIVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KIVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_QEMU_AARCH64} -L ${KIVO_QEMU_LD_PREFIX})
else()
  message(WARNING "qemu-aarch64-static not found: test binaries cannot be run "
                  "(scripts/install-deps.sh --cross arm64 installs it)")
endif()
