#!/usr/bin/env bash
# Installs what the build, the daemon and the tests need, from Debian packages
# and npm.  Idempotent: installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libglib2.0-dev gsoap libgsoap-dev libssl-dev zlib1g-dev
          libgtest-dev googletest libxml2-utils libxml2-dev libhttp-parser-dev openssl python3 python3-zeep nodejs npm curl
          libpaho-mqtt-dev mosquitto mosquitto-clients python3-paho-mqtt util-linux iproute2
          libsystemd-dev libjson-glib-dev libsqlite3-dev sqlite3 dpkg-dev binutils man-db
          crossbuild-essential-arm64 crossbuild-essential-armhf mmdebstrap file libglib2.0-dev-bin
          chromium chromium-driver python3-selenium python3-prometheus-client)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with nodejs from another source; only ask for it when absent.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
want=()
for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done
if [ ${#want[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${want[@]}"
fi

# The npm ONVIF clients used by the end-to-end tests (onvif, and node-onvif
# for discovery).
if [ -f tests/e2e/package.json ] && { [ ! -d tests/e2e/node_modules/onvif ] || [ ! -d tests/e2e/node_modules/node-onvif ]; }; then
  if [ -f tests/e2e/package-lock.json ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --silent)
  else
    (cd tests/e2e && npm install --no-audit --no-fund --silent)
  fi
fi
