# The model data the build embeds (voice-activity weights, the enhancer's networks) lives in models/ of this
# repository; JORV_MODELS_DIR may point elsewhere, but every file must then be byte-identical to the copy
# recorded in models/SHA256SUMS. Each configure checks the hashes, so a truncated, altered or missing file
# stops the build with its name instead of surfacing later as a wrong voice-activity figure or a network
# that does not load.

function(jorv_check_models models_dir)
  set(sums_file ${CMAKE_SOURCE_DIR}/models/SHA256SUMS)
  if(NOT EXISTS ${sums_file})
    message(FATAL_ERROR "model hash list not found: ${sums_file}")
  endif()
  file(STRINGS ${sums_file} lines)
  set(depends ${sums_file})
  set(count 0)
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9a-f]+)  ([^ ].*)$")
      message(FATAL_ERROR "malformed line in ${sums_file}: \"${line}\"")
    endif()
    set(want ${CMAKE_MATCH_1})
    set(file ${models_dir}/${CMAKE_MATCH_2})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "model file not found: ${file} (the models folder is ${models_dir}; "
                          "JORV_MODELS_DIR overrides it)")
    endif()
    file(SHA256 ${file} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "model file ${file} has SHA-256 ${got}, expected ${want} (recorded in ${sums_file})")
    endif()
    list(APPEND depends ${file})
    math(EXPR count "${count} + 1")
  endforeach()
  # Re-run the check whenever a model file or the list changes (not in script mode, where a test runs it).
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})
  endif()
  message(STATUS "Model data: ${count} files in ${models_dir} match their recorded SHA-256")
endfunction()
