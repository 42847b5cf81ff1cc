# The Opus codec, compiled into the module from source: Debian 13's opus source package (upstream 1.5.2),
# which scripts/fetch-opus (run by scripts/setup and scripts/test-arm64) unpacks under .deps/opus/source.
# Debian 12's libopus 1.3.1 runs the plain C forms of the encoder's hot loops; this build has the SSE4.1 and
# AVX2 forms on x86-64, chosen at run time by the processor's features, and the NEON forms on aarch64. The
# 1.5 neural extensions (deep packet-loss concealment, redundancy, speech enhancement) stay out: nothing
# here asks for them, and they would bring their weights into the module. Defines the target jorv::opus.
include(${CMAKE_SOURCE_DIR}/cmake/DebianSource.cmake)
jorv_debian_source(opus JORV_OPUS_SOURCE_DIR CMakeLists.txt)

# In a folder of its own, whose scope drops the project-wide compile options and definitions (cmake/opus).
add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/opus ${CMAKE_BINARY_DIR}/opus)

add_library(jorv_opus INTERFACE)
add_library(jorv::opus ALIAS jorv_opus)
target_link_libraries(jorv_opus INTERFACE opus)
# Its symbols stay inside whatever links it: the module exports none of them, and its calls into the codec
# bind to this copy even in a process that has loaded another libopus.
target_link_options(jorv_opus INTERFACE "LINKER:--exclude-libs,libopus.a")
