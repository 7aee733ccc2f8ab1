"""Locating the side-by-side baseline and sample bodies.

They live in a `shared/` folder beside the repository (or where
KORVEL_SHARED points). A plain clone has none; benchmarks then say so and
exit cleanly.
"""

from __future__ import annotations

import importlib.util
import os
import sys
import time
from pathlib import Path


def shared_dir() -> Path | None:
    env = os.environ.get("KORVEL_SHARED")
    candidate = Path(env) if env else Path(__file__).resolve().parents[1].parent / "shared"
    return candidate if (candidate / "bench" / "pure_python_baseline.py").is_file() else None


def baseline_or_exit():
    """The pure-Python baseline module, or exit 0 with a note when absent."""
    shared = shared_dir()
    if shared is None:
        print("baseline not found: no shared/bench beside the repository (set KORVEL_SHARED); skipping")
        sys.exit(0)
    path = shared / "bench" / "pure_python_baseline.py"
    spec = importlib.util.spec_from_file_location("pure_python_baseline", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def body(name: str) -> str:
    return (shared_dir() / "bench" / "bodies" / name).read_text()


def best_per_call(fn, calls: int, repeats: int = 7) -> float:
    """Best-of-`repeats` seconds per call: the least disturbed run on a shared machine."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def report(name: str, ours: float, theirs: float, target: float) -> bool:
    ratio = theirs / ours
    verdict = "meets" if ratio >= target else "MISSES"
    print(f"{name}: korvel {ours * 1e9:9.0f} ns/call   baseline {theirs * 1e9:9.0f} ns/call   "
          f"{ratio:6.1f}x faster (target {target:g}x: {verdict})")
    return ratio >= target
