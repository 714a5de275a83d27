# Threads: Python threads calling at once (each module one call at a time,
# different modules together), the interpreter's lock released during a
# call, and the worker-thread count of set_threads and QZ_NUM_THREADS at
# awkward sizes, against the formulas.
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import curve_reference, scale_reference

import fotrel


def thread_count():
    return len(os.listdir("/proc/self/task"))


def run_at_once(work, count):
    """work(0) to work(count - 1), each on a thread of its own, all joined."""
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_calls_from_many_threads_at_once():
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 65536, size=(300 + 7 * i, 211), dtype=np.uint16) for i in range(6)]
    failures = []

    def work(index):
        image = images[index]
        for round_ in range(12):
            factor = 1.0 + index + round_ / 7.0  # a new table almost every call
            checks = [
                (fotrel.lutquot(image, factor), scale_reference(image, factor, True)),
                (fotrel.lutprod(image, 1.0 / factor), scale_reference(image, 1.0 / factor, False)),
                (fotrel.lutcurve(image, 100.0 * index, 60000, 0, 65535, factor),
                 curve_reference(image, 100.0 * index, 60000, 0, 65535, factor)),
                (fotrel.pixquot(image.astype(np.float64), np.full(image.shape, factor)),
                 image / factor),
            ]
            for got, expected in checks:
                if not np.array_equal(got, expected):
                    failures.append((index, round_))

    run_at_once(work, len(images))
    assert failures == []


@pytest.mark.parametrize("shape", [(37, 53, 3), (1, 97 * 4 + 1, 3), (96, 1, 3)],
                         ids=["remainder", "one_past_whole_pieces", "one_piece_short"])
def test_threads_sharing_a_module_between_pieces(monkeypatch, shape):
    # Threads calling one module with interleaved images take turns piece by
    # piece: the module runs one piece at a time, its cached tables change
    # from one thread's factors to another's between pieces, and the copies
    # into planes and back run beside another thread's call. Pieces of 97
    # positions leave a remainder, a piece of one position, or a short one.
    from fotrel import _point
    monkeypatch.setattr(_point, "INTERLEAVED_PIECE_ELEMENTS", 97 * 3)
    fotrel.set_threads(3)
    rng = np.random.default_rng(9)
    images = [rng.integers(0, 65536, size=shape, dtype=np.uint16) for _ in range(4)]
    factors = [[1.0 + i, 0.5 + i / 3, 7.0 - i] for i in range(len(images))]
    expected = [np.stack([scale_reference(image[..., c], f[c], True) for c in range(3)], axis=2)
                for image, f in zip(images, factors)]
    failures = []
    start = threading.Barrier(len(images))

    def work(index):
        start.wait()
        for round_ in range(20):
            got = fotrel.lutquot(images[index], factors[index])
            if not (got.flags.c_contiguous and np.array_equal(got, expected[index])):
                failures.append((index, round_))

    run_at_once(work, len(images))
    assert failures == []


