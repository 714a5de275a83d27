"""The other programs that read qzrun's TIFF outputs, each as a function from
a file to a NumPy array of rows x columns (x samples), as that program
decodes it: tifffile, GDAL, libvips (its command line) and ImageMagick.

Debian 12's tifffile has no codec package beside it (imagecodecs is not
packaged), so it decodes deflate itself but needs LZW, zstd and the
floating-point predictor handed to it: zstd from Debian's zstandard, the
other two written here from their definitions. tifffile still walks the
file, its tags, strips and byte order, and undoes the integer predictor.
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

UNDER_CI = os.environ.get("CI") == "true"


def need(condition, what):
    """Skips where something is missing, except under CI, where every tool
    that scripts/install-deps.sh installs must be there."""
    if condition:
        return
    if UNDER_CI:
        pytest.fail(what + " is missing (scripts/install-deps.sh installs it)")
    pytest.skip(what + " is missing (scripts/install-deps.sh installs it)")


def lzw_decode(data, out=None):
    """TIFF's LZW: codes of 9 to 12 bits, most significant bit first, 256
    clears the table, 257 ends, and the code width grows one code early."""
    data = bytes(data)
    result = bytearray()
    table = [bytes([i]) for i in range(256)] + [b"", b""]
    width, position, total = 9, 0, len(data) * 8
    previous = None
    padded = data + b"\0\0\0"
    while position + width <= total:
        at = position >> 3
        word = (padded[at] << 16) | (padded[at + 1] << 8) | padded[at + 2]
        code = (word >> (24 - (position & 7) - width)) & ((1 << width) - 1)
        position += width
        if code == 256:
            table = table[:258]
            width, previous = 9, None
            continue
        if code == 257:
            break
        if previous is None:
            entry = table[code]
        else:
            entry = table[code] if code < len(table) else previous + previous[:1]
            table.append(previous + entry[:1])
        result += entry
        previous = entry
        if len(table) + 1 >= (1 << width) and width < 12:
            width += 1
    return bytes(result)


def floatpred_decode(data, axis=-2, out=None, dist=1):
    """The floating-point predictor: each row's samples stored as planes of
    their bytes, most significant first, differenced byte by byte with a
    stride of the samples per pixel."""
    array = np.asarray(data)
    rows = array.reshape(-1, array.shape[-2] * array.shape[-1])
    samples, size = array.shape[-1], array.dtype.itemsize
    planes = np.frombuffer(rows.tobytes(), np.uint8).reshape(rows.shape[0], -1, samples)
    planes = np.cumsum(planes, axis=1, dtype=np.uint8)
    planes = planes.reshape(rows.shape[0], size, -1).transpose(0, 2, 1)
    big = np.ascontiguousarray(planes).view(">" + array.dtype.kind + str(size))
    return big.astype(array.dtype).reshape(array.shape)


def tifffile_module():
    try:
        import tifffile
    except ImportError:
        need(False, "tifffile (python3-tifffile)")
    codecs = tifffile.tifffile.imagecodecs
    if not hasattr(codecs, "lzw_decode"):
        codecs.lzw_decode = lzw_decode
    if not hasattr(codecs, "floatpred_decode"):
        codecs.floatpred_decode = floatpred_decode
    if not hasattr(codecs, "zstd_decode"):
        try:
            import zstandard
        except ImportError:
            need(False, "zstandard (python3-zstandard)")
        codecs.zstd_decode = lambda data, out=None: zstandard.ZstdDecompressor().decompress(
            bytes(data), max_output_size=out if isinstance(out, int) else 0)
    return tifffile


def read_tifffile(path):
    tifffile = tifffile_module()
    with tifffile.TiffFile(path) as tif:
        return np.stack([page.asarray() for page in tif.pages]) if len(tif.pages) > 1 \
            else tif.pages[0].asarray()


def tags_tifffile(path, page=0):
    """The page's tags by code: value."""
    tifffile = tifffile_module()
    with tifffile.TiffFile(path) as tif:
        return {tag.code: tag.value for tag in tif.pages[page].tags.values()}


