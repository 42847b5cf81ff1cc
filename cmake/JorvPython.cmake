# The type stub and the install rules of the Python module, for `make build` and for the wheel alike.
#
# After every link of the module, scripts/stubgen.py writes its type stub beside it from the type records
# the module carries: build/python/jorv_voice.pyi. Sanitizer builds skip this step (their module loads only
# with the sanitizer runtime preloaded).
#
# The wheel (pyproject.toml, scikit-build-core, which sets SKBUILD) builds the same targets from the same
# sources. It lays the module out as a package, jorv_voice/__init__.<abi>.so with __init__.pyi and py.typed
# beside it: type checkers read a stub from site-packages only inside a package that carries py.typed, and
# CPython imports an extension module as a package's __init__ under the same name, `jorv_voice`.
if(NOT TARGET jorv_voice)
  return()
endif()

if(SKBUILD)
  set(jorv_module_dir ${CMAKE_BINARY_DIR}/python/jorv_voice)
  set_target_properties(jorv_voice PROPERTIES OUTPUT_NAME __init__ LIBRARY_OUTPUT_DIRECTORY ${jorv_module_dir})
  set(jorv_stub ${jorv_module_dir}/__init__.pyi)
else()
  set(jorv_stub ${CMAKE_BINARY_DIR}/python/jorv_voice.pyi)
endif()

if(NOT JORV_SANITIZE)
  add_custom_command(TARGET jorv_voice POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_BINARY_DIR}/python PYTHONDONTWRITEBYTECODE=1
            ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/stubgen.py -o ${jorv_stub}
    COMMENT "Writing the type stub of jorv_voice"
    VERBATIM)
endif()

if(SKBUILD)
  install(TARGETS jorv_voice LIBRARY DESTINATION jorv_voice COMPONENT python)
  install(FILES ${jorv_stub} ${CMAKE_SOURCE_DIR}/src/py.typed DESTINATION jorv_voice COMPONENT python)
  # The notices of what is compiled or embedded into the module go beside it as COPYING.<name>, each from
  # the source the build reads (their licences ask for them beside binaries; Eigen's MPL-2.0 names where
  # its source is). third_party_notices/ holds a copy of each, and scripts/check_wheel fails when the wheel
  # lacks one of them or carries another text.
  find_path(JORV_ASIO_INCLUDE_DIR asio.hpp)
  get_filename_component(jorv_tgowt_lib_dir ${TGOWT_LIBRARY} DIRECTORY)
  set(jorv_notices
    opus "${JORV_OPUS_SOURCE_DIR}/COPYING"                                              # cmake/Opus.cmake
    tg_owt "${jorv_tgowt_lib_dir}/../../share/doc/libtgowt-dev/copyright"                # cmake/WebrtcApm.cmake
    eigen3 "${EIGEN3_INCLUDE_DIR}/../../share/doc/libeigen3-dev/copyright"               # speech_enhancer/nn
    asio "${JORV_ASIO_INCLUDE_DIR}/../share/doc/libasio-dev/copyright"                   # brenn/
    DeepFilterNet3 "${CMAKE_SOURCE_DIR}/third_party_notices/DeepFilterNet3.txt"          # models/dfn3
    rnnoise "${CMAKE_SOURCE_DIR}/third_party_notices/rnnoise.txt"                         # models/*.i8
    ngtcp2 "${JORV_NGTCP2_SOURCE_DIR}/COPYING"                                          # cmake/Ngtcp2.cmake
    curl "${JORV_CURL_SOURCE_DIR}/COPYING")                                             # cmake/Curl.cmake
  while(jorv_notices)
    list(POP_FRONT jorv_notices name file)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "the licence notice of ${name} is missing: ${file}")
    endif()
    install(FILES "${file}" DESTINATION jorv_voice RENAME COPYING.${name} COMPONENT python)
  endwhile()
endif()
