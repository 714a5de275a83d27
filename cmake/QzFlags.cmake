# Shared compile settings, as INTERFACE targets linked PRIVATE by the
# project's own targets.

add_library(qz_warnings INTERFACE)
target_compile_options(qz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${QZ_WERROR}>:-Werror>)

# Results are part of the contract: no fused multiply-add contraction, and
# on i386 SSE2 arithmetic instead of x87 registers that keep excess precision.
add_library(qz_exact_fp INTERFACE)
target_compile_options(qz_exact_fp INTERFACE -ffp-contract=off -fno-fast-math)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(qz_exact_fp INTERFACE -msse2 -mfpmath=sse)
endif()
