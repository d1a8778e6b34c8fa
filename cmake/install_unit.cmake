# Installs the node's systemd unit, run by `cmake --install` (and cpack)
# through install(CODE) in packaging.cmake, which sets UNIT_SOURCE (the
# unit as the repository has it) and UNIT_BINDIR (CMAKE_INSTALL_BINDIR).
# Its ExecStart names the node where this install puts it: the prefix is
# known only now (`--prefix`, or the package's /usr). The unit is written
# straight to its place, so that installing needs no writable build tree.

include("${CMAKE_CURRENT_LIST_DIR}/installed_bindir.cmake")
speedup_installed_bindir(bindir "${UNIT_BINDIR}")
set(program "${bindir}/speedup_node")

# systemd expands specifiers (%) in the program's path and splits the line
# at white space: escape the one, and quote the path when it holds spaces.
# Variables ($) it expands in the arguments only. A quote, a backslash or a
# control character it would not run, or (a newline) would read as another
# line: such a path the unit cannot name.
string(ASCII 1 first_control)
string(ASCII 31 last_control)
string(ASCII 127 delete)
if(program MATCHES "[\"'\\${first_control}-${last_control}${delete}]")
  message(FATAL_ERROR "the systemd unit cannot run the node at '${program}': systemd does not "
    "take quotes, backslashes or control characters in a program's path; install with another "
    "prefix")
endif()
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES " ")
  set(exec "\"${exec}\"")
endif()

file(READ "${UNIT_SOURCE}" unit)
string(REPLACE "ExecStart=/usr/bin/speedup_node " "ExecStart=${exec} " unit "${unit}")
if(NOT unit MATCHES "\nExecStart=")
  message(FATAL_ERROR "${UNIT_SOURCE}: no ExecStart line")
endif()
set(unit_path /lib/systemd/system/speedup-node.service)
message(STATUS "Installing: $ENV{DESTDIR}${unit_path}")
file(WRITE "$ENV{DESTDIR}${unit_path}" "${unit}")
file(CHMOD "$ENV{DESTDIR}${unit_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_path}")
