#!/usr/bin/env bash
# End-to-end tests of tarvolen-watch, the unattended recorder: synthetic clips
# played as files, a Motion-JPEG stream served over HTTP by ffmpeg and a
# mosquitto broker, all started here on 127.0.0.1 ports the kernel picks. No
# display is used: DISPLAY and WAYLAND_DISPLAY are unset throughout.
#   watch_test.sh BUILD_DIR CASE
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

watcher="$build/watch/tarvolen-watch"
scan="$build/scan/tarvolen-scan"
sample="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/samples/vtest.avi"
fps=25
pre_s=0.4
post_s=0.4
# 160 frames (6.4 s) at 25 fps; motion in 20-34 and 110-124, far enough apart
# for two events.
bursts="20-34,110-124"
frames=160
extra_pids=()
# The same frames at 4 fps: 40 s of video, which --fast must take far less
# than, however loaded the machine.
slow_fps=4
make_slow_bursts() { "$make_clip" "$work/slow.avi" 320 240 "$slow_fps" "$frames" "$bursts" || exit 1; }
slow_ms=$((frames * 1000 / slow_fps))
# What --fast must take less than: half the video's length on an idle
# machine, stretched on a slow one, but always less than the video's length,
# which a paced watch cannot beat.
fast_bound_ms() {
  local bound
  bound="$(scaled_ms $((slow_ms / 2)))"
  [ "$bound" -lt $((slow_ms * 3 / 4)) ] || bound=$((slow_ms * 3 / 4))
  echo "$bound"
}

watch_cleanup() {
  local pid
  for pid in "${extra_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  cleanup
}
trap watch_cleanup EXIT

# make_bursts OUT FRAMES BURSTS
make_bursts() { "$make_clip" "$1" 320 240 "$fps" "$2" "$3" || { echo "cannot make $1"; exit 1; }; }

# watch_config DIR SOURCE [WATCH_JSON [EVENT_RECORDING_JSON]]
watch_config() {
  local events="${4:-}"
  [ -n "$events" ] || events="{\"enabled\": true, \"folder\": \"events\", \"pre_seconds\": $pre_s, \"post_seconds\": $post_s}"
  mkdir -p "$1"
  write_config "$1" "$2" 2
  sed -i '$d' "$1/Tarvolen.json"
  printf '  ,"Event_Recording": %s\n' "$events" >>"$1/Tarvolen.json"
  [ -n "${3:-}" ] && printf '  ,"Watch": %s\n' "$3" >>"$1/Tarvolen.json"
  echo "}" >>"$1/Tarvolen.json"
}

# start_watch DIR ARGS...: runs the watcher in DIR in the background; output
# in DIR/stdout and DIR/stderr.
start_watch() {
  local dir="$1"; shift
  (cd "$dir" && exec "$watcher" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null) &
  app_pid=$!
}

# run_watch DIR ARGS...: runs it to its end (60 s at most); sets app_rc and elapsed_ms.
run_watch() {
  local t0
  t0=$(date +%s%N)
  start_watch "$@"
  wait_exit 60
  elapsed_ms=$((($(date +%s%N) - t0) / 1000000))
}

# The fields both programs log of an event, one line per event.
event_facts() {
  local line
  while IFS= read -r line; do
    echo "$(field "$line" start_frame) $(field "$line" end_frame) $(field "$line" active_frames)" \
      "$(field "$line" max_objects) $(field "$line" bbox)"
  done <"$1"
}

# check_one_line DIR STATUS PATTERN: the watcher ended with STATUS and one
# line on standard error matching PATTERN, nothing on standard output.
check_one_line() {
  check "exit status $2 (got $app_rc)" [ "$app_rc" -eq "$2" ]
  check "one line on standard error ($(head -c 300 "$1/stderr"))" [ "$(line_count "$1/stderr")" -eq 1 ]
  check "saying: $3" grep -qE "$3" "$1/stderr"
  check "nothing on standard output" [ ! -s "$1/stdout" ]
}

# check_clips DIR COUNT: COUNT logged events, each with its finished clip
# holding every frame of the event once.
check_clips() {
  local log="$1/events/events.jsonl" line file
  check "$2 log lines" [ "$(line_count "$log")" -eq "$2" ]
  local clips=("$1"/events/event_*.avi)
  [ "$2" -eq 0 ] && clips=()
  check "$2 clips" [ "${#clips[@]}" -eq "$2" ]
  while IFS= read -r line; do
    file="$(field "$line" file)"
    check_playable "$1/events/$file" "$file, with the event's frames" \
      $(($(field "$line" end_frame) - $(field "$line" start_frame) + 1))
  done <"$log"
}

