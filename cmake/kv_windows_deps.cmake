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

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${KV_WINDOWS_DEPS}/lib/libcurl.a")
target_include_directories(CURL::libcurl INTERFACE "${KV_WINDOWS_DEPS}/include")
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE bcrypt advapi32 crypt32 ws2_32)

# libsodium, static: SODIUM_STATIC drops its dllimport declarations; its random source is
# advapi32's RtlGenRandom.
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION "${KV_WINDOWS_DEPS}/lib/libsodium.a")
target_include_directories(PkgConfig::SODIUM INTERFACE "${KV_WINDOWS_DEPS}/include")
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)

add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION "${KV_WINDOWS_DEPS}/lib/libre2.a")
target_include_directories(PkgConfig::RE2 INTERFACE "${KV_WINDOWS_DEPS}/include")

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
