# The same sources give the same bytes, wherever and whenever they are
# built: no build path or build time goes into the binaries or the packages.
#
# LINEFUNNEL_SOURCE_DATE_EPOCH dates what has to carry a date (the Debian
# changelog, archive members): SOURCE_DATE_EPOCH from the environment if
# set, else the time of the last commit, else, outside a git checkout (an
# exported tree, whose files all carry the commit time), the time of this
# project's CMakeLists.txt.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LINEFUNNEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(LINEFUNNEL_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only this project's own history: a tree unpacked inside some other
    # checkout must not take that checkout's last commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${CMAKE_CURRENT_SOURCE_DIR}" here)
    endif()
    if(status EQUAL 0 AND top STREQUAL here)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                      OUTPUT_VARIABLE LINEFUNNEL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endif()
  endif()
  if(NOT LINEFUNNEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt LINEFUNNEL_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
if(NOT LINEFUNNEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970: ${LINEFUNNEL_SOURCE_DATE_EPOCH}")
endif()
# string(TIMESTAMP) reads it from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${LINEFUNNEL_SOURCE_DATE_EPOCH})

# No __DATE__ or __TIME__ (an error with LINEFUNNEL_WERROR).
add_compile_options(-Wdate-time)

# Paths in debug information and __FILE__ relative to the trees; the build
# tree's map comes last, as it may lie inside the source tree and GCC takes
# the last matching map.
add_compile_options(-ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_CURRENT_BINARY_DIR}=.)

if(WIN32)
  # A PE header carries the link time unless told otherwise.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
