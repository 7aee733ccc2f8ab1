"""complete_json latency against httpx.AsyncClient POST + json.loads, for
sequential small calls to the same local server."""

import asyncio
import json
import sys
import time

import _provider_bench as pb

import korvel_gateway as kg

CALLS = 400
REQUEST = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}]}


async def per_call(fn) -> float:
    for _ in range(20):
        await fn()
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(CALLS):
            await fn()
        best = min(best, (time.perf_counter() - start) / CALLS)
    return best


async def main() -> int:
    pb.require("httpx")
    import httpx

    body = json.dumps(REQUEST)
    with pb.canned_server() as url:
        handle = kg.ProviderRuntime().openai_compat("openai", url, "sk-bench")
        async with httpx.AsyncClient() as client:
            async def ours():
                json.loads(await handle.complete_json(body))

            async def theirs():
                r = await client.post(f"{url}/chat/completions", content=body,
                                      headers={"authorization": "Bearer sk-bench", "content-type": "application/json"})
                json.loads(r.content)

            a = await per_call(ours)
            b = await per_call(theirs)
    ok = a <= b
    print("complete_json latency, sequential small calls")
    print(f"  korvel_gateway:            {a * 1e6:8.1f} us/call")
    print(f"  httpx POST + json.loads:   {b * 1e6:8.1f} us/call")
    print(f"  ratio: {b / a:.2f}x (target: no slower, >= 1.0x) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
