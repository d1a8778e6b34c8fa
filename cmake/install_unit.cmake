# Installs the node's systemd unit, run by `cmake --install` (and cpack)
# through install(CODE) in packaging.cmake, which sets UNIT_SOURCE (the
# unit as the repository has it) and UNIT_BINDIR (CMAKE_INSTALL_BINDIR).
# Its ExecStart names the node where this install puts it: the prefix is
# known only now (`--prefix`, or the package's /usr). The unit is written
# straight to its place, so that installing needs no writable build tree.

set(program "${UNIT_BINDIR}/speedup_node")
if(NOT IS_ABSOLUTE "${UNIT_BINDIR}")
  set(program "${CMAKE_INSTALL_PREFIX}/${program}")
endif()
# A relative prefix is taken from where the install runs, as the files
# are: in an install script that is the current source directory.
get_filename_component(program "${program}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

# systemd expands specifiers (%) in the program's path and splits the line
# at white space: escape the one, and quote the path when it holds what only
# quoting keeps together. Variables ($) it expands in the arguments only.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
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
