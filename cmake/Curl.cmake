# The gateway's HTTPS client library, compiled into the module from source: Debian 12's curl source package
# (upstream 7.88.1 with Debian's security patches, the release of the libcurl4 the build linked before),
# which scripts/fetch-curl (run by scripts/setup and scripts/test-arm64) unpacks under .deps/curl/source.
# Built for HTTP and HTTPS alone, on the OpenSSL the module links already (cmake/curl/CMakeLists.txt):
# Debian's libcurl4 speaks every protocol curl knows and needs about fifteen libraries for them (LDAP,
# SASL, SSH, RTMP, Kerberos, IDN, PSL, brotli, zstd, nghttp2) that the gateway never calls, and a wheel
# would have to carry. Defines the target jorv::curl.
include(${CMAKE_SOURCE_DIR}/cmake/DebianSource.cmake)
# Pinned to the exact Debian version: the build options below name that release's switches, and the error
# texts the client reports (brenn/common/http/client.cpp) are that release's.
jorv_debian_source(curl JORV_CURL_SOURCE_DIR include/curl/curl.h
                   PINNED 7.88.1-10+deb12u15 "the build options of cmake/curl/CMakeLists.txt")

# In a folder of its own, whose scope drops the project-wide compile options and definitions (cmake/curl).
add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/curl ${CMAKE_BINARY_DIR}/curl)

add_library(jorv_curl INTERFACE)
add_library(jorv::curl ALIAS jorv_curl)
target_link_libraries(jorv_curl INTERFACE libcurl)
# Its symbols stay inside whatever links it: the module exports none of them, and its calls bind to this
# copy even in a process that has loaded the system's libcurl (a Python package's).
target_link_options(jorv_curl INTERFACE "LINKER:--exclude-libs,libcurl.a")
