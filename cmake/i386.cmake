# The 32-bit (i386) build on an x86-64 Debian machine with g++-multilib:
#   cmake --preset x86   (or: cmake --toolchain cmake/i386.cmake ...)
# Every target is compiled for i386 with SSE2 arithmetic: x87 registers keep
# excess precision and round twice, which would change results. This is the
# one place those flags are set. The build runs its own programs natively, so
# this is not declared a cross build.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
