#!/usr/bin/env bash
# A private sound server for the device tests, so they never touch a real desktop's sound:
# PulseAudio, or PipeWire with its PulseAudio server (pipewire-pulse) when
# BRIMLOW_SOUND_SERVER=pipewire. Clients speak to both alike through libpulse.
#
#   eval "$(scripts/pulse-rig.sh start)"   # prints the export lines the clients need
#   scripts/pulse-rig.sh stop              # finds the server through $BRIMLOW_PULSE_RIG
#   scripts/pulse-rig.sh kill              # ends the server as a crash would, keeping the rig
#   scripts/pulse-rig.sh restart           # a new server on the same socket (kills a live one)
#
# Rig: a null sink "speakers" (the computer's sound is its monitor), a null sink "micfeed"
# remapped into the source "testmic" (the microphone; feed it with `paplay -d micfeed`), and
# two loopbacks that keep both monitors flowing into a third null sink "drain": without a
# steady reader a PulseAudio null sink renders ahead and a new record stream waits for data.
#
# On PipeWire "the server" the clients see is pipewire-pulse, beside a private session bus,
# pipewire and wireplumber; kill and restart end and start pipewire-pulse alone. The devices
# are its modules (loaded with pactl, as on PulseAudio), so a restart loads them again.
set -euo pipefail

# Says why on stderr and prints `false`, so that `eval "$(scripts/pulse-rig.sh start)"` fails too.
fail() {
  echo "pulse-rig: $1" >&2
  echo false
  exit 1
}

# The rig's devices, one server command a line, as rig.pa and pactl both take them.
devices() {
  local dir=$1
  cat <<EOF
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2
load-module module-null-sink sink_name=micfeed format=float32le rate=48000 channels=1
load-module module-remap-source source_name=testmic master=micfeed.monitor channels=1 master_channel_map=mono channel_map=mono
load-module module-null-sink sink_name=drain format=float32le rate=48000 channels=2
set-default-sink speakers
set-default-source testmic
EOF
  # PipeWire's null sinks keep time by themselves.
  if [ "$(cat "$dir/kind")" = pulseaudio ]; then
    echo "load-module module-loopback source=speakers.monitor sink=drain latency_msec=20"
    echo "load-module module-loopback source=micfeed.monitor sink=drain latency_msec=20"
  fi
}

start() {
  local kind=${BRIMLOW_SOUND_SERVER:-pulseaudio} tool
  case "$kind" in
    pulseaudio) command -v pulseaudio >/dev/null || fail "pulseaudio is not installed" ;;
    pipewire)
      for tool in pipewire wireplumber pipewire-pulse dbus-daemon; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
      done
      ;;
    *) fail "BRIMLOW_SOUND_SERVER names no known server: $kind" ;;
  esac
  # Short path: the socket's full path must stay below 108 bytes.
  local dir
  dir=$(mktemp -d /tmp/plr.XXXXXX)
  mkdir -p "$dir/pulse" "$dir/state" "$dir/home" "$dir/config"
  echo "$kind" >"$dir/kind"
  printf 'autospawn = no\n' >"$dir/client.conf"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native"
    devices "$dir"
  } >"$dir/rig.pa"
  export PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
    PULSE_COOKIE="$dir/cookie" BRIMLOW_PULSE_RIG="$dir"
  if ! launch "$dir"; then
    cat "$dir/server.log" >&2 || true
    BRIMLOW_PULSE_RIG="$dir" stop
    fail "the server did not come up (its log is above)"
  fi
  printf 'export PULSE_SERVER=%q\n' "$PULSE_SERVER"
  printf 'export PULSE_CLIENTCONFIG=%q\n' "$PULSE_CLIENTCONFIG"
  printf 'export PULSE_COOKIE=%q\n' "$PULSE_COOKIE"
  printf 'export BRIMLOW_PULSE_RIG=%q\n' "$dir"
}

