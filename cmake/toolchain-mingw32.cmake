# Cross build for 32-bit Windows with mingw-w64: the stand-in launch service is a 32-bit program
# like the real one.
set(KV_MINGW_PROCESSOR i686)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake")
