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

# addModule(NAME SOURCES src... [WIDTH 32|64] [LIBRARIES lib...] [DEFINITIONS def...]
#           [OUTPUT_DIR dir])
# Builds a host module: NAME.so in the build's modules/ folder (or OUTPUT_DIR),
# hidden visibility, exporting zubFunction alone. A module sees the host's
# headers (qz::host), its own folder (as "<folder>/...") and what LIBRARIES
# give it; a runtime or embedding header is not found.
function(addModule name)
  cmake_parse_arguments(ARG "" "WIDTH;OUTPUT_DIR" "SOURCES;LIBRARIES;DEFINITIONS" ${ARGN})
  if(NOT ARG_WIDTH)
    set(ARG_WIDTH 64)
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${QZ_MODULE_DIR}")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module.map")
  if(ARG_WIDTH STREQUAL "32")
    target_compile_definitions(${name} PRIVATE QZ_SIZES_32)
  elseif(NOT ARG_WIDTH STREQUAL "64")
    message(FATAL_ERROR "addModule(${name}): WIDTH must be 32 or 64")
  endif()
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  qzIncludeRoot(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  # No STB_GNU_UNIQUE symbols: they would keep the module in memory after
  # the host unloads it, and its static state with it. Only GCC makes them.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.map")
  if(QZ_MODULES_NO_UNDEFINED)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PRIVATE qz::host qz::zub qz::qz ${ARG_LIBRARIES} qz_warnings
                                        qz_exact_fp)
endfunction()
