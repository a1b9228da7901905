#!/usr/bin/env bash
# A demonstration on a file-backed volume with known content: create an image of it,
# scan it, restore the image onto a second volume, and show that the bytes match.
set -euo pipefail
cli=${1:-"$(dirname "$0")/../build/cli/sectorwise-cli"}
work=$(mktemp -d /tmp/sectorwise-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== Making a 16 MiB volume with known content in $work"
head -c $((12 * 1024 * 1024)) /dev/urandom > "$work/volume"
truncate -s 16M "$work/volume"          # the last 4 MiB stay zero
truncate -s 16M "$work/target"

echo "== sectorwise-cli create $work/volume $work/volume.img"
"$cli" create "$work/volume" "$work/volume.img" --quiet
echo "== sectorwise-cli scan $work/volume"
"$cli" scan "$work/volume" --quiet
echo "== sectorwise-cli restore $work/volume.img $work/target --yes"
"$cli" restore "$work/volume.img" "$work/target" --yes --quiet
echo "== Comparing"
cmp "$work/volume" "$work/volume.img" && echo "image equals the volume, byte for byte"
cmp "$work/volume" "$work/target" && echo "restored target equals the volume, byte for byte"
