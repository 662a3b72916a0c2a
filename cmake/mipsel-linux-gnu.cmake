# Cross-build for mipsel routers (MIPS32r2, glibc), static, with Debian's cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static -L /usr/mipsel-linux-gnu)
set(TAVREL_STATIC ON CACHE BOOL "" FORCE)
# libnl and googletest from Debian's multiarch packages (mipsel).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/lib/mipsel-linux-gnu /usr/mipsel-linux-gnu)
# libcrypt (only the hashes the router uses) from
# scripts/build-cross-deps mipsel, installed under build/deps/mipsel.
get_filename_component(_tavrel_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(TAVREL_CROSS_DEPS ${_tavrel_root}/build/deps/mipsel)
string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${TAVREL_CROSS_DEPS}/include")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${TAVREL_CROSS_DEPS}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${TAVREL_CROSS_DEPS}/lib")
