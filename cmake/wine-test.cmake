# Runs one Qt Test program under Wine and prints its log:
#   cmake -DWINE=wine -DEXE=tst_x.exe -DLOG=tst_x.log -P wine-test.cmake
# Qt Test writes the log to a file, since under Wine its output is lost when stdout is a pipe (as
# under CTest). The exit code is the program's.
file(REMOVE ${LOG})
execute_process(COMMAND ${WINE} ${EXE} -o ${LOG},txt RESULT_VARIABLE rc)
if(EXISTS ${LOG})
  file(READ ${LOG} text)
  message("${text}")
else()
  message("no log written by ${EXE}")
endif()
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${EXE} ended with ${rc}")
endif()
