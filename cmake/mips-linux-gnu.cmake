# Cross-build for mips routers (MIPS32r2, glibc), static, with Debian's cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")
set(CMAKE_LIBRARY_ARCHITECTURE mips-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static -L /usr/mips-linux-gnu)
set(TAVREL_STATIC ON CACHE BOOL "" FORCE)
# libcrypt (only the hashes the router uses) and libnl (Debian has no big-endian mips packages) from
# scripts/build-cross-deps mips, installed under build/deps/mips.
get_filename_component(_tavrel_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(TAVREL_CROSS_DEPS ${_tavrel_root}/build/deps/mips)
string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${TAVREL_CROSS_DEPS}/include")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${TAVREL_CROSS_DEPS}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${TAVREL_CROSS_DEPS}/lib")
set(ENV{PKG_CONFIG_LIBDIR} ${TAVREL_CROSS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
