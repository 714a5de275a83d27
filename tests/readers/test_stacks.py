"""A stack in, a stack out: 'stack.tif[*]' runs the call page by page into one
multi-page TIFF, each page equal to the call on that page alone, in order,
a page at a time in memory; a page the module refuses fails the whole
output and keeps the file that was there; the same in batch lines.

QZRUN and QZECHO name the program and its echo test module (set by CTest).
"""
import json
import os
import resource
import subprocess

import numpy as np
import pytest

import readers

QZRUN = os.environ.get("QZRUN", "")
QZECHO = os.environ.get("QZECHO", "")


def qzrun(*args, cwd):
    if not (os.access(QZRUN, os.X_OK) and os.path.isfile(QZECHO)):
        pytest.fail("QZRUN and QZECHO must name the built qzrun and qzecho.so")
    return subprocess.run([QZRUN] + [str(a) for a in args], capture_output=True, text=True,
                          cwd=cwd)


def pages_of(count, shape=(6, 7), dtype=np.uint16):
    """Pages that differ from one another and within themselves."""
    total = count * shape[0] * shape[1]
    values = (np.arange(total, dtype=np.uint64) * 2654435761 % 65521).astype(dtype)
    return values.reshape((count,) + shape)


def write_stack(path, pages, **options):
    readers.tifffile_module().imwrite(path, pages, photometric="minisblack", **options)


def read_pages(path):
    with readers.tifffile_module().TiffFile(str(path)) as tif:
        return [page.asarray() for page in tif.pages]


