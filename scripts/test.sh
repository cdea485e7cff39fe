#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: a plain build, an
# ASan+UBSan build, a TSan build of the concurrent parts, and a bounded run of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-rules.sh

jobs=$(nproc)
# Tests whose subject runs on several threads; TSan runs these. Each area lists its own
# patterns in a file of tests/tsan, one a line.
concurrent=$(grep -hv '^#' tests/tsan/*.txt | grep -v '^$' | paste -sd'|')

run_suite() {
  local dir=$1 sanitize=$2 filter=${3:-}
  echo "== tests: ${sanitize:-plain} build"
  # The sanitizer builds make only what their tests run.
  scripts/build.sh "$dir" "$sanitize" ${sanitize:+brimlow_tests}
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"})
}

# The device tests once more against PipeWire's PulseAudio server, where most desktops now
# record. Its pactl devices vanish when its server restarts, so the runs that restart the
# server and expect the same devices back stay PulseAudio's; so does the 10 ms agreement of
# two streams' host times, which PipeWire missed once in a few runs on a loaded machine.
device_tests='PulseRigCapture\.|CaptureProcessDevices\.|AccessCommandProcess\.ThePrivateSoundServer|CaptureSwitchProcess\.Devices'
pulseaudio_only='BothSourcesCarryOnInSilence|ARunCarriesOnThroughASoundServerRestart|TwoStreamsOfOneSoundAgreeOnHostTime'
run_device_tests_on_pipewire() {
  command -v pipewire-pulse >/dev/null || { echo "== no PipeWire: its device tests are skipped"; return; }
  echo "== device tests: PipeWire rig"
  (
    export BRIMLOW_SOUND_SERVER=pipewire
    eval "$(scripts/pulse-rig.sh start)"
    trap 'scripts/pulse-rig.sh stop' EXIT
    (cd build && ctest --output-on-failure -j "$jobs" -R "$device_tests" -E "$pulseaudio_only")
  )
}

rig_started=
if [ -x scripts/pulse-rig.sh ]; then
  eval "$(scripts/pulse-rig.sh start)"
  rig_started=1
  trap 'scripts/pulse-rig.sh stop' EXIT
fi

run_suite build ""
run_device_tests_on_pipewire
UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan address
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan thread "$concurrent"
echo "== fuzz targets, bounded"
scripts/fuzz.sh
echo "== all test suites passed${rig_started:+ (with the PulseAudio rig)}"
