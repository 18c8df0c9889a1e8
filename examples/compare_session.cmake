# Runs an example (with the arguments ARGS, on a scripted session if INPUT is given; through
# EMULATOR, if given) and compares what it prints with the expected output, line ends as on Linux.
set(input_args)
if(DEFINED INPUT)
    set(input_args INPUT_FILE ${INPUT})
endif()
execute_process(COMMAND ${EMULATOR} ${DEMO} ${ARGS} ${input_args} OUTPUT_VARIABLE actual
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DEMO} exited with ${status}")
endif()
string(REPLACE "\r\n" "\n" actual "${actual}")
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${DEMO} printed:\n${actual}\nexpected:\n${expected}")
endif()
