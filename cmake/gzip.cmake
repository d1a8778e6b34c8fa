# speedup_gzip(<file> <file.gz>): compresses a file at configure time as
# Debian compresses man pages and changelogs: best compression, and no name
# or time stamp, so that the bytes depend on the contents alone. <file>
# becomes a configure dependency.
find_program(SPEEDUP_GZIP gzip REQUIRED)
function(speedup_gzip file gz)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  execute_process(
    COMMAND ${SPEEDUP_GZIP} -9nc ${file}
    OUTPUT_FILE ${gz}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${status}")
  endif()
endfunction()
