# Makes the CLI's manual page at build time: the project's version filled
# in, and the list of common keys that "mirelune-tag keys --man" prints put
# where the page says @MIRELUNE_KEYS@, so the page names the keys the
# library itself holds. Run as
#   cmake -DTOOL=... -DIN=... -DOUT=... -DVERSION=... -P man_page.cmake
execute_process(COMMAND ${TOOL} keys --man
  OUTPUT_VARIABLE keys ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mirelune-tag keys --man failed (${rc}): ${err}")
endif()
file(READ ${IN} page)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@MIRELUNE_KEYS@\n" "${keys}" page "${page}")
# Written whole, then renamed, so a page half made is never installed.
file(WRITE ${OUT}.part "${page}")
file(RENAME ${OUT}.part ${OUT})
