# Cross-build for MIPS routers (MIPS32r2, glibc), static, with Debian's cross
# compiler. The toolchain file of each target sets TAVREL_ARCH first.
set(_triple ${TAVREL_ARCH}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TAVREL_ARCH})
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TAVREL_ARCH}-static -L /usr/${_triple})
set(TAVREL_STATIC ON CACHE BOOL "" FORCE)
# What Debian does not ship as the router needs it (a libcrypt with only the
# hashes the router uses; libnl for big-endian mips) comes from
# scripts/build-cross-deps <arch>, installed under build/deps/<arch>.
get_filename_component(_tavrel_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(TAVREL_CROSS_DEPS ${_tavrel_root}/build/deps/${TAVREL_ARCH})
# The programs are linked statically and never loaded as position-independent
# code: -fno-pie -mno-shared drop the GOT loads of every call and global
# (about 90 KB of the mipsel binary).
set(_tavrel_mips_flags "-march=mips32r2 -fno-pie -mno-shared -isystem ${TAVREL_CROSS_DEPS}/include")
set(CMAKE_C_FLAGS_INIT "${_tavrel_mips_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_tavrel_mips_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${TAVREL_CROSS_DEPS}/lib")
