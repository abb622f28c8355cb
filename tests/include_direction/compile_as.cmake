# Compiles a one-line source that includes HEADER with the include roots of one library, as
# its own sources are compiled, and checks that the compiler refuses or accepts it:
#   cmake -DCOMPILER=<c++> -DRESPONSE=<file of -I flags> -DHEADER=<sub/x.hpp> -DSOURCE_ROOT=<src>
#         -DWORK_DIR=<dir> -DEXPECT=refused|accepted -P this file
# The header must exist in the source tree, so that a refusal means that the library cannot
# see it, never that it is gone.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS ${SOURCE_ROOT}/${HEADER})
  message(FATAL_ERROR "${HEADER} is not in ${SOURCE_ROOT}: the case proves nothing; name a header that exists")
endif()

string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(source ${WORK_DIR}/includes_${stem}.cpp)
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${source} "#include \"${HEADER}\"\n")
execute_process(
  COMMAND ${COMPILER} -std=c++23 -fsyntax-only @${RESPONSE} ${source}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

string(REPLACE "." "\\." header_pattern "${HEADER}")
if(EXPECT STREQUAL "refused")
  if(status EQUAL 0)
    message(FATAL_ERROR "the compiler accepted #include \"${HEADER}\"")
  endif()
  if(NOT output MATCHES "${header_pattern}: No such file or directory|'${header_pattern}' file not found")
    message(FATAL_ERROR "the compiler failed for another reason than the include:\n${output}")
  endif()
  message(STATUS "refused: #include \"${HEADER}\"")
elseif(EXPECT STREQUAL "accepted")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the compiler refused #include \"${HEADER}\":\n${output}")
  endif()
  message(STATUS "accepted: #include \"${HEADER}\"")
else()
  message(FATAL_ERROR "EXPECT is refused or accepted, not '${EXPECT}'")
endif()
