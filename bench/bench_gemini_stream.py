"""CPU time per delivered stream event of a streamed Gemini call: `async for`
over stream_json against the official google-genai SDK's streaming, over the
same byte stream replayed by the same local server (a separate process, so
only the client's CPU is counted)."""

import asyncio
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
MODEL = "gemini-2.5-flash"
REQUEST = {"model": MODEL, "messages": [{"role": "user", "content": "Hi"}]}


def stream_bytes(events: int) -> bytes:
    """A Gemini stream as the API sends it: every event a whole response with
    its running usage, a thought first, a function call near the end."""
    out = []
    for i in range(events):
        part = {"text": f"token {i} "}
        if i == 0:
            part = {"text": "Thinking it through.", "thought": True}
        elif i == events - 2:
            part = {"functionCall": {"name": "lookup", "args": {"query": "weather", "days": [1, 2, 3]}}}
        candidate = {"content": {"parts": [part], "role": "model"}, "index": 0}
        if i == events - 1:
            candidate["finishReason"] = "STOP"
        event = {"candidates": [candidate],
                 "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": i + 1,
                                   "totalTokenCount": 13 + i, "thoughtsTokenCount": 4},
                 "modelVersion": MODEL, "responseId": "resp-bench"}
        out.append(f"data: {json.dumps(event, separators=(',', ':'))}\r\n\r\n")
    return "".join(out).encode()


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    async for _ in await client.aio.models.generate_content_stream(model=MODEL, contents="Hi"):
        n += 1
    return n



async def main() -> int:
    pb.require("google.genai")
    from google import genai
    from google.genai import types

    complete = json.dumps({"candidates": [{"content": {"parts": [{"text": "hi"}], "role": "model"}}]}).encode()
    with pb.replay_server(stream_bytes(EVENTS), complete, "path") as url:
        handle = kg._native._family_provider("gemini", "gemini", url + "/v1beta", "gk-bench")
        client = genai.Client(api_key="gk-bench", http_options=types.HttpOptions(base_url=url, api_version="v1beta"))
        ours = await pb.cpu_per_event(korvel_round, handle)
        theirs = await pb.cpu_per_event(sdk_round, client)
        await client.aio.aclose()
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Gemini stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway:    {ours * 1e6:8.2f} us/event")
    print(f"  google-genai SDK:  {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.3f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
