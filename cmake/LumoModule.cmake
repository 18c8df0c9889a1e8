# lumo_add_module(<name> [OUTPUT_DIRECTORY <dir>] <source>...)
#
# Builds <name>.so (<name>.dll) from a user's sources: a library that a host loads at run time,
# and whose static initializers register its modules with the process-wide manager of the lumo
# library already loaded, so it is linked to that library and exports nothing. Once loaded it
# stays loaded (lumo_keep_module_loaded).
#     lumo_add_module(shapes shapes.cpp)      # lumo.load("/path/to/shapes.so") in Node
# The target is an ordinary CMake target; add sources, include directories and libraries to it.
#
# lumo_keep_module_loaded(<target>)
#
# Makes a module library built otherwise (add_library(<target> MODULE|SHARED ...) linked to
# lumo::lumo) stay loaded once loaded: dlclose and FreeLibrary leave it in place. Its registered
# functions, and pool tasks still running its code, would otherwise outlive its code. On Linux
# it links with -z nodelete; on Windows it adds a source that pins the DLL when it is loaded.
include_guard(GLOBAL)

function(lumo_keep_module_loaded target)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(MODULE|SHARED)_LIBRARY$")
        message(FATAL_ERROR "lumo_keep_module_loaded(${target}): not a MODULE or SHARED library")
    endif()
    if(WIN32)
        # Installed beside this file, so the same path holds in the source tree.
        target_sources(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lumo_pin_module.cpp")
    elseif(NOT APPLE)
        target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
    endif()
endfunction()

function(lumo_add_module name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "")
    if(NOT arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "lumo_add_module(${name}): no sources")
    endif()
    if(NOT TARGET lumo::lumo)
        message(FATAL_ERROR "lumo_add_module(${name}): no target lumo::lumo; find_package(lumo) first")
    endif()

    add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE lumo::lumo)
    target_compile_features(${name} PRIVATE cxx_std_17)
    # Hosts load it by its file name; the registrations are its only way in.
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        CXX_EXTENSIONS OFF
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        POSITION_INDEPENDENT_CODE ON)
    if(arg_OUTPUT_DIRECTORY)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${arg_OUTPUT_DIRECTORY}"
                                                 RUNTIME_OUTPUT_DIRECTORY "${arg_OUTPUT_DIRECTORY}")
    endif()
    lumo_keep_module_loaded(${name})
endfunction()
