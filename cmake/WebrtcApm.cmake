# The WebRTC audio-processing module (echo canceller 3, gain controller 2): the headers and the static
# library of Debian's libtgowt-dev, which scripts/setup unpacks under .deps/tgowt (an installed
# libtgowt-dev serves as well). The archive holds all of that WebRTC snapshot; the linker takes from it
# only the audio-processing objects and what they call, so nothing of its video, X11 or FFmpeg parts ends
# up in our programs. Defines the target jorv::webrtc_apm.
find_package(absl CONFIG REQUIRED)

# The unpacked package first (never re-rooted by a cross toolchain file), then the system.
set(_tgowt_root ${CMAKE_SOURCE_DIR}/.deps/tgowt)
find_path(TGOWT_INCLUDE_DIR modules/audio_processing/include/audio_processing.h
  PATHS ${_tgowt_root}/usr/include/tg_owt NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(TGOWT_INCLUDE_DIR modules/audio_processing/include/audio_processing.h PATH_SUFFIXES tg_owt)
# The library directory of the target architecture, as the compiler names it (x86_64-linux-gnu,
# aarch64-linux-gnu, ...).
find_library(TGOWT_LIBRARY NAMES libtg_owt.a
  PATHS ${_tgowt_root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(TGOWT_LIBRARY NAMES libtg_owt.a)
if(NOT TGOWT_INCLUDE_DIR OR NOT TGOWT_LIBRARY)
  message(FATAL_ERROR "WebRTC audio-processing module not found (libtgowt-dev for ${CMAKE_LIBRARY_ARCHITECTURE}): "
                      "run scripts/setup")
endif()
message(STATUS "WebRTC audio processing: ${TGOWT_LIBRARY}")

add_library(jorv_webrtc_apm_archive STATIC IMPORTED)
set_target_properties(jorv_webrtc_apm_archive PROPERTIES IMPORTED_LOCATION ${TGOWT_LIBRARY})
add_library(jorv_webrtc_apm INTERFACE)
add_library(jorv::webrtc_apm ALIAS jorv_webrtc_apm)
target_include_directories(jorv_webrtc_apm SYSTEM INTERFACE ${TGOWT_INCLUDE_DIR})
target_compile_definitions(jorv_webrtc_apm INTERFACE WEBRTC_POSIX WEBRTC_LINUX)
target_link_libraries(jorv_webrtc_apm INTERFACE jorv_webrtc_apm_archive
  absl::strings absl::synchronization absl::raw_logging_internal absl::throw_delegate
  absl::bad_optional_access absl::bad_variant_access Threads::Threads)
# The archive's objects are built as position-independent executable code, not for shared objects. Its
# symbols become local to whatever links it (the extension module exports only its init function anyway),
# so its direct references between its own objects stay valid in a shared object; the two C library
# variables it reads directly get local copies (mirk/audio/apm_library_stdio.cpp).
target_link_options(jorv_webrtc_apm INTERFACE "LINKER:--exclude-libs,libtg_owt.a")

# PFFFT alone (base/pffft.hpp): the enhancer's and the voice-activity detector's transforms. Its one object
# (it needs nothing but the C library) is taken out of the archive into a library of its own: linking the
# whole archive for it would let the linker satisfy other libraries' references to inline functions of the
# standard library from the archive's objects, and pull in parts of WebRTC with their dependencies.
set(_pffft_dir ${CMAKE_BINARY_DIR}/pffft)
file(MAKE_DIRECTORY ${_pffft_dir})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TGOWT_LIBRARY})
file(REMOVE ${_pffft_dir}/pffft.c.o ${_pffft_dir}/libjorv_pffft.a)
execute_process(COMMAND ${CMAKE_AR} x ${TGOWT_LIBRARY} pffft.c.o WORKING_DIRECTORY ${_pffft_dir} RESULT_VARIABLE _pffft_x)
if(NOT _pffft_x EQUAL 0 OR NOT EXISTS ${_pffft_dir}/pffft.c.o)
  message(FATAL_ERROR "${TGOWT_LIBRARY} holds no pffft.c.o")
endif()
execute_process(COMMAND ${CMAKE_AR} qcs libjorv_pffft.a pffft.c.o WORKING_DIRECTORY ${_pffft_dir} RESULT_VARIABLE _pffft_ar)
if(NOT _pffft_ar EQUAL 0)
  message(FATAL_ERROR "could not make ${_pffft_dir}/libjorv_pffft.a")
endif()
add_library(jorv_pffft_archive STATIC IMPORTED)
set_target_properties(jorv_pffft_archive PROPERTIES IMPORTED_LOCATION ${_pffft_dir}/libjorv_pffft.a)
add_library(jorv_pffft INTERFACE)
add_library(jorv::pffft ALIAS jorv_pffft)
target_link_libraries(jorv_pffft INTERFACE jorv_pffft_archive m)
# Its symbols stay inside whatever links it, as the archive's do.
target_link_options(jorv_pffft INTERFACE "LINKER:--exclude-libs,libjorv_pffft.a")
