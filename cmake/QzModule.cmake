# qzIncludeRoot(TARGET SCOPE FOLDER...)
# Gives TARGET an include root that holds the named source folders and nothing
# else, so that "lut/frame.h" is found through it and "runtime/internal.h" is
# not. The root is a folder of symbolic links in the build tree, one per source
# folder, named as the folder is.
function(qzIncludeRoot target scope)
  set(root "${CMAKE_BINARY_DIR}/include-roots/${target}")
  file(MAKE_DIRECTORY "${root}")
  foreach(folder ${ARGN})
    get_filename_component(name "${folder}" NAME)
    file(CREATE_LINK "${folder}" "${root}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${root}>")
endfunction()

# Every symbol a module uses must come from the libraries it links, checked
# when it is linked. Off where the sanitizers' runtime lives in the executable
# alone, as clang links it, so a module's sanitizer calls resolve at load.
option(QZ_MODULES_NO_UNDEFINED "Link modules with -Wl,--no-undefined" ON)

include(FotrelModule)

# addModule(NAME SOURCES src... [DESCRIPTION src] [WIDTH 32|64] [LIBRARIES lib...]
#           [DEFINITIONS def...] [OUTPUT_DIR dir])
# Builds a host module: NAME.so in the build's modules/ folder (or OUTPUT_DIR),
# hidden visibility, exporting zubFunction alone. A module sees the host's
# headers (qz::host), its own folder (as "<folder>/...") and what LIBRARIES
# give it; a runtime or embedding header is not found.
# A module built into the modules folder is one of the project's own: its
# name is added to the global property QZ_MODULES, the one list that install,
# the demo, the tests, the benchmarks and the fuzzers read. Modules given an
# OUTPUT_DIR (built for tests) are not.
# DESCRIPTION names the source, in the module's folder, that describes it for
# the hosts and the pages the build makes (tools/catalog/description.h): it
# is compiled with the module's folder, LIBRARIES and DEFINITIONS, into the
# catalog, which collects every module registered so (QZ_DESCRIBED_MODULES).
function(addModule name)
  cmake_parse_arguments(ARG "" "WIDTH;OUTPUT_DIR;DESCRIPTION" "SOURCES;LIBRARIES;DEFINITIONS"
                        ${ARGN})
  if(NOT ARG_WIDTH)
    set(ARG_WIDTH 64)
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${QZ_MODULE_DIR}")
    set_property(GLOBAL APPEND PROPERTY QZ_MODULES ${name})
  elseif(ARG_DESCRIPTION)
    message(FATAL_ERROR "module ${name}: a module built into OUTPUT_DIR has no DESCRIPTION")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  fotrelModuleSettings(${name} ${ARG_WIDTH} "${PROJECT_SOURCE_DIR}/cmake/module.map"
                       ${QZ_MODULES_NO_UNDEFINED})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  qzIncludeRoot(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE qz::host qz::zub qz::qz ${ARG_LIBRARIES} qz_warnings)

  # With another host's libraries only the modules are built: no catalog.
  if(ARG_DESCRIPTION AND NOT QZ_HOST_LIBRARY_DIR)
    qzDescriptionSymbol(symbol ${name})
    set(described ${name}_description)
    add_library(${described} OBJECT ${ARG_DESCRIPTION})
    set_target_properties(${described} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_definitions(${described} PRIVATE ${ARG_DEFINITIONS}
                                                    FOTREL_MODULE_DESCRIPTION=${symbol})
    qzIncludeRoot(${described} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${described} PRIVATE fotrel_catalog_headers qz::host ${ARG_LIBRARIES}
                                               qz_warnings)
    set_property(GLOBAL APPEND PROPERTY QZ_DESCRIBED_MODULES ${name})
  endif()
endfunction()

# qzDescriptionSymbol(VARIABLE NAME): the function a module's description
# defines, named after the module.
function(qzDescriptionSymbol variable name)
  string(MAKE_C_IDENTIFIER "${name}" symbol)
  set(${variable} "fotrelDescribe_${symbol}" PARENT_SCOPE)
endfunction()

# qzModules(VARIABLE): the project's own modules, in the order they were added.
function(qzModules variable)
  get_property(modules GLOBAL PROPERTY QZ_MODULES)
  set(${variable} ${modules} PARENT_SCOPE)
endfunction()
