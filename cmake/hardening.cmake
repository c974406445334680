# The flags a Debian package gets with hardening=+all: fortified library
# calls, stack protector and clash protection, control-flow protection,
# position-independent executables and read-only relocations bound at start.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

# Fortification needs the optimiser; a debug build would only warn.
check_cxx_source_compiles("
#include <features.h>
#if !__GNUC_PREREQ(12, 0) && !defined(__clang__)
#error old compiler
#endif
#if !__GLIBC_PREREQ(2, 34)
#error old library
#endif
int main() { return __builtin_dynamic_object_size(\"\", 0) == 1 ? 0 : 1; }" KVTSEL_HAVE_FORTIFY3)
if(KVTSEL_HAVE_FORTIFY3)
  set(kvtsel_fortify 3)
else()
  set(kvtsel_fortify 2)
endif()
add_compile_options(-U_FORTIFY_SOURCE
  "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${kvtsel_fortify}>")

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KVTSEL_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# CMake builds static libraries with -fPIC, whose code reaches a table
# defined in another file through the address table; these go into
# executables only, where -fPIE reaches it straight, one load fewer on
# the path of every record.
add_compile_options(-fPIE)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
