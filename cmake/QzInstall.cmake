# The installed layout: qzrun in bin/, the host stand-in's libraries in lib/,
# the modules in lib/fotrel/modules (where qzrun looks, relative to itself),
# the module-facing host/ headers in include/fotrel/host with a CMake package
# (find_package(Fotrel)) that builds a module against them, and the man page.
include(CMakePackageConfigHelpers)

set(QZ_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Fotrel")
set(QZ_INSTALL_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/fotrel")

# qzInstallBinaries(DESTINATION DIR LIBRARIES_FROM RELATIVE TARGETS target...)
# Installs the targets into DIR (relative to the prefix), where each finds
# the host's libraries at $ORIGIN/RELATIVE, a path relative to its own
# folder, so that an installation may be moved as a whole. In the build tree
# each finds them in QZ_LIBRARY_DIR by its absolute path, so that a copy of a
# build's qzrun runs too.
# CMake's own switch between the two pads the build tree's search path with
# ':' for the installed one to be written over it, and the loader reads each
# empty entry as the current folder: a build's qzrun run in a user's folder
# would search it for libstdc++ and the rest, and load a library planted
# there. So each target is linked with the build tree's path alone (as
# INSTALL_RPATH, with BUILD_WITH_INSTALL_RPATH, which CMake leaves as it is
# at install), lengthened with '/' (which names the same folder) to hold the
# installed one, and the installed copy's path is then written in place.
function(qzInstallBinaries)
  cmake_parse_arguments(ARG "" "DESTINATION;LIBRARIES_FROM" "TARGETS" ${ARGN})
  set(installed "$ORIGIN")
  if(NOT ARG_LIBRARIES_FROM STREQUAL ".")
    set(installed "$ORIGIN/${ARG_LIBRARIES_FROM}")
  endif()
  set(build "${QZ_LIBRARY_DIR}")
  string(LENGTH "${installed}" installedLength)
  string(LENGTH "${build}" buildLength)
  while(buildLength LESS installedLength)
    string(APPEND build "/")
    math(EXPR buildLength "${buildLength} + 1")
  endwhile()
  foreach(target ${ARG_TARGETS})
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${build}")
    install(TARGETS ${target} DESTINATION "${ARG_DESTINATION}")
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>\"
                       NEW_RPATH \"${installed}\")")
  endforeach()
endfunction()

# The host's libraries are built into one folder, as they are installed, so
# that every binary of the build has one folder to search.
set(qzLibraries qz zub)
if(TARGET sprax)
  list(APPEND qzLibraries sprax sprax_record)
endif()
set_target_properties(${qzLibraries} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${QZ_LIBRARY_DIR}")
qzModules(qzModules)

file(RELATIVE_PATH libFromBin "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH libFromModules "/prefix/${QZ_INSTALL_MODULE_DIR}"
     "/prefix/${CMAKE_INSTALL_LIBDIR}")
qzInstallBinaries(DESTINATION "${CMAKE_INSTALL_BINDIR}" LIBRARIES_FROM "${libFromBin}" TARGETS qzrun)
# The image plugin beside them, where qzrun's library search path finds it.
if(TARGET qzrun_image_plugin)
  list(APPEND qzLibraries qzrun_image_plugin)
endif()
qzInstallBinaries(DESTINATION "${CMAKE_INSTALL_LIBDIR}" LIBRARIES_FROM . TARGETS ${qzLibraries})
qzInstallBinaries(DESTINATION "${QZ_INSTALL_MODULE_DIR}" LIBRARIES_FROM "${libFromModules}"
                  TARGETS ${qzModules})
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
