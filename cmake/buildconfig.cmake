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

# The login compares both forms: MD5-crypt ("$1$", 8-character salt, 22
# characters of hash) and SHA-512 crypt ("$6$", optional "rounds=N$", salt
# of up to 16 characters, 86 characters of hash).
set(md5_form "^\\$1\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
set(sha512_form "^\\$6\\$(rounds=[0-9]+\\$)?[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
foreach(hash TAVREL_FACTORY_USER_HASH TAVREL_FACTORY_PASSWD_HASH)
  set(value "${${hash}}")
  string(LENGTH "${value}" len)
  set(ok FALSE)
  if(len EQUAL 34 AND value MATCHES "${md5_form}")
    set(ok TRUE)
  elseif(value MATCHES "${sha512_form}")
    string(REGEX REPLACE "^.*\\$" "" digest "${value}")
    string(REGEX REPLACE "^\\$6\\$(rounds=[0-9]+\\$)?([^$]*)\\$.*$" "\\2" salt "${value}")
    string(LENGTH "${digest}" dlen)
    string(LENGTH "${salt}" slen)
    if(dlen EQUAL 86 AND slen GREATER 0 AND slen LESS 17)
      set(ok TRUE)
    endif()
  endif()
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
