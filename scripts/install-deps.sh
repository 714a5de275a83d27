#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need
# and that this machine lacks. Needs root (or sudo) only when something is missing.
# With --bench, also the optional peers the benchmark scripts compare against
# (OpenCV for cv::divide, libvips-tools for vips, GNU time for peak memory,
# Python with numpy, tifffile and PIL for the test images, OpenCV's Python
# binding for bench/python_bench.py, hyperfine for the start-up);
# the build never needs them.
set -euo pipefail

packages=(
  cmake make g++
  g++-multilib                       # the 32-bit (i386) build of the lookup-table modules
  googletest libgtest-dev            # the tests (googletest's sources for the i386 build)
  libbenchmark-dev                   # the benchmarks
  nlohmann-json3-dev                 # qzrun: JSON output
  libpng-dev libtiff-dev             # qzrun: images
  libhwy-dev                         # the acceleration-wrapper stand-in's SIMD kernels
  clang-format
  python3-dev pybind11-dev python3-pybind11   # the Python package fotrel
  python3-numpy python3-dask python3-distributed python3-zarr python3-pytest   # and its tests
  python3-tifffile python3-pil python3-gdal imagemagick libtiff-tools   # TIFF files of other writers
  clang-14 libclang-rt-14-dev llvm-14   # the fuzz build: libFuzzer, clang's sanitizers, symbolizer
  # qzrun's TIFF outputs read back by other programs (tests/readers)
  python3-tifffile python3-zstandard python3-gdal libvips-tools imagemagick-6.q16hdri
)
if [ "${1:-}" = --bench ]; then
  packages+=(libopencv-dev libvips-tools time python3-numpy python3-tifffile python3-pil
             python3-opencv hyperfine)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "error: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
