# cmake -DSOURCE=doc/linefunnel.1 -DOUTPUT=<dir>/linefunnel.1.gz -DVERSION=x.y.z -P man_page.cmake
# Writes the man page with the project's version in the footer (.TH's fourth
# argument, "linefunnel" in the source), gzip-compressed without a time stamp.
file(READ "${SOURCE}" page)
string(REGEX MATCH "\n\\.TH [^\n]* \"linefunnel\" [^\n]*" header "\n${page}")
if(header STREQUAL "")
  message(FATAL_ERROR "${SOURCE}: no .TH line with \"linefunnel\" as its fourth argument")
endif()
string(REPLACE "\"linefunnel\"" "\"linefunnel ${VERSION}\"" stamped "${header}")
string(REPLACE "${header}" "${stamped}" page "\n${page}")
string(SUBSTRING "${page}" 1 -1 page)
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed: ${status}")
endif()
