# The main build's side of the fuzz targets: builds the fuzz configuration of this project
# (KV_FUZZ, clang++) as an external project on every build, and registers one bounded run of each
# target (label "fuzz").
option(KV_BUILD_FUZZ "Build the libFuzzer targets with clang and run each for a bounded time" ON)
set(KV_FUZZ_SECONDS 20 CACHE STRING "Length of each fuzz target's run under CTest, in seconds")
set(KV_FUZZ_JOBS 2 CACHE STRING "Parallel compile jobs of the fuzz targets' own build")
if(NOT KV_BUILD_FUZZ)
  return()
endif()
find_program(KV_CLANGXX clang++)
find_program(KV_CLANG clang)
if(NOT KV_CLANGXX OR NOT KV_CLANG)
  message(STATUS "clang not found: the fuzz targets are not built")
  return()
endif()

include(ExternalProject)
set(fuzz_build "${CMAKE_CURRENT_BINARY_DIR}/targets")
ExternalProject_Add(kv_fuzz_targets
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${fuzz_build}"
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KV_CLANGXX} -DCMAKE_C_COMPILER=${KV_CLANG}
             -DCMAKE_BUILD_TYPE= -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF
             -DKV_WARNINGS_AS_ERRORS=${KV_WARNINGS_AS_ERRORS} -DKV_DEV=${KV_DEV}
             -DKV_RELEASE_BUILD=${KV_RELEASE_BUILD} "-DKV_CABINET_ORIGIN=${KV_CABINET_ORIGIN}"
             "-DKV_CABINET_CA_FILE=${KV_CABINET_CA_FILE}" "-DKV_GAME_SERVER=${KV_GAME_SERVER}"
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${fuzz_build}" -j ${KV_FUZZ_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
foreach(area IN LISTS areas)
  if(IS_DIRECTORY "${area}" AND EXISTS "${area}/CMakeLists.txt")
    cmake_path(GET area FILENAME name)
    add_test(NAME fuzz_${name} COMMAND "${PROJECT_SOURCE_DIR}/scripts/fuzz" ${name} ${KV_FUZZ_SECONDS})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600
                                                 ENVIRONMENT "KV_FUZZ_BUILD=${fuzz_build}")
  endif()
endforeach()
