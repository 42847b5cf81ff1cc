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
