#!/usr/bin/env bash
# One dictation by voxella.exe under Wine, sourced by scripts/wine_tests.sh once its suites ran
# (WINEPREFIX, DISPLAY, $wine, $build and $scratch are set there; the Wine server is running):
#  - a PulseAudio daemon of its own (scratch runtime folder, no system instance) whose default
#    source is the monitor of a null sink that the espeak-ng sentence is played into;
#  - the fake backend over TLS, its test CA added to the prefix's "ROOT" store, so the stream
#    client and Schannel both trust it the way they trust any root there;
#  - Wine's notepad in front, the speak key (right Alt) tapped through the X server (XTEST)
#    before and after the sentence;
#  - then notepad's text, the clipboard, the history row in app.db and the Ogg/Opus stream the
#    fake received.
# Every wait is bounded; the daemon, the fake, notepad and the program are ended by their ids.

dictation_transcript='今天天气不错'
dictation_clipboard='剪贴板里原来的内容'
dictation_wait=120 # seconds, for each step below

# Polls `$@` every 0.1 s until it succeeds or `limit` seconds passed.
wait_until() {
  local limit="$1"
  shift
  local until=$((SECONDS + limit))
  while ((SECONDS < until)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

dictation_pids=()
dictation_stop() {
  local pid
  for pid in "${dictation_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${dictation_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  dictation_pids=()
  if [[ -n "${dictation_fifo_fd:-}" ]]; then exec {dictation_fifo_fd}>&-; dictation_fifo_fd=""; fi
}

run_dictation() {
  echo "== wine: one dictation by voxella.exe"
  local dir="$scratch/dictation"
  rm -rf "$dir"
  mkdir -p "$dir/pulse" "$dir/pulse-home"
  chmod 700 "$dir/pulse"
  local helper="$build/wine_helper.exe"
  local winpath
  winpath() { printf 'Z:%s' "${1//\//\\}"; }

  # The sentence, as the Linux dictation test speaks it.
  espeak-ng -w "$dir/spoken.wav" 'the weather is fine today'
  sox "$dir/spoken.wav" -r 48000 -c 2 -b 16 -e signed-integer "$dir/speech48.wav"
  local speech_seconds
  speech_seconds="$(soxi -D "$dir/speech48.wav")"

  # PulseAudio: one null sink whose monitor is the default source Wine captures from.
  local pulse_socket="$dir/pulse/native"
  HOME="$dir/pulse-home" XDG_RUNTIME_DIR="$dir/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target="file:$dir/pulseaudio.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
    -L "module-null-sink sink_name=speech rate=48000 channels=2" >/dev/null 2>&1 &
  dictation_pids+=($!)
  export PULSE_SERVER="unix:$pulse_socket"
  if ! wait_until "$dictation_wait" pactl info; then
    echo "dictation: the PulseAudio daemon did not answer (see $dir/pulseaudio.log)" >&2
    return 1
  fi
  pactl set-default-source speech.monitor
  pactl set-default-sink speech

  # The fake backend (the Windows build of its program) over TLS, answering the one stream.
  cat >"$dir/backend.json" <<JSON
{"ws": [{"path": "/api/asr/stream", "connections": [[
   {"kind": "text", "data": "{\"type\":\"ready\",\"request_id\":\"req-wine\"}"},
   {"kind": "wait_finish"},
   {"kind": "text", "data": "{\"type\":\"final\",\"text\":\"$dictation_transcript\",\"provider\":\"prov-wine\"}"}]]}],
 "http": [{"method": "POST", "path": "/api/rewrite/prewarm", "responses": [{"status": 200, "body": "{}"}]}]}
JSON
  mkfifo "$dir/backend.stdin"
  (cd "$build" && exec "$wine" ./fake_backend_launcher.exe --https "$(winpath "$dir/ca.pem")" \
    "$(winpath "$dir/backend.json")" <"$dir/backend.stdin" >"$dir/backend.out" 2>"$dir/backend.err") &
  dictation_pids+=($!)
  exec {dictation_fifo_fd}>"$dir/backend.stdin" # held open: the fake runs until it closes
  if ! wait_until "$dictation_wait" grep -q '^listening ' "$dir/backend.out"; then
    echo "dictation: the fake backend did not start" >&2
    cat "$dir/backend.err" >&2
    return 1
  fi
  local base_url
  base_url="$(sed -n 's/^listening \([^[:space:]]*\).*$/\1/p' "$dir/backend.out" | head -n1)"
  "$wine" "$helper" add-root "$(winpath "$dir/ca.pem")" || return 1

  # notepad in front, the clipboard holding a text of the user's.
  "$wine" notepad >/dev/null 2>&1 &
  dictation_pids+=($!)
  if ! wait_until "$dictation_wait" "$wine" "$helper" edit-text Notepad; then
    echo "dictation: notepad did not open" >&2
    return 1
  fi
  "$wine" "$helper" set-clipboard "$dictation_clipboard" || return 1

  local log="$dir/voxella.log"
  local local_app_data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
  (cd "$build" && PROXY_URL="$base_url/api" VOICE_PROXY_TOKEN=voice-token-wine ASR_STOP_POST_ROLL_MS=0 \
    exec "$wine" ./voxella.exe) 2>"$log" &
  dictation_pids+=($!)
  if ! wait_until "$dictation_wait" grep -qF 'WH_KEYBOARD_LL 触发钩子已安装' "$log"; then
    echo "dictation: voxella.exe installed no keyboard hook" >&2
    return 1
  fi
  local notepad_window
  notepad_window="$(xdotool search --sync --limit 1 --class notepad 2>/dev/null | head -n1)"
  [[ -n "$notepad_window" ]] && xdotool windowfocus --sync "$notepad_window" 2>/dev/null

  xdotool key Alt_R
  if ! wait_until "$dictation_wait" grep -qF '[runtime] audio capture started' "$log"; then
    echo "dictation: the speak key started no recording" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  paplay --device=speech "$dir/speech48.wav"
  sleep 1.5 # silence after the sentence, as a user pauses before the second tap
  xdotool key Alt_R

  local db=""
  find_db() { db="$(ls "$local_app_data"/ridurav-*/app.db 2>/dev/null | head -n1)"; [[ -n "$db" ]]; }
  success_rows() {
    find_db && [[ "$(sqlite3 "$db" "SELECT count(*) FROM history_records WHERE status='success'" 2>/dev/null)" == 1 ]]
  }
  local ok=1
  if ! wait_until "$dictation_wait" success_rows; then
    echo "dictation: no success row in app.db" >&2
    ok=0
  fi
  local text clipboard
  text="$("$wine" "$helper" edit-text Notepad | tr -d '\r')"
  clipboard="$("$wine" "$helper" clipboard | tr -d '\r')"
  echo "notepad: \"$text\" (the fake's final: \"$dictation_transcript\")"
  [[ "$text" == "$dictation_transcript" ]] || ok=0
  echo "clipboard after: \"$clipboard\""
  [[ "$clipboard" == "$dictation_clipboard" ]] || ok=0
  if [[ -n "$db" ]]; then
    echo "app.db: $(sqlite3 "$db" "SELECT group_concat(status || '|' || press_type, ',') FROM history_records")"
  fi

  # The audio the fake received on its last stream connection, as Ogg/Opus.
  local connection
  connection="$(curl -s --max-time 10 --cacert "$dir/ca.pem" "$base_url/__fake/requests" |
    node -e 'let s="";process.stdin.on("data",c=>s+=c).on("end",()=>{const r=JSON.parse(s).filter(q=>q.path==="/api/asr/stream");console.log(r.length?r.at(-1).connection:"")})')"
  if [[ -z "$connection" ]]; then
    echo "dictation: the fake saw no stream connection" >&2
    ok=0
  else
    curl -s --max-time 10 --cacert "$dir/ca.pem" -o "$dir/received.ogg" "$base_url/__fake/audio?connection=$connection"
    if oggz-validate "$dir/received.ogg"; then
      echo "stream audio: $(stat -c %s "$dir/received.ogg") bytes of valid Ogg/Opus (sentence ${speech_seconds}s)"
    else
      echo "dictation: the stream audio is not valid Ogg" >&2
      ok=0
    fi
  fi
  unset PULSE_SERVER
  if ((ok == 0)); then
    echo "--- voxella.exe log" >&2
    grep -v '^\[config\]' "$log" | tail -n 80 >&2
    return 1
  fi
}