# check_same_as_scan DIR CLIP: the events the watcher logged are those the
# scan finds in the same file with the same rules and detector.
check_same_as_scan() {
  local out="$1/scan"
  (cd "$1" && "$scan" --quiet --config Tarvolen.json --pre "$pre_s" --post "$post_s" -o "$out" "$2" \
    >/dev/null 2>&1)
  local stem
  stem="$(basename "${2%.*}")"
  check "the scan finds the same events: $(event_facts "$out/$stem.events.jsonl" | tr '\n' ';')" \
    [ "$(event_facts "$1/events/events.jsonl")" = "$(event_facts "$out/$stem.events.jsonl")" ]
}

status_field() { field "$(cat "$1/status.json")" "$2"; }
frames_read_past() { [ "$(status_field "$1" frames_read)" -ge "$2" ] 2>/dev/null; }  # frames_read_past DIR COUNT

start_broker() {  # sets broker_port and broker_pid
  [ -x /usr/sbin/mosquitto ] || missing_prerequisite "mosquitto (Debian package mosquitto) is not installed"
  command -v mosquitto_sub >/dev/null || missing_prerequisite "mosquitto_sub (Debian package mosquitto-clients)"
  broker_port="$(free_port)"
  /usr/sbin/mosquitto -p "$broker_port" >/dev/null 2>&1 &
  broker_pid=$!
  extra_pids+=("$broker_pid")
  wait_for 10 mosquitto_pub -p "$broker_port" -t probe/ready -n 2>/dev/null || fail "the broker starts"
}

# listen TOPIC FILE: a subscriber writing "topic retained payload" lines; returns once it receives.
listen() {
  mosquitto_sub -p "$broker_port" -t "$1/#" -t ready/# -F '%t %r %p' >"$2" 2>/dev/null &
  extra_pids+=("$!")
  wait_for 10 bash -c "mosquitto_pub -p $broker_port -t ready/x -m up; grep -q '^ready/x' '$2'" ||
    fail "the subscriber listens"
}

case_file_once() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/once"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  watch_config "$dir" "$work/bursts.avi" '{"status_file": "status.json", "status_interval_seconds": 0.5}'
  run_watch "$dir"
  check "exit status 0 at the end of the file (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "played at its own rate: ${elapsed_ms} ms for $((frames * 1000 / fps)) ms of video" \
    [ "$elapsed_ms" -ge $((frames * 1000 / fps - 500)) ]
  check_clips "$dir" 2
  check_same_as_scan "$dir" "$work/bursts.avi"
  local said
  said="$(cat "$dir/stderr")"
  check "a line per state change, none per frame: $(tr '\n' '|' <<<"$said")" [ "$(line_count "$dir/stderr")" -eq 4 ]
  check "it says what it watches" [ "$(head -n1 <<<"$said")" = "Watching $work/bursts.avi: 320x240 at 25 fps" ]
  check "each event recorded" [ "$(grep -c '^Event recorded: events/event_.*\.avi$' <<<"$said")" -eq 2 ]
  check "and when it stops" [ "$(tail -n1 <<<"$said")" = "Stopped at the end of the video file; 2 events recorded" ]
  check "nothing on standard output" [ ! -s "$dir/stdout" ]
  check "the status file: up, every frame read, both events, none open ($(cat "$dir/status.json"))" \
    [ "$(status_field "$dir" state) $(status_field "$dir" frames_read) $(status_field "$dir" events) $(status_field "$dir" open_event)" = "up $frames 2 null" ]
}

case_fast() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/fast"
  make_slow_bursts
  watch_config "$dir" "$work/no-such-file.avi"
  run_watch "$dir" --fast --source "$work/slow.avi"
  check "exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "--fast plays faster than the video's $slow_ms ms (${elapsed_ms} ms)" [ "$elapsed_ms" -lt "$(fast_bound_ms)" ]
  check "--source wins over the configuration" \
    grep -qx "Watching $work/slow.avi: 320x240 at 4 fps, as fast as it decodes" "$dir/stderr"
  check_clips "$dir" 2
  check_same_as_scan "$dir" "$work/slow.avi"
}

case_sigterm_mid_event() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/term"
  make_bursts "$work/long.avi" 500 0-499
  watch_config "$dir" "$work/long.avi" '{"status_file": "status.json", "status_interval_seconds": 0.2}'
  start_watch "$dir"
  wait_for 30 has_files "$dir/events/event_*.avi" || fail "an event clip is started"
  # A second of video into the event.
  local at
  at="$(status_field "$dir" frames_read)"
  wait_for 20 frames_read_past "$dir" $((at + fps))
  kill -TERM "$app_pid"
  wait_exit 20
  check "SIGTERM ends the watcher with status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check_clips "$dir" 1
  check "it says why it stopped ($(tail -n1 "$dir/stderr"))" \
    [ "$(tail -n1 "$dir/stderr")" = "Stopped on SIGTERM; 1 event recorded" ]
  check "the status file counts the event" [ "$(status_field "$dir" events)" = "1" ]
}

