"""qzrun's TIFF outputs as other programs read them: every class and shape it
writes, uncompressed and with each --compress codec, read back exactly by
tifffile, GDAL, libvips and ImageMagick, with the Compression and Predictor
tags saying what was asked for; the compressed strips split over threads at
awkward counts; --compress in single calls, batch lines and map.

QZRUN and QZECHO name the program and its echo test module (set by CTest).
"""
import os
import subprocess

import numpy as np
import pytest

import readers

QZRUN = os.environ.get("QZRUN", "")
QZECHO = os.environ.get("QZECHO", "")

# TIFF's codes for what --compress names, and the predictor each class gets.
COMPRESSION_TAGS = {"none": 1, "lzw": 5, "deflate": 8, "zstd": 50000}
COMPRESSION, PREDICTOR, STRIP_OFFSETS = 259, 317, 273


def qzrun(*args, env=None, cwd=None):
    if not (os.access(QZRUN, os.X_OK) and os.path.isfile(QZECHO)):
        pytest.fail("QZRUN and QZECHO must name the built qzrun and qzecho.so")
    return subprocess.run([QZRUN] + [str(a) for a in args], capture_output=True, text=True,
                          env=env, cwd=cwd)


def picture(dtype, shape, seed=5):
    """A smooth picture with noise, as a sensor gives it: it compresses, and
    every sample differs from its neighbours."""
    rng = np.random.default_rng(seed)
    rows, columns = shape[0], shape[1]
    y, x = np.mgrid[0:rows, 0:columns]
    smooth = np.sin(x / 17.0) * np.cos(y / 23.0)
    if len(shape) == 3:
        smooth = smooth[:, :, None] + np.arange(shape[2]) / 4
    noise = rng.normal(0, 0.05, shape)
    if np.issubdtype(dtype, np.floating):
        # Negative values and values past 1 too: the readers must not clip.
        return ((smooth + noise) * 3).astype(dtype)
    top = np.iinfo(dtype).max
    return np.clip((smooth + noise + 1.5) / 3 * top, 0, top).astype(dtype)


def written(tmp_path, array, compression, name="out.tif", env=None):
    source = tmp_path / (name + ".npy")
    np.save(source, array)
    output = tmp_path / name
    result = qzrun(QZECHO, source, "-o", output, "--compress", compression, env=env)
    assert result.returncode == 0, result.stderr
    return str(output)


# Every class and shape qzrun writes to TIFF; 300 rows of 16-bit samples
# cross the strips of compressed and uncompressed files alike.
KINDS = {
    "uint8-gray": (np.uint8, (37, 53)),
    "uint8-gray-alpha": (np.uint8, (37, 53, 2)),
    "uint8-rgb": (np.uint8, (37, 53, 3)),
    "uint8-rgba": (np.uint8, (37, 53, 4)),
    "uint16-gray": (np.uint16, (300, 257)),
    "uint16-rgb": (np.uint16, (61, 40, 3)),
    "single-gray": (np.float32, (45, 31)),
    "single-rgb": (np.float32, (45, 31, 3)),
    "double-gray": (np.float64, (29, 23)),
}


