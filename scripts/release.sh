#!/usr/bin/env bash
# Builds the release executable and writes the release folder, laid out as
# the releases base that `vorla upgrade` and install.sh download from:
#   OUT/install.sh
#   OUT/latest/vorla  vorla.sha256  vorla.debug
#   OUT/<version>/vorla  vorla.sha256  vorla.debug
#
#   scripts/release.sh [OUT]          (default: release)
# VORLA_RELEASE_BUILD names the build folder (default: build-release).
# VORLA_RELEASES_URL names the base install.sh is published under (default:
# the executable's own built-in base).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-release}
build=${VORLA_RELEASE_BUILD:-build-release}

# Every time recorded in the build is the commit's, so that two builds of one
# commit give the same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C

# The release preset of CMakePresets.json: Release, VORLA_RELEASE=ON, no tests.
cmake --preset release -B "$build"
# Only the executable: the tests are built and run by the ordinary build.
cmake --build "$build" --target vorla

executable="$build/vorla/vorla"
version=$("$executable" --version | awk '{ print $NF }')
host=$(sed -n 's/^VORLA_RELEASES_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
published=${VORLA_RELEASES_URL:-https://$host/vorla/releases}
while [[ $published == */ ]]; do published=${published%/}; done

rm -rf "$out"
for folder in latest "$version"; do
  mkdir -p "$out/$folder"
  cp "$executable" "$executable.debug" "$out/$folder/"
  (cd "$out/$folder" && sha256sum vorla >vorla.sha256)
done
# The base stands between single quotes in the script.
if [[ $published == *"'"* ]]; then
  echo "release base $published must not hold a single quote" >&2
  exit 1
fi
script=$(<scripts/install.sh)
printf '%s\n' "${script//@VORLA_RELEASES_URL@/$published}" >"$out/install.sh"
chmod 0755 "$out/install.sh" "$out"/*/vorla
touch -d "@$SOURCE_DATE_EPOCH" "$out"/install.sh "$out"/*/*

echo "release $version in $out (install.sh published under $published)"
cat "$out/latest/vorla.sha256"
