# The WebSocket transport of lumo-serve, on Boost's header-only HTTP and WebSocket library.
# Without the Boost headers lumo-serve is built without --web and says so when asked for it.
find_package(Boost 1.74 QUIET)
if(Boost_FOUND)
    # The server, apart from the command line, for the tests to drive in their own process.
    add_library(lumo_serve_web STATIC ${CMAKE_CURRENT_LIST_DIR}/web_transport.cpp)
    target_include_directories(lumo_serve_web PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(lumo_serve_web PUBLIC lumo::lumo Boost::boost Threads::Threads
                          PRIVATE lumo_random_parts)
    # Beast's text views are the standard ones, as everywhere else in lumo.
    target_compile_definitions(lumo_serve_web PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW)
    lumo_set_warnings(lumo_serve_web)
    target_sources(lumo-serve PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_main.cpp)
    target_link_libraries(lumo-serve PRIVATE lumo_serve_web)
else()
    target_sources(lumo-serve PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_unavailable.cpp)
    message(STATUS "lumo-serve: no Boost 1.74 headers (scripts/setup-deps installs them), "
                   "so it is built without --web")
endif()
