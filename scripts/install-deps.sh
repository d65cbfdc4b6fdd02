#!/usr/bin/env bash
# Installs every Debian package the helper needs to build, test and benchmark.
# Idempotent: packages already present are skipped, and apt is not touched at all when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config clang-format
  libboost1.81-dev libboost-url1.81-dev libssl-dev libnghttp2-dev
  libtomlplusplus-dev nlohmann-json3-dev libicu-dev libfmt-dev libexpat1-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-h2 python3-selenium chromium chromium-driver
  curl nghttp2-client wrk ca-certificates openssl nginx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # nginx is only the TLS terminator that a test starts on its own ports: its system service is not
  # wanted, and where it cannot start (no IPv6 for its default site, port 80 taken by another
  # program) the package's set-up would fail the whole install. Services stay down for the length
  # of the install, as Debian's policy hook lets a machine say.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
