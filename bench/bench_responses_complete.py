"""complete_json latency of an OpenAI Responses handle against
httpx.AsyncClient POST + json.loads, for sequential small calls to the same
local replaying server."""

import asyncio
import json
import sys
import time

import _provider_bench as pb

import korvel_gateway as kg

CALLS = 400
REQUEST = {"model": "gpt-5", "messages": [{"role": "user", "content": "Hi"}]}
ANSWER = {
    "id": "resp_bench", "object": "response", "created_at": 1700000000, "model": "gpt-5-2025", "status": "completed",
    "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": "Hello! How can I help you today?", "annotations": []}]}],
    "usage": {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 9,
              "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 21},
}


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
    wire_body = json.dumps({"model": "gpt-5", "input": [{"type": "message", "role": "user",
                                                         "content": [{"type": "input_text", "text": "Hi"}]}],
                            "stream": False})
    with pb.replay_server(b"", json.dumps(ANSWER).encode(), "body") as url:
        handle = kg.ProviderRuntime().openai_responses("openai", url + "/v1", "sk-bench")
        async with httpx.AsyncClient() as client:
            async def ours():
                json.loads(await handle.complete_json(body))

            async def theirs():
                r = await client.post(f"{url}/v1/responses", content=wire_body,
                                      headers={"authorization": "Bearer sk-bench", "content-type": "application/json"})
                json.loads(r.content)

            a = await per_call(ours)
            b = await per_call(theirs)
    ok = a <= b
    print("Responses complete_json latency, sequential small calls")
    print(f"  korvel_gateway:            {a * 1e6:8.1f} us/call")
    print(f"  httpx POST + json.loads:   {b * 1e6:8.1f} us/call")
    print(f"  ratio: {b / a:.2f}x (target: no slower, >= 1.0x) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
