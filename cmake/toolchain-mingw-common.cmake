# What the two mingw-w64 toolchain files share: the posix thread model (so std::thread and
# std::mutex work), static linking (no runtime DLL beside the executable) and file names that do
# not depend on where the build ran. The including file sets KV_MINGW_PROCESSOR (i686 or x86_64)
# first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KV_MINGW_PROCESSOR})
set(CMAKE_C_COMPILER ${KV_MINGW_PROCESSOR}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_PROCESSOR}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_PROCESSOR}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# __FILE__ and any debug data name sources relative to the source and build trees, so that two
# builds of the same sources in different directories give the same bytes. (This file is also read
# by scripts/windows-deps' RE2 build, whose source tree is a temporary directory.)
set(kv_prefix_maps "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
set(CMAKE_C_FLAGS_INIT "${kv_prefix_maps}")
set(CMAKE_CXX_FLAGS_INIT "${kv_prefix_maps}")
# -O2 rather than -O3 for Release: GCC 12's -O3 inlining of std::string makes -Wrestrict report
# overlaps that cannot happen (GCC bug 105329), which warnings-as-errors turns into a failed build.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