case_bad_input() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/bad"
  watch_config "$dir" "$work/clip.avi" "" '{"enabled": false, "folder": "events"}'
  run_watch "$dir"
  check_one_line "$dir" 2 '^tarvolen-watch: Tarvolen.json: Event_Recording.enabled must be true: the watcher records events$'
  watch_config "$dir" "$work/clip.avi" '{"mqtt": {"host": "127.0.0.1", "port": 0}}'
  run_watch "$dir"
  check_one_line "$dir" 2 '^tarvolen-watch: Tarvolen.json: Watch.mqtt.port must be a whole number from 1 to 65535 \(got 0\)$'
  watch_config "$dir" "$work/clip.avi" '{"mqtt": {"host": "127.0.0.1", "tls": {"ca_file": "no-such-ca.pem"}}}'
  run_watch "$dir"
  check_one_line "$dir" 2 '^tarvolen-watch: Tarvolen.json: Watch.mqtt.tls.ca_file cannot be read: no-such-ca.pem \(No such file or directory\)$'
  watch_config "$dir" "$work/clip.avi" '{"status_fiel": "s.json"}'
  run_watch "$dir"
  check_one_line "$dir" 2 '^tarvolen-watch: Tarvolen.json: Watch has an unknown key "status_fiel"$'
  watch_config "$dir" "$work/clip.avi"
  run_watch "$dir" --set num_frame=3
  check_one_line "$dir" 2 '^tarvolen-watch: --set num_frame=3: num_frame: '
  run_watch "$dir" --colour
  check_one_line "$dir" 2 '^tarvolen-watch: .*--colour.* \(see --help\)$'
  run_watch "$dir" --config "$work/none.json"
  check_one_line "$dir" 2 "^tarvolen-watch: $work/none.json: no such configuration file$"
  # A region file read as the scan reads it, named with its problem.
  local watch problem
  echo '{"include": [[[1000, 1000], [1100, 1000], [1050, 1100]]]}' >"$dir/outside.json"
  echo '{"include": [' >"$dir/broken.json"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  while IFS='|' read -r watch problem; do
    watch_config "$dir" "$work/bursts.avi" "$watch"
    run_watch "$dir"
    check_one_line "$dir" 2 "^tarvolen-watch: Tarvolen.json: Watch.$problem"
  done <<'CASES'
{"region_file": "missing.json"}|region_file missing.json: cannot be read$
{"region_file": "broken.json"}|region_file broken.json: not a JSON document$
{"region_file": "outside.json"}|region_file outside.json: include polygon 1 lies wholly outside the 320x240 frame$
CASES
  check "no folder is made for a refused configuration" [ ! -e "$dir/events" ]
  run_watch "$dir" --version
  check "--version: status 0 and the version ($(cat "$dir/stdout"))" \
    bash -c "[ $app_rc -eq 0 ] && grep -qE '^tarvolen-watch [0-9]+\.[0-9]+\.[0-9]+$' '$dir/stdout'"
  local status
  status="$(closed_stdout_status "$watcher" --version)"
  check "a standard output nobody reads fails its writes, it does not end the watcher (status $status)" \
    [ "$status" -eq 0 ]
}

# A region leaving the right square out, detected at half the width: events
# of the left square, boxes in the file's pixels, the region on the clips.
case_region_file() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/region"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  mkdir -p "$dir"
  echo '{"include": [[[0, 0], [159, 0], [159, 239], [0, 239]]]}' >"$dir/left.json"
  watch_config "$dir" "$work/bursts.avi" '{"region_file": "left.json", "detect_width": 160}'
  run_watch "$dir" --fast
  check "exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check_clips "$dir" 2
  local line box
  while IFS= read -r line; do
    box="$(field "$line" bbox)"
    # The left square runs along rows 60-83; in the detected frame's pixels above row 45.
    check "boxes in the left half, in the file's pixels ($box)" \
      awk -v b="$box" 'BEGIN { split(b, v, ","); exit !(v[1] + v[3] <= 160 && v[2] >= 45 && v[2] + v[4] >= 80) }'
  done <"$dir/events/events.jsonl"
  local clip
  clip="$(ls "$dir"/events/event_*.avi | head -n1)"
  check "the clip shows the region's outline" "$inspect" cyan-outline "$clip" 0 0 159 239
}

