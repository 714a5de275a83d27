# The settings that make a library a host module, shared by the build's own
# addModule (QzModule.cmake) and the installed package's fotrel_add_module
# (FotrelConfig.cmake), so a module built out of the tree is built as the
# project's own are.

# Results are part of the contract: no fused multiply-add contraction, no
# fast-math reassociation; on i386 SSE2 arithmetic, since the x87 registers
# keep excess precision and round twice.
set(FOTREL_EXACT_FP_OPTIONS -ffp-contract=off -fno-fast-math)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND FOTREL_EXACT_FP_OPTIONS -msse2 -mfpmath=sse)
endif()

# fotrelModuleSettings(TARGET WIDTH VERSION_SCRIPT NO_UNDEFINED)
# Makes the MODULE library TARGET a host module: TARGET.so, hidden
# visibility, exporting zubFunction alone (the VERSION_SCRIPT), built for the
# host's 64-bit unsigned or 32-bit signed sizes (WIDTH), with the exact
# floating-point options. NO_UNDEFINED: every symbol must come from the
# libraries it links, checked at link time.
function(fotrelModuleSettings name width versionScript noUndefined)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${versionScript}")
  if(width STREQUAL "32")
    target_compile_definitions(${name} PRIVATE QZ_SIZES_32)
  elseif(NOT width STREQUAL "64")
    message(FATAL_ERROR "module ${name}: WIDTH must be 32 or 64, not '${width}'")
  endif()
  # No STB_GNU_UNIQUE symbols: they would keep the module in memory after
  # the host unloads it, and its static state with it. Only GCC makes them.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>
                                         ${FOTREL_EXACT_FP_OPTIONS})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${versionScript}")
  if(noUndefined)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
