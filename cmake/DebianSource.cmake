# jorv_debian_source(<name> <variable> <file>): the unpacked source of Debian's <name> source package, which
# scripts/fetch-<name> (run by scripts/setup and scripts/test-arm64) puts under .deps/<name>/source. Sets the
# cache path <variable> (another copy can be named with -D<variable>=...), stops the configuration when
# <file> is not inside it, and reports the Debian version the fetch recorded.
function(jorv_debian_source name variable file)
  set(${variable} "${CMAKE_SOURCE_DIR}/.deps/${name}/source" CACHE PATH "Unpacked ${name} source (scripts/fetch-${name})")
  set(dir "${${variable}}")
  if(NOT EXISTS "${dir}/${file}")
    message(FATAL_ERROR "${name} source not found in ${dir}: run scripts/setup")
  endif()
  set(version "")
  if(EXISTS "${dir}/.debian-version")
    file(STRINGS "${dir}/.debian-version" version LIMIT_COUNT 1)
    set(version ", Debian's ${name} ${version}")
  endif()
  message(STATUS "${name}: ${dir}${version}")
endfunction()
