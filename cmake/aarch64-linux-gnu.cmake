# Cross build for Linux on 64-bit Arm with Debian's aarch64-linux-gnu-gcc, against an arm64 root file system
# as sysroot (scripts/test-arm64 makes one and passes JORV_ARM64_ROOT). Test programs run under qemu-user
# with the same root file system (JORV_ARM64_QEMU), so they load the very libraries they were linked with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JORV_ARM64_ROOT JORV_ARM64_QEMU JORV_ARM64_CPU)
if(NOT JORV_ARM64_ROOT)
  message(FATAL_ERROR "JORV_ARM64_ROOT: the arm64 root file system (scripts/test-arm64 makes it)")
endif()
set(CMAKE_SYSROOT ${JORV_ARM64_ROOT})
set(CMAKE_FIND_ROOT_PATH ${JORV_ARM64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The emulated processor (JORV_ARM64_CPU): a real ARMv8.2 core with NEON and no SVE. qemu's default "max"
# has every extension, and onnxruntime's kernels for those run more than ten times slower under emulation.
if(NOT JORV_ARM64_CPU)
  set(JORV_ARM64_CPU neoverse-n1)
endif()
if(JORV_ARM64_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JORV_ARM64_QEMU} -cpu ${JORV_ARM64_CPU} -L ${JORV_ARM64_ROOT})
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${JORV_ARM64_ROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${JORV_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${JORV_ARM64_ROOT}/usr/share/pkgconfig:${JORV_ARM64_ROOT}/usr/lib/pkgconfig")