def test_large_results_of_different_modules_at_once():
    # Results of many megabytes reuse freed blocks, which the host clears
    # over its own helper threads: calls of different modules at once share
    # those helpers.
    rng = np.random.default_rng(5)
    image = rng.integers(0, 65536, size=(2048, 4096), dtype=np.uint16)
    a = rng.random((1024, 2048), dtype=np.float32)
    b = (rng.random((1024, 2048), dtype=np.float32) + 0.5).astype(np.float32)
    calls = [
        (lambda: fotrel.lutquot(image, 3.0), scale_reference(image, 3.0, True)),
        (lambda: fotrel.lutprod(image, 0.5), scale_reference(image, 0.5, False)),
        (lambda: fotrel.pixquot(a, b), a / b),
    ]
    failures = []

    def work(call, expected):
        for round_ in range(100):
            if not np.array_equal(call(), expected):
                failures.append(round_)

    threads = [threading.Thread(target=work, args=pair, daemon=True) for pair in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "the calls never returned"
    assert failures == []


def test_the_interpreter_runs_during_a_call():
    fotrel.set_threads(1)
    image = np.zeros((4096, 4096), dtype=np.uint16)
    inside = threading.Event()
    done = threading.Event()
    spins = []

    def caller():
        for _ in range(3):
            inside.set()
            fotrel.lutquot(image, 3.0)
            inside.clear()
        done.set()

    thread = threading.Thread(target=caller)
    thread.start()
    count = 0
    while not done.is_set():
        if inside.is_set():
            count += 1
    thread.join()
    spins.append(count)
    # Held through the call, the lock would let this loop run only in the
    # instants around it.
    assert count > 10000


def test_the_lock_is_free_for_the_whole_call(echo):
    """While one thread is inside a module, the main thread runs Python. The
    echo module says it is inside through one pipe and then waits for a byte
    on another, which only the main thread, running Python, can send: a call
    that held the interpreter's lock would wait out its ten seconds and
    answer 0. The switch interval is small, so that a free lock goes to the
    main thread at once."""
    entered_out, entered_in = os.pipe()
    released_out, released_in = os.pipe()
    interval = sys.getswitchinterval()
    answers = []
    try:
        sys.setswitchinterval(1e-5)
        thread = threading.Thread(target=lambda: answers.append(
            fotrel.call(echo, np.zeros(1), 9, entered_in, released_out)))
        thread.start()
        assert os.read(entered_out, 1) == b"!"
        os.write(released_in, b"!")
        thread.join()
    finally:
        sys.setswitchinterval(interval)
        for fd in (entered_out, entered_in, released_out, released_in):
            os.close(fd)
    assert answers and answers[0][0, 0] == 1, "the call held the lock"


# (rows, columns): one element, remainders around the split, more threads
# than elements, a long row.
SIZES = {"one": (1, 1), "prime": (7, 13), "odd_rows": (1023, 1025), "long_row": (1, 65537),
         "wide": (3, 300001)}


@pytest.mark.parametrize("threads", [1, 3, 7])
@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
def test_worker_threads_at_awkward_sizes(threads, size):
    fotrel.set_threads(threads)
    image = (np.arange(size[0] * size[1], dtype=np.uint64) * 7919 % 65536).astype(
        np.uint16).reshape(size)
    np.testing.assert_array_equal(fotrel.lutquot(image, 2.5), scale_reference(image, 2.5, True))
    np.testing.assert_array_equal(fotrel.lutquot(np.asfortranarray(image), 2.5),
                                  scale_reference(image, 2.5, True))
    planes = np.stack([image, image[::-1], image], axis=2)
    result = fotrel.lutprod(planes, [0.5, 2.0, 3.0])
    for channel, factor in enumerate([0.5, 2.0, 3.0]):
        np.testing.assert_array_equal(result[..., channel],
                                      scale_reference(planes[..., channel], factor, False))
    divisor = (image | 1).astype(np.float32)
    np.testing.assert_array_equal(fotrel.pixquot(image.astype(np.float32), divisor),
                                  image.astype(np.float32) / divisor)


def test_set_threads_takes_effect_on_loaded_modules(echo):
    image = np.ones((2048, 2048), dtype=np.uint16)
    fotrel.set_threads(1)
    fotrel.lutquot(image, 2.0)
    before = thread_count()
    fotrel.set_threads(4)
    fotrel.lutquot(image, 2.0)
    assert thread_count() - before == 3  # the module's pool: three workers and the caller
    fotrel.set_threads(1)
    assert thread_count() == before
    assert fotrel.call(echo, 0.0, 7.0).item() == 1.0  # what the module sees
    fotrel.call(echo, 0.0)
    assert fotrel.call(echo, 0.0, 4.0).item() == 3.0
    fotrel.set_threads(2)
    assert fotrel.call(echo, 0.0, 4.0).item() == 1.0  # loaded again
    assert os.environ["QZ_NUM_THREADS"] == "2"
    for bad in (0, -1, 2.5, "3", True):
        with pytest.raises(ValueError):
            fotrel.set_threads(bad)


@pytest.mark.parametrize("count", [257, 1000, 2**40])
def test_more_threads_than_a_module_starts_are_refused(count):
    """As qzrun --threads refuses them: never cut quietly to the limit."""
    before = os.environ.get("QZ_NUM_THREADS")
    with pytest.raises(ValueError, match=f"thread count {count} is more than the 256 threads"):
        fotrel.set_threads(count)
    assert os.environ.get("QZ_NUM_THREADS") == before


def test_qz_num_threads_from_the_environment():
    script = (
        "import os, numpy as np, fotrel\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "fotrel.lutquot(np.ones((2048, 2048), np.uint16), 2.0)\n"
        "print(len(os.listdir('/proc/self/task')) - before)\n")
    output = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                            text=True, env={**os.environ, "QZ_NUM_THREADS": "3"}).stdout
    assert int(output) == 2  # the module pool: two workers beside the caller


