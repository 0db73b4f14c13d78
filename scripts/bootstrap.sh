#!/usr/bin/env bash
# Installs what vorla needs to build and test on Debian 12. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libsodium-dev libcrypt-dev libsqlite3-dev libmnl-dev
  libgtest-dev libgmock-dev googletest
  # a test puts an edge's database back from a copy with the sqlite3 tool
  sqlite3
  # the end-to-end tests: real tunnels in network namespaces
  wireguard-go wireguard-tools iproute2 curl openssl ca-certificates
  # the same tunnels on the kernel's WireGuard: Debian's kernel in qemu
  # (scripts/kernel-test.sh), with busybox for its initramfs
  linux-image-amd64 qemu-system-x86 busybox-static cpio
  # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # scripts/check-format.sh and scripts/format.sh: this version exactly
  clang-format-14
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# The MCP client test runs the official MCP TypeScript SDK on node. A node
# from another source (one that bundles npm) is used as it is: Debian's npm
# package would conflict with it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The MCP client test's SDK, pinned by tests/mcp-sdk/package-lock.json. A
# fresh install happens only when the lock file is newer than what is there.
mcp_sdk="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/mcp-sdk"
if [ ! -d "$mcp_sdk/node_modules" ] || [ "$mcp_sdk/package-lock.json" -nt "$mcp_sdk/node_modules" ]; then
  (cd "$mcp_sdk" && npm ci --no-audit --no-fund)
fi
