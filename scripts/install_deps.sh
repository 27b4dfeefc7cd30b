#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need (only those missing),
# then the pages' npm packages from the lock file when ui/ exists.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine64 wine xvfb xauth xdotool dpkg-dev autoconf automake libtool tcl
  rapidjson-dev sqlite3 gperf opus-tools oggz-tools sox espeak-ng pulseaudio pulseaudio-utils
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libyaml-dev libicu-dev
  libopus-dev libogg-dev librtaudio-dev libsodium-dev minisign uuid-dev libfmt-dev libspdlog-dev
  chromium
  # The pages' Chinese texts in the headless browser's screenshots: without it they render as boxes.
  fonts-wqy-microhei
  # The pages' emoji (status dots, toasts) in the screenshots, for the same reason.
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js comes with the machine (its npm is newer than Debian's); take Debian's only when absent.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

if [[ -f ui/package-lock.json ]]; then
  if [[ ! -d ui/node_modules ]] || [[ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
    (cd ui && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
