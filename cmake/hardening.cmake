# Hardening of every program the project builds, on by default
# (SPEEDUP_HARDEN): the node parses what strangers send it, and the probe
# what the nodes answer.
#
#   stack protector (strong), stack-clash protection, control-flow
#   protection (x86), _FORTIFY_SOURCE (3 where the compiler and C library
#   support it, else 2; only where the code is optimised, which it needs),
#   PIE, and full RELRO with immediate binding.
#
# Flags from the packaging environment come first and win: CFLAGS,
# CXXFLAGS and LDFLAGS as CMake reads them on the first configure, and
# CPPFLAGS, which CMake ignores, through SPEEDUP_CPPFLAGS below. When those
# already set _FORTIFY_SOURCE, its level is theirs.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

# dpkg-buildflags puts _FORTIFY_SOURCE in CPPFLAGS, which CMake does not
# read; it is kept from the first configure, as CMake keeps CXXFLAGS.
set(SPEEDUP_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
  "Preprocessor flags for C and C++ (default: CPPFLAGS of the first configure)")
separate_arguments(speedup_cppflags UNIX_COMMAND "${SPEEDUP_CPPFLAGS}")
add_compile_options(${speedup_cppflags})

option(SPEEDUP_HARDEN "Build with stack protector, _FORTIFY_SOURCE, PIE and full RELRO" ON)
if(NOT SPEEDUP_HARDEN)
  return()
endif()

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "SPEEDUP_HAS${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    add_compile_options(${flag})
  endif()
endforeach()

# -fPIE rather than CMAKE_POSITION_INDEPENDENT_CODE, which compiles the
# static libraries with -fPIC: they only ever go into executables, and PIC
# code pays for symbol interposition that an executable cannot have.
check_pie_supported(OUTPUT_VARIABLE pie_message LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  add_compile_options(-fPIE)
  add_link_options(-pie)
else()
  message(WARNING "the linker makes no position-independent executables: ${pie_message}")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE: not under the sanitizers, whose interceptors the
# checking wrappers would bypass, and only where the code is optimised (the
# C library warns and does nothing otherwise). SPEEDUP_FORTIFIED tells the
# tests whether the programs should carry it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(packager_flags "${SPEEDUP_CPPFLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")
set(SPEEDUP_FORTIFIED OFF)
if(packager_flags MATCHES "_FORTIFY_SOURCE")
  set(SPEEDUP_FORTIFIED ON)
elseif(NOT (SPEEDUP_SANITIZE OR SPEEDUP_FUZZ)
       AND (build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$"
            OR packager_flags MATCHES "(^| )-O([1-3sgz]|fast)?( |$)"))
  set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([[
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error "no _FORTIFY_SOURCE=3"
    #endif
    int main() { return 0; }
  ]] SPEEDUP_HAS_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(SPEEDUP_HAS_FORTIFY_3)
    add_compile_definitions(_FORTIFY_SOURCE=3)
  else()
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
  set(SPEEDUP_FORTIFIED ON)
endif()
