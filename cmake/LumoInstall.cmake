include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(lumo_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/lumo")

install(TARGETS lumo EXPORT lumoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/lumo" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${lumo_cmake_dir})

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/lumoConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/lumoConfig.cmake"
                              INSTALL_DESTINATION ${lumo_cmake_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/lumoConfig.cmake" "${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/LumoModule.cmake" "${CMAKE_CURRENT_LIST_DIR}/lumo_pin_module.cpp"
        DESTINATION ${lumo_cmake_dir})

# The .pc file finds its prefix from its own place, so `cmake --install --prefix` stays relocatable.
file(RELATIVE_PATH lumo_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${CMAKE_CURRENT_LIST_DIR}/lumo.pc.in" "${PROJECT_BINARY_DIR}/lumo.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/lumo.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
