"""500 concurrent streams on one handle: all complete without error; memory
per open stream while all are open."""

import asyncio
import gc
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

STREAMS = 500
EVENTS = 20
REQUEST = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}]}


async def main() -> int:
    with pb.canned_server(EVENTS) as url:
        handle = kg.ProviderRuntime().openai_compat("openai", url, "sk-bench", timeout_secs=60)
        # Warm the runtime and the engine so their one-time cost is not counted per stream.
        [_ async for _ in handle.stream_json(json.dumps(REQUEST))]
        gc.collect()
        before = pb.rss_bytes()
        held = '{"x-bench-hold":"2"}'
        iterators = [handle.stream_json(json.dumps(REQUEST), wire_headers_json=held) for _ in range(STREAMS)]
        firsts = await asyncio.gather(*(it.__anext__() for it in iterators))
        await asyncio.sleep(0.5)
        open_rss = pb.rss_bytes()

        async def rest(it):
            return 1 + sum([1 async for _ in it])

        counts = await asyncio.gather(*(rest(it) for it in iterators), return_exceptions=True)
    errors = [c for c in counts if isinstance(c, BaseException)]
    complete = [c for c in counts if not isinstance(c, BaseException)]
    per_stream = (open_rss - before) / STREAMS
    ok = not errors and len(firsts) == STREAMS and len(set(complete)) == 1
    print(f"{STREAMS} concurrent streams on one handle ({EVENTS} text events each)")
    print(f"  completed without error: {len(complete)}/{STREAMS}, events per stream: {sorted(set(complete))}")
    if errors:
        print(f"  first error: {errors[0]!r}")
    print(f"  memory per open stream: {per_stream / 1024:.1f} KiB (RSS while all were open)")
    print(f"  -> {'ok' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
