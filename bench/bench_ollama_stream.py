"""CPU time per delivered stream event: `async for` over stream_json of the
Ollama family against the official ollama SDK's streaming chat, over the
same newline-delimited JSON bytes replayed by the same local server (a
separate process, so only the client's CPU is counted)."""

import asyncio
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
REQUEST = {"model": "llama3.2", "messages": [{"role": "user", "content": "Tell me a story."}]}


def stream_bytes() -> bytes:
    """An Ollama chat stream as a local server writes it: one token a line,
    then the done line with its counts."""
    lines = []
    for i in range(EVENTS):
        lines.append({"model": "llama3.2", "created_at": f"2024-07-01T10:00:{i % 60:02d}.{i:06d}Z",
                      "message": {"role": "assistant", "content": f" token{i}"}, "done": False})
    lines.append({"model": "llama3.2", "created_at": "2024-07-01T10:01:00.000000Z",
                  "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
                  "total_duration": 4883583458, "load_duration": 1334875, "prompt_eval_count": 26,
                  "prompt_eval_duration": 342546000, "eval_count": EVENTS, "eval_duration": 4535599000})
    return b"".join(json.dumps(line, separators=(",", ":")).encode() + b"\n" for line in lines)


def complete_bytes() -> bytes:
    return json.dumps({"model": "llama3.2", "created_at": "2024-07-01T10:01:00Z",
                       "message": {"role": "assistant", "content": "ok"}, "done": True, "done_reason": "stop",
                       "prompt_eval_count": 26, "eval_count": 1}).encode()


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    async for _ in await client.chat(model=REQUEST["model"], messages=REQUEST["messages"], stream=True):
        n += 1
    return n



async def main() -> int:
    pb.require("ollama")
    import ollama

    with pb.replay_server(stream_bytes(), complete_bytes(), "not-false") as url:
        handle = kg._native._family_provider("ollama", "ollama", url, "")
        client = ollama.AsyncClient(host=url)
        ours = await pb.cpu_per_event(korvel_round, handle)
        theirs = await pb.cpu_per_event(sdk_round, client)
        await client._client.aclose()
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Ollama stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  ollama SDK:     {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
