# Run by cpack after it wrote the package (CPACK_POST_BUILD_SCRIPTS): what
# CPack leaves to the file system, the umask or the time zone is set the
# same for every build (normalize_package.py says what).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_LINEFUNNEL_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalize_package.py"
                          "${package}" "${CPACK_LINEFUNNEL_SOURCE_DATE_EPOCH}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "normalize_package.py ${package} failed: ${status}")
  endif()
endforeach()
