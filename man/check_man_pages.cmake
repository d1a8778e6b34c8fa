# cmake -DGROFF=<groff> -DPAGES=<page;...> -DVERSION=<version> -P check_man_pages.cmake
#
# Fails when groff, with every warning on, says anything at all about a
# configured page, and when a page's title line lost the version (a
# misspelt @VARIABLE@ is replaced by nothing, silently).
foreach(page IN LISTS PAGES)
  execute_process(
    COMMAND ${GROFF} -man -ww -z -Tutf8 ${page}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${page}: groff exited ${status}:\n${out}${err}")
  endif()

  file(STRINGS ${page} title REGEX "^\\.TH ")
  string(FIND "${title}" "\"speedup_probe ${VERSION}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page}: the title line does not carry version ${VERSION}: ${title}")
  endif()
  message(STATUS "${page}: no warnings, version ${VERSION}")
endforeach()
