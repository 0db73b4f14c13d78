# shellcheck shell=bash
# Runs inside the virtual machine of scripts/kernel-test.sh, as its first
# process once the initramfs has switched to this machine's root (read-only
# under a tmpfs overlay). The results export is at $results; the host reads
# the stage marks on the console.
set -u
results=/mnt/vorla-kernel-test
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root

power_off() {
  sync
  umount "$results" 2>/dev/null
  busybox poweroff -f 2>/dev/null || echo o >/proc/sysrq-trigger
  sleep 60
}
fail() {
  echo "vorla-kernel-test: failed: $*"
  power_off
}

echo "vorla-kernel-test: stage module load"
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# What udev would add: bash's process substitution needs /dev/fd.
ln -sfn /proc/self/fd /dev/fd
ln -sfn /proc/self/fd/0 /dev/stdin
ln -sfn /proc/self/fd/1 /dev/stdout
ln -sfn /proc/self/fd/2 /dev/stderr
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t tmpfs -o mode=0755 run /run
# /tmp stays the host's, seen through the overlay (writes land in its tmpfs
# upper): the checkout and its build may well live there.
mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null
ip link set lo up

modprobe wireguard || fail "modprobe wireguard"
modprobe veth || fail "modprobe veth"
# Some tests make a tun that no WireGuard serves.
modprobe tun || fail "modprobe tun"

# Nothing may fall back to wireguard-go: every way to it fails loudly.
cat >/run/no-wireguard-go <<'EOF'
#!/bin/sh
echo "wireguard-go is unavailable in the kernel test VM: the kernel's WireGuard must serve $*" >&2
exit 1
EOF
chmod +x /run/no-wireguard-go
export WG_QUICK_USERSPACE_IMPLEMENTATION=/run/no-wireguard-go
for program in $(which -a wireguard-go 2>/dev/null); do
  mount --bind /run/no-wireguard-go "$program" || fail "hide $program"
done
# shellcheck disable=SC1091
. "$results/environment"
export VORLA_TEST_WG_TRANSPORT=kernel

build=$(cat "$results/build-dir")
args=()
while IFS= read -r -d '' arg; do args+=("$arg"); done <"$results/ctest-args"

echo "vorla-kernel-test: stage tests"
cd "$build" || fail "no build directory $build"
# Through the same accounting of skips as every other stage: in CI, a skip
# the VM could have met fails it.
"$(cat "$results/repo")/scripts/ctest.sh" "$build" "${args[@]}" >"$results/ctest.log" 2>&1
status=$?
cp Testing/Temporary/LastTest*.log "$results/" 2>/dev/null
echo "$status" >"$results/status"
power_off
