# The part of a cross toolchain file that every architecture shares: read
# by toolchain-ARCH.cmake after it set WSD_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.  CMake reads toolchain files again for each
# try_compile, so everything here is idempotent.
#
# Two ways to find the target's libraries:
#  - WSD_SYSROOT (a cache variable or the environment) names a root folder
#    holding the target's Debian -dev packages (scripts/cross-build.sh makes
#    one with mmdebstrap); the compiler and pkg-config look only there.
#  - without it, Debian's multiarch packages of the target installed on the
#    build machine itself (libglib2.0-dev:arm64 ...), found through
#    TRIPLET-pkg-config.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WSD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WSD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WSD_CROSS_TRIPLET})

if(NOT WSD_SYSROOT AND DEFINED ENV{WSD_SYSROOT})
  set(WSD_SYSROOT "$ENV{WSD_SYSROOT}")
endif()
# try_compile projects see the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WSD_SYSROOT WSD_CROSS_TRIPLET)

if(WSD_SYSROOT)
  set(CMAKE_SYSROOT "${WSD_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${WSD_SYSROOT}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${WSD_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${WSD_SYSROOT}/usr/lib/${WSD_CROSS_TRIPLET}/pkgconfig:${WSD_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config, with the sysroot's folders")
  # The unmerged /lib of a sysroot made from packages: libc's linker
  # scripts name /lib/TRIPLET, which --sysroot prefixes.
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
else()
  set(PKG_CONFIG_EXECUTABLE ${WSD_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "the target's pkg-config")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
endif()
# Programs that run during the build (soapcpp2) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Installed in the target's Debian layout (GNUInstallDirs leaves out the
# multiarch folder when it cross-compiles).
set(CMAKE_INSTALL_LIBDIR "lib/${WSD_CROSS_TRIPLET}" CACHE PATH "Object code libraries (lib/TRIPLET)")
