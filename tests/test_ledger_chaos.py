"""Four processes meter, call and stream through metered handles while the
network to their shared ledger misbehaves (latency, replies lost,
connections reset, a stall, a server restart): at the end the shared spend
is exactly the sum of their sinks, and no event loop ever stalled."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import time

import pytest

import korvel_gateway as kg
from support.redis_server import REDIS_SERVER, RedisServer

pytestmark = pytest.mark.skipif(REDIS_SERVER is None, reason="redis-server is not installed (Debian: redis-server)")

WORKERS = 4
SECONDS = float(os.environ.get("KORVEL_CHAOS_SECONDS", "6"))
REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hello there"}]})
COMPLETION = {"id": "c", "model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"},
                                                    "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 11, "completion_tokens": 3}}
START = {"id": "s", "model": "m", "choices": [{"index": 0, "delta": {"content": "abcdefgh"}}]}
USAGE = {"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 5}}


def _worker(url, index, healed, results, sink):
    import asyncio

    from support.fake_provider import FakeProvider, Reply, Stream, sse

    provider = FakeProvider()
    g = kg.Gateway(sink, ledger=url)
    key = f"vk_{index}"
    g.add_virtual_key(key, group="fleet")
    llm = kg.ProviderRuntime().openai_compat("openai", provider.url + "/v1/", "sk").metered(g, key)

    async def main():
        loop = asyncio.get_running_loop()
        worst, stop = 0.0, False

        async def heartbeat():
            nonlocal worst
            last = loop.time()
            while not stop:
                await asyncio.sleep(0.01)
                now = loop.time()
                worst = max(worst, now - last - 0.01)
                last = now

        beat = asyncio.create_task(heartbeat())
        calls = 0
        while not healed.is_set():
            calls += 1
            if calls % 3 == 0:
                provider.enqueue(Reply(COMPLETION))
                await llm.complete_json(REQUEST)
            elif calls % 3 == 1:
                # Every third stream ends without usage: metered by its byte floor.
                provider.enqueue(Stream(sse(START, USAGE) if calls % 9 else sse(START)))
                [e async for e in llm.stream_json(REQUEST)]
            else:
                g.meter_tokens(key, "openai", "m", calls % 17, 2)
            if calls % 25 == 0:
                await asyncio.to_thread(g.spent, "group:fleet")  # a read may block: off the loop
            await asyncio.sleep(0.002)
        stop = True
        await beat
        return worst, calls

    worst, calls = asyncio.run(main())
    del llm, g  # closing applies what is still queued
    provider.close()
    results.put((index, worst, calls))


def _chaos(redis, proxy, until):
    faults = [
        lambda: setattr(proxy, "latency", 0.05),
        lambda: setattr(proxy, "swallow", True),
        proxy.reset_all,
        lambda: setattr(proxy, "stalled", True),
        lambda: (redis.kill(), time.sleep(0.3), redis.start()),
    ]
    i = 0
    while time.monotonic() < until:
        faults[i % len(faults)]()
        time.sleep(0.4)
        proxy.heal()
        time.sleep(0.3)
        i += 1


def test_shared_spend_equals_the_sinks_through_network_faults(tmp_path):
    from support.fault_proxy import FaultProxy

    redis = RedisServer(tmp_path)  # writes are fsynced before the reply: a restart loses nothing acknowledged
    redis.start()
    proxy = FaultProxy(redis.port)
    try:
        ctx = multiprocessing.get_context("spawn")
        healed, results = ctx.Event(), ctx.Queue()
        sinks = [str(tmp_path / f"worker{i}.jsonl") for i in range(WORKERS)]
        procs = [ctx.Process(target=_worker, args=(proxy.url(), i, healed, results, sinks[i]))
                 for i in range(WORKERS)]
        for p in procs:
            p.start()
        _chaos(redis, proxy, time.monotonic() + SECONDS)
        proxy.heal()
        healed.set()
        got = sorted(results.get(timeout=120) for _ in procs)
        for p in procs:
            p.join(timeout=60)
            assert p.exitcode == 0
        assert all(calls > 10 for _, _, calls in got), got
        stalls = {index: round(worst * 1000) for index, worst, _ in got if worst > 0.1}
        assert not stalls, f"event loops stalled (ms): {stalls}"

        out = subprocess.run([sys.executable, "-m", "korvel_gateway", "report", str(tmp_path / "worker*.jsonl"),
                              "--json"], capture_output=True, text=True, timeout=60, check=True)
        [row] = json.loads(out.stdout)
        assert redis.get_int("korvel:spent:group:fleet") == row["billable_tokens"]
    finally:
        proxy.close()
        redis.kill()
