# Tests of the package's tools, its demo and its packing, run by CTest beside the addon's own.
if(NOT LUMO_BUILD_TESTS)
    return()
endif()
find_program(LUMO_NODE_EXECUTABLE node REQUIRED)
set(lumo_tools_dir ${CMAKE_CURRENT_SOURCE_DIR}/test-tools)
set(lumo_addon_environment "LUMO_NODE_ADDON=$<TARGET_FILE:lumo_node>")

add_test(NAME node_typings
         COMMAND ${LUMO_NODE_EXECUTABLE} --test ${lumo_tools_dir}/typings.test.js)
set_tests_properties(node_typings PROPERTIES TIMEOUT 180)

# Module libraries whose registration throws, reported or not.
if(COMMAND lumo_add_module)
    lumo_add_module(lumo_node_failing_module ${lumo_tools_dir}/native/failing_module.cpp)
    lumo_add_module(lumo_node_unguarded_module ${lumo_tools_dir}/native/failing_module.cpp)
    target_compile_definitions(lumo_node_unguarded_module PRIVATE LUMO_UNGUARDED_REGISTRATION)
    foreach(target lumo_node_failing_module lumo_node_unguarded_module)
        if(COMMAND lumo_set_warnings)
            lumo_set_warnings(${target})
        endif()
        add_dependencies(lumo_node ${target})
    endforeach()
    add_test(NAME node_module_failure
             COMMAND ${LUMO_NODE_EXECUTABLE} --test ${lumo_tools_dir}/module-failure.test.js)
    set_tests_properties(node_module_failure PROPERTIES TIMEOUT 120 ENVIRONMENT
        "${lumo_addon_environment};LUMO_FAILING_MODULE=$<TARGET_FILE:lumo_node_failing_module>;LUMO_UNGUARDED_MODULE=$<TARGET_FILE:lumo_node_unguarded_module>")
endif()

if(NOT LUMO_BUILD_EXAMPLES)
    return()
endif()

add_test(NAME node_typings_cli
         COMMAND ${LUMO_NODE_EXECUTABLE} --test ${lumo_tools_dir}/cli.test.js)
set(lumo_cli_environment
    "${lumo_addon_environment};LUMO_SHAPES_MODULE=$<TARGET_FILE:shapes_module>")
if(TARGET lumo_node_test_modules)
    list(APPEND lumo_cli_environment "LUMO_NODE_TEST_MODULES=$<TARGET_FILE:lumo_node_test_modules>")
endif()
set_tests_properties(node_typings_cli PROPERTIES TIMEOUT 180 ENVIRONMENT "${lumo_cli_environment}")

add_test(NAME node_demo
         COMMAND ${CMAKE_COMMAND} -DDEMO=${LUMO_NODE_EXECUTABLE}
                 "-DARGS=${PROJECT_SOURCE_DIR}/examples/node/demo.js;$<TARGET_FILE:shapes_module>"
                 -DEXPECTED=${PROJECT_SOURCE_DIR}/examples/node/demo.expected
                 -P ${PROJECT_SOURCE_DIR}/examples/compare_session.cmake)
set_tests_properties(node_demo PROPERTIES TIMEOUT 120 ENVIRONMENT "${lumo_addon_environment}")

# Builds the addon once more, in the user's project: slow.
add_test(NAME node_pack_install
         COMMAND ${LUMO_NODE_EXECUTABLE} ${lumo_tools_dir}/pack-install.js
                 $<TARGET_FILE:shapes_module> ${CMAKE_CURRENT_BINARY_DIR}/pack-install
                 ${PROJECT_SOURCE_DIR})
set_tests_properties(node_pack_install PROPERTIES TIMEOUT 900)
