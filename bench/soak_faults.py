"""Reliability under injected faults: concurrent complete and stream calls
against a server that answers with a random mix of faults. Bounded in count
and time, loopback only. Prints calls, successes, typed failures by code,
hangs (must be 0) and process memory before and after (must stay flat)."""

import asyncio
import collections
import gc
import json
import subprocess
import sys
import time
from pathlib import Path

import _provider_bench as pb

import korvel_gateway as kg

ROUNDS = 6
CALLS_PER_ROUND = 200
CONCURRENCY = 50
HANG_BOUND = 10.0  # well past every deadline of the handle below
REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "Hi"}]})


async def one_call(handle, streaming: bool, tally: collections.Counter) -> None:
    async def run():
        if streaming:
            return [e async for e in handle.stream_json(REQUEST)]
        return await handle.complete_json(REQUEST)

    try:
        await asyncio.wait_for(run(), HANG_BOUND)
        tally["success"] += 1
    except kg.KorvelProviderError as e:
        tally["failure:" + json.loads(str(e))["code"]] += 1
    except asyncio.TimeoutError:
        tally["HANG"] += 1


async def main() -> int:
    script = Path(__file__).with_name("_fault_server.py")
    proc = subprocess.Popen([sys.executable, str(script), "7"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(proc.stdout.readline())}/v1"
        handle = kg.ProviderRuntime().openai_compat("soak", url, "sk", timeout_secs=1.0,
                                                    stream_idle_timeout_secs=0.5, max_retries=2)
        tally: collections.Counter = collections.Counter()
        limit = asyncio.Semaphore(CONCURRENCY)

        async def bounded(i):
            async with limit:
                await one_call(handle, i % 2 == 1, tally)

        rss = []
        started = time.monotonic()
        for r in range(ROUNDS):
            await asyncio.gather(*(bounded(i) for i in range(CALLS_PER_ROUND)))
            gc.collect()
            rss.append(pb.rss_bytes())
        elapsed = time.monotonic() - started
    finally:
        proc.kill()
        proc.wait()
    calls = ROUNDS * CALLS_PER_ROUND
    print(f"soak: {calls} calls ({CONCURRENCY} at a time, half streams) in {elapsed:.1f}s")
    print(f"  successes: {tally['success']}")
    for key in sorted(k for k in tally if k.startswith("failure:")):
        print(f"  typed failure {key[8:]}: {tally[key]}")
    print(f"  hangs: {tally['HANG']}")
    print("  RSS after each round (MiB): " + ", ".join(f"{b / 2**20:.1f}" for b in rss))
    growth = (rss[-1] - rss[1]) / 2**20
    flat = growth < 8
    print(f"  growth after the first round: {growth:.1f} MiB -> {'flat' if flat else 'GROWING'}")
    return 0 if tally["HANG"] == 0 and flat else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
