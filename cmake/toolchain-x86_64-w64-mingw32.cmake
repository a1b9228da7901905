# Cross build for 64-bit Windows with mingw-w64 (see mingw-w64.cmake).
set(SW_MINGW_TRIPLE x86_64-w64-mingw32)
set(SW_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