# A still scene whose contrast steps up, as a camera switching to infrared:
# with the rule, one line says so and no event is recorded.
case_light_change() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/light"
  ffmpeg -v error -y -i "$sample" -frames:v 1 -vf scale=320:240 "$work/still.png" &&
    ffmpeg -v error -y -loop 1 -i "$work/still.png" -t 4 -r "$fps" -vf "eq=contrast=1.6:enable='gte(t,2)'" \
      -c:v mjpeg -q:v 3 "$work/infrared.avi" || fail "ffmpeg makes the clip"
  watch_config "$dir" "$work/infrared.avi" '{"light_change_percent": 10}'
  run_watch "$dir" --fast
  check "exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "one line says the light changed: $(grep -i light "$dir/stderr")" \
    [ "$(grep -cE '^Light change: [0-9]+ % of the region changed; the model starts afresh$' "$dir/stderr")" -eq 1 ]
  check "and no event is recorded" [ "$(tail -n1 "$dir/stderr")" = "Stopped at the end of the video file; 0 events recorded" ]
}

case_unopenable_source() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/src"
  watch_config "$dir" "$work/no-such-clip.avi"
  run_watch "$dir"
  check_one_line "$dir" 1 "^tarvolen-watch: cannot open $work/no-such-clip.avi: "
  echo "not a video" >"$work/notes.avi"
  run_watch "$dir" --source "$work/notes.avi"
  check_one_line "$dir" 1 "^tarvolen-watch: cannot open $work/notes.avi: "
  run_watch "$dir" --source "open file dialog"
  check_one_line "$dir" 2 '^tarvolen-watch: cannot watch "open file dialog": '
}

case_unwritable_folder() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/unwritable"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  mkdir -p "$dir"
  echo "a file in the way" >"$dir/blocker"
  watch_config "$dir" "$work/bursts.avi" "" '{"enabled": true, "folder": "blocker/events"}'
  run_watch "$dir"
  check_one_line "$dir" 1 '^tarvolen-watch: cannot create the folder blocker/events \('
  watch_config "$dir" "$work/bursts.avi" '{"status_file": "no-such-folder/status.json"}'
  run_watch "$dir"
  check_one_line "$dir" 1 '^tarvolen-watch: cannot write the status file no-such-folder/status.json: '
}

case_mqtt() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/mqtt"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  start_broker
  listen cam "$work/heard"
  watch_config "$dir" "$work/bursts.avi" "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": $broker_port, \"topic\": \"cam\"}}"
  run_watch "$dir" --fast
  check "exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "it says it connected" grep -qx "MQTT connected to 127.0.0.1:$broker_port" "$dir/stderr"
  wait_for 10 grep -q '^cam/status 0 offline$' "$work/heard" || fail "offline is said when it stops"
  local messages
  messages="$(grep '^cam/' "$work/heard")"
  check "online first, offline last: $(tr '\n' '|' <<<"$messages" | head -c 400)" \
    [ "$(head -n1 <<<"$messages")" = "cam/status 0 online" -a "$(tail -n1 <<<"$messages")" = "cam/status 0 offline" ]
  check "a start message per event" [ "$(grep -c '^cam/event 0 {"type":"start","file":"event_' <<<"$messages")" -eq 2 ]
  # Each end message is its log line between "type" and "source".
  local ends
  ends="$(grep '^cam/event 0 {"type":"end",' <<<"$messages" |
    sed -E 's/^cam\/event 0 \{"type":"end",/{/; s/,"source":"[^"]*"\}$/}/')"
  check "an end message per event, the log line's fields" [ "$ends" = "$(cat "$dir/events/events.jsonl")" ]
  check "naming the source" [ "$(grep -c "\"source\":\"$work/bursts.avi\"}\$" <<<"$messages")" -eq 4 ]

  # Killed without a goodbye, the broker says offline for it (the last will).
  make_bursts "$work/long.avi" 500 0-499
  : >"$work/heard"
  start_watch "$dir" --source "$work/long.avi"
  wait_for 20 grep -q '^cam/status 0 online$' "$work/heard" || fail "online again"
  kill -9 "$app_pid"
  wait "$app_pid" 2>/dev/null
  app_pid=""
  wait_for 10 grep -q '^cam/status 0 offline$' "$work/heard" || fail "the broker says offline for a killed watcher"
}

case_mqtt_broker_gone() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/gone"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  start_broker
  watch_config "$dir" "$work/bursts.avi" "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": $broker_port}}"
  start_watch "$dir"
  wait_for 20 grep -q "^MQTT connected" "$dir/stderr" || fail "it connects"
  kill -9 "$broker_pid"
  wait_exit 60
  check "a broker killed mid-run does not disturb it: status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check_clips "$dir" 2
  check "the loss is said once ($(grep -c '^MQTT broker unreachable' "$dir/stderr"))" \
    [ "$(grep -c "^MQTT broker unreachable: 127.0.0.1:$broker_port (.*)\$" "$dir/stderr")" -eq 1 ]

  # A broker that is not there at all holds nothing up.
  make_slow_bursts
  run_watch "$dir" --fast --source "$work/slow.avi"
  check "no broker at all: status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "no broker at all: not held up (${elapsed_ms} ms for $slow_ms ms of video)" [ "$elapsed_ms" -lt "$(fast_bound_ms)" ]
  check "no broker at all: said once" [ "$(grep -c '^MQTT broker unreachable' "$dir/stderr")" -eq 1 ]
}

