# Big-endian MIPS routers. Debian has no mips packages: libnl is built by
# scripts/build-cross-deps mips as well.
set(TAVREL_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
set(ENV{PKG_CONFIG_LIBDIR} ${TAVREL_CROSS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
