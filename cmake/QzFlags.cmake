# Shared compile settings, as INTERFACE targets linked PRIVATE by the
# project's own targets.

add_library(qz_warnings INTERFACE)
target_compile_options(qz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${QZ_WERROR}>:-Werror>)

# Results are part of the contract: the modules' exact floating-point
# options (FotrelModule.cmake), for the code beside them (kernels, tests).
include(FotrelModule)
add_library(qz_exact_fp INTERFACE)
target_compile_options(qz_exact_fp INTERFACE ${FOTREL_EXACT_FP_OPTIONS})

# On i386 the arithmetic must be SSE2, not x87 (whose registers keep excess
# precision and round twice); the i386 toolchain file sets it for every target.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT CMAKE_CXX_FLAGS MATCHES "-mfpmath=sse")
  message(FATAL_ERROR
    "A 32-bit build needs SSE2 arithmetic: configure it with the x86 preset "
    "or --toolchain cmake/i386.cmake")
endif()