# A late subscriber's view of the broker: every message it keeps under
# TOPIC_FILTER, "topic retained payload" a line; waits for COUNT of them.
retained_lines() {  # retained_lines FILTER COUNT
  mosquitto_sub -p "$broker_port" -t "$1" -C "$2" -W $((10 * ${TARVOLEN_E2E_SLOWDOWN:-1})) -F '%t %r %p' 2>/dev/null
}

# Home Assistant's view of one camera: the discovery configurations, the
# motion state and the snapshot, all there for a subscriber that comes after
# the watch has ended.
case_home_assistant() {
  unset DISPLAY WAYLAND_DISPLAY
  command -v jq >/dev/null || missing_prerequisite "jq is not installed"
  local dir="$work/ha"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  start_broker
  listen cam "$work/heard"
  watch_config "$dir" "$work/bursts.avi" \
    "{\"name\": \"Front door\", \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": $broker_port, \"topic\": \"cam\", \"discovery\": true}}" \
    "{\"enabled\": true, \"folder\": \"events\", \"pre_seconds\": $pre_s, \"post_seconds\": $post_s, \"snapshot\": true}"
  # At the clip's own rate, so that the broker is reached before the first event.
  run_watch "$dir"
  check "exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  wait_for 10 grep -q '^cam/status 0 offline$' "$work/heard" || fail "offline is said when it stops"
  local motion
  motion="$(awk '$1 == "cam/motion" {printf "%s ", $3}' "$work/heard")"
  check "motion: OFF on connecting, then ON and OFF for each event ($motion)" [ "$motion" = "OFF ON OFF ON OFF " ]

  local kept
  kept="$(retained_lines 'cam/#' 4 | grep -a -E '^cam/(status|motion|stats) ')"
  check "offline is kept" grep -qxF 'cam/status 1 offline' <<<"$kept"
  check "motion OFF is kept" grep -qxF 'cam/motion 1 OFF' <<<"$kept"
  check "the stats kept count both events" [ "$(grep '^cam/stats 1 ' <<<"$kept" | cut -d' ' -f3- | jq .events)" = 2 ]
  mosquitto_sub -p "$broker_port" -t cam/snapshot -C 1 -W 10 -N >"$work/snapshot.jpg" 2>/dev/null
  local last
  last="$(tail -n1 "$dir/events/events.jsonl" | jq -r .file)"
  check "the snapshot is the latest event's, byte for byte" cmp -s "$work/snapshot.jpg" "$dir/events/${last%.*}.jpg"

  local configs
  configs="$(retained_lines 'homeassistant/#' 4 | sort)"
  check "four retained configurations: $(cut -d' ' -f1,2 <<<"$configs" | tr '\n' '|')" [ "$(cut -d' ' -f1,2 <<<"$configs")" = \
"homeassistant/binary_sensor/front_door/front_door_motion/config 1
homeassistant/camera/front_door/front_door_snapshot/config 1
homeassistant/sensor/front_door/front_door_events/config 1
homeassistant/sensor/front_door/front_door_fps/config 1" ]
  check "one device for all of them, available by cam/status" [ "$(cut -d' ' -f3- <<<"$configs" |
    jq -c '[.device.identifiers, .device.name, .availability_topic]' | sort -u)" = '[["tarvolen_front_door"],"Front door","cam/status"]' ]
  check "the motion sensor reads cam/motion" \
    [ "$(grep binary_sensor <<<"$configs" | cut -d' ' -f3- | jq -r '.device_class + " " + .state_topic')" = "motion cam/motion" ]
}

# make_pki DIR: a certificate authority, another one, the broker's
# certificate for 127.0.0.1 and a client's, all made here.
make_pki() {
  command -v openssl >/dev/null || missing_prerequisite "openssl is not installed"
  mkdir -p "$1"
  (
    cd "$1" || exit 1
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" &&
      openssl req -x509 "${ec[@]}" -keyout other.key -out other.pem -days 2 -subj "/CN=Other CA" &&
      openssl req "${ec[@]}" -keyout broker.key -out broker.csr -subj "/CN=broker" &&
      openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out broker.pem -days 2 \
        -extfile <(echo "subjectAltName=IP:127.0.0.1") &&
      openssl req "${ec[@]}" -keyout client.key -out client.csr -subj "/CN=cam" &&
      openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2
  ) >/dev/null 2>&1 || fail "openssl makes the certificates"
}

# start_tls_broker PKI: mosquitto on a TLS port that wants a client
# certificate, on 127.0.0.1 (which its certificate names) and on 127.0.0.2
# (which it does not); sets broker_port, its log in PKI/broker.log.
start_tls_broker() {
  [ -x /usr/sbin/mosquitto ] || missing_prerequisite "mosquitto (Debian package mosquitto) is not installed"
  broker_port="$(free_port)"
  local address
  # As root, mosquitto would otherwise become a user that cannot read the test's files.
  echo "user root" >"$1/broker.conf"
  for address in 127.0.0.1 127.0.0.2; do
    printf '%s\n' "listener $broker_port $address" "cafile $1/ca.pem" "certfile $1/broker.pem" \
      "keyfile $1/broker.key" "require_certificate true" >>"$1/broker.conf"
  done
  echo "allow_anonymous true" >>"$1/broker.conf"
  /usr/sbin/mosquitto -c "$1/broker.conf" >"$1/broker.log" 2>&1 &
  extra_pids+=("$!")
  tls_client=(--cafile "$1/ca.pem" --cert "$1/client.pem" --key "$1/client.key")
  wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$broker_port" "${tls_client[@]}" -t probe/ready -n 2>/dev/null ||
    fail "the TLS broker starts"
}

case_mqtt_tls() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/tls" pki="$work/pki"
  make_pki "$pki"
  start_tls_broker "$pki"
  make_bursts "$work/bursts.avi" "$frames" "$bursts"
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" "${tls_client[@]}" -t 'cam/#' -F '%t %p' >"$work/heard" 2>/dev/null &
  extra_pids+=("$!")
  local client="\"cert_file\": \"$pki/client.pem\", \"key_file\": \"$pki/client.key\""
  mqtt_tls() { echo "{\"mqtt\": {\"host\": \"$1\", \"port\": $broker_port, \"topic\": \"cam\", \"tls\": {$2}}}"; }

  # Files that are there but cannot serve: a configuration error at start.
  watch_config "$dir" "$work/bursts.avi" "$(mqtt_tls 127.0.0.1 "\"ca_file\": \"$work/bursts.avi\"")"
  run_watch "$dir"
  check_one_line "$dir" 2 "^tarvolen-watch: Tarvolen.json: Watch.mqtt.tls.ca_file holds no PEM certificate: $work/bursts.avi \\(.+\\)$"
  watch_config "$dir" "$work/bursts.avi" \
    "$(mqtt_tls 127.0.0.1 "\"cert_file\": \"$pki/client.pem\", \"key_file\": \"$pki/other.key\"")"
  run_watch "$dir"
  check_one_line "$dir" 2 "^tarvolen-watch: Tarvolen.json: Watch.mqtt.tls.key_file is not the key of cert_file: $pki/other.key \\(.+\\)$"

  watch_config "$dir" "$work/bursts.avi" "$(mqtt_tls 127.0.0.1 "\"ca_file\": \"$pki/ca.pem\", $client")"
  run_watch "$dir" --fast
  check "the authority given: exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "it connects over TLS" grep -qx "MQTT connected to 127.0.0.1:$broker_port" "$dir/stderr"
  wait_for 10 grep -qx 'cam/status offline' "$work/heard" || fail "a TLS subscriber hears it"
  check "the TLS subscriber heard both events end" [ "$(grep -c '^cam/event {"type":"end"' "$work/heard")" -eq 2 ]

  # No ca_file: the system's authorities, which SSL_CERT_FILE stands in for here.
  watch_config "$dir" "$work/bursts.avi" "$(mqtt_tls 127.0.0.1 "$client")"
  SSL_CERT_FILE="$pki/ca.pem" run_watch "$dir" --fast
  check "the system's authorities: it connects" grep -qx "MQTT connected to 127.0.0.1:$broker_port" "$dir/stderr"

  # A wrong authority, and a name the broker's certificate does not hold:
  # refused, said once, tried again, and the watch goes on. 2.4 s at its
  # rate: time for a second attempt.
  make_bursts "$work/short.avi" 60 10-24
  local host ca
  for host_ca in "127.0.0.1 other.pem" "127.0.0.2 ca.pem"; do
    read -r host ca <<<"$host_ca"
    rm -rf "$dir/events"
    : >"$pki/broker.log"
    watch_config "$dir" "$work/short.avi" "$(mqtt_tls "$host" "\"ca_file\": \"$pki/$ca\", $client")"
    run_watch "$dir"
    check "$host with $ca: exit status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
    check "$host with $ca: refused, said once ($(grep MQTT "$dir/stderr" | tr '\n' '|'))" \
      [ "$(grep '^MQTT' "$dir/stderr")" = "MQTT broker unreachable: $host:$broker_port (certificate verify failed)" ]
    check "$host with $ca: tried again ($(grep -c 'New connection' "$pki/broker.log") attempts)" \
      [ "$(grep -c 'New connection' "$pki/broker.log")" -ge 2 ]
    check_clips "$dir" 1
  done
}

