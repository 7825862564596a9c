# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE). CPack's
# archive writer dates every member SOURCE_DATE_EPOCH when it is set, and so
# does mingw-w64's strip in the PE header of the program it strips: the
# date the build was configured with, whatever cpack's own environment says.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_LINEFUNNEL_SOURCE_DATE_EPOCH}")
