# CMake toolchain file for 64-bit ARM Linux (Debian's arm64) with Debian's
# cross compiler (crossbuild-essential-arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake [-DWSD_SYSROOT=DIR]
# See cross-linux.cmake for where the target's libraries are found.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WSD_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