# A real Prometheus scrapes the watcher's metrics with its token; the
# example alerting rules load.
case_prometheus() {
  unset DISPLAY WAYLAND_DISPLAY
  command -v prometheus >/dev/null || missing_prerequisite "prometheus is not installed"
  command -v promtool >/dev/null || missing_prerequisite "promtool (Debian package prometheus) is not installed"
  command -v jq >/dev/null || missing_prerequisite "jq is not installed"
  local dir="$work/prom" port prom_port token="prometheus-reads-0123456789" rules
  rules="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/packaging/examples/tarvolen-alerts.yml"
  port="$(free_port)"
  prom_port="$(free_port)"
  make_bursts "$work/long.avi" 1500 0-1499
  # A name with the characters a label must escape.
  watch_config "$dir" "$work/long.avi" \
    "{\"name\": \"Gate \\\"2\\\" \\\\ yard\", \"web\": {\"listen\": \"127.0.0.1:$port\", \"token\": \"$token\"}}"
  start_watch "$dir"
  wait_for 20 grep -q "^Watching" "$dir/stderr" || fail "the watch starts"
  local url="http://127.0.0.1:$port/metrics"
  check "no token: 401" [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url")" = 401 ]
  curl -s -m 5 -H "Authorization: Bearer $token" "$url" >"$work/metrics.txt"
  check "promtool finds the metrics well formed ($(promtool check metrics <"$work/metrics.txt" 2>&1 | head -3))" \
    promtool check metrics <"$work/metrics.txt"
  check "promtool finds the example rules well formed" bash -c "promtool check rules '$rules' >/dev/null"

  cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
rule_files: ["$rules"]
scrape_configs:
  - job_name: tarvolen
    authorization:
      credentials: "$token"
    static_configs:
      - targets: ["127.0.0.1:$port"]
YAML
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
  extra_pids+=("$!")
  local api="http://127.0.0.1:$prom_port/api/v1"
  query() { curl -s -m 5 "$api/query" --data-urlencode "query=$1"; }
  wait_for 60 bash -c "[ \"\$(curl -s -m 5 '$api/query' --data-urlencode 'query=tarvolen_frames_total > 0' |
    jq '.data.result | length' 2>/dev/null)\" = 1 ]" || fail "Prometheus scrapes the frames"
  check "with the camera's name as its label ($(query tarvolen_frames_total | head -c 300))" \
    [ "$(query tarvolen_frames_total | jq -r '.data.result[0].metric.camera')" = 'Gate "2" \ yard' ]
  check "and the source up" [ "$(query tarvolen_source_up | jq -r '.data.result[0].value[1]')" = 1 ]
  check "the rules are loaded" [ "$(curl -s -m 5 "$api/rules" | jq '[.data.groups[].rules[]] | length')" -ge 2 ]
  kill -TERM "$app_pid"
  wait_exit 20
  check "SIGTERM ends the watch with status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
}

