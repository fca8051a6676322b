# Toolchain for the boxes: 32-bit little-endian MIPS Linux with glibc.
#
#   sh scripts/mipsel-sysroot.sh
#   cmake --preset box            (build-mipsel/; or -B another folder)
#
# Programs built here run on this machine under qemu-user (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

# A firmware SDK's compiler and sysroot, for a build against the box's own C
# library (the box may have an older one than Debian's):
#   -DQUILLON_CROSS_PREFIX=/opt/sdk/bin/mipsel-oe-linux-   (gcc and g++ are appended)
#   -DQUILLON_SDK_SYSROOT=/opt/sdk/sysroots/mipsel-oe-linux (C library, FreeType, libpng)
# Without them: Debian's mipsel cross compiler and the libraries unpacked by
# scripts/mipsel-sysroot.sh.
set(QUILLON_CROSS_PREFIX "mipsel-linux-gnu-" CACHE STRING "Cross compiler prefix")
set(QUILLON_SDK_SYSROOT "" CACHE PATH "A firmware SDK's sysroot (empty: Debian's toolchain)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_CROSS_PREFIX QUILLON_SDK_SYSROOT
     QUILLON_MIPSEL_SYSROOT)

set(CMAKE_C_COMPILER ${QUILLON_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_CROSS_PREFIX}g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QUILLON_SDK_SYSROOT)
  set(CMAKE_SYSROOT ${QUILLON_SDK_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${QUILLON_SDK_SYSROOT})
  set(QUILLON_MIPSEL_SYSROOT ${QUILLON_SDK_SYSROOT} CACHE PATH "Unpacked mipsel libraries")
  set(QUILLON_MIPSEL_LIBDIRS ${QUILLON_SDK_SYSROOT}/usr/lib ${QUILLON_SDK_SYSROOT}/lib)
  set(QUILLON_QEMU_PREFIX ${QUILLON_SDK_SYSROOT})
else()
  get_filename_component(QUILLON_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  if(NOT QUILLON_MIPSEL_SYSROOT)
    set(QUILLON_MIPSEL_SYSROOT ${QUILLON_SOURCE_DIR}/out/mipsel-sysroot)
  endif()
  set(QUILLON_MIPSEL_SYSROOT ${QUILLON_MIPSEL_SYSROOT} CACHE PATH "Unpacked mipsel libraries")
  set(QUILLON_MIPSEL_LIBDIRS
      ${QUILLON_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu
      ${QUILLON_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu)
  # The cross compiler knows its own C library; the unpacked packages add
  # FreeType, libpng, zlib and brotli beside it.
  set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${QUILLON_MIPSEL_SYSROOT})
  set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
  set(QUILLON_QEMU_PREFIX /usr/mipsel-linux-gnu)
endif()

foreach(dir ${QUILLON_MIPSEL_LIBDIRS})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

string(REPLACE ";" ":" QUILLON_MIPSEL_LIBPATH "${QUILLON_MIPSEL_LIBDIRS}")
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-mipsel -L ${QUILLON_QEMU_PREFIX} -E LD_LIBRARY_PATH=${QUILLON_MIPSEL_LIBPATH})
