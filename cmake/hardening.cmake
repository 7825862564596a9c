# Hardening for every build, not only the packages: the protections Debian
# gives its own packages (dpkg-buildflags with hardening=+all), and on
# Windows those the PE format and mingw-w64 offer. Included before any
# target is made, so the tests and the fuzz targets run with them too.
include(CheckPIESupported)

set(LINEFUNNEL_SANITIZED OFF)
if(LINEFUNNEL_FUZZ OR NOT LINEFUNNEL_SANITIZE STREQUAL "")
  set(LINEFUNNEL_SANITIZED ON)
endif()

add_compile_options(-fstack-protector-strong -Werror=format-security)

# Fortify turns read, memcpy and friends into their __*_chk forms, which the
# sanitizer runtimes do not intercept (only __snprintf_chk and
# __vsnprintf_chk): ASan and TSan would miss those accesses, so sanitizer
# and fuzz builds go without. It also needs an optimising build.
if(NOT LINEFUNNEL_SANITIZED)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

if(WIN32)
  # The stack protector and fortify need libssp: the flag at link time has
  # the driver add it, statically with the rest (-static in the toolchain
  # file). Windows probes every large stack frame anyway (___chkstk_ms), so
  # there is no stack-clash option to add, and GNU ld has no Control Flow
  # Guard. ASLR with 64-bit entropy and DEP are the linker's defaults, made
  # explicit so that none gets lost.
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    # Intel CET: endbr64 landing pads and shadow-stack compatibility.
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
