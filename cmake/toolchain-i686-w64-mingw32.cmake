# Cross build for 32-bit Windows with mingw-w64 (see mingw-w64.cmake).
set(SW_MINGW_TRIPLE i686-w64-mingw32)
set(SW_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
