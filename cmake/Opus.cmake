# The Opus codec, compiled into the module from source: Debian 13's opus source package (upstream 1.5.2),
# which scripts/fetch-opus (run by scripts/setup and scripts/test-arm64) unpacks under .deps/opus/source.
# Debian 12's libopus 1.3.1 runs the plain C forms of the encoder's hot loops; this build has the SSE4.1 and
# AVX2 forms on x86-64, chosen at run time by the processor's features, and the NEON forms on aarch64. The
# 1.5 neural extensions (deep packet-loss concealment, redundancy, speech enhancement) stay out: nothing
# here asks for them, and they would bring their weights into the module. Defines the target jorv::opus.
set(JORV_OPUS_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/opus/source" CACHE PATH "Unpacked opus source (scripts/fetch-opus)")
if(NOT EXISTS "${JORV_OPUS_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "Opus source not found in ${JORV_OPUS_SOURCE_DIR}: run scripts/setup")
endif()
set(_opus_debian_version "")
if(EXISTS "${JORV_OPUS_SOURCE_DIR}/.debian-version")  # written by scripts/fetch-opus
  file(STRINGS "${JORV_OPUS_SOURCE_DIR}/.debian-version" _opus_debian_version LIMIT_COUNT 1)
  set(_opus_debian_version ", Debian's opus ${_opus_debian_version}")
endif()
message(STATUS "Opus: ${JORV_OPUS_SOURCE_DIR}${_opus_debian_version}")

# In a folder of its own, whose scope drops the project-wide compile options and definitions (cmake/opus).
add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/opus ${CMAKE_BINARY_DIR}/opus)

add_library(jorv_opus INTERFACE)
add_library(jorv::opus ALIAS jorv_opus)
target_link_libraries(jorv_opus INTERFACE opus)
# Its symbols stay inside whatever links it: the module exports none of them, and its calls into the codec
# bind to this copy even in a process that has loaded another libopus.
target_link_options(jorv_opus INTERFACE "LINKER:--exclude-libs,libopus.a")
