# Warnings of our own targets only, never of code that includes our headers. They are errors
# only with LUMO_WERROR, on by default only when lumo is the top-level project: a project that
# embeds lumo has its own compiler and flags, and a warning there must not stop its build.
function(lumo_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
        if(LUMO_WERROR)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
        if(LUMO_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()

# The library's own sources are compiled with the flags of every project that embeds it, and
# -Wshadow is a common one there.
function(lumo_set_library_warnings target)
    lumo_set_warnings(${target})
    if(NOT MSVC)
        target_compile_options(${target} PRIVATE -Wshadow)
    endif()
endfunction()
