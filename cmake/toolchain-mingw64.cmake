# Cross build for 64-bit Windows with mingw-w64.
set(KV_MINGW_PROCESSOR x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake")
