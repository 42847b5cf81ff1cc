# Helpers shared by every library directory.
#
# jorv_include_root(<target> <dir> PUBLIC|PRIVATE)
#   Gives <target> its own include root in the build tree, ${CMAKE_BINARY_DIR}/inc/<target>, holding
#   <dir> (a source folder) under its path from the source root by a symbolic link; e.g. the root of
#   brenn_common is build/inc/brenn_common with brenn/common -> <source>/brenn/common. A library exports
#   only its own root (PUBLIC), so a target finds the headers of the libraries it links and no others:
#   an include of a library that is not linked fails to compile, and the layering stays as the link lines
#   say. Sources keep their usual includes ("brenn/common/bytes.hpp").
#
# jorv_library(NAME <target> DIR <dir> [LIBS ...] [EXTRA_SOURCES ...])
#   Builds every *.cpp below DIR (except *_test.cpp, *_fuzz.cpp, *_bench.cpp) into a static library,
#   turns each *_test.cpp into a GoogleTest program registered with CTest, each *_fuzz.cpp into a
#   libFuzzer target (JORV_FUZZ builds only), each *_bench.cpp into a Google Benchmark program and each
#   *_tool.cpp into a small program (<target>_<stem>) that Python tests drive as an independent peer.

function(jorv_warnings target)
  # Warnings are errors with the project's compiler (g++); clang, used only for fuzzing, warns about other
  # things and must not stop a fuzz build over them. Under clang the thread-safety analysis checks the
  # locking annotations (base/thread_annotations.hpp); the lint build turns its findings into errors.
  # -Wthread-safety-beta adds the check of the written lock orders (JORV_ACQUIRED_AFTER/BEFORE).
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Werror>
                                           $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Wthread-safety-beta>)
  if(JORV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false "may be used uninitialized" in optimised sanitizer-instrumented code.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(JORV_SANITIZE MATCHES "thread")
    # asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model; g++ says so.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

function(jorv_include_root target dir scope)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(root ${CMAKE_BINARY_DIR}/inc/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${rel} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root} ${CMAKE_BINARY_DIR}/generated)
endfunction()

function(jorv_library)
  cmake_parse_arguments(ARG "" "NAME;DIR" "LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp" "${ARG_DIR}/*.S")
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|_fuzz|_bench|_tool)\\.cpp$")
  list(APPEND lib_sources ${ARG_EXTRA_SOURCES})
  add_library(${ARG_NAME} STATIC ${lib_sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  jorv_include_root(${ARG_NAME} ${ARG_DIR} PUBLIC)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_LIBS})
  set_target_properties(${ARG_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  jorv_warnings(${ARG_NAME})

  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${ARG_NAME}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_NAME} GTest::gtest GTest::gmock GTest::gtest_main)
    jorv_warnings(${exe})
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES ENVIRONMENT "JORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};JORV_MODELS_DIR=${JORV_MODELS_DIR}")
    if(ARG_NAME MATCHES "^brenn_")
      add_dependencies(network_tests ${exe})
    endif()
  endforeach()

  set(tool_sources ${all_sources})
  list(FILTER tool_sources INCLUDE REGEX "_tool\\.cpp$")
  foreach(src ${tool_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${ARG_NAME}_${stem} ${src})
    target_link_libraries(${ARG_NAME}_${stem} PRIVATE ${ARG_NAME} jorv_tool_support)
    jorv_warnings(${ARG_NAME}_${stem})
  endforeach()

  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")
  foreach(src ${bench_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} EXCLUDE_FROM_ALL ${src})
    target_link_libraries(${stem} PRIVATE ${ARG_NAME} benchmark::benchmark)
    add_dependencies(bench_all ${stem})
  endforeach()

  if(JORV_FUZZ)
    set(fuzz_sources ${all_sources})
    list(FILTER fuzz_sources INCLUDE REGEX "_fuzz\\.cpp$")
    foreach(src ${fuzz_sources})
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} EXCLUDE_FROM_ALL ${src})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${ARG_NAME})
      add_dependencies(fuzz_all ${stem})
    endforeach()
  endif()
endfunction()
