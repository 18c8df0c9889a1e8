# Runs the exit test program and checks that it ended normally after everything it left
# running had finished.
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "exit code ${result}\n${output}\n${errors}")
endif()
foreach(line "main returns" "work finished" "follow-up finished" "timer callback finished")
    string(FIND "${output}" "${line}" position)
    if(position EQUAL -1)
        message(FATAL_ERROR "missing \"${line}\" in:\n${output}")
    endif()
endforeach()
string(FIND "${output}" "main returns" mainReturns)
string(FIND "${output}" "follow-up finished" followUp)
if(followUp LESS mainReturns)
    message(FATAL_ERROR "the follow-up work should still have been running:\n${output}")
endif()
message(STATUS "${output}")
