# Little-endian MIPS routers. libnl comes from Debian's multiarch packages.
set(TAVREL_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/lib/mipsel-linux-gnu /usr/mipsel-linux-gnu)
