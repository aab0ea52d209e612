# What `cmake --install` puts under the prefix besides the targets' own rules (the library in
# src/component, the tool in tools/kvxcps): the public headers, the CMake package that gives
# kvxcps::kvxcps to find_package(kvxcps), and the pkg-config file kvxcps.pc.
include(CMakePackageConfigHelpers)

# Both follow CMAKE_INSTALL_LIBDIR, where find_package and pkg-config look for them.
set(KVXCPS_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvxcps")
set(KVXCPS_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/kvxcps" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# The package: the exported target, a config file that loads it, and a version file. A host
# built against 0.x runs with any later 0.x: the same rule as the library's SONAME.
install(EXPORT kvxcpsTargets NAMESPACE kvxcps:: FILE kvxcpsTargets.cmake DESTINATION "${KVXCPS_INSTALL_CMAKEDIR}"
        COMPONENT Development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/kvxcpsConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/kvxcpsConfig.cmake" INSTALL_DESTINATION "${KVXCPS_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kvxcpsConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kvxcpsConfig.cmake" "${PROJECT_BINARY_DIR}/kvxcpsConfigVersion.cmake"
        DESTINATION "${KVXCPS_INSTALL_CMAKEDIR}" COMPONENT Development)

# The pkg-config file finds the prefix from its own location, as the CMake package does, so that
# the prefix given at install time (cmake --install --prefix) holds and the tree can be moved.
file(RELATIVE_PATH KVXCPS_PC_TO_PREFIX "/prefix/${KVXCPS_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" KVXCPS_PC_TO_PREFIX "${KVXCPS_PC_TO_PREFIX}")
# host.h calls the dynamic loader, so a host links it (a part of libc itself from glibc 2.34 on).
set(KVXCPS_PC_LOADER_LIBS "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  if(library MATCHES "^-")
    string(APPEND KVXCPS_PC_LOADER_LIBS " ${library}")
  else()
    string(APPEND KVXCPS_PC_LOADER_LIBS " -l${library}")
  endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/kvxcps.pc.in" "${PROJECT_BINARY_DIR}/kvxcps.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kvxcps.pc" DESTINATION "${KVXCPS_INSTALL_PKGCONFIGDIR}" COMPONENT Development)
