"""Shared plumbing of the provider benchmarks: the canned server in its own
process, and CPU/wall measurement helpers."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from pathlib import Path


@contextlib.contextmanager
def canned_server(events: int = 1000):
    """Starts bench/_provider_server.py in a child process; yields its base URL."""
    script = Path(__file__).with_name("_provider_server.py")
    proc = subprocess.Popen([sys.executable, str(script), str(events)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield f"http://127.0.0.1:{port}/v1"
    finally:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def replay_server(stream: bytes, complete: bytes, rule: str = "body"):
    """Starts bench/_replay_server.py in a child process, replaying `stream`
    to stream requests and `complete` to the others (see that file for
    `rule`); yields its base URL (no path)."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        stream_file, complete_file = Path(tmp, "stream"), Path(tmp, "complete")
        stream_file.write_bytes(stream)
        complete_file.write_bytes(complete)
        script = Path(__file__).with_name("_replay_server.py")
        proc = subprocess.Popen([sys.executable, str(script), str(stream_file), str(complete_file), rule],
                                stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline())
            yield f"http://127.0.0.1:{port}"
        finally:
            proc.kill()
            proc.wait()


def require(*modules: str) -> None:
    """Exits 0 with a note when a comparison library is not installed."""
    missing = [m for m in modules if not _importable(m)]
    if missing:
        print(f"note: {', '.join(missing)} not installed (pip install {' '.join(missing)}); skipping")
        sys.exit(0)


def _importable(name: str) -> bool:
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def cpu_per_event(fn, arg, rounds: int = 5, at_least: int = 1) -> float:
    """The least CPU time (this process, all threads) per item of `await fn(arg)`,
    which returns how many items it delivered, over `rounds` runs after a
    warm-up (connection, first allocations). A client that delivered fewer
    than `at_least` items would look cheap: that ends the bench."""
    import time

    if await fn(arg) < at_least:
        raise SystemExit(f"{fn.__name__} delivered fewer than {at_least} items")
    best = float("inf")
    for _ in range(rounds):
        start = time.process_time()
        n = await fn(arg)
        best = min(best, (time.process_time() - start) / n)
    return best