# serve_stream PORT CLIP: a camera on 127.0.0.1 that serves CLIP once, then goes away.
serve_stream() {
  ffmpeg -v error -re -i "$2" -f mpjpeg -listen 1 "http://127.0.0.1:$1/feed.mjpg" </dev/null >/dev/null 2>&1 &
  server_pid=$!
  extra_pids+=("$server_pid")
  wait_for 10 serving "$1" || fail "ffmpeg serves the stream"
}

count_lines() { grep -cxF "$2" "$1" 2>/dev/null || true; }

# A camera absent at start, then up, then gone and back: the watcher waits
# for it, says each change once, runs the source hooks, records on both
# sides of the drop, and ends cleanly on SIGTERM.
case_stream_lost() {
  unset DISPLAY WAYLAND_DISPLAY
  local dir="$work/stream" port
  make_bursts "$work/motion.avi" 75 10-60
  port="$(free_port)"
  local url="http://viewer:s3cret@127.0.0.1:$port/feed.mjpg" shown="http://viewer:***@127.0.0.1:$port/feed.mjpg"
  watch_config "$dir" "$url" \
    '{"source_timeout_seconds": 1, "reconnect_max_seconds": 1, "status_file": "status.json",
      "on_source_lost": "echo \"lost $TARVOLEN_SOURCE\" >> hooks.txt",
      "on_source_back": "echo \"back $TARVOLEN_OUTAGE_SECONDS\" >> hooks.txt"}'
  start_watch "$dir"
  wait_for 10 grep -qxF "Video source lost: $shown" "$dir/stderr" || fail "a camera absent at start is said lost"
  check "the watcher waits for it rather than ending" kill -0 "$app_pid"
  serve_stream "$port" "$work/motion.avi"
  wait_for 20 grep -qF "Watching $shown: 320x240" "$dir/stderr" || fail "it starts once the camera is there"
  wait_for 20 grep -q '"state": *"lost"' "$dir/status.json" || fail "the end of the first stream is a loss"
  wait_for 10 bash -c "! kill -0 $server_pid 2>/dev/null" || fail "the first camera goes away"
  serve_stream "$port" "$work/motion.avi"
  wait_for 20 bash -c "[ \$(grep -c '^Video source back after [0-9]*\.[0-9] s$' '$dir/stderr') -eq 2 ]" ||
    fail "the return is said"
  wait_for 20 bash -c "[ \$(grep -cF 'Video source lost: ' '$dir/stderr') -ge 3 ]" || fail "the second drop is said"
  kill -TERM "$app_pid"
  wait_exit 20
  check "SIGTERM ends the watch with status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
  check "the password is nowhere" bash -c "! grep -q s3cret '$dir/stderr' '$dir/status.json' '$dir/hooks.txt'"
  check "each loss said once ($(count_lines "$dir/stderr" "Video source lost: $shown"))" \
    [ "$(count_lines "$dir/stderr" "Video source lost: $shown")" -eq 3 ]
  check "the first frames and the return each said once" [ "$(grep -c '^Video source back after' "$dir/stderr")" -eq 2 ]
  wait_for 10 bash -c "[ \$(wc -l <'$dir/hooks.txt') -ge 5 ]"
  check "on_source_lost ran for each loss ($(cat "$dir/hooks.txt"))" \
    [ "$(grep -cxF "lost $shown" "$dir/hooks.txt")" -eq 3 ]
  check "on_source_back ran for each return, with the outage" [ "$(grep -c '^back [0-9]' "$dir/hooks.txt")" -eq 2 ]
  check "an event recorded on each side of the drop" [ "$(line_count "$dir/events/events.jsonl")" -eq 2 ]
  check_clips "$dir" 2
}

