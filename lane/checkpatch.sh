#!/usr/bin/env bash
# The kernel's own style check, scripts/checkpatch.pl --file --no-tree, on
# the driver and on the ABI header. Exit status 0 only when both are clean
# (no error, no warning).
#
# checkpatch.pl (with its spelling.txt and const_structs.checkpatch) comes
# from Debian's linux-source package of the kernel series the VM test uses,
# downloaded with `apt-get download` and cached in
# $QV_CHECKPATCH_CACHE/<version> (default ~/.cache/qorvane/checkpatch).
# The header is checked under the name include/uapi/qorvane_uapi.h, where
# it would live in a kernel tree, so that checkpatch applies its uapi rules
# (there `__inline__` is the right spelling, not `inline`).
#
# Environment: QV_CHECKPATCH_SERIES (default 6.12), QV_CHECKPATCH_CACHE.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERIES="${QV_CHECKPATCH_SERIES:-6.12}"
CACHE_ROOT="${QV_CHECKPATCH_CACHE:-$HOME/.cache/qorvane/checkpatch}"
PKG="linux-source-$SERIES"

log() { printf 'checkpatch: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

candidate() { apt-cache policy "$PKG" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }

fetch() {
    local dir="$1" dl deb
    dl="$(mktemp -d)"
    chmod 0777 "$dl"    # apt's _apt user downloads into it
    log "downloading $PKG"
    (cd "$dl" && apt-get download "$PKG" >&2) || { rm -rf "$dl"; return 1; }
    deb="$(ls "$dl"/*.deb | head -n1)"
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp"
    # the package holds one tarball of the whole tree: take three files
    dpkg-deb --fsys-tarfile "$deb" \
        | tar -xO --wildcards "./usr/src/$PKG.tar.xz" \
        | tar -xJ -C "$dir.tmp" --strip-components=1 --wildcards \
            "$PKG/scripts/checkpatch.pl" "$PKG/scripts/spelling.txt" \
            "$PKG/scripts/const_structs.checkpatch"
    rm -rf "$dl"
    mv "$dir.tmp" "$dir"
}

main() {
    command -v perl >/dev/null || die "perl is needed"
    local version dir
    version="$(candidate)"
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        [ "$(id -u)" = 0 ] && apt-get update >&2
        version="$(candidate)"
    fi
    [ -n "$version" ] && [ "$version" != "(none)" ] || die "$PKG not found in the apt lists"
    dir="$CACHE_ROOT/$version"
    if [ ! -f "$dir/scripts/checkpatch.pl" ]; then
        fetch "$dir" || die "cannot download $PKG"
    fi

    local rc=0
    TREE="$(mktemp -d)"
    trap 'rm -rf "$TREE"' EXIT
    mkdir -p "$TREE/drivers/misc/qorvane" "$TREE/include/uapi"
    cp "$HERE/kernel/qorvane_main.c" "$TREE/drivers/misc/qorvane/"
    cp "$HERE/include/qorvane_uapi.h" "$TREE/include/uapi/"
    for f in drivers/misc/qorvane/qorvane_main.c include/uapi/qorvane_uapi.h; do
        (cd "$TREE" && perl "$dir/scripts/checkpatch.pl" --no-tree --file \
            --no-summary --terse --show-types "$f") || rc=1
    done
    [ $rc = 0 ] && log "driver and header clean (checkpatch.pl of $PKG $version)"
    return $rc
}

main "$@"
