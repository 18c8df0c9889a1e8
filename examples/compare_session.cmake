# Runs the demo host on a scripted session and compares its envelopes with the expected ones.
execute_process(COMMAND ${DEMO} INPUT_FILE ${INPUT} OUTPUT_VARIABLE actual RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "demo_host exited with ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "demo_host answered:\n${actual}\nexpected:\n${expected}")
endif()
