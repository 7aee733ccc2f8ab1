"""Shared plumbing for the benchmarks: loading the pure-Python baseline by
path, timing callables side by side, and reporting a ratio against a target."""

from __future__ import annotations

import gc
import importlib.util
import os
import sys
import time
from pathlib import Path

# The baseline and sample bodies live in a `shared/` folder beside the
# repository (or where KORVEL_SHARED points); a plain clone has none.
SHARED = Path(os.environ.get("KORVEL_SHARED", Path(__file__).resolve().parents[1].parent / "shared")) / "bench"
BASELINE = SHARED / "pure_python_baseline.py"
BODIES = SHARED / "bodies"


def load_baseline():
    """The baseline module, or exit 0 with a note when it is not on this machine."""
    if not BASELINE.exists():
        print(f"note: {BASELINE} is absent; no baseline to compare against, skipping.")
        sys.exit(0)
    spec = importlib.util.spec_from_file_location("pure_python_baseline", BASELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_body(name: str) -> str:
    path = BODIES / name
    if not path.exists():
        print(f"note: {path} is absent; skipping.")
        sys.exit(0)
    return path.read_text()


def best_per_call(fn, calls: int, repeats: int = 5) -> float:
    """Best wall time per call, in seconds, over `repeats` runs of `calls` calls."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        fn(calls)
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def rss_bytes() -> int:
    """Resident set size of this process (Linux)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def report(title: str, ours: float, theirs: float, unit: str, ratio: float, target: float, better: str) -> bool:
    ok = ratio >= target
    print(f"{title}")
    print(f"  korvel_gateway: {ours:10.3f} {unit}")
    print(f"  baseline:       {theirs:10.3f} {unit}")
    print(f"  ratio: {ratio:.1f}x {better} (target >= {target:g}x) -> {'ok' if ok else 'MISSED'}")
    return ok
