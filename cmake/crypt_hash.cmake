# Whether a text is a crypt(3) hash the login compares: MD5-crypt ("$1$",
# 8-character salt, 22 characters of hash, 34 in all) or SHA-512 crypt
# ("$6$", optional "rounds=N$", a salt of 1 to 16 characters, 86 characters
# of hash). Used by the build configuration and by its test.
function(tavrel_crypt_hash_ok value out)
  set(md5_form "^\\$1\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
  set(sha512_form "^\\$6\\$(rounds=[0-9]+\\$)?[./0-9A-Za-z]+\\$[./0-9A-Za-z]+$")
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
  set(${out} ${ok} PARENT_SCOPE)
endfunction()
