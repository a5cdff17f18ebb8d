# Cross-building for 64-bit ARM (Debian's arm64) on an amd64 Debian machine, with Debian's cross
# toolchain (crossbuild-essential-arm64) and the arm64 builds of the libraries installed beside
# the machine's own (multiarch: `dpkg --add-architecture arm64`, then `apt-get install
# libcurl4-openssl-dev:arm64 …`; scripts/install-deps.sh arm64 does both).
#
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
#
# There is no separate sysroot: multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu
# and their architecture-specific headers in /usr/include/aarch64-linux-gnu, and the cross
# compiler already searches both. What is looked up is looked up there:
#   - find_library and find_package's config files through CMAKE_LIBRARY_ARCHITECTURE (every
#     <prefix>/lib/aarch64-linux-gnu, never the machine's x86_64 one);
#   - pkg-config through Debian's aarch64-linux-gnu-pkg-config, which reads only the arm64 and
#     the architecture-independent .pc files.
# A library added later (pkg_check_modules or find_package) is found the same way once its
# arm64 -dev package is installed.
#
# Programs built here run through qemu-user (Debian's qemu-user-static) with the arm64 libraries
# of this machine: ctest and gtest_discover_tests use CMAKE_CROSSCOMPILING_EMULATOR, so the unit
# tests run as they would on a board.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CARWATCH_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${CARWATCH_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CARWATCH_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CARWATCH_TARGET_TRIPLET})

# Programs that run during the build (python3, git, and code generators such as protoc or flatc)
# are the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(PKG_CONFIG_EXECUTABLE NAMES ${CARWATCH_TARGET_TRIPLET}-pkg-config REQUIRED)

find_program(CARWATCH_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(CARWATCH_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CARWATCH_QEMU} -L /usr/${CARWATCH_TARGET_TRIPLET})
endif()

# What the Debian package says it is for.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
