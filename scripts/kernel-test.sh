#!/usr/bin/env bash
# Runs tests on a real Linux kernel's WireGuard: boots Debian's packaged
# kernel in qemu with this machine's root as its own (read-only over 9p,
# under a tmpfs overlay so the tests can write), loads wireguard and runs
# ctest inside, with wireguard-go made unavailable so nothing can fall back
# to it.
#   scripts/kernel-test.sh [BUILD_DIR] [ctest arguments...]
# The results land in BUILD_DIR/kernel-test/: ctest.log (ctest's output),
# status (its exit status), console.log (the guest's console) and the logs
# of ctest's last run, failed tests included. The script's own status is
# ctest's, or 1 when the guest hung or died, with the stage it was in.
#
# Environment:
#   VORLA_KERNEL_TEST_SMP      virtual CPUs (default: this machine's, at most 4)
#   VORLA_KERNEL_TEST_MEMORY   guest memory in MiB (default 3072)
#   VORLA_KERNEL_TEST_LIMIT    seconds the tests may take (default 3600)
#   VORLA_KERNEL_TEST_RESULTS  where the results land instead (for two runs
#                              of one build side by side)
#   VORLA_KERNEL_TEST_KERNEL   kernel version under /lib/modules (default: the
#                              newest with a wireguard module and a /boot/vmlinuz)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-build}")"
shift || true
[ -f "$build/CTestTestfile.cmake" ] || { echo "kernel-test: $build is not a build directory" >&2; exit 2; }

say() { echo "kernel-test: $*" >&2; }

# The guest's stages, each with how long it may take. Under TCG on a busy
# machine the guest needs a minute or more to reach its own script.
boot_limit=300
module_limit=120
tests_limit=${VORLA_KERNEL_TEST_LIMIT:-3600}
probe_limit=8

