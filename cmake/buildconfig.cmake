# Build-time facts of the firmware image: factory login hashes, version,
# revision, variant and date. They land in a generated header so that no
# credential lives in the source tree.

set(TAVREL_FACTORY_USER_HASH "$1$tavrel01$YHVG0BVC08XFthKXliQLP0" CACHE STRING
    "crypt(3) hash of the factory web user name (MD5-crypt $1$ or SHA-512 crypt $6$)")
set(TAVREL_FACTORY_PASSWD_HASH "$1$tavrel02$fxGvBeFbFDvFSKn87mQvk0" CACHE STRING
    "crypt(3) hash of the factory web password (MD5-crypt $1$ or SHA-512 crypt $6$)")
set(TAVREL_VERSION "1.0" CACHE STRING "Firmware version shown in the login banner")
set(TAVREL_VARIANT "std" CACHE STRING "Firmware build variant")
set(TAVREL_MAKER "built by the TAVREL developers" CACHE STRING "Credit shown in the login banner")

include(${CMAKE_CURRENT_LIST_DIR}/crypt_hash.cmake)
foreach(hash TAVREL_FACTORY_USER_HASH TAVREL_FACTORY_PASSWD_HASH)
  tavrel_crypt_hash_ok("${${hash}}" ok)
  if(NOT ok)
    message(FATAL_ERROR "${hash} must be a crypt(3) hash: MD5-crypt ($1$, 34 characters) or SHA-512 crypt ($6$)")
  endif()
endforeach()

# Revision: number of commits, when built from a git checkout.
set(TAVREL_REVISION "0")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9]+$")
    set(TAVREL_REVISION "${rev}")
  endif()
endif()

# Build date as "Jan 2 2026" (honours SOURCE_DATE_EPOCH for reproducible images).
string(TIMESTAMP month "%b" UTC)
string(TIMESTAMP day "%d" UTC)
string(TIMESTAMP year "%Y" UTC)
string(REGEX REPLACE "^0" "" day "${day}")
set(TAVREL_BUILD_DATE "${month} ${day} ${year}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/tavrel_build.h.in
               ${CMAKE_BINARY_DIR}/generated/tavrel_build.h @ONLY)
target_include_directories(tavrel PUBLIC ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tavrel PUBLIC crypt)
