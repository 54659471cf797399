#!/usr/bin/env bash
# Cross-builds the daemon, the plug-in, libwsd, libeventfw and wsd-event for
# an ARM Linux device, into build-ARCH/:
#   scripts/cross-build.sh arm64|armhf
#
# The target's libraries come from Debian: a sysroot of the target's -dev
# packages, made with mmdebstrap (extracted, nothing installed or run) from
# the mirror and release that apt uses here, kept in build-chroot/ARCH and
# made again only when the package list changes.  The machine's own
# packages are left as they are (the target's -dev packages are never
# installed on it).  Debian's cross compiler (crossbuild-essential-ARCH)
# and the build machine's soapcpp2 do the build, with
# cmake/toolchain-ARCH.cmake, which an integrator's own build can use too.
#
# Environment: BUILD_TYPE (Release), JOBS (8).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; machine="ARM aarch64" ;;
  armhf) triplet=arm-linux-gnueabihf; machine="ARM, EABI5" ;;
  *) echo "usage: $0 arm64|armhf" >&2; exit 2 ;;
esac
build_type=${BUILD_TYPE:-Release}
jobs=${JOBS:-8}

# What the build machine needs: the cross compiler, mmdebstrap, and the
# native tools of the build (cmake, pkg-config, soapcpp2 from gsoap).
need=()
for p in crossbuild-essential-$arch mmdebstrap cmake make pkg-config gsoap file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi

# The target's packages: what the products link, and the C and C++
# runtimes' development files.
packages=libc6-dev,libstdc++-12-dev,libglib2.0-dev,libgsoap-dev,libssl-dev,zlib1g-dev,libhttp-parser-dev
packages+=,libpaho-mqtt-dev,libsystemd-dev,libjson-glib-dev,libsqlite3-dev
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=()
# The sources apt uses here (mirror, suites with updates and security).
for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$sources" ]; then mirror=("$sources"); break; fi
done
sysroot=$PWD/build-chroot/$arch
stamp="$suite $packages ${mirror[*]:-default}"
if [ ! -f "$sysroot/.wsd-sysroot" ] || [ "$(cat "$sysroot/.wsd-sysroot")" != "$stamp" ]; then
  echo "making the $arch sysroot in $sysroot"
  rm -rf "$sysroot"
  mkdir -p "$(dirname "$sysroot")"
  mode=root; [ "$(id -u)" -ne 0 ] && mode=unshare
  mmdebstrap --quiet --variant=extract --mode=$mode --architectures="$arch" \
    --include="$packages" "$suite" "$sysroot" "${mirror[@]}"
  # Absolute links (libz.so -> /lib/...) made relative, so that they
  # resolve inside the sysroot.
  find "$sysroot" -type l -lname '/*' | while read -r link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
  done
  echo "$stamp" >"$sysroot/.wsd-sysroot"
fi

build=build-$arch
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake" \
  -DWSD_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE="$build_type" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
mv "$build.configure.log" "$build/configure.log"
cmake --build "$build" -j"$jobs" --target wsd_daemon tev_service wsd wsd-event eventfw

# Each product must be a $arch ELF file.
status=0
for product in platform/daemon/wsd libtev_service.so platform/host/libwsd.so \
               platform/framework/libeventfw.so tools/wsd-event; do
  description=$(file -b "$build/$product")
  echo "$build/$product: $description"
  case "$description" in
    ELF*"$machine"*) ;;
    *) echo "$build/$product is not an $arch binary" >&2; status=1 ;;
  esac
done
exit $status
