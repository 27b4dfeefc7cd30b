#!/usr/bin/env bash
# The Windows build, checked under Wine on a headless X server: scripts/wine_tests.sh
#  1. the libraries, cross-built from Debian's sources (scripts/win_deps.sh; cached per version);
#  2. voxella.exe and the base, model, storage, core, framework and app suites, with the `windows` preset
#     (build/windows), and the Win32 ports with their contract suites (build/win32-mingw);
#  3. the suites under Wine, then voxella.exe started headless: its configs check, its tray icon,
#     its app.db under the prefix's LocalAppData, and its page host answering the launch URL from
#     Linux.
# Everything Wine writes (prefix, home, registry, credentials) stays in a scratch folder inside
# the build folder; the user's own ~/.wine is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/windows"
ports_build="$root/build/win32-mingw"

# Bounds of every Wine call, in seconds.
boot_timeout=240
suite_timeout=600
server_timeout=30
start_timeout=120

# The suites of the libraries below the desktop, run as Windows programs. The core suite holds
# every file that builds and runs there, the fake backend's included (what stays out, and why,
# is listed in CMakeLists.txt). The UI Automation readers run on the Win32 ports.
# The framework and application suites hold there the files that meet the Win32 ports (the
# deep-link scheme, the Run key, the updater's staging).
suites=(base_tests model_tests storage_tests core_tests desktop_uia_tests framework_tests app_tests)
# The dictation's programs beside voxella.exe: the fake backend and the prefix helper.
dictation_programs=(fake_backend_launcher wine_helper)
configs_line='[config] 所有必须配置文件校验通过'
# The tray icon, added to Wine's notification area through the Win32 tray port.
tray_line='[tray] 系统托盘已初始化（Windows 四项原生后备菜单）'

# ---- build ---------------------------------------------------------------------------------
source scripts/phases.sh
bash scripts/install_deps.sh
# The pages are embedded in the program; CI has built them already.
if [[ -f ui/package.json && ! -f ui/dist/index.html ]]; then
  (cd ui && npm run build --silent)
fi
# The cache folder is the user's, read before HOME is pointed at the scratch folder below.
phase "windows libraries" bash scripts/win_deps.sh build/windows-deps >/dev/null
source scripts/compiler_cache.sh
# The ports' tree at the windows preset's flags (no debug info: nothing here reads it).
windows_flags() { sed -n "s/^CMAKE_$1_FLAGS_RELEASE:STRING=//p" "$build/CMakeCache.txt"; }
# Chained: a function run by `phase` does not stop at a failing step on its own.
build_windows() {
  cmake --preset windows "${compiler_cache[@]}" >/dev/null &&
    cmake --build "$build" --target voxella "${suites[@]}" "${dictation_programs[@]}" &&
    cmake -S src/platform/win32 -B "$ports_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="$(windows_flags CXX)" -DCMAKE_C_FLAGS_RELEASE="$(windows_flags C)" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "${compiler_cache[@]}" >/dev/null &&
    cmake --build "$ports_build"
}
phase "build windows" build_windows
ports_exe="$ports_build/platform_win32_tests.exe"

# Static runtime and libraries: the program needs nothing beside it but Windows' own DLLs.
if x86_64-w64-mingw32-objdump -p "$build/voxella.exe" | sed -n 's/^\tDLL Name: //p' | grep -viE \
  '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|secur32|bcrypt|shcore|msvcrt|rpcrt4|iphlpapi|normaliz|wldap32|dwmapi|uxtheme|comctl32|comdlg32|winmm|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'; then
  echo "wine_tests: voxella.exe needs DLLs beyond Windows' own (listed above)" >&2
  exit 1
fi