# The web view of a real watch in a real browser: headless Chromium loads
# the page while the watcher records the sample, and the screenshot shows
# the live picture and an event card with its snapshot.
case_web_view() {
  unset DISPLAY WAYLAND_DISPLAY
  command -v chromium >/dev/null || missing_prerequisite "chromium is not installed"
  command -v convert >/dev/null || missing_prerequisite "ImageMagick's convert is not installed"
  local dir="$work/web" port shot="$work/web/page.png"
  port="$(free_port)"
  # First 8 s of people walking, watched as fast as they decode: an event,
  # its clip and its snapshot in the folder.
  ffmpeg -v error -t 8 -i "$sample" -c copy "$work/people.avi" || fail "ffmpeg makes the clip"
  watch_config "$dir" "$work/people.avi" "{\"web\": {\"listen\": \"127.0.0.1:$port\"}}" \
    '{"enabled": true, "folder": "events", "pre_seconds": 0.5, "post_seconds": 0.5, "snapshot": true}'
  run_watch "$dir" --fast --set num_frames=5 --set max_object_width=300 --set max_object_height=300
  check "the first watch records an event with its snapshot" has_files "$dir/events/event_*.jpg"
  # Then the same scene holding still, at its own rate, while the page is looked at.
  ffmpeg -v error -y -i "$work/people.avi" -vf tpad=stop_mode=clone:stop_duration=60 -c:v mjpeg -q:v 3 \
    "$work/still.avi" || fail "ffmpeg makes the still clip"
  sed -i "s|$work/people.avi|$work/still.avi|" "$dir/Tarvolen.json"
  start_watch "$dir"
  wait_for 20 grep -qxF "Web view on http://127.0.0.1:$port/" "$dir/stderr" || fail "the web view is said"
  wait_for 20 grep -q "^Watching" "$dir/stderr" || fail "the watch starts"
  timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/chromium" \
    --screenshot="$shot" --window-size=1280,900 --virtual-time-budget=5000 "http://127.0.0.1:$port/" \
    >"$work/chromium.log" 2>&1
  kill -TERM "$app_pid"
  wait_exit 20
  check "Chromium took a screenshot" [ -s "$shot" ]
  [ -s "$shot" ] || return
  # The page's background is #16191d (about 0.09 gray); the street scene of
  # the live picture and of the card's snapshot are far brighter. The cards
  # sit below the live picture (768 x 576 shown about 818 wide).
  local live card
  live="$(convert "$shot" -crop 760x400+30+70 +repage -colorspace Gray -format '%[fx:mean]' info:)"
  card="$(convert "$shot" -crop 230x150+20+745 +repage -colorspace Gray -format '%[fx:mean]' info:)"
  check "the live picture is shown (mean $live)" awk -v m="$live" 'BEGIN{exit !(m > 0.25)}'
  check "an event card shows its snapshot (mean $card)" awk -v m="$card" 'BEGIN{exit !(m > 0.25)}'
  check "SIGTERM ends the watch with status 0 (got $app_rc)" [ "$app_rc" -eq 0 ]
}

run_case_without_display "$watcher"
