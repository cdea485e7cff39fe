# Sourced by the benchmarks that play into the private sound server: builds the helper unless
# BRIMLOW_HELPER names another, makes the folder `$work` and starts the rig; both go at exit.
#
#   source bench/on-rig.sh devices     # $work is /tmp/brimlow-devices.XXXXXX
[ -n "${BRIMLOW_HELPER:-}" ] || scripts/build.sh build "" BrimlowHelper resource_bundle >/dev/null

work=$(mktemp -d "/tmp/brimlow-$1.XXXXXX")
eval "$(scripts/pulse-rig.sh start)"
trap 'scripts/pulse-rig.sh stop; rm -rf "$work"' EXIT