@pytest.mark.parametrize("compression", list(COMPRESSION_TAGS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_every_reader_reads_every_output_exactly(tmp_path, kind, compression):
    dtype, shape = KINDS[kind]
    array = picture(dtype, shape)
    path = written(tmp_path, array, compression)

    tags = readers.tags_tifffile(path)
    assert tags[COMPRESSION] == COMPRESSION_TAGS[compression]
    # The image data starts on a page of the file (writes into the page
    # cache from a page boundary on are the fast ones).
    offsets = tags[STRIP_OFFSETS]
    assert (offsets if isinstance(offsets, int) else offsets[0]) % 4096 == 0
    floating = np.issubdtype(dtype, np.floating)
    if compression == "none":
        assert PREDICTOR not in tags
    else:
        assert tags[PREDICTOR] == (3 if floating else 2)

    programs = [("tifffile", readers.read_tifffile), ("GDAL", readers.read_gdal),
                ("libvips", readers.read_vips)]
    if dtype == np.float64 and not readers.vips_reads_double():
        programs.pop()
    for name, read in programs:
        got = read(path)
        assert got.dtype == array.dtype and got.shape == array.shape, name
        assert np.array_equal(got, array), name
    magick = readers.read_magick(path, array)
    if floating:
        # Its pixels are single precision, and it scales each sample onto
        # its quantum range and back: one rounding either way.
        np.testing.assert_allclose(magick, array.astype(np.float32), rtol=2.0 ** -22, atol=0)
    else:
        assert np.array_equal(magick, array)


def test_uncompressed_output_is_the_file_written_before(tmp_path):
    """--compress none is the default, and gives the same bytes."""
    array = picture(np.uint16, (300, 257))
    np.save(tmp_path / "in.npy", array)
    assert qzrun(QZECHO, tmp_path / "in.npy", "-o", tmp_path / "plain.tif").returncode == 0
    named = written(tmp_path, array, "none", name="none.tif")
    assert (tmp_path / "plain.tif").read_bytes() == open(named, "rb").read()


# Compressed strips go out in bands of whole strips, a round of four bands a
# thread at a time. For 16-bit rows of 4100 samples a strip is 7 rows, a band
# 4 strips (28 rows), and a round of two threads 224 rows: heights a row
# either side of a strip, a band and a round, over thread counts that leave
# a remainder, match the bands exactly, or outnumber them.
SPLITS = [
    ("one-row", 1, 3),
    ("one-strip-and-a-row", 8, 2),
    ("one-band-less-a-row", 27, 2),
    ("one-band", 28, 2),
    ("one-band-and-a-row", 29, 2),
    ("one-round-less-a-row", 223, 2),
    ("two-rounds-and-a-row", 449, 2),
    ("remainder-of-three", 379, 3),
    ("more-threads-than-bands", 60, 16),
    ("one-thread", 260, 1),
]


@pytest.mark.parametrize("name,rows,threads", SPLITS, ids=[s[0] for s in SPLITS])
def test_compressed_strips_split_over_threads_cover_the_image(tmp_path, name, rows, threads):
    array = picture(np.uint16, (rows, 4100), seed=rows)
    environment = dict(os.environ, QZ_NUM_THREADS=str(threads))
    path = written(tmp_path, array, "deflate", env=environment)
    tags = readers.tags_tifffile(path)
    assert tags[278] == min(7, rows), "rows per strip"
    assert np.array_equal(readers.read_tifffile(path), array)


def test_compress_takes_only_its_names(tmp_path):
    np.save(tmp_path / "in.npy", picture(np.uint8, (4, 4)))
    (tmp_path / "out.tif").write_bytes(b"kept")
    for words in (["--compress", "jpeg"], ["--compress=Deflate"]):
        result = qzrun(QZECHO, tmp_path / "in.npy", "-o", tmp_path / "out.tif", *words)
        assert result.returncode == 2
        assert "--compress takes none, deflate, zstd or lzw" in result.stderr
    result = qzrun(QZECHO, tmp_path / "in.npy", "--compress", "lzw", "--compress", "zstd")
    assert result.returncode == 2 and "given twice" in result.stderr
    assert (tmp_path / "out.tif").read_bytes() == b"kept"


def test_compress_in_batch_lines_and_as_the_default_before_them(tmp_path):
    array = picture(np.uint16, (20, 30))
    np.save(tmp_path / "in.npy", array)
    (tmp_path / "calls.qzb").write_text(
        f"{QZECHO} in.npy -o zstd.tif --compress zstd\n"
        f"{QZECHO} in.npy -o default.tif\n"
        f"{QZECHO} in.npy --compress=none -o none.tif\n")
    result = qzrun("--compress", "lzw", "--batch", tmp_path / "calls.qzb")
    assert result.returncode == 0, result.stderr
    for name, tag in [("zstd.tif", 50000), ("default.tif", 5), ("none.tif", 1)]:
        assert readers.tags_tifffile(str(tmp_path / name))[COMPRESSION] == tag, name
        assert np.array_equal(readers.read_tifffile(str(tmp_path / name)), array), name


@pytest.mark.parametrize("where", ["before-map", "after-module"])
def test_compress_in_map(tmp_path, where):
    (tmp_path / "in").mkdir()
    arrays = {}
    for k in range(3):
        arrays[k] = picture(np.uint16, (17, 19), seed=k)
        np.save(tmp_path / "in" / f"f{k}.npy", arrays[k])
    call = [QZECHO, str(tmp_path / "in" / "*.npy"), "-o", str(tmp_path / "{stem}.tif")]
    words = (["--compress", "deflate", "map", "-j", "2"] + call if where == "before-map"
             else ["map", "-j", "2"] + call + ["--compress", "deflate"])
    result = qzrun(*words)
    assert result.returncode == 0, result.stderr
    for k, array in arrays.items():
        path = str(tmp_path / f"f{k}.tif")
        assert readers.tags_tifffile(path)[COMPRESSION] == 8
        assert np.array_equal(readers.read_tifffile(path), array)


def test_smaller_results_stay_classic_tiff(tmp_path):
    path = written(tmp_path, picture(np.uint16, (300, 257)), "deflate")
    with readers.tifffile_module().TiffFile(path) as tif:
        assert not tif.is_bigtiff


@pytest.mark.parametrize("compression", ["none", "deflate"])
def test_result_of_4_gib_is_bigtiff_with_its_ends_in_place(tmp_path, compression):
    """qzecho's request 10 gives a 65536 x 65537 uint8 result (4 GiB and 64
    KiB) that is zero but for the given elements at its start and end, so it
    costs the pages it touches, not its size."""
    ends = np.arange(1, 201, dtype=np.uint8).reshape(1, 200)
    np.save(tmp_path / "ends.npy", ends)
    output = tmp_path / "huge.tif"
    try:
        result = qzrun("--sync", "never", QZECHO, tmp_path / "ends.npy", 10, "[65536 65537]",
                       "-o", output, "--compress", compression)
        assert result.returncode == 0, result.stderr
        tifffile = readers.tifffile_module()
        with tifffile.TiffFile(str(output)) as tif:
            assert tif.is_bigtiff
            page = tif.pages[0]
            assert page.shape == (65536, 65537)
            assert page.tags[259].value == COMPRESSION_TAGS[compression]
            # The host's storage is column-major: the first elements are the
            # top of the first column, the last the bottom of the last.
            if compression == "none":
                image = tif.asarray(out="memmap")
                first, last = image[:200, 0], image[-200:, -1]
                middle = image[30000, 30000:30010]
            else:
                # tifffile's decoder on the strips of the rows wanted alone.
                assert page.rowsperstrip == 1
                decode = page.decode

                def row(index):
                    tif.filehandle.seek(page.dataoffsets[index])
                    data = tif.filehandle.read(page.databytecounts[index])
                    return decode(data, index)[0].reshape(-1)

                strips = {i: row(i) for i in list(range(200)) + list(range(65336, 65536))
                          + [30000]}
                first = np.array([strips[i][0] for i in range(200)])
                last = np.array([strips[i][-1] for i in range(65336, 65536)])
                middle = strips[30000][30000:30010]
        assert np.array_equal(first, ends[0])
        assert np.array_equal(last, ends[0])
        assert not middle.any()
    finally:
        output.unlink(missing_ok=True)
