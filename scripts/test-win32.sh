#!/usr/bin/env bash
# Builds Sectorwise for Windows (i686 and x86_64, mingw-w64: the engine, sectorwise-cli.exe
# and the window, sectorwise.exe) and runs its Windows tests under Wine against real raw
# drives: loop devices over files made here, mapped to drive letters in a throwaway Wine
# prefix. The window's tests create it in-process on Wine's display-less graphics driver.
# Afterwards the drives are compared byte for byte with what the tests were to leave on
# them.
#
# Needs what scripts/install-deps.sh installs; builds everything it uses itself (the FUSE
# fault disk too). Without root, loop devices or FUSE, the cases that need them skip.
# Exits non-zero on any failure.
#
# Where this machine cannot execute 32-bit programs, both architectures are still built and
# checked, the x86_64 suite runs under the 64-bit loader alone, and the i686 suite is
# reported as skipped (SW_PRETEND_NO_32BIT=1 takes that branch anywhere).
#
#   scripts/test-win32.sh [i686|x86_64]...     (default: both)
#   SW_JOBS=N           build jobs (default 2)
#   SW_CTEST_ARGS=...   more arguments for ctest, e.g. "-R Win32Window" to run some cases
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(i686 x86_64)
. "$src/cmake/wine-loader.sh"
sw_wine_detect

work=$(mktemp -d /tmp/sw-win32.XXXXXX)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

loops=()
fault_mnt=
fault_pid=

log() { echo "test-win32: $*"; }

