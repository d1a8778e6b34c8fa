# Included by install scripts (install(CODE) in packaging.cmake): where an
# install puts the programs, as an absolute path without DESTDIR.
# CMAKE_INSTALL_BINDIR is taken as it is when absolute, else under the
# prefix; a relative prefix counts from where the install runs, as CMake's
# own file installs count it (in an install script that is the current
# source directory).
function(speedup_installed_bindir out bindir)
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
  endif()
  get_filename_component(bindir "${bindir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out} "${bindir}" PARENT_SCOPE)
endfunction()
