# Shared part of the cross toolchain files (toolchain-<triplet>.cmake): Debian's cross compilers
# for <triplet>, with the target's headers and libraries under /usr/<triplet>, and qemu-user
# running what the build runs for the target (test discovery, CTest).
#
# Set before including this file: ORBIN_CROSS_TRIPLET (e.g. powerpc-linux-gnu),
# CMAKE_SYSTEM_PROCESSOR and ORBIN_CROSS_QEMU (the qemu-user program of that processor).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ORBIN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORBIN_CROSS_TRIPLET}-g++)

# Libraries, headers, CMake packages and pkg-config files come from the target's tree only, so
# that nothing of the build machine's own is linked; programs (python3 for the build's own
# scripts) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORBIN_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${ORBIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORBIN_CROSS_TRIPLET}/pkgconfig:/usr/${ORBIN_CROSS_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# 32-bit targets: 64-bit file offsets, and a time_t that goes past 2038.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Every target program runs under the emulator, with the target's loader and libraries;
# ORBIN_EMULATOR tells the tests that they run there (and what to put in front of a program
# of the target that they start themselves).
find_program(ORBIN_CROSS_QEMU_PATH ${ORBIN_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "ORBIN_EMULATOR=${ORBIN_CROSS_QEMU_PATH} -L /usr/${ORBIN_CROSS_TRIPLET}"
    ${ORBIN_CROSS_QEMU_PATH} -L /usr/${ORBIN_CROSS_TRIPLET})

# The emulated tests need no debug information, and a cross build without it compiles and links
# faster; a build type given on the command line still wins.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
endif()
