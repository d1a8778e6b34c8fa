# Installs the node component of TREE under a few prefixes into SCRATCH and
# checks that the systemd unit it installs starts the node it installed.
cmake_minimum_required(VERSION 3.23)
foreach(prefix /usr /usr/local /opt/speedup)
  file(REMOVE_RECURSE ${SCRATCH})
  set(ENV{DESTDIR} ${SCRATCH})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${TREE} --component node --prefix ${prefix}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install under ${prefix} failed: ${out}")
  endif()
  set(unit ${SCRATCH}/lib/systemd/system/speedup-node.service)
  if(NOT EXISTS ${unit})
    message(FATAL_ERROR "install under ${prefix} left no unit at ${unit}")
  endif()
  file(STRINGS ${unit} exec REGEX "^ExecStart=")
  string(REGEX REPLACE "^ExecStart=([^ ]+) .*" "\\1" program "${exec}")
  if(NOT program STREQUAL "${prefix}/bin/speedup_node" OR NOT EXISTS ${SCRATCH}${program})
    message(FATAL_ERROR "under ${prefix} the unit runs '${program}', "
      "which is not the installed node: ${exec}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
