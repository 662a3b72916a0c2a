# The factory hashes a build accepts: both crypt forms the login compares,
# and nothing that would only look like one.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/crypt_hash.cmake)
set(good
  "$1$tavrel01$YHVG0BVC08XFthKXliQLP0"
  "$6$abcdefgh12345678$8qry.al/7S2fAQnDPL..k3GVAXostN0YvxqwHlKr6Jsf/74.qDax5ahH0CISuJF.P2fnhZoX0.4l8IwZUur9t1"
  "$6$short$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx.r6yiFoQbmK0X5xMhCyw2zZOT/XqesoU6iRYMdK6lmCiIT/0"
  "$6$rounds=10000$short$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx.r6yiFoQbmK0X5xMhCyw2zZOT/XqesoU6iRYMdK6lmCiIT/0")
set(bad
  ""
  "admin"
  "$1$tavrel01$YHVG0BVC08XFthKXliQLP"
  "$5$short$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx.r6yiFoQbmK0X5xMhCyw2zZOT/XqesoU6iRYMdK6lmCiIT/0"
  "$6$short$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx"
  "$6$abcdefgh123456789$8qry.al/7S2fAQnDPL..k3GVAXostN0YvxqwHlKr6Jsf/74.qDax5ahH0CISuJF.P2fnhZoX0.4l8IwZUur9t1"
  "$6$$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx.r6yiFoQbmK0X5xMhCyw2zZOT/XqesoU6iRYMdK6lmCiIT/0"
  "$6$sh\"rt$x4FEozmKbZBFlDvscr3jvo07CbGD6Yve.E9Lgx.r6yiFoQbmK0X5xMhCyw2zZOT/XqesoU6iRYMdK6lmCiIT/0")
set(failed 0)
foreach(h IN LISTS good)
  tavrel_crypt_hash_ok("${h}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused: ${h}")
    set(failed 1)
  endif()
endforeach()
foreach(h IN LISTS bad)
  tavrel_crypt_hash_ok("${h}" ok)
  if(ok)
    message(SEND_ERROR "accepted: ${h}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "crypt hash forms")
endif()