@pytest.mark.parametrize("kind", ["pages", "imagej"])
def test_each_page_equals_its_own_call_in_order(tmp_path, kind):
    stack = pages_of(5)
    write_stack(tmp_path / "stack.tif", stack, imagej=kind == "imagej")
    result = qzrun("lutcurve", "stack.tif[*]", 1000, 60000, 0, 65535, 0.5, "-o", "out.tif",
                   cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "'out.tif': 5 pages (pages 0 to 4)" in result.stdout
    got = read_pages(tmp_path / "out.tif")
    assert len(got) == 5
    for page in range(5):
        alone = qzrun("lutcurve", f"stack.tif[{page}]", 1000, 60000, 0, 65535, 0.5, "-o",
                      f"p{page}.tif", cwd=tmp_path)
        assert alone.returncode == 0, alone.stderr
        assert np.array_equal(got[page], readers.read_tifffile(str(tmp_path / f"p{page}.tif")))
    # The pages differ, so an order or a page repeated would show.
    assert len({page.tobytes() for page in got}) == 5


def test_json_names_the_pages_and_compression_reaches_each(tmp_path):
    write_stack(tmp_path / "stack.tif", pages_of(3))
    result = qzrun("--json", "lutquot", "stack.tif[*]", 2, "-o", "out.tif", "--compress", "zstd",
                   cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    line = json.loads(result.stdout)
    assert line["ok"] and line["pages"] == [0, 1, 2] and line["dims"] == [6, 7]
    for page in range(3):
        tags = readers.tags_tifffile(str(tmp_path / "out.tif"), page)
        assert tags[259] == 50000 and tags[297] == (page, 3)
        # Each page's data starts on a page of the file.
        offsets = tags[273]
        assert (offsets if isinstance(offsets, int) else offsets[0]) % 4096 == 0


def test_stacks_called_together_go_page_by_page(tmp_path):
    """pixquot works element by element: two stacks are paired page by page."""
    dividends, divisors = pages_of(4), pages_of(4)[::-1] // 7 + 1
    write_stack(tmp_path / "a.tif", dividends)
    write_stack(tmp_path / "b.tif", divisors)
    result = qzrun("pixquot", "single:a.tif[*]", "single:b.tif[*]", "-o", "q.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    expected = dividends.astype(np.float32) / divisors.astype(np.float32)
    assert np.array_equal(np.stack(read_pages(tmp_path / "q.tif")), expected)


def test_a_refused_page_fails_the_whole_output_and_keeps_the_old_file(tmp_path):
    tifffile = readers.tifffile_module()
    good = pages_of(4)
    with tifffile.TiffWriter(tmp_path / "mixed.tif") as tif:
        for page in range(4):
            # lutquot takes uint16 alone: page 2 is uint8.
            data = good[page].astype(np.uint8) if page == 2 else good[page]
            tif.write(data, photometric="minisblack")
    (tmp_path / "out.tif").write_bytes(b"the old file")
    result = qzrun("--json", "lutquot", "mixed.tif[*]", 2, "-o", "out.tif", cwd=tmp_path)
    assert result.returncode == 1
    line = json.loads(result.stdout)
    assert not line["ok"] and line["page"] == 2 and "uint16" in line["message"]
    assert "pages" not in line and line["output"] is None
    assert "page 2 of 'mixed.tif[*]' was refused" in line["hint"]
    assert (tmp_path / "out.tif").read_bytes() == b"the old file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mixed.tif", "out.tif"]


@pytest.mark.parametrize("words,message", [
    (["lutquot", "stack.tif[*]", 2], "into one TIFF file, given as -o OUT.tif"),
    (["lutquot", "stack.tif[*]", 2, "-o", "out.png"], "go into one multi-page TIFF file"),
    ([QZECHO, "stack.tif[*]", "stack.tif[*]", "-o", "out.tif"],
     "only one of its arguments may name every page"),
    (["pixquot", "stack.tif[*]", "two.tif[*]", "-o", "out.tif"], "need as many"),
])
def test_stack_calls_refused_before_any_page(tmp_path, words, message):
    write_stack(tmp_path / "stack.tif", pages_of(3))
    write_stack(tmp_path / "two.tif", pages_of(2))
    result = qzrun(*words, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "out.png").exists()


def test_batch_lines_take_stacks(tmp_path):
    (tmp_path / "data").mkdir()
    stack = pages_of(3)
    write_stack(tmp_path / "data" / "stack.tif", stack)
    (tmp_path / "data" / "calls.qzb").write_text(
        "lutquot 'stack.tif[*]' 2 -o halves.tif\n"
        "lutquot 'stack.tif[1]' 2 -o one.tif\n")
    result = qzrun("--batch", "data/calls.qzb", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    halves = read_pages(tmp_path / "data" / "halves.tif")
    assert len(halves) == 3
    assert np.array_equal(halves[1], readers.read_tifffile(str(tmp_path / "data" / "one.tif")))


def test_imagej_spacing_goes_onto_the_stack_output(tmp_path):
    write_stack(tmp_path / "z.tif", pages_of(4), imagej=True, resolution=(2.5, 4.0),
                metadata={"spacing": 0.75, "unit": "um", "axes": "ZYX"})
    result = qzrun("lutquot", "z.tif[*]", 2, "-o", "out.tif", "--compress", "deflate",
                   cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    with readers.tifffile_module().TiffFile(str(tmp_path / "out.tif")) as tif:
        assert tif.is_imagej
        metadata = tif.imagej_metadata
        assert metadata["images"] == 4 and metadata["slices"] == 4
        assert metadata["spacing"] == 0.75 and metadata["unit"] == "um"
        assert tif.series[0].shape == (4, 6, 7)
        x, y = (tif.pages[0].tags[code].value for code in (282, 283))
        np.testing.assert_allclose([x[0] / x[1], y[0] / y[1]], [2.5, 4.0], rtol=1e-6)


def child_peak_kib(*args, cwd):
    """The peak resident memory of one qzrun run, in KiB, measured by a
    fresh Python so earlier children do not count."""
    probe = ("import resource, subprocess, sys;"
             "subprocess.run(sys.argv[1:], check=True, capture_output=True);"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    # A sanitizer build holds freed memory back in its quarantine, which
    # would count every page ever freed.
    sanitizer = os.environ.get("ASAN_OPTIONS", "")
    environment = dict(os.environ, ASAN_OPTIONS=(sanitizer + ":" if sanitizer else "") +
                       "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    result = subprocess.run([os.sys.executable, "-c", probe, QZRUN] + [str(a) for a in args],
                            capture_output=True, text=True, cwd=cwd, check=True,
                            env=environment)
    return int(result.stdout)


def test_memory_stays_a_few_pages(tmp_path):
    """40 pages of 4 MiB: the run holds about as much as one page's run."""
    stack = pages_of(40, shape=(1024, 2048))
    write_stack(tmp_path / "big.tif", stack)
    one = child_peak_kib("lutquot", "big.tif[0]", 2, "-o", "one.tif", cwd=tmp_path)
    every = child_peak_kib("lutquot", "big.tif[*]", 2, "-o", "all.tif", cwd=tmp_path)
    page_kib = 1024 * 2048 * 2 // 1024
    assert every < one + 4 * page_kib, (one, every)
    assert len(read_pages(tmp_path / "all.tif")) == 40


@pytest.mark.parametrize("compression", ["none", "deflate"])
def test_every_reader_reads_every_page_of_a_stack_output(tmp_path, compression):
    stack = pages_of(3, shape=(40, 33))
    write_stack(tmp_path / "stack.tif", stack)
    result = qzrun(QZECHO, "stack.tif[*]", "-o", "out.tif", "--compress", compression,
                   cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    path = str(tmp_path / "out.tif")
    for page in range(3):
        for name, got in [("tifffile", read_pages(path)[page]),
                          ("GDAL", readers.read_gdal(path, page)),
                          ("libvips", readers.read_vips(path, page)),
                          ("ImageMagick", readers.read_magick(path, stack[page], page))]:
            assert np.array_equal(got, stack[page]), (name, page)
