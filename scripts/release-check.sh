#!/usr/bin/env bash
# Builds the release folder and checks what a stock server needs of it:
#   - the executable needs no library but glibc's, and no glibc newer than 2.34;
#   - a second build of the same sources in another folder, without the
#     compiler cache, gives the same bytes;
#   - it runs in a root that holds only the loader and glibc;
#   - the end-to-end tests (the install road among them) pass against it.
#   scripts/release-check.sh [tests-build-dir]   (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
tests_build=${1:-build}
out=release

fail() {
  echo "release check: $*" >&2
  exit 1
}

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

scripts/release.sh "$out"
executable=$out/latest/vorla

echo "--- release folder"
for folder in latest "$("$executable" --version | awk '{ print $NF }')"; do
  for file in vorla vorla.sha256 vorla.debug; do
    [ -f "$out/$folder/$file" ] || fail "$out/$folder/$file is missing"
  done
  (cd "$out/$folder" && sha256sum --check --quiet vorla.sha256) || fail "$out/$folder/vorla.sha256 does not match"
done
dash -n "$out/install.sh" || fail "install.sh is not POSIX sh"
if command -v shellcheck >/dev/null; then
  shellcheck -s sh "$out/install.sh"
fi
readelf --sections "$out/latest/vorla.debug" | grep -q '\.debug_info' || fail "vorla.debug holds no debug information"
readelf --string-dump=.gnu_debuglink "$executable" | grep -q 'vorla\.debug' || fail "vorla does not link to vorla.debug"
ls -l "$executable" "$out/latest/vorla.debug"

echo "--- needed libraries"
allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2)$'
needed=$(readelf --dynamic "$executable" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed"
bad=$(grep -Ev "$allowed" <<<"$needed" || true)
[ -z "$bad" ] || fail "needs libraries a stock server may not have: $bad"

echo "--- newest glibc symbol version"
newest=$(objdump -T "$executable" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
echo "$newest"
too_new=$(objdump -T "$executable" | awk '/GLIBC_2\.(3[5-9]|[4-9][0-9])/ { print $NF }' | sort -u)
[ -z "$too_new" ] || fail "needs glibc newer than 2.34 for: $too_new"

echo "--- a second build in another folder, without the compiler cache"
second=$(mktemp -d)
trap 'rm -rf "$second"' EXIT
git ls-files -z --cached --others --exclude-standard \
  | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done \
  | tar --null --files-from=- -cf - | tar -xf - -C "$second"
(cd "$second" && CCACHE_DISABLE=1 VORLA_RELEASE_BUILD=build-release scripts/release.sh "$second/release" >/dev/null)
first_digest=$(sha256sum <"$executable")
second_digest=$(sha256sum <"$second/release/latest/vorla")
echo "first:  $first_digest"
echo "second: $second_digest"
[ "$first_digest" = "$second_digest" ] || fail "two builds of the same sources differ"
cmp "$out/latest/vorla.debug" "$second/release/latest/vorla.debug" || fail "the debug files of two builds differ"
cmp "$out/install.sh" "$second/release/install.sh" || fail "the install scripts of two builds differ"

echo "--- a root with only the loader and glibc"
root=$second/root
mkdir -p "$root"
for library in $(ldd "$executable" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
cp "$executable" "$root/vorla"
find "$root" -type f | sort
chroot "$root" /vorla --version | tee "$second/version"
[ "$(cat "$second/version")" = "$("$executable" --version)" ] || fail "--version differs in the bare root"
chroot "$root" /vorla --help >/dev/null || fail "--help fails in the bare root"
chroot "$root" /vorla gen-token | grep -Eqx '[0-9a-f]{64}' || fail "gen-token fails in the bare root"

echo "--- the end-to-end tests against the release executable"
VORLA_TEST_EXECUTABLE=$PWD/$executable VORLA_TEST_RELEASE=$PWD/$out \
  scripts/ctest.sh "$tests_build" -L '^e2e$' --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 300