def test_get_threads_follows_the_setting():
    fotrel.set_threads(3)
    assert fotrel.get_threads() == 3
    fotrel.set_threads(1)
    assert fotrel.get_threads() == 1
    script = "import fotrel; print(fotrel.get_threads())"
    for setting, expected in (("5", 5), ("", len(os.sched_getaffinity(0))),
                              ("0", len(os.sched_getaffinity(0)))):
        output = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                text=True, env={**os.environ, "QZ_NUM_THREADS": setting}).stdout
        assert int(output) == min(expected, 256), setting


def test_version_is_the_projects():
    assert fotrel.__version__ == os.environ["FOTREL_PROJECT_VERSION"]


def test_a_fork_during_a_call_leaves_the_child_a_working_module():
    # multiprocessing's fork start method forks whatever the other threads
    # are doing: the child must not inherit a module lock held for ever.
    fotrel.set_threads(2)
    image = np.zeros((4096, 4096), dtype=np.uint16)
    inside = threading.Event()
    results = []

    def caller():
        for _ in range(20):
            inside.set()
            results.append(fotrel.lutquot(image, 3.0)[0, 0])

    thread = threading.Thread(target=caller)
    thread.start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        try:
            small = np.arange(12, dtype=np.uint16).reshape(3, 4)
            ok = np.array_equal(fotrel.lutquot(small, 3.0), scale_reference(small, 3.0, True))
            ok = ok and np.array_equal(fotrel.lutquot(image[:64], 3.0), image[:64])
        finally:
            os._exit(0 if ok else 1)
    thread.join()
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        threading.Event().wait(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the child's call never returned")
    assert os.waitstatus_to_exitcode(status) == 0
    assert results == [0] * 20


def test_ctrl_c_ends_a_call_cut_into_pieces(monkeypatch):
    # A call of many pieces (a call is cut so for its size, made small here)
    # sees SIGINT between two pieces and raises KeyboardInterrupt from the
    # call, leaving nothing behind.
    import signal
    import traceback
    from fotrel import _point
    monkeypatch.setattr(_point, "SPLIT_BYTES", 1 << 20)
    monkeypatch.setattr(_point, "PIECE_ELEMENTS", 1 << 10)
    fotrel.set_threads(1)
    image = np.ones((2048, 4096), dtype=np.uint16)
    main = threading.main_thread().ident
    raised = []

    def first_only(signum, frame):
        # Later signals (sent before the sender saw the first one land) are
        # ignored, wherever they arrive.
        if not raised:
            raised.append(True)
            raise KeyboardInterrupt

    def interrupt():
        # Signals until one has landed, each once the main thread is in the
        # module call (its innermost Python frame is the one calling it).
        for _ in range(10000):
            if raised:
                return
            frame = sys._current_frames().get(main)
            if frame is not None and frame.f_code.co_name == "run":
                signal.pthread_kill(main, signal.SIGINT)
            threading.Event().wait(0.002)

    previous = signal.signal(signal.SIGINT, first_only)
    sender = threading.Thread(target=interrupt)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt) as caught:
            fotrel.lutquot(image, 3.0)
        sender.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    # Raised by the handler while the call looked at the signals.
    assert [f.name for f in traceback.extract_tb(caught.tb)][-2:] == ["run", "first_only"]
    np.testing.assert_array_equal(fotrel.lutquot(image[:5], 2.0), image[:5])


def test_a_forked_child_ends_as_a_process_ends():
    # The child's exit runs the destructors of the parent's pools: with the
    # workers not in the child, joining them would never end.
    script = (
        "import os, threading, numpy as np, fotrel\n"
        "image = np.zeros((2048, 4096), np.uint16)\n"
        "fotrel.set_threads(4)\n"
        "fotrel.lutquot(np.zeros((600, 700, 3), np.uint16), [1, 2, 3])\n"
        "thread = threading.Thread(target=lambda: [fotrel.lutquot(image, 2.0) for _ in range(5)])\n"
        "thread.start()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    assert fotrel.lutquot(image[:300], 2.0).sum() == 0\n"
        "    assert fotrel.lutquot(np.ones((600, 700, 3), np.uint16), [1, 1, 1]).all()\n"
        "    fotrel.set_threads(2)\n"
        "    assert fotrel.lutprod(image[:8], 2.0).shape == (8, 4096)\n"
        "    raise SystemExit(7)\n"
        "thread.join()\n"
        "print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n")
    output = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                            text=True, timeout=300).stdout
    assert output.split() == ["7"]