teardown_volumes() {
    if [ ${#loops[@]} -gt 0 ]; then
        for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    fi
    loops=()
    if [ -n "$fault_mnt" ]; then
        umount "$fault_mnt" 2>/dev/null || umount -l "$fault_mnt" 2>/dev/null || true
        if [ -n "$fault_pid" ]; then
            for _ in $(seq 50); do kill -0 "$fault_pid" 2>/dev/null || break; sleep 0.1; done
            kill "$fault_pid" 2>/dev/null || true
            wait "$fault_pid" 2>/dev/null || true
        fi
    fi
    fault_mnt=
    fault_pid=
    rm -rf "$work/vol"
}

# The prefix's wineserver, started here and ended by its PID. Wine's background services
# (services.exe, winedevice.exe, ...) outlive a killed server, so its clients are ended
# through it first.
wine_pid=
start_wine() {
    wineserver -f -p >"$work/wineserver.log" 2>&1 &
    wine_pid=$!
    # Clients wait until it listens: one started earlier would start a server of its own.
    for _ in $(seq 200); do
        [ -n "$(find "/proc/$wine_pid/fd" -lname 'socket:*' 2>/dev/null | head -1)" ] && break
        kill -0 "$wine_pid" 2>/dev/null || { cat "$work/wineserver.log"; echo "wineserver did not start" >&2; exit 1; }
        sleep 0.05
    done
    # Wine's background services started now with their output going nowhere: started
    # later by a test, they would inherit and hold ctest's pipes.
    "$SW_WINE" cmd /c exit >/dev/null 2>&1 </dev/null
}
stop_wine() {
    [ -n "$wine_pid" ] || return 0
    timeout 20 wineserver -k 2>/dev/null || true
    kill "$wine_pid" 2>/dev/null || true
    wait "$wine_pid" 2>/dev/null || true
    wine_pid=
}

cleanup() {
    stop_wine
    teardown_volumes
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- build ----
build() {
    local arch=$1 dir=$2
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$arch-w64-mingw32.cmake" \
            -DSW_BUILD_WINDOW=OFF >/dev/null
    fi
    ninja -C "$dir" -j "${SW_JOBS:-2}" >"$work/build-$arch.log" 2>&1 || { cat "$work/build-$arch.log"; return 1; }
    [ -f "$dir/window/win32/sectorwise.exe" ] || { echo "test-win32: $arch: no sectorwise.exe" >&2; return 1; }
    # Every executable must run on a bare Windows with its system DLLs only: the engine's
    # programs import KERNEL32 and msvcrt; the window and its test also the user
    # interface's USER32, GDI32, COMCTL32, COMDLG32 and SHELL32.
    local exe bad=0
    while IFS= read -r exe; do
        local allowed="KERNEL32.DLL MSVCRT.DLL" dll dlls
        case "${exe##*/}" in
            sectorwise.exe|WindowWin32Test.exe)
                allowed="$allowed USER32.DLL GDI32.DLL COMCTL32.DLL COMDLG32.DLL SHELL32.DLL" ;;
        esac
        dlls=$("$arch-w64-mingw32-objdump" -p "$exe" | sed -n 's/.*DLL Name: //p' | sort -u)
        for dll in $dlls; do
            case " $allowed " in
                *" ${dll^^} "*) ;;
                *) echo "test-win32: $exe imports $dll (allowed: $allowed)" >&2; bad=1 ;;
            esac
        done
        case " ${dlls^^} " in *KERNEL32.DLL*) ;; *) echo "test-win32: $exe: no KERNEL32 import?" >&2; bad=1 ;; esac
    done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/art-tool/*')
    return $bad
}

declare -A builddir=([i686]="$src/build-win32" [x86_64]="$src/build-win64")
for arch in "${arches[@]}"; do
    [ -n "${builddir[$arch]:-}" ] || { echo "unknown architecture $arch" >&2; exit 2; }
    log "building $arch in ${builddir[$arch]}"
    build "$arch" "${builddir[$arch]}"
done

# ---- Wine ----
# The architectures whose suites run here; the others were built and checked only.
run_arches=()
for arch in "${arches[@]}"; do
    if [ "$arch" = i686 ] && [ -z "$SW_WINE_I686" ]; then
        log "SKIP i686 suite (built and import-checked only): $SW_WINE_I686_WHY"
    else
        run_arches+=("$arch")
    fi
done
if [ ${#run_arches[@]} -eq 0 ]; then
    log "no Windows suite can run on this machine"
    exit 0
fi

# One 64-bit prefix runs both architectures (wine32:i386 runs the 32-bit executables);
# without 32-bit support the 64-bit loader makes and runs it alone.
log "creating a Wine prefix with $SW_WINE"
"$SW_WINE" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
wineserver -w
start_wine
# Windows without a display: Wine's null graphics driver creates them, runs their
# messages and draws into memory, so the window's tests run where no X server does.
"$SW_WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# The standard fonts (MS Sans Serif, Tahoma, Marlett for the caption buttons) from
# fonts-wine, where Windows keeps its own: this Wine does not look in their folder.
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true

# ---- drives ----
can_loop=
if [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ] && command -v losetup >/dev/null; then
    can_loop=1
else
    log "SKIP drive cases: they need root and loop devices (/dev/loop-control)"
fi
can_fuse=
if [ -n "$can_loop" ] && [ -e /dev/fuse ] && pkg-config --exists fuse3; then
    # The fault disk, built here so that no other build needs to exist.
    if g++ -std=c++20 -O2 -Wall -Wextra "$src/tests/fixtures/faultdisk.cpp" \
        $(pkg-config --cflags --libs fuse3) -o "$work/sw_faultdisk" 2>"$work/faultdisk.log"; then
        can_fuse=1
    else
        cat "$work/faultdisk.log"
        log "SKIP bad-range cases: the FUSE fault disk does not build"
    fi
elif [ -n "$can_loop" ]; then
    log "SKIP bad-range cases: they need FUSE (/dev/fuse, libfuse3)"
fi

winpath() { echo "Z:${1//\//\\}"; }

attached=
attach() {  # attach FILE LETTER: a loop device over FILE, raw as \\.\LETTER: ($attached)
    local dev
    dev=$(losetup --find --show "$1")
    loops+=("$dev")
    attached=$dev
    mkdir -p "$work/vol/letter-$2"
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/$2::"
    ln -sfn "$work/vol/letter-$2" "$WINEPREFIX/dosdevices/$2:"
}

random_file() { head -c "$2" /dev/urandom >"$1"; }

# Fresh drives for each architecture's run, so one run's restores never feed the next.
prepare_volumes() {
    [ -n "$can_loop" ] || return 0
    local v=$work/vol
    mkdir -p "$v"
    # X: data, a size that is no multiple of 64 KiB or 1 MiB; its own copy as reference.
    drive_size=$((24 * 1024 * 1024 + 7 * 512))
    random_file "$v/x.ref" "$drive_size"
    cp "$v/x.ref" "$v/x.disk"
    attach "$v/x.disk" x; dev_x=$attached
    # Y: restore target of the same size, S: one 1 MiB smaller; both start random.
    random_file "$v/y.disk" "$drive_size"
    attach "$v/y.disk" y; dev_y=$attached
    random_file "$v/s.ref" $((drive_size - 1024 * 1024))
    cp "$v/s.ref" "$v/s.disk"
    attach "$v/s.disk" s; dev_s=$attached
    # U: of X:'s size and R: 1 MiB smaller, both random: targets a test may leave in any
    # state (a damaged image's restore, one that stops at the target's end).
    random_file "$v/u.disk" "$drive_size"
    attach "$v/u.disk" u
    random_file "$v/r.disk" $((drive_size - 1024 * 1024))
    attach "$v/r.disk" r
    # T: 512 bytes, no whole KiB: every operation must refuse it before it starts.
    random_file "$v/t.disk" 512
    attach "$v/t.disk" t
    # V: beyond 4 GiB, sparse; a random chunk across the 4 GiB line and one at the end.
    big_size=$(((4 << 30) + (8 << 20) + 5 * 512))
    chunk_at=$(((4 << 30) - (512 << 10)))
    truncate -s "$big_size" "$v/v.disk"
    random_file "$v/chunk.bin" $((1 << 20))
    dd if="$v/chunk.bin" of="$v/v.disk" bs=64K seek="$chunk_at" oflag=seek_bytes conv=notrunc status=none
    dd if="$v/chunk.bin" of="$v/v.disk" bs=64K seek=$((big_size - (1 << 20))) oflag=seek_bytes conv=notrunc status=none
    attach "$v/v.disk" v; dev_v=$attached
    # L: 256 GiB of holes, only read: a scan that runs for many seconds even where holes
    # are read at memory speed, for the tests that watch, pause and resume a running pass.
    long_size=$((256 << 30))
    truncate -s "$long_size" "$v/l.disk"
    attach "$v/l.disk" l
    # C:, the drive Windows runs from, also stands on a loop device (c::; its files stay in
    # the prefix's drive_c), so that a restore onto it gets as far as the check that refuses
    # the system's drive. It must stay unchanged.
    random_file "$v/c.ref" $((2 * 1024 * 1024))
    cp "$v/c.ref" "$v/c.disk"
    dev_c=$(losetup --find --show "$v/c.disk")
    loops+=("$dev_c")
    ln -sfn "$dev_c" "$WINEPREFIX/dosdevices/c::"
    export SW_TEST_SYSTEM=C:
    export SW_TEST_DRIVE=X: SW_TEST_DRIVE_SIZE=$drive_size SW_TEST_DRIVE_REF=$(winpath "$v/x.ref")
    # The SHA-256 of X:'s data by sha256sum, which an image's checksum must equal.
    export SW_TEST_DRIVE_SHA256=$(sha256sum "$v/x.ref" | cut -d' ' -f1)
    export SW_TEST_TARGET=Y: SW_TEST_SMALL=S: SW_TEST_TINY=T:
    export SW_TEST_SCRATCH=U: SW_TEST_SCRATCH_SMALL=R:
    export SW_TEST_BIG=V: SW_TEST_BIG_SIZE=$big_size SW_TEST_BIG_CHUNK_AT=$chunk_at
    export SW_TEST_BIG_CHUNK=$(winpath "$v/chunk.bin")
    export SW_TEST_LONG=L: SW_TEST_LONG_SIZE=$long_size

    if [ -n "$can_fuse" ]; then
        # W: a loop over the fault disk; every read touching the bad range fails. The range
        # starts inside a 64 KiB block and is page-aligned: reads of the loop device go
        # through its page cache, so a failure covers whole 4 KiB pages.
        bad_off=$((5 * 1024 * 1024 + 12 * 1024))
        bad_len=$((20 * 1024))
        random_file "$v/w.ref" $((16 * 1024 * 1024))
        cp "$v/w.ref" "$v/w.data"
        fault_mnt=$v/fault
        mkdir -p "$fault_mnt"
        "$work/sw_faultdisk" "$v/w.data" "$fault_mnt" --range "read-always:$bad_off:$bad_len" \
            >"$v/faultdisk.log" 2>&1 &
        fault_pid=$!
        for _ in $(seq 100); do [ -e "$fault_mnt/disk" ] && break; sleep 0.1; done
        [ -e "$fault_mnt/disk" ] || { cat "$v/faultdisk.log"; echo "fault disk did not start" >&2; return 1; }
        attach "$fault_mnt/disk" w; dev_w=$attached
        echo arm >"$fault_mnt/ctl"
        # Wine reads the device through the page cache. Without readahead the kernel reads
        # single pages (with it, a large folio fails whole); forget the pages read before
        # the faults were armed (udev probes).
        blockdev --setra 0 "$dev_w"
        blockdev --flushbufs "$dev_w"
        export SW_TEST_BAD=W: SW_TEST_BAD_OFFSET=$bad_off SW_TEST_BAD_LENGTH=$bad_len
        export SW_TEST_BAD_REF=$(winpath "$v/w.ref")
    fi
    # Wine picks up the new drive letters when its server starts again.
    stop_wine
    start_wine
}

# What the tests must have left on the drives, compared outside Wine.
verify_volumes() {
    [ -n "$can_loop" ] || return 0
    local v=$work/vol ok=0
    blockdev --flushbufs "$dev_x" "$dev_y" "$dev_s" "$dev_v" "$dev_c"
    cmp "$dev_y" "$v/x.ref" || { log "FAIL: the restore target Y: differs from the image's volume"; ok=1; }
    cmp "$dev_x" "$v/x.ref" || { log "FAIL: X: changed, though it was only read (or refused as a target)"; ok=1; }
    cmp "$dev_s" "$v/s.ref" || { log "FAIL: the smaller target S: changed though the restore was refused"; ok=1; }
    cmp "$dev_c" "$v/c.ref" || { log "FAIL: the system's drive C: changed though no restore onto it was confirmed"; ok=1; }
    # The big restore wrote the chunk XOR 0x5A across the 4 GiB line and at the end.
    if ! python3 - "$dev_v" "$v/chunk.bin" "$chunk_at" "$big_size" <<'EOF'; then
import sys
dev, chunk_path, at, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
chunk = open(chunk_path, "rb").read()
want = bytes(b ^ 0x5A for b in chunk)
with open(dev, "rb") as d:
    for off in (at, size - len(chunk)):
        d.seek(off)
        if d.read(len(chunk)) != want:
            sys.exit(f"V: at byte {off} does not hold what the restore wrote")
    d.seek(0, 2)
    if d.tell() != size:
        sys.exit(f"V: is {d.tell()} bytes, not {size}")
EOF
        log "FAIL: the big restore's bytes are not on V:"; ok=1
    fi
    return $ok
}

status=0
for arch in "${run_arches[@]}"; do
    dir=${builddir[$arch]}
    log "== $arch =="
    prepare_volumes
    set +e
    # shellcheck disable=SC2086 # the arguments are split as given
    ctest --test-dir "$dir" --output-on-failure --timeout 900 ${SW_CTEST_ARGS:-} 2>&1 | tee "$work/ctest-$arch.log"
    rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" = 0 ] || status=1
    # What the drives must hold afterwards follows from the whole suite; a chosen subset
    # leaves them as its own cases do.
    if [ -z "${SW_CTEST_ARGS:-}" ]; then
        verify_volumes || status=1
    else
        log "the drives' contents are not checked: SW_CTEST_ARGS chose the cases"
    fi
    grep -E 'tests passed|tests failed' "$work/ctest-$arch.log" | sed "s/^/$arch: /"
    teardown_volumes
done

if [ "$status" = 0 ]; then log "all Windows tests passed (${run_arches[*]})"; else log "FAILED"; fi
exit "$status"
