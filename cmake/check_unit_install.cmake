# Installs the node component of TREE under a table of prefixes into
# SCRATCH and checks that the systemd unit starts the node the install put
# there: ExecStart names it, escaped and quoted as systemd reads it.
cmake_minimum_required(VERSION 3.23)
set(cases
  "/usr|/usr/bin/speedup_node"
  "/usr/local|/usr/local/bin/speedup_node"
  "/opt/my speedup|\"/opt/my speedup/bin/speedup_node\""
  "/opt/a%b$c|/opt/a%%b$c/bin/speedup_node"
  "relative|${SCRATCH}/installing-from/relative/bin/speedup_node"
  # Paths systemd would not run, or would read as two lines: refused.
  "/opt/new\nline|refused"
  "/opt/q\"uote|refused"
  "/opt/s'q|refused"
  "/opt/t\tab|refused")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 prefix)
  list(GET case 1 expected)
  file(REMOVE_RECURSE ${SCRATCH})
  file(MAKE_DIRECTORY ${SCRATCH}/installing-from)
  set(ENV{DESTDIR} ${SCRATCH}/destdir)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${TREE} --component node --prefix ${prefix}
    WORKING_DIRECTORY ${SCRATCH}/installing-from RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "refused")
    if(status EQUAL 0 OR NOT out MATCHES "the systemd unit cannot run the node at")
      message(FATAL_ERROR "install under '${prefix}' was not refused: ${out}")
    endif()
    continue()
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install under '${prefix}' failed: ${out}")
  endif()
  set(unit ${SCRATCH}/destdir/lib/systemd/system/speedup-node.service)
  if(NOT EXISTS ${unit})
    message(FATAL_ERROR "install under '${prefix}' left no unit at ${unit}")
  endif()
  file(STRINGS ${unit} exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${expected} -key-file %d/handshake-key $SPEEDUP_NODE_OPTIONS")
    message(FATAL_ERROR "under '${prefix}' the unit says '${exec}', not ExecStart=${expected}")
  endif()
  # The program as systemd reads the line: unquoted, unescaped.
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" program "${expected}")
  string(REPLACE "%%" "%" program "${program}")
  if(NOT EXISTS "${SCRATCH}/destdir${program}")
    message(FATAL_ERROR "under '${prefix}' the unit runs ${program}, which the install did not put there")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