# ---- Wine ----------------------------------------------------------------------------------
scratch="$build/wine-scratch"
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
program_pid=""
source scripts/wine_dictation.sh
cleanup() {
  if [[ -n "$program_pid" ]]; then kill "$program_pid" 2>/dev/null || true; fi
  dictation_stop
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

run_ports_suite() {
  local filter="$1"
  echo "== wine: $filter"
  timeout --kill-after=10 "$suite_timeout" "$wine" "$ports_exe" --gtest_brief=1 --gtest_filter="$filter"
}

status=0
wine_start=$SECONDS
# The display-sensitive suites (focus, foreground, the clipboard, injected input, window chrome) one
# at a time.
for suite in 'Ports/InputContract.*' 'Ports/WindowContract.*' 'Ports/ClipboardContract.*' \
  'Ports/WindowChromeContract.*' 'Trays/TrayContract.*'; do
  run_ports_suite "$suite" || status=1
done
run_ports_suite 'Ports/StoreContract.*:Ports/CredentialStoreContract.*:Ports/AudioSessionContract.*:Win32UnavailableFamilies.*:Win32Sockets.*:Win32Instances.*' || status=1
run_ports_suite 'Hosts/AudioHostContract.*' || status=1

# The suites run from their build folder, as ctest runs them on Linux.
for suite in "${suites[@]}"; do
  echo "== wine: $suite"
  (cd "$build" && VOXELLA_TEST=1 timeout --kill-after=10 "$suite_timeout" "$wine" "./$suite.exe" --gtest_brief=1) ||
    status=1
done

# ---- voxella.exe headless --------------------------------------------------------------------
check_program() {
  echo "== wine: voxella.exe"
  local log="$scratch/voxella.log"
  local local_app_data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
  rm -rf "$log" "$local_app_data"/ridurav-*
  # The launch URL is not logged (its ticket opens the page): it is asked of test control, with
  # the run's secret from the file the program names in its log.
  (cd "$build" && VOXELLA_TEST_CONTROL=1 exec "$wine" ./voxella.exe) 2>"$log" &
  program_pid=$!
  local url="" port="" secret_file=""
  for _ in $(seq $((start_timeout * 10))); do
    port="$(sed -n 's/^.*\[page-host\] listening on 127\.0\.0\.1:\([0-9]*\).*$/\1/p' "$log" | head -n1 | tr -d '\r')"
    secret_file="$(sed -n 's/^.*\[page-host\] control secret kept in \(.*\)$/\1/p' "$log" | head -n1 | tr -d '\r')"
    if [[ -n "$port" && -n "$secret_file" ]] && grep -qF '[page-host] open main:' "$log"; then
      # A Windows path under the prefix: C:\users\... is drive_c/users/...
      secret_file="$WINEPREFIX/drive_c/$(sed 's/^[Cc]:\\//; s/\\/\//g' <<<"$secret_file")"
      url="$(curl -s --max-time 10 -X POST -H "X-Control-Secret: $(cat "$secret_file" 2>/dev/null)" \
        --data '{"label":"main"}' "http://127.0.0.1:$port/__control/launch_url" |
        sed -n 's/^.*"url":"\([^"]*\)".*$/\1/p')"
      # The tray comes at the end of the start-up, which may be after main is open.
      [[ -n "$url" ]] && grep -qF "$tray_line" "$log" && break
    fi
    if ! kill -0 "$program_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  local ok=1
  if [[ -z "$url" ]]; then
    echo "voxella.exe gave no launch URL through test control (port ${port:-none}, secret ${secret_file:-not logged})" >&2
    ok=0
  fi
  if ! grep -qF "$configs_line" "$log"; then
    echo "voxella.exe did not report its configs as checked" >&2
    ok=0
  fi
  if ! grep -qF "$tray_line" "$log"; then
    echo "voxella.exe did not report its tray icon" >&2
    ok=0
  fi
  local db
  db="$(ls "$local_app_data"/ridurav-*/app.db 2>/dev/null | head -n1 || true)"
  if [[ -z "$db" ]]; then
    echo "no app.db under $local_app_data" >&2
    ok=0
  else
    local mode versions
    mode="$(sqlite3 "$db" 'PRAGMA journal_mode;')"
    versions="$(sqlite3 "$db" 'SELECT group_concat(version, ",") FROM (SELECT version FROM schema_versions ORDER BY version);')"
    echo "app.db: ${db#"$WINEPREFIX"/} journal_mode=$mode schema_versions=$versions"
    [[ "$mode" == wal ]] || ok=0
    [[ "$versions" == "v2,v3,v4,v5,v6" ]] || ok=0
  fi
  if [[ -n "$url" ]]; then
    local answer
    answer="$(curl -s -o /dev/null -D - --max-time 10 "$url" | tr -d '\r' || true)"
    local code
    code="$(head -n1 <<<"$answer" | cut -d' ' -f2)"
    echo "launch URL answered $code"
    [[ "$code" == 303 ]] || ok=0
    grep -qi '^set-cookie:' <<<"$answer" || { echo "no session cookie" >&2; ok=0; }
  fi
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=""
  if ((ok == 0)); then
    echo "--- voxella.exe log" >&2
    cat "$log" >&2
    return 1
  fi
}
check_program || status=1
# VOXELLA_WINE_DICTATION=0 leaves the dictation out (it needs PulseAudio and the X server's input).
if [[ "${VOXELLA_WINE_DICTATION:-1}" == 1 ]]; then
  dictation_start=$SECONDS
  run_dictation || status=1
  dictation_stop
  echo "dictation: $((SECONDS - dictation_start)) s"
fi
if [[ -n "${VOXELLA_PHASE_REPORT:-}" ]]; then
  printf '%-34s %6d s%s\n' "wine suites and voxella.exe" $((SECONDS - wine_start)) \
    "$( ((status == 0)) || echo "   FAILED")" >>"$VOXELLA_PHASE_REPORT"
fi
exit "$status"
