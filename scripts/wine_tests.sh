#!/usr/bin/env bash
# Cross-builds the Win32 ports with mingw-w64 and runs their contract suites under Wine on a
# headless X server: scripts/wine_tests.sh [build-dir]
# Everything Wine writes (prefix, home, registry, credentials) stays in a scratch folder inside
# the build folder; the user's own ~/.wine is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build/win32-mingw}"

# Bounds of every Wine call, in seconds.
boot_timeout=240
suite_timeout=300
server_timeout=30

werror=()
if [[ -n "${CI:-}" ]]; then werror=(-DVOXELLA_WERROR=ON); fi
cmake -S src/platform/win32 -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${werror[@]}" >/dev/null
cmake --build "$build"
exe="$(cd "$build" && pwd)/platform_win32_tests.exe"

scratch="$(cd "$build" && pwd)/wine-scratch"
mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/prefix"
chmod 700 "$scratch/tmp"
# Wine's WASAPI lists capture and render endpoints over ALSA; a null default device gives them
# without any sound hardware (its capture delivers zeros). No PulseAudio daemon is spawned for it.
printf 'pcm.!default { type null }\n' >"$scratch/home/.asoundrc"
mkdir -p "$scratch/home/.config/pulse"
printf 'autospawn = no\n' >"$scratch/home/.config/pulse/client.conf"
export WINEPREFIX="$scratch/prefix"
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/tmp"
export WINEARCH=win64
export WINEDEBUG=-all
# No crash dialogs or debugger, no desktop menu entries, no Mono or Gecko install prompts.
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY

wine=wine
if [[ -x /usr/lib/wine/wine64 ]]; then wine=/usr/lib/wine/wine64; fi

xvfb_pid=""
cleanup() {
  timeout "$server_timeout" wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor given.
display_file="$scratch/tmp/display"
rm -f "$display_file"
exec {display_fd}>"$display_file"
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 100); do
  [[ -s "$display_file" ]] && break
  sleep 0.1
done
if [[ ! -s "$display_file" ]]; then echo "wine_tests: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$display_file")"

# A persistent server for the whole run, so each suite does not pay for a new one.
timeout "$server_timeout" wineserver -p >/dev/null 2>&1
timeout "$boot_timeout" "$wine" wineboot --init >/dev/null 2>&1

run_suite() {
  local filter="$1"
  echo "== wine: $filter"
  timeout --kill-after=10 "$suite_timeout" "$wine" "$exe" --gtest_brief=1 --gtest_filter="$filter"
}

status=0
# The display-sensitive suites (focus, foreground, the clipboard, injected input) one at a time.
for suite in 'Ports/InputContract.*' 'Ports/WindowContract.*' 'Ports/ClipboardContract.*'; do
  run_suite "$suite" || status=1
done
run_suite 'Ports/StoreContract.*:Ports/CredentialStoreContract.*:Win32UnavailableFamilies.*:Win32Sockets.*' || status=1
run_suite 'Hosts/AudioHostContract.*' || status=1
exit "$status"
