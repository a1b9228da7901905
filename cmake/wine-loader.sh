# Sourced by the scripts that start Wine. Decides which Wine loader this machine can use:
#
#   SW_WINE         the loader to start programs with
#   SW_WINE_I686    1 where 32-bit Windows programs can run here, empty otherwise
#   SW_WINE_I686_WHY  why they cannot (one line), empty where they can
#
# Some machines refuse to execute 32-bit x86 programs at all ("Exec format error") even
# though their kernel configuration says otherwise, so the 32-bit loader itself is tried.
# There the 64-bit loader runs 64-bit programs on its own. SW_PRETEND_NO_32BIT=1 takes the
# 64-bit-only branch on any machine, to test it.
sw_wine_detect() {
    SW_WINE_I686=
    SW_WINE_I686_WHY=
    local wine32=/usr/lib/wine/wine wine64=/usr/lib/wine/wine64 out
    if [ -n "${SW_PRETEND_NO_32BIT:-}" ]; then
        SW_WINE_I686_WHY="SW_PRETEND_NO_32BIT is set"
    elif [ ! -x "$wine32" ]; then
        SW_WINE_I686_WHY="the 32-bit Wine loader $wine32 (wine32:i386) is not installed"
    elif ! out=$("$wine32" --version 2>&1 </dev/null); then
        SW_WINE_I686_WHY="this machine cannot execute 32-bit programs ($wine32 --version: ${out##*: })"
    else
        SW_WINE_I686=1
    fi
    if [ -n "$SW_WINE_I686" ]; then
        # The 32-bit loader hands 64-bit programs on to the 64-bit one.
        SW_WINE=wine
    elif [ -x "$wine64" ]; then
        SW_WINE=$wine64
        export WINELOADER=$wine64
    else
        SW_WINE=wine
    fi
    export SW_WINE SW_WINE_I686 SW_WINE_I686_WHY
}