find_kernel() {
  local dir version
  for dir in $(ls -d /lib/modules/*/ 2>/dev/null | sort -rV); do
    version=$(basename "$dir")
    if [ -e "/boot/vmlinuz-$version" ] && grep -q '/wireguard\.ko' "$dir/modules.dep" 2>/dev/null; then
      echo "$version"
      return
    fi
  done
}
kernel=${VORLA_KERNEL_TEST_KERNEL:-$(find_kernel)}
[ -n "$kernel" ] || { say "no kernel with a wireguard module in /boot and /lib/modules (scripts/bootstrap.sh installs one)"; exit 2; }
modules="/lib/modules/$kernel"
for program in qemu-system-x86_64 cpio; do
  command -v "$program" >/dev/null || { say "$program is not installed (scripts/bootstrap.sh installs it)"; exit 2; }
done
busybox=$(command -v busybox) || { say "busybox is not installed (scripts/bootstrap.sh installs busybox-static)"; exit 2; }

out=$(realpath -m "${VORLA_KERNEL_TEST_RESULTS:-$build/kernel-test}")
mkdir -p "$out"
rm -f "$out"/{build-dir,repo,ctest-args,environment,ctest.log,status,console.log,console.log.qemu,LastTest*.log}
work=$(mktemp -d)
qemu_pid=
cleanup() {
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the initramfs: busybox, the modules that reach the root, and an init
# that mounts it and hands over to the guest script on it.
initramfs="$work/initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,lower,rw,root,lib/modules}
cp "$busybox" "$initramfs/bin/busybox"
ln -s busybox "$initramfs/bin/sh"

# Each module after the ones it needs, by modules.dep. A compressed module is
# unpacked, since busybox's insmod reads only plain ones.
declare -A loaded=()
order=()
add_module() {
  local path=$1 line dep
  [ -z "${loaded[$path]:-}" ] || return 0
  loaded[$path]=1
  line=$(grep -m1 "^$path:" "$modules/modules.dep") || { say "$path is not in $modules/modules.dep"; exit 2; }
  for dep in ${line#*:}; do add_module "$dep"; done
  order+=("$path")
}
for name in virtio_pci 9pnet_virtio 9p overlay; do
  path=$(grep -m1 -E "/$name\.ko(\.xz|\.zst|\.gz)?:" "$modules/modules.dep" | cut -d: -f1) || true
  if [ -z "$path" ]; then
    grep -q -E "/$name\.ko" "$modules/modules.builtin" 2>/dev/null && continue
    say "kernel $kernel has no module $name"
    exit 2
  fi
  add_module "$path"
done
: >"$initramfs/modules"
for path in "${order[@]}"; do
  target="$initramfs/lib/modules/$(basename "${path%.*}").ko"
  target=${target%.ko.ko}.ko
  case "$path" in
    *.xz) xz -dc "$modules/$path" >"$target" ;;
    *.zst) zstd -qdc "$modules/$path" >"$target" ;;
    *.gz) gzip -dc "$modules/$path" >"$target" ;;
    *) cp "$modules/$path" "$target" ;;
  esac
  echo "/lib/modules/$(basename "$target")" >>"$initramfs/modules"
done

cat >"$initramfs/init" <<'EOF'
#!/bin/sh
# Marks on the console tell the host which stage the guest is in.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "vorla-kernel-test: stage userspace"
fail() { echo "vorla-kernel-test: failed: $*"; poweroff -f; }
while read -r module; do
  insmod "$module" || fail "insmod $module"
done </modules
if grep -q 'vorla.probe' /proc/cmdline; then
  echo "vorla-kernel-test: probe done"
  poweroff -f
fi
# Nothing changes the host's files under the tests, so the guest may cache them.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower || fail "mount the host's root"
mount -t tmpfs -o mode=0755 rw /rw || fail "mount tmpfs"
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /root || fail "mount the overlay"
mkdir -p /root/mnt/vorla-kernel-test
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results /root/mnt/vorla-kernel-test || fail "mount the results"
guest=$(sed -n 's/.*vorla.guest=\([^ ]*\).*/\1/p' /proc/cmdline)
umount /proc /sys /dev
exec switch_root /root /bin/bash "$guest"
EOF
chmod +x "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# ---- what the guest runs: its build directory, ctest's arguments, and the
# environment it keeps from here (CI, and the tests' own VORLA_TEST_ variables).
printf '%s\n' "$build" >"$out/build-dir"
printf '%s\n' "$repo" >"$out/repo"
printf '%s\0' "$@" >"$out/ctest-args"
{
  [ -z "${CI:-}" ] || printf 'export CI=%q\n' "$CI"
  while IFS='=' read -r name _; do
    case "$name" in VORLA_TEST_*) printf 'export %s=%q\n' "$name" "${!name}" ;; esac
  done < <(env)
} >"$out/environment"

nproc=$(nproc)
smp=${VORLA_KERNEL_TEST_SMP:-$((nproc < 4 ? nproc : 4))}
memory=${VORLA_KERNEL_TEST_MEMORY:-3072}
qemu_common=(-kernel "/boot/vmlinuz-$kernel" -initrd "$work/initramfs.gz"
  -m "$memory" -smp "$smp" -nic none -display none -monitor none -no-reboot)
cmdline="console=ttyS0 panic=-1 loglevel=4"

# run_guest CONSOLE ACCEL EXTRA_CMDLINE [qemu args...]: starts qemu in the
# background; its pid lands in qemu_pid.
run_guest() {
  local console=$1 accel=$2 extra=$3
  shift 3
  # shellcheck disable=SC2086 # accel is several words
  qemu-system-x86_64 "${qemu_common[@]}" $accel -serial "file:$console" \
    -append "$cmdline $extra" "$@" </dev/null >"$console.qemu" 2>&1 &
  qemu_pid=$!
}

# KVM only when a guest actually comes up on it: where nested virtualisation
# does not work, /dev/kvm is there and the guest hangs.
accel="-accel tcg,thread=multi -cpu max"
accel_name=TCG
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  run_guest "$work/probe.log" "-accel kvm -cpu host" vorla.probe
  for _ in $(seq $((probe_limit * 10))); do
    grep -q 'vorla-kernel-test: probe done' "$work/probe.log" 2>/dev/null && break
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q 'vorla-kernel-test: probe done' "$work/probe.log" 2>/dev/null; then
    accel="-accel kvm -cpu host"
    accel_name=KVM
  fi
  kill "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
fi
say "kernel $kernel on $accel_name, $smp CPUs, $memory MiB"

console="$out/console.log"
run_guest "$console" "$accel" "vorla.guest=$repo/scripts/lib/kernel-guest.sh" \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$out,mount_tag=results,security_model=none,multidevs=remap"

# Follows the guest through its stages by the marks on its console.
stage=boot
limit=$boot_limit
since=$SECONDS
started=$SECONDS
while kill -0 "$qemu_pid" 2>/dev/null; do
  next=$stage
  case "$stage" in
    boot) grep -qs 'vorla-kernel-test: stage module load' "$console" && next="module load" ;;
    "module load") grep -qs 'vorla-kernel-test: stage tests' "$console" && next=tests ;;
  esac
  if [ "$next" != "$stage" ]; then
    say "$stage took $((SECONDS - since))s"
    stage=$next
    since=$SECONDS
    case "$stage" in "module load") limit=$module_limit ;; tests) limit=$tests_limit ;; esac
  fi
  if ((SECONDS - since > limit)); then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
    say "the guest hung in the stage \"$stage\" (more than ${limit}s); its console is in $console:"
    tail -n 30 "$console" >&2
    [ ! -s "$out/ctest.log" ] || { say "the end of ctest's output:"; tail -n 30 "$out/ctest.log" >&2; }
    exit 1
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=

[ ! -s "$out/ctest.log" ] || cat "$out/ctest.log"
if [ ! -s "$out/status" ]; then
  say "the guest ended in the stage \"$stage\" without a result after $((SECONDS - started))s; its console is in $console:"
  grep -h 'vorla-kernel-test: failed' "$console" >&2 || tail -n 30 "$console" "$console.qemu" >&2
  exit 1
fi
status=$(cat "$out/status")
say "tests took $((SECONDS - since))s, ctest's status $status; results in $out"
exit "$status"
