#!/usr/bin/python3
"""Reads a corpus of PNG and TIFF files with qzrun and with Pillow and counts
where the arrays agree.

The corpus is written here by other programs: Pillow itself, libtiff's tools
(tiffcp, tiff2bw) and netpbm (pnmtopng, pamtotiff), over the kinds of image
each writes: bit depths, palettes, alpha, compressions, byte and bit orders,
tiles, planes. For every file, qzrun's array (written to .npy by its echo
test module) is compared with Pillow's, with Pillow's conventions mapped to
qzrun's where they differ only in form (a 1-bit image as booleans, planes
last). Prints one line per file and the share read alike.

Usage: scripts/crosscheck-images.py BUILD_DIR [WORK_DIR]
Needs python3-pil, python3-numpy, libtiff-tools and netpbm (Debian).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def corpus(folder):
    rng = np.random.default_rng(7)
    h, w = 37, 53
    gray8 = rng.integers(0, 256, (h, w), dtype=np.uint8)
    gray16 = rng.integers(0, 65536, (h, w), dtype=np.uint16)
    rgb8 = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    rgba8 = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    bits = (gray8 > 127).astype(np.uint8) * 255
    files = []

    def save(name, image, **options):
        path = os.path.join(folder, name)
        image.save(path, **options)
        files.append(path)
        return path

    # Pillow as the writer.
    save("pil-gray8.png", Image.fromarray(gray8))
    save("pil-gray16.png", Image.fromarray(gray16))
    save("pil-rgb8.png", Image.fromarray(rgb8))
    save("pil-rgba8.png", Image.fromarray(rgba8, "RGBA"))
    save("pil-la8.png", Image.fromarray(rgba8[:, :, :2].copy(), "LA"))
    save("pil-bilevel.png", Image.fromarray(bits).convert("1"))
    save("pil-palette.png", Image.fromarray(rgb8).quantize(64))
    save("pil-palette16.png", Image.fromarray(rgb8).quantize(16), bits=4)
    save("pil-trns.png", Image.fromarray(gray8), transparency=7)
    for compression in ["raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "tiff_deflate"]:
        save("pil-gray8-%s.tif" % compression, Image.fromarray(gray8), compression=compression)
        save("pil-rgb8-%s.tif" % compression, Image.fromarray(rgb8), compression=compression)
    save("pil-gray16.tif", Image.fromarray(gray16))
    save("pil-rgba8.tif", Image.fromarray(rgba8, "RGBA"))
    save("pil-la8.tif", Image.fromarray(rgba8[:, :, :2].copy(), "LA"))
    save("pil-palette.tif", Image.fromarray(rgb8).quantize(64))
    save("pil-bilevel.tif", Image.fromarray(bits).convert("1"))
    save("pil-bilevel-g4.tif", Image.fromarray(bits).convert("1"), compression="group4")
    save("pil-bilevel-g3.tif", Image.fromarray(bits).convert("1"), compression="group3")
    save("pil-cmyk.tif", Image.fromarray(rgba8, "CMYK"))
    save("pil-ycbcr-jpeg.tif", Image.fromarray(rgb8), compression="jpeg")
    save("pil-float.tif", Image.fromarray(rng.random((h, w), dtype=np.float32)))

    # libtiff's tools over Pillow's files.
    base = os.path.join(folder, "pil-rgb8-raw.tif")
    gbase = os.path.join(folder, "pil-gray8-raw.tif")
    for name, options, source in [
        ("tiffcp-lsb2msb.tif", ["-f", "lsb2msb"], gbase),
        ("tiffcp-lsb2msb-rgb.tif", ["-f", "lsb2msb"], base),
        ("tiffcp-bigendian.tif", ["-B"], base),
        ("tiffcp-separate.tif", ["-p", "separate"], base),
        ("tiffcp-tiled.tif", ["-t", "-w", "16", "-l", "16"], base),
        ("tiffcp-lzw-pred.tif", ["-c", "lzw:2"], base),
        ("tiffcp-zip-pred.tif", ["-c", "zip:2"], gbase),
        ("tiffcp-jpeg.tif", ["-c", "jpeg"], base),
        ("tiffcp-strips1.tif", ["-r", "1"], gbase),
    ]:
        path = os.path.join(folder, name)
        run("tiffcp", *options, source, path)
        files.append(path)
    path = os.path.join(folder, "tiff2bw.tif")
    run("tiff2bw", base, path)
    files.append(path)

    # netpbm.
    pgm = os.path.join(folder, "n.pgm")
    Image.fromarray(gray8).save(pgm)
    ppm = os.path.join(folder, "n.ppm")
    Image.fromarray(rgb8).save(ppm)
    for name, command in [
        ("netpbm-gray.png", ["pnmtopng", pgm]),
        ("netpbm-rgb.png", ["pnmtopng", ppm]),
        ("netpbm-interlaced.png", ["pnmtopng", "-interlace", ppm]),
        ("netpbm-gray.tif", ["pamtotiff", pgm]),
        ("netpbm-rgb-lzw.tif", ["pamtotiff", "-lzw", ppm]),
        ("netpbm-lsb2msb.tif", ["pamtotiff", "-lsb2msb", pgm]),
        ("netpbm-gray4.png", ["sh", "-c", "pamdepth 15 '%s' | pnmtopng" % pgm]),
        ("netpbm-gray2.png", ["sh", "-c", "pamdepth 3 '%s' | pnmtopng" % pgm]),
        ("netpbm-gray16.png", ["sh", "-c", "pamdepth 65535 '%s' | pnmtopng" % pgm]),
        ("netpbm-gray16.tif", ["sh", "-c", "pamdepth 65535 '%s' | pamtotiff" % pgm]),
        ("netpbm-palette.png", ["sh", "-c", "pnmquant 16 '%s' | pnmtopng" % ppm]),
    ]:
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            subprocess.run(command, check=True, stdout=out, stderr=subprocess.DEVNULL)
        files.append(path)
    return [f for f in files if f]


def pillow_array(path):
    image = Image.open(path)
    if image.mode == "1":
        return np.asarray(image).astype(np.uint8)
    if image.mode == "I;16B":
        return np.asarray(image).astype(np.uint16)
    array = np.asarray(image)
    return array


def main():
    build = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="crosscheck-")
    os.makedirs(work, exist_ok=True)
    qzrun = os.path.join(build, "bin", "qzrun")
    echo = os.path.join(build, "test-modules", "qzecho.so")
    alike = 0
    files = corpus(work)
    for path in files:
        out = path + ".npy"
        result = subprocess.run([qzrun, echo, path, "-o", out], capture_output=True, text=True)
        expected = pillow_array(path)
        if result.returncode != 0:
            print("refused  %s: %s" % (os.path.basename(path), result.stderr.strip()))
            continue
        got = np.load(out)
        same = got.shape == expected.shape and np.array_equal(got, expected)
        alike += same
        print("%s %s %s %s" % ("same    " if same else "DIFFERS ", os.path.basename(path),
                                got.dtype, got.shape))
    print("%d of %d files read as Pillow reads them (%.0f%%)" %
          (alike, len(files), 100.0 * alike / len(files)))


if __name__ == "__main__":
    main()