# Starts the server of the rig in $1 and waits until it serves both sources.
launch() {
  local dir=$1
  if [ "$(cat "$dir/kind" 2>/dev/null)" = pipewire ]; then
    launch_pipewire "$dir"
    return
  fi
  local env=(XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/state"
    HOME="$dir/home" PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_COOKIE="$dir/cookie")
  env "${env[@]}" setsid pulseaudio -n -F "$dir/rig.pa" --daemonize=no --use-pid-file=no \
    --exit-idle-time=-1 --realtime=no --high-priority=no --log-target=file:"$dir/server.log" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/pid"
  PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
    PULSE_COOKIE="$dir/cookie" wait_until_ready "$dir"
}

# Everything of PipeWire's runs in the rig's folder, with a session bus of its own.
pipewire_env() {
  local dir=$1
  echo XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/pulse" \
    HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
}

# Starts $2 in the background with PipeWire's environment, its pid in $1/$3.
spawn() {
  local dir=$1 program=$2 pidfile=$3
  # shellcheck disable=SC2046
  env $(pipewire_env "$dir") setsid "$program" </dev/null >>"$dir/$program.log" 2>&1 &
  echo $! >"$dir/$pidfile"
}

alive() {
  [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

# The bus, pipewire and wireplumber once; pipewire-pulse (the rig's "server") each time, and
# then its devices.
launch_pipewire() {
  local dir=$1
  if ! alive "$dir/dbus.pid"; then
    dbus-daemon --session --nofork --address="unix:path=$dir/bus" </dev/null \
      >>"$dir/dbus-daemon.log" 2>&1 &
    echo $! >"$dir/dbus.pid"
    for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.05; done
  fi
  alive "$dir/pipewire.pid" || spawn "$dir" pipewire pipewire.pid
  for _ in $(seq 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.05; done
  alive "$dir/wireplumber.pid" || spawn "$dir" wireplumber wireplumber.pid
  spawn "$dir" pipewire-pulse pid
  local clients=(PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf"
    PULSE_COOKIE="$dir/cookie")
  for _ in $(seq 100); do
    env "${clients[@]}" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  local command
  while read -r command; do
    # shellcheck disable=SC2086
    env "${clients[@]}" pactl $command >/dev/null || return 1
  done < <(devices "$dir")
  PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
    PULSE_COOKIE="$dir/cookie" wait_until_ready "$dir"
}

wait_until_ready() {
  local dir=$1 pid
  pid=$(cat "$dir/pid")
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || return 1
  local source
  for source in testmic speakers.monitor; do
    [ "$(timeout 5 parec -d "$source" --raw 2>/dev/null | head -c 4800 | wc -c)" -gt 0 ] || return 1
  done
}

rig_dir() {
  local dir=${BRIMLOW_PULSE_RIG:-}
  [ -n "$dir" ] && [ -d "$dir" ] || return 1
  echo "$dir"
}

# Ends the rig's server by its pid and waits until it is gone.
kill_server() {
  local dir=$1 signal=${2:-TERM}
  [ -f "$dir/pid" ] || return 0
  kill_pid "$(cat "$dir/pid")" "$signal"
  rm -f "$dir/pid"
}

kill_pid() {
  local pid=$1 signal=$2
  if kill "-$signal" "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  fi
}

stop() {
  local dir
  dir=$(rig_dir) || { echo "pulse-rig: BRIMLOW_PULSE_RIG names no rig" >&2; return 0; }
  kill_server "$dir"
  local pidfile
  for pidfile in wireplumber.pid pipewire.pid dbus.pid; do
    [ -f "$dir/$pidfile" ] && kill_pid "$(cat "$dir/$pidfile")" TERM
  done
  rm -rf "$dir"
}

crash() {
  local dir
  dir=$(rig_dir) || fail "BRIMLOW_PULSE_RIG names no rig"
  kill_server "$dir" KILL
  # A crashed server leaves its socket file behind, as this one does.
}

restart() {
  local dir
  dir=$(rig_dir) || fail "BRIMLOW_PULSE_RIG names no rig"
  kill_server "$dir"
  launch "$dir" || { cat "$dir/server.log" >&2; fail "the server did not come back"; }
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  kill) crash ;;
  restart) restart ;;
  *) echo "usage: $0 start|stop|kill|restart" >&2; exit 2 ;;
esac
