#!/usr/bin/env bash
# Installs the Debian 12 packages the relay needs to build, run and test.
# Idempotent: when everything is present it makes no apt call at all.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libnghttp2-dev zlib1g-dev libqrcodegencpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets curl nghttp2-client wrk
  # `make package`: dpkg-shlibdeps computes the dependencies, lintian checks the result.
  dpkg-dev file lintian
)
if [ "${1:-}" = "--test" ]; then
  # What the integration and browser tests use beyond the build.
  # certutil (libnss3-tools) gives the headless browser a trust store with the relay's CA.
  packages+=(zbar-tools librsvg2-bin chromium libnss3-tools)
  # The unit checks (systemd-analyze; procps has the /bin/kill of their reload), the
  # proxies in front of the relay and the metrics format checker (promtool).
  packages+=(systemd procps nginx-light haproxy prometheus)
  # Node.js may come from another source with npm bundled; only ask Debian for it
  # when the commands are missing.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

if [ "${1:-}" = "--fuzz" ]; then
  # libFuzzer and the sanitizer runtimes come with Debian's clang.
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
