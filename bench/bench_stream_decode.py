"""CPU time per delivered stream event: `async for` over stream_json against
the official openai SDK's streaming, over the same byte stream from the same
local server (a separate process, so only the client's CPU is counted)."""

import asyncio
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
REQUEST = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}]}


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    stream = await client.chat.completions.create(model="gpt-4o-mini", messages=REQUEST["messages"], stream=True,
                                                  stream_options={"include_usage": True})
    async for _ in stream:
        n += 1
    return n



async def main() -> int:
    pb.require("openai")
    import openai

    with pb.canned_server(EVENTS) as url:
        handle = kg.ProviderRuntime().openai_compat("openai", url, "sk-bench")
        client = openai.AsyncOpenAI(base_url=url, api_key="sk-bench", max_retries=0)
        ours = await pb.cpu_per_event(korvel_round, handle)
        theirs = await pb.cpu_per_event(sdk_round, client)
        await client.close()
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  openai SDK:     {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
