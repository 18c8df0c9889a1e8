# Windows: every program beside the DLL and the C++ runtime DLLs it needs, so that the test
# programs start from the build folder. The runtime is linked dynamically: a static one per
# module would give each module its own copy of the standard library's singletons.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

set(LUMO_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "The compiler does not know where ${dll} is")
    endif()
    file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    list(APPEND LUMO_RUNTIME_DLLS ${path})
endforeach()

# Cross-built, the tests run under wine (see the toolchain file); without it they would not
# even build, since listing a program's tests runs it.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND LUMO_BUILD_TESTS)
    message(WARNING "lumo: wine was not found on PATH, so the tests, which run under it, are "
                    "not built; the library and the examples are")
    set(LUMO_BUILD_TESTS OFF)
endif()
