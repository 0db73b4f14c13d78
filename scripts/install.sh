#!/bin/sh
# Installs vorla on this machine:
#   curl -fsSL <edge>/install.sh | sh
# Downloads the latest release executable, checks it against the SHA-256
# digest published beside it, then runs `vorla install` (through sudo when
# not root). Nothing on the machine changes before the check has passed, and
# a download cut short leaves nothing behind. VORLA_RELEASES_URL overrides
# the releases base this script was published under; TMPDIR where the
# download waits (it must allow running programs).
#
# Everything runs from main at the very end, so a script cut short in its
# own download runs nothing.

set -eu

published_base='@VORLA_RELEASES_URL@'

say() {
	printf '%s\n' "$*"
}

fail() {
	printf 'Error: %s\n' "$*" >&2
	exit 1
}

# The base without surrounding blanks or trailing slashes, as vorla reads it.
releases_base() {
	base=$(printf '%s' "${VORLA_RELEASES_URL:-}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's:/*$::')
	if [ -z "$base" ]; then
		base=$published_base
	fi
	printf '%s' "$base"
}

# fetch URL FILE: the whole body of a successful GET, or a failure.
fetch() {
	if command -v curl >/dev/null 2>&1; then
		curl -fsSL -o "$2" "$1" || fail "download $1 failed"
	elif command -v wget >/dev/null 2>&1; then
		wget -q -O "$2" "$1" || fail "download $1 failed"
	else
		fail "neither curl nor wget is installed: install one of them and run this again"
	fi
}

sha256_of() {
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum "$1" | cut -d ' ' -f 1
	else
		shasum -a 256 "$1" | cut -d ' ' -f 1
	fi
}

main() {
	case $(uname -s)-$(uname -m) in
	Linux-x86_64) ;;
	*) fail "vorla runs on Linux x86-64 only (this is $(uname -s) $(uname -m))" ;;
	esac

	command -v sha256sum >/dev/null 2>&1 || command -v shasum >/dev/null 2>&1 \
		|| fail "neither sha256sum nor shasum is installed: cannot check the download"

	base=$(releases_base)
	url="$base/latest/vorla"

	work=$(mktemp -d "${TMPDIR:-/tmp}/vorla-install.XXXXXX") || fail "cannot make a temporary folder"
	trap 'rm -rf "$work"' EXIT
	trap 'exit 1' HUP INT TERM

	say "↓ fetching vorla from $url …"
	fetch "$url" "$work/vorla"
	fetch "$url.sha256" "$work/vorla.sha256"

	expected=$(sed -n -e '1s/^[[:space:]]*\([0-9a-fA-F]\{64\}\)\([[:space:]].*\)\{0,1\}$/\1/p' "$work/vorla.sha256" | tr 'A-F' 'a-f')
	[ -n "$expected" ] || fail "$url.sha256 holds no SHA-256 digest — nothing was installed"
	actual=$(sha256_of "$work/vorla")
	if [ "$actual" != "$expected" ]; then
		fail "the downloaded vorla does not match its published SHA-256 digest ($actual, published $expected) — nothing was installed"
	fi
	say "✓ SHA-256 matches the published digest"

	chmod 0755 "$work/vorla"
	if [ "$(id -u)" -eq 0 ]; then
		"$work/vorla" install
	elif command -v sudo >/dev/null 2>&1; then
		sudo "$work/vorla" install
	else
		fail "vorla install needs root and sudo is not installed: run this again as root"
	fi
}

main "$@"
