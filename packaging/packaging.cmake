# What `cmake --install` puts beside the binary, and the package that
# `make package` builds from it with CPack: a Debian package, or for the
# Windows build a zip archive.
include(GNUInstallDirs)

# Both packages are dated LINEFUNNEL_SOURCE_DATE_EPOCH (cmake/reproducible.cmake)
# and made the same bytes for every builder once CPack has written them.
set(CPACK_LINEFUNNEL_SOURCE_DATE_EPOCH ${LINEFUNNEL_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack_environment.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_LINEFUNNEL_PYTHON ${Python3_EXECUTABLE})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/post_build.cmake)

if(WIN32)
  # Unpacked anywhere and run from there: the program, what it is and the
  # terms it is given under, in one folder named after the archive.
  install(TARGETS linefunnel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME linefunnel)
  set(CPACK_PACKAGE_FILE_NAME linefunnel-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

install(TARGETS linefunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(LINEFUNNEL_MAINTAINER "linefunnel developers <linefunnel@example.org>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

# The man page gets the project's version in its footer; installed
# gzip-compressed, as Debian wants it and man reads it anywhere.
set(LINEFUNNEL_MAN_PAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/linefunnel.1.gz)
add_custom_command(
  OUTPUT ${LINEFUNNEL_MAN_PAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/doc/linefunnel.1
          -DOUTPUT=${LINEFUNNEL_MAN_PAGE_GZ} -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man_page.cmake
  DEPENDS doc/linefunnel.1 packaging/man_page.cmake
  COMMENT "Writing the man page linefunnel.1.gz"
  VERBATIM)
add_custom_target(linefunnel_man_page ALL DEPENDS ${LINEFUNNEL_MAN_PAGE_GZ})

# Debian wants a changelog in every package; one entry per version.
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH, which cmake/reproducible.cmake sets.
string(TIMESTAMP LINEFUNNEL_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog)

install(FILES ${LINEFUNNEL_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/linefunnel.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME linefunnel)
install(FILES README.md packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME linefunnel)
set(CPACK_PACKAGE_VENDOR "The linefunnel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "filter, count or post the lines of every .txt file below a directory")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LINEFUNNEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time, so dpkg-shlibdeps cannot see it; 7.85 is
# the first with the protocol lists the client sets.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# The synopsis line comes from the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "linefunnel finds every file whose name ends in .txt below a directory,
reads all of them at the same time line by line and funnels the lines
through one bounded stream to one consumer: a whole-word filter ignoring
case, a word count, or a poster that sends each line over HTTPS, with or
without retries.")
include(CPack)
