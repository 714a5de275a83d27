# The installed layout: qzrun in bin/, the host stand-in's libraries in lib/,
# the modules in lib/fotrel/modules (where qzrun looks, relative to itself),
# the module-facing host/ headers in include/fotrel/host with a CMake package
# (find_package(Fotrel)) that builds a module against them, and the man page.
include(CMakePackageConfigHelpers)

set(QZ_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Fotrel")
set(QZ_INSTALL_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/fotrel")

# Each installed file finds the libraries through a path relative to its
# own folder, so an installation may be moved as a whole.
file(RELATIVE_PATH libFromBin "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH libFromModules "/prefix/${QZ_INSTALL_MODULE_DIR}"
     "/prefix/${CMAKE_INSTALL_LIBDIR}")

set(qzLibraries qz zub)
if(TARGET sprax)
  list(APPEND qzLibraries sprax sprax_record)
endif()
qzModules(qzModules)

set_target_properties(qzrun PROPERTIES INSTALL_RPATH "$ORIGIN/${libFromBin}")
set_target_properties(${qzLibraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(${qzModules} PROPERTIES INSTALL_RPATH "$ORIGIN/${libFromModules}")

install(TARGETS qzrun RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS ${qzLibraries} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS ${qzModules} LIBRARY DESTINATION "${QZ_INSTALL_MODULE_DIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/host/" DESTINATION "${QZ_INSTALL_INCLUDE_DIR}/host"
        FILES_MATCHING PATTERN "*.h")
# The man page and the modules' reference page, as the build made them from
# the modules' descriptions (tools/catalog).
install(FILES "${QZ_MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${QZ_MODULES_REFERENCE}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/FotrelConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/FotrelConfig.cmake"
  INSTALL_DESTINATION "${QZ_INSTALL_CMAKE_DIR}"
  PATH_VARS QZ_INSTALL_INCLUDE_DIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/FotrelConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/FotrelConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/FotrelConfigVersion.cmake"
              "${PROJECT_SOURCE_DIR}/cmake/module.map"
              "${PROJECT_SOURCE_DIR}/cmake/FotrelModule.cmake"
        DESTINATION "${QZ_INSTALL_CMAKE_DIR}")
