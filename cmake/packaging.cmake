# Install rules and the two Debian packages, one per component:
#   probe -> speedup-probe: the probe and its man page;
#   node  -> speedup-node: the node, its man page, its systemd unit and the
#            unit's options in /etc/default/speedup-node (a conffile).
# Each package carries the user README, the copyright file and the
# changelog from packaging/. `cpack -G DEB` in the release tree makes both.

set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# The changelog is the package's history; its newest entry must be the
# version that project() sets.
file(STRINGS ${packaging}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^speedup-probe \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version "
    "${PROJECT_VERSION}: ${changelog_head}")
endif()
speedup_gzip(${packaging}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)

foreach(component probe node)
  set(package speedup-${component})
  set(program speedup_${component})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  # A stripped install (the package's) drops the compilers' version notes
  # too, as Debian strips programs.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      include(\"${PROJECT_SOURCE_DIR}/cmake/installed_bindir.cmake\")
      speedup_installed_bindir(bindir \"${CMAKE_INSTALL_BINDIR}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${bindir}/${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${packaging}/README.user.md DESTINATION ${docdir} RENAME README.md
    COMPONENT ${component})
  install(FILES ${packaging}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component})
endforeach()
# System paths, whatever the prefix: only in the package, or in an install
# that asks for the node component by name.
# The unit runs the node where this install puts it (cmake/install_unit.cmake).
install(CODE "
  set(UNIT_SOURCE \"${packaging}/speedup-node.service\")
  set(UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake\")
  " COMPONENT node EXCLUDE_FROM_ALL)
install(FILES ${packaging}/speedup-node.default
  DESTINATION /etc/default RENAME speedup-node COMPONENT node EXCLUDE_FROM_ALL)

if(BUILD_TESTING)
  add_test(NAME node_unit_runs_the_installed_node
    COMMAND ${CMAKE_COMMAND} -DTREE=${PROJECT_BINARY_DIR} -DSCRATCH=${PROJECT_BINARY_DIR}/unit-install-check
            -P ${PROJECT_SOURCE_DIR}/cmake/check_unit_install.cmake)
endif()

set(SPEEDUP_PACKAGE_MAINTAINER
  "speedup_probe maintainers <maintainers@users.noreply.c-seed-c3ab0926.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speedup-probe)
set(CPACK_PACKAGE_CONTACT "${SPEEDUP_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL probe node)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SPEEDUP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE speedup-probe)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROBE_PACKAGE_NAME speedup-probe)
# The first line is the summary; CPack indents the rest.
set(CPACK_DEBIAN_PROBE_DESCRIPTION
"time dials through a speed-up network path
speedup_probe dials a target server through a path of three hops: a
speed-up entry node, a speed-up exit node and the target itself. It makes
a small handshake with the entry node, times every dial, and ends with
ping-like statistics. With -ioCopy it also sends an HTTP/1.0 request
through each tunnel and logs the answer's timing, length and rate.

The relay node it can talk to is in the speedup-node package.")

set(CPACK_DEBIAN_NODE_PACKAGE_NAME speedup-node)
set(CPACK_DEBIAN_NODE_DESCRIPTION
"relay node of a speed-up network path, for tests and demonstrations
speedup_node is the node side of the handshake that speedup_probe makes:
it accepts a request, dials onward (to the next node, or to the
destination on the last hop), answers, and then relays bytes both ways.
It relays only where its allow list lets it.

The handshake obfuscates but does not authenticate: run the node on a
trusted network only.

The package installs the systemd unit speedup-node.service, neither
enabled nor started, with its options in /etc/default/speedup-node.")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
  ${packaging}/node-control/conffiles
  ${packaging}/node-control/postinst
  ${packaging}/node-control/prerm
  ${packaging}/node-control/postrm)
include(CPack)
