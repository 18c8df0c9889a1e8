# Runs PROGRAM with MODE (through EMULATOR, if given) and fails unless it exits with status 0, in
# time, having printed a line that matches EXPECTED.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${MODE} OUTPUT_VARIABLE output ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${MODE} ended with: ${status}\n${output}${errors}")
endif()
if(NOT output MATCHES "${EXPECTED}")
    message(FATAL_ERROR "${PROGRAM} ${MODE} printed:\n${output}${errors}\nexpected: ${EXPECTED}")
endif()
