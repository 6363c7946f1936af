# kv_windows_resources(<target>): gives the Windows program its icon 1, made from the project's
# own icon (assets/icon.png) at build time, its version resource and its application manifest
# (resources.manifest), both carrying the project's version as major.minor.patch.0. The version resource's Comments say which payloads are our
# stand-ins rather than the real ones.
#
# kv_windows_image(<target>): links the program without symbols or debug sections, gives it its
# load configuration directory, the commit's time as its timestamp and a checksum that holds (see
# load_config.py), and prints its size.
set(KV_WINDOWS_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}")
enable_language(RC)

function(kv_windows_resources target)
  find_program(KV_IMAGEMAGICK_CONVERT NAMES convert PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KV_IMAGEMAGICK_CONVERT NAMES magick convert REQUIRED)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  set(icon "${out}/icon.ico")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT "${icon}"
    COMMAND "${KV_IMAGEMAGICK_CONVERT}" "${PROJECT_SOURCE_DIR}/assets/icon.png"
            -define icon:auto-resize=64,48,32,24,16 "${out}/icon-small.ico"
    COMMAND "${Python3_EXECUTABLE}" "${KV_WINDOWS_RESOURCES_DIR}/make_icon.py"
            "${PROJECT_SOURCE_DIR}/assets/icon.png" "${out}/icon-small.ico" "${icon}"
    DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.png" "${KV_WINDOWS_RESOURCES_DIR}/make_icon.py"
    COMMENT "Icon resource from assets/icon.png"
    VERBATIM)

  set(standins "")
  if(NOT KV_LAUNCH_SERVICE_IMAGE)
    list(APPEND standins "служба запуска")
  endif()
  if(NOT KV_LOADER_IMAGE)
    list(APPEND standins "WebView2Loader.dll")
  endif()
  if(NOT KV_LOADER_LICENSE)
    list(APPEND standins "лицензия загрузчика")
  endif()
  if(standins)
    list(JOIN standins ", " standins)
    set(kv_comments "Тестовая сборка, не для выпуска: вместо настоящих файлов встроены заменители (${standins}).")
    set(kv_file_flags "VS_FF_PRERELEASE")
  else()
    set(kv_comments "")
    set(kv_file_flags "0")
  endif()
  set(kv_icon_file "${icon}")
  set(kv_version_dots "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(kv_version_commas "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(kv_manifest_file "${out}/resources.manifest")
  configure_file("${KV_WINDOWS_RESOURCES_DIR}/resources.manifest" "${kv_manifest_file}" @ONLY)
  configure_file("${KV_WINDOWS_RESOURCES_DIR}/resources.rc.in" "${out}/resources.rc" @ONLY)

  # An object library of its own: the C++ warning options of the program's target are no
  # options of windres.
  add_library(${target}-resources OBJECT "${out}/resources.rc")
  set_source_files_properties("${out}/resources.rc" PROPERTIES OBJECT_DEPENDS
                              "${icon};${kv_manifest_file}")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}-resources>)
endfunction()

# Delay-import libraries for the system DLLs that are not KnownDLLs, under the names of the usual
# import libraries, in a directory that the target searches before the toolchain's: the target's
# "-lbcrypt" and "-lcrypt32" (its own and libcurl's) then load those DLLs on first use, after
# wWinMain has restricted the search, instead of before any code runs.
function(kv_windows_delay_imports target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-delay-imports")
  file(MAKE_DIRECTORY "${dir}")
  get_filename_component(bin "${CMAKE_CXX_COMPILER}" DIRECTORY)
  find_program(KV_MINGW_NM NAMES ${KV_MINGW_PROCESSOR}-w64-mingw32-nm HINTS "${bin}" REQUIRED)
  find_program(KV_MINGW_DLLTOOL NAMES ${KV_MINGW_PROCESSOR}-w64-mingw32-dlltool HINTS "${bin}"
               REQUIRED)
  foreach(library bcrypt crypt32)
    find_library(import_library_${library} NAMES lib${library}.a REQUIRED NO_CACHE)
    execute_process(COMMAND "${KV_MINGW_NM}" "${import_library_${library}}"
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE " I __imp_" "  ")
    list(REMOVE_DUPLICATES imports)
    list(JOIN imports "\n" exports)
    file(WRITE "${dir}/${library}.def" "LIBRARY ${library}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND "${KV_MINGW_DLLTOOL}" -d "${dir}/${library}.def"
                            -y "${dir}/lib${library}.a" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  target_link_directories(${target} PRIVATE "${dir}")
endfunction()

# The image's TimeDateStamp: SOURCE_DATE_EPOCH when the environment gives it, otherwise the time of
# the commit the sources were at when the build was configured (configure again after a commit),
# so that a build of one commit gives the same bytes anywhere.
function(kv_source_date_epoch out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    find_package(Git QUIET)
    if(Git_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No commit time for the program's timestamp: give SOURCE_DATE_EPOCH")
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()

function(kv_windows_image target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  kv_source_date_epoch(epoch)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  target_link_options(${target} PRIVATE -s "-Wl,-Map,${map}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${Python3_EXECUTABLE}" "${KV_WINDOWS_RESOURCES_DIR}/load_config.py"
            "$<TARGET_FILE:${target}>" "${map}" "${epoch}"
    VERBATIM)
  kv_windows_delay_imports(${target})
endfunction()
