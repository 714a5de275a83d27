# The 32-bit (i386) build on an x86-64 Debian machine with g++-multilib:
#   cmake --preset x86   (or: cmake --toolchain cmake/i386.cmake ...)
# Every target is compiled for i386 with SSE2 arithmetic: x87 registers keep
# excess precision and round twice, which would change results. This is the
# one place those flags are set. The build runs its own programs natively, so
# this is not declared a cross build. Files and offsets are 64-bit
# (_FILE_OFFSET_BITS=64) as on x86-64: without it, opening a file of 2 GiB or
# more fails ("Value too large for defined data type") before qzrun can fit
# it or refuse it as the 64-bit build does.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