def read_gdal(path, page=0):
    try:
        from osgeo import gdal
    except ImportError:
        need(False, "GDAL (python3-gdal)")
    gdal.UseExceptions()
    # Later pages are GDAL's subdatasets, numbered from 1.
    dataset = gdal.Open(path if page == 0 else f"GTIFF_DIR:{page + 1}:{path}")
    array = dataset.ReadAsArray()
    return np.moveaxis(array, 0, -1) if array.ndim == 3 else array


VIPS_FORMATS = {"UCHAR": np.uint8, "USHORT": np.uint16, "FLOAT": np.float32,
                "DOUBLE": np.float64}


def vips_reads_double():
    """Whether this libvips reads a 64-bit floating-point TIFF at all: the
    one of Debian 12 refuses even the file it writes itself ("samples out of
    range")."""
    need(shutil.which("vips") and shutil.which("vipsheader"), "libvips (libvips-tools)")
    with tempfile.TemporaryDirectory() as folder:
        image, path = os.path.join(folder, "d.v"), os.path.join(folder, "d.tif")
        subprocess.run(["vips", "black", image + "[]", "4", "4"], check=True, capture_output=True)
        subprocess.run(["vips", "cast", image, path, "double"], check=True, capture_output=True)
        return subprocess.run(["vipsheader", path], capture_output=True).returncode == 0


def read_vips(path, page=0):
    need(shutil.which("vips") and shutil.which("vipsheader"), "libvips (libvips-tools)")
    path = f"{path}[page={page}]"
    header = {}
    for field in ("width", "height", "bands", "format"):
        header[field] = subprocess.run(["vipsheader", "-f", field, path], check=True,
                                       capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as folder:
        raw = os.path.join(folder, "pixels.raw")
        subprocess.run(["vips", "rawsave", path, raw], check=True, capture_output=True)
        # "((VipsBandFormat) VIPS_FORMAT_UCHAR)"
        band_format = header["format"].rstrip(")").rsplit("_", 1)[-1]
        pixels = np.fromfile(raw, VIPS_FORMATS[band_format])
    shape = (int(header["height"]), int(header["width"]), int(header["bands"]))
    array = pixels.reshape(shape)
    return array[:, :, 0] if shape[2] == 1 else array


# ImageMagick's build with floating-point pixels: the plain Q16 build maps a
# floating-point sample onto 0..65535 and clips it, and this one keeps its
# value (to single precision, the width of its pixels).
MAGICK = "/usr/bin/convert-im6.q16hdri"
MAGICK_MAPS = {1: "gray", 2: "graya", 3: "rgb", 4: "rgba"}


def read_magick(path, like, page=0):
    """The array ImageMagick reads, in the shape of `like` (rows x columns
    x samples), its class that of `like`."""
    need(os.access(MAGICK, os.X_OK), "ImageMagick with floating-point pixels "
         "(imagemagick-6.q16hdri)")
    dtype = like.dtype
    channels = 1 if like.ndim == 2 else like.shape[2]
    depth = ["-depth", str(8 * dtype.itemsize)]
    if np.issubdtype(dtype, np.floating):
        depth = ["-define", "quantum:format=floating-point"] + depth
    # No raw format of gray and alpha: RGBA, the gray three times.
    layout, count = {1: ("gray", 1), 2: ("rgba", 4), 3: ("rgb", 3), 4: ("rgba", 4)}[channels]
    with tempfile.TemporaryDirectory() as folder:
        raw = os.path.join(folder, "pixels.raw")
        subprocess.run([MAGICK, f"{path}[{page}]"] + depth + [layout + ":" + raw], check=True,
                       capture_output=True)
        pixels = np.fromfile(raw, dtype.newbyteorder("<"))
    pixels = pixels.reshape(like.shape[0], like.shape[1], count)
    if channels == 2:
        pixels = pixels[:, :, [0, 3]]
    return pixels[:, :, 0] if channels == 1 else pixels
