# The QUIC library, compiled into the module from source: Debian 13's ngtcp2 source package (upstream 1.11,
# MIT licence), which scripts/fetch-ngtcp2 (run by scripts/setup and scripts/test-arm64) unpacks under
# .deps/ngtcp2/source. Two static libraries: ngtcp2 itself and its GnuTLS crypto helper, built against the
# system's GnuTLS (Debian 12's 3.7.9 is above the 3.7.2 the helper asks for). Debian 12's libngtcp2 is the
# 0.12 release from before the library's stable API; see brenn/common/quic/ngtcp2_adapter.hpp for what
# the adapter relies on in this one. Defines the target jorv::ngtcp2.
include(${CMAKE_SOURCE_DIR}/cmake/DebianSource.cmake)
# Pinned to the exact Debian version: cmake/ngtcp2/probe.c reads the library's private structures and the
# build replaces one of its functions (cmake/ngtcp2/CMakeLists.txt), neither of which any API promises to
# keep; probe.c checks NGTCP2_VERSION_NUM as well.
jorv_debian_source(ngtcp2 JORV_NGTCP2_SOURCE_DIR lib/includes/ngtcp2/ngtcp2.h
                   PINNED 1.11.0-1+deb13u1 "cmake/ngtcp2/probe.c and the conn_compute_ack_delay it replaces")

# In a folder of its own, whose scope drops the project-wide compile options and definitions (cmake/ngtcp2).
add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/ngtcp2 ${CMAKE_BINARY_DIR}/ngtcp2)

add_library(jorv_ngtcp2 INTERFACE)
add_library(jorv::ngtcp2 ALIAS jorv_ngtcp2)
target_link_libraries(jorv_ngtcp2 INTERFACE jorv_ngtcp2_crypto_gnutls jorv_ngtcp2_core PkgConfig::GNUTLS)
# Their symbols stay inside whatever links them: the module exports none of them, and its calls into the
# library bind to this copy even in a process that has loaded another libngtcp2 (a Python HTTP/3 package's).
target_link_options(jorv_ngtcp2 INTERFACE "LINKER:--exclude-libs,libjorv_ngtcp2_core.a:libjorv_ngtcp2_crypto_gnutls.a")
