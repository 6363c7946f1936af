# kv_windows_resources(<target>): gives the Windows program its icon 1, made from the project's
# own icon (assets/icon.png) at build time, and its version resource 0.28.0.0. The version
# resource's Comments say which payloads are our stand-ins rather than the real ones.
set(KV_WINDOWS_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}")
enable_language(RC)

function(kv_windows_resources target)
  find_program(KV_IMAGEMAGICK_CONVERT NAMES convert PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KV_IMAGEMAGICK_CONVERT NAMES magick convert REQUIRED)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  set(icon "${out}/icon.ico")
  add_custom_command(
    OUTPUT "${icon}"
    COMMAND "${KV_IMAGEMAGICK_CONVERT}" "${PROJECT_SOURCE_DIR}/assets/icon.png"
            -define icon:auto-resize=256,64,48,32,24,16 "${icon}"
    DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.png"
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
  configure_file("${KV_WINDOWS_RESOURCES_DIR}/resources.rc.in" "${out}/resources.rc" @ONLY)

  # An object library of its own: the C++ warning options of the program's target are no
  # options of windres.
  add_library(${target}-resources OBJECT "${out}/resources.rc")
  set_source_files_properties("${out}/resources.rc" PROPERTIES OBJECT_DEPENDS "${icon}")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}-resources>)
endfunction()
