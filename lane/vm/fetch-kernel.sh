#!/usr/bin/env bash
# Fetch a Debian 12 kernel image and its build headers for testing the lane
# driver under qemu, without installing the kernel on this machine.
#
# The packages are downloaded with `apt-get download` and unpacked with
# `dpkg-deb -x` into a private cache folder. Installing them with apt would
# run the initramfs and bootloader hooks, which is slow and not wanted here.
#
# Output on stdout (one KEY=value per line, safe to parse or eval):
#   KVER=<kernel release>     e.g. 6.12.118+deb12-amd64
#   KDIR=<headers dir>        pass as `make KDIR=...`
#   VMLINUZ=<kernel image>
#   CACHE=<cache folder>
# Progress messages go to stderr.
#
# Environment:
#   QV_KERNEL_CACHE  cache root (default $HOME/.cache/qorvane/kernel);
#                    the kernel lands in $QV_KERNEL_CACHE/<kver>
#   QV_KERNEL_META   headers meta-package (default linux-headers-6.12-amd64)
set -euo pipefail

META="${QV_KERNEL_META:-linux-headers-6.12-amd64}"
CACHE_ROOT="${QV_KERNEL_CACHE:-$HOME/.cache/qorvane/kernel}"

log() { printf 'fetch-kernel: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Host tools needed to build the module, the test programs and the initramfs,
# and to boot the guest. Only missing ones are installed.
# gcc-multilib: the VM test also runs a 32-bit build of its test program to
# cover the driver's compat ioctl path.
HOST_PKGS=(qemu-system-x86 busybox-static dwarves gcc-12 g++ gcc-multilib make
           libc6-dev cpio gzip kmod)

pkg_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# apt-get fails at once when another apt/dpkg holds the lock; wait for it
# instead (other jobs on this machine may be installing packages).
apt_wait() {
    local i
    command -v fuser >/dev/null 2>&1 || return 0   # apt's own lock timeout then
    for i in $(seq 1 180); do
        if ! fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock \
                  /var/lib/apt/lists/lock >/dev/null 2>&1; then
            return 0
        fi
        [ "$i" = 1 ] && log "waiting for the dpkg/apt lock..."
        sleep 2
    done
    die "dpkg/apt lock still held after 6 minutes"
}

apt_get() {
    apt_wait
    DEBIAN_FRONTEND=noninteractive apt-get \
        -o DPkg::Lock::Timeout=600 "$@"
}

ensure_host_tools() {
    local missing=() p
    for p in "${HOST_PKGS[@]}"; do
        pkg_installed "$p" || missing+=("$p")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    [ "$(id -u)" = 0 ] || die "missing packages (need root to install): ${missing[*]}"
    log "installing: ${missing[*]}"
    apt_get install -y --no-install-recommends "${missing[@]}" >&2 \
        || { apt_get update >&2 && apt_get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# Debian 12 carries the 6.12 series only in bookworm-security, which keeps
# just the newest build: resolve the versioned package from the meta-package
# every time rather than pinning a version.
resolve_version() {
    local dep
    dep="$(apt-cache depends "$META" 2>/dev/null \
           | sed -n 's/^ *Depends: \(linux-headers-[0-9][^ ]*\)$/\1/p' | head -n1)"
    if [ -z "$dep" ]; then
        if ! grep -rqs 'bookworm-security' /etc/apt/sources.list /etc/apt/sources.list.d/; then
            die "$META not found and apt sources lack bookworm-security (the 6.12 kernels live only there)"
        fi
        die "$META not found in the apt lists; try 'apt-get update'"
    fi
    KVER="${dep#linux-headers-}"                 # 6.12.118+deb12-amd64
    # The common headers and kbuild packages are named after the ABI, i.e.
    # the release without the flavour suffix.
    ABI="$(apt-cache depends "$dep" \
           | sed -n 's/^ *Depends: linux-headers-\(.*\)-common$/\1/p' | head -n1)"
    [ -n "$ABI" ] || ABI="${KVER%-amd64}"
    KBUILD_PKG="$(apt-cache depends "$dep" \
           | sed -n 's/^ *Depends: \(linux-kbuild-[^ ]*\)$/\1/p' | head -n1)"
    [ -n "$KBUILD_PKG" ] || KBUILD_PKG="linux-kbuild-$ABI"
}

# Point absolute references into /usr/src and /usr/lib/linux-kbuild-* (in
# Makefiles and symlinks of the unpacked tree) at the copies in $ROOT.
relocate_tree() {
    local f target
    # The flavour's Makefile includes the common headers' Makefile by path.
    while IFS= read -r -d '' f; do
        if grep -qE '(^|[^A-Za-z0-9_./-])/usr/(src/linux-headers-|lib/linux-kbuild-)' "$f"; then
            sed -i -E "s#(^|[^A-Za-z0-9_./-])/usr/(src/linux-headers-|lib/linux-kbuild-)#\1$ROOT/usr/\2#g" "$f"
            log "rewrote paths in ${f#$ROOT}"
        fi
    done < <(find "$ROOT/usr/src" -maxdepth 2 -type f -name Makefile -print0)
    # Absolute symlinks would resolve against the host's /usr.
    while IFS= read -r -d '' f; do
        target="$(readlink "$f")"
        case "$target" in
            /usr/src/*|/usr/lib/linux-kbuild-*)
                ln -sfn "$ROOT$target" "$f"
                log "relinked ${f#$ROOT} -> $ROOT$target" ;;
        esac
    done < <(find "$ROOT" -type l -print0)
}

fetch_and_unpack() {
    local pkgs=("linux-image-$KVER" "linux-headers-$KVER"
                "linux-headers-$ABI-common" "$KBUILD_PKG")
    local dl p deb
    dl="$(mktemp -d)"
    log "downloading ${pkgs[*]}"
    # _apt cannot write into a root-owned mktemp dir; let it.
    chmod 0777 "$dl"
    if ! (cd "$dl" && apt_get download "${pkgs[@]}" >&2); then
        rm -rf "$dl"
        return 1
    fi
    mkdir -p "$(dirname "$ROOT")"
    rm -rf "$ROOT.tmp"
    mkdir -p "$ROOT.tmp"
    for p in "${pkgs[@]}"; do
        deb="$(ls "$dl"/"${p}"_*.deb 2>/dev/null | head -n1)"
        [ -n "$deb" ] || die "download of $p produced no .deb"
        log "unpacking $(basename "$deb")"
        dpkg-deb -x "$deb" "$ROOT.tmp" || die "cannot unpack $deb"
    done
    rm -rf "$dl" "$ROOT"
    mv "$ROOT.tmp" "$ROOT"
}

main() {
    ensure_host_tools
    resolve_version
    local dir="$CACHE_ROOT/$KVER"
    ROOT="$dir/root"
    if [ ! -f "$dir/.complete" ]; then
        if ! fetch_and_unpack; then
            # bookworm-security keeps only the newest build: with stale
            # lists the named version is already gone. Refresh once.
            [ "$(id -u)" = 0 ] || die "apt-get download failed; run 'apt-get update'"
            log "download failed; refreshing apt lists and retrying"
            apt_get update >&2 || die "apt-get update failed"
            resolve_version
            dir="$CACHE_ROOT/$KVER"
            ROOT="$dir/root"
            if [ ! -f "$dir/.complete" ]; then
                fetch_and_unpack || die "apt-get download failed"
            fi
        fi
        if [ ! -f "$dir/.complete" ]; then
            relocate_tree
            touch "$dir/.complete"
        fi
    else
        log "using cached $KVER in $dir"
    fi
    local kdir="$ROOT/usr/src/linux-headers-$KVER"
    local vmlinuz="$ROOT/boot/vmlinuz-$KVER"
    [ -f "$kdir/Makefile" ] || die "headers missing: $kdir"
    [ -f "$vmlinuz" ] || die "kernel image missing: $vmlinuz"
    printf 'KVER=%s\nKDIR=%s\nVMLINUZ=%s\nCACHE=%s\n' "$KVER" "$kdir" "$vmlinuz" "$dir"
}

main "$@"
