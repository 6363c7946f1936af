# The Windows build's libraries, cross-built by scripts/windows-deps into KV_WINDOWS_DEPS, under
# the same target names that the Linux build gets from Debian's packages.
set(KV_WINDOWS_DEPS "" CACHE PATH "Prefix printed by scripts/windows-deps")
if(NOT EXISTS "${KV_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "KV_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE "${KV_WINDOWS_DEPS}/header-only")
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${KV_WINDOWS_DEPS}/header-only")

# RE2 and curl as they describe themselves: RE2's CMake package, curl's pkg-config file (its static
# form, which adds the system libraries that Schannel needs and CURL_STATICLIB). Both are built for
# x86_64 only; the 32-bit stand-in launch service takes nothing but the header-only libraries.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_package(re2 CONFIG REQUIRED PATHS "${KV_WINDOWS_DEPS}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  add_library(PkgConfig::RE2 ALIAS re2::re2)

  find_package(PkgConfig REQUIRED)
  set(ENV{PKG_CONFIG_LIBDIR} "${KV_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  pkg_check_modules(kv_curl REQUIRED libcurl)
  add_library(CURL::libcurl INTERFACE IMPORTED)
  target_include_directories(CURL::libcurl INTERFACE ${kv_curl_STATIC_INCLUDE_DIRS})
  target_compile_options(CURL::libcurl INTERFACE ${kv_curl_STATIC_CFLAGS_OTHER})
  target_link_directories(CURL::libcurl INTERFACE ${kv_curl_STATIC_LIBRARY_DIRS})
  target_link_libraries(CURL::libcurl INTERFACE ${kv_curl_STATIC_LIBRARIES})

  # libsodium through its pkg-config file, static. SODIUM_STATIC drops its dllimport declarations,
  # which the file does not say; its random source is advapi32's RtlGenRandom.
  pkg_check_modules(kv_sodium REQUIRED libsodium)
  add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
  target_include_directories(PkgConfig::SODIUM INTERFACE ${kv_sodium_STATIC_INCLUDE_DIRS})
  target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
  target_link_directories(PkgConfig::SODIUM INTERFACE ${kv_sodium_STATIC_LIBRARY_DIRS})
  target_link_libraries(PkgConfig::SODIUM INTERFACE ${kv_sodium_STATIC_LIBRARIES} advapi32)
endif()

# No path of this machine in the program: sources under the prefix are named relative to it.
add_compile_options("-ffile-prefix-map=${KV_WINDOWS_DEPS}/=")

# spdlog and fmt header-only, from the Linux packages through an include directory that holds
# links to them alone. File names are wide so that a user folder outside the ANSI code page works.
set(kv_log_headers "${CMAKE_BINARY_DIR}/header-only-log")
file(MAKE_DIRECTORY "${kv_log_headers}")
file(CREATE_LINK /usr/include/spdlog "${kv_log_headers}/spdlog" SYMBOLIC)
file(CREATE_LINK /usr/include/fmt "${kv_log_headers}/fmt" SYMBOLIC)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog INTERFACE "${kv_log_headers}")
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL
                           FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES NOMINMAX WIN32_LEAN_AND_MEAN)
