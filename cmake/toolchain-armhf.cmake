# CMake toolchain file for 32-bit ARM Linux, hard float (Debian's armhf:
# ARMv7, VFPv3-D16, Thumb-2) with Debian's cross compiler
# (crossbuild-essential-armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake [-DWSD_SYSROOT=DIR]
# See cross-linux.cmake for where the target's libraries are found.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(WSD_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
