# jorv_debian_source(<name> <variable> <file> [PINNED <version> <why>]): the unpacked source of Debian's <name>
# source package, which scripts/fetch-<name> (run by scripts/setup and scripts/test-arm64) puts under
# .deps/<name>/source. Sets the cache path <variable> (another copy can be named with -D<variable>=...), stops
# the configuration when <file> is not inside it, and reports the Debian version the fetch recorded. PINNED:
# that version must be exactly <version> (the fetch takes whatever the suite ships, a security update
# included); otherwise the configuration stops and names <why>, what to check before moving the pin.
function(jorv_debian_source name variable file)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "PINNED")
  set(${variable} "${CMAKE_SOURCE_DIR}/.deps/${name}/source" CACHE PATH "Unpacked ${name} source (scripts/fetch-${name})")
  set(dir "${${variable}}")
  if(NOT EXISTS "${dir}/${file}")
    message(FATAL_ERROR "${name} source not found in ${dir}: run scripts/setup")
  endif()
  set(version "")
  if(EXISTS "${dir}/.debian-version")
    file(STRINGS "${dir}/.debian-version" version LIMIT_COUNT 1)
  endif()
  if(arg_PINNED)
    list(GET arg_PINNED 0 pinned)
    list(GET arg_PINNED 1 why)
    if(NOT version STREQUAL pinned)
      if(version STREQUAL "")
        set(version "an unknown version (no .debian-version)")
      endif()
      message(FATAL_ERROR "${name}: ${dir} holds Debian's ${name} ${version}, not ${pinned}, the version the build "
                          "is pinned to. Check ${why} against it, then move the pin.")
    endif()
  endif()
  if(NOT version STREQUAL "")
    set(version ", Debian's ${name} ${version}")
  endif()
  message(STATUS "${name}: ${dir}${version}")
endfunction()
