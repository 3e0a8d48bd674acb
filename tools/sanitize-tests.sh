#!/usr/bin/env bash
# The whole pytest suite against an AddressSanitizer + UBSan build of the
# extension, with the sanitizer runtimes preloaded into the interpreter.
#
#   tools/sanitize-tests.sh [PYTEST ARGS...]     default: -q tests
#
# The sanitized build lives apart from the normal one: CMake works in
# build/asan-build and the package is installed into build/asan-site, which
# goes first on PYTHONPATH of the project's interpreter ($QV_VENV, default
# .venv).  The normal install in .venv is left alone.
#
# Settings:
#   ASAN_OPTIONS   detect_leaks=0 (the interpreter keeps its objects at exit)
#                  and halt_on_error=1; anything you set is appended.
#   PYTHONMALLOC   malloc, so that object memory goes through ASan's allocator
#                  instead of the interpreter's arenas.
#   QV_SAN_REBUILD=0  reuse an existing sanitized install.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QV_ROOT"

py="$QV_VENV/bin/python"
site="$QV_ROOT/build/asan-site"
bdir="$QV_ROOT/build/asan-build"

if [ "${QV_SAN_REBUILD:-1}" != 0 ] || [ ! -d "$site" ]; then
    log "building qorvane_reuse with ASan + UBSan into $site"
    rm -rf "$site"
    "$py" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        --target "$site" \
        -C cmake.define.QV_SANITIZE=ON \
        -C cmake.build-type=RelWithDebInfo \
        -C build-dir="$bdir" \
        "$QV_ROOT"
fi

so=$(ls "$site"/qorvane_reuse*.so)
if ! nm -D "$so" | grep -c __asan_ >/dev/null; then
    echo "error: $so is not instrumented" >&2
    exit 1
fi

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    [ -e "$lib" ] || { echo "error: sanitizer runtime $lib not found" >&2; exit 1; }
done

export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
export QV_SANITIZED=1

# The import must come from the sanitized install, not from .venv.
"$py" - <<EOF
import qorvane_reuse, sys
if not qorvane_reuse.__file__.startswith("$site"):
    sys.exit("qorvane_reuse imported from %s, not the sanitized build" % qorvane_reuse.__file__)
print("sanitized module:", qorvane_reuse.__file__)
EOF

log "pytest under ASan + UBSan"
if [ $# -eq 0 ]; then
    set -- -q tests
fi
# -p no:cacheprovider: the sanitized run leaves the normal run's cache alone.
exec "$py" -m pytest -p no:cacheprovider "$@"
