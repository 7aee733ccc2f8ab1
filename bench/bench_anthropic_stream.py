"""CPU time per delivered stream event of a streamed Messages call:
`async for` over stream_json against the official anthropic SDK's streaming
(`messages.create(stream=True)`, its lightest streaming path), over the same
bytes from the same replaying server (a separate process, so only the
client's CPU is counted)."""

import asyncio
import json
import sys
import time

import _provider_bench as pb

import korvel_gateway as kg

DELTAS = 2000
ROUNDS = 7
MESSAGES = [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]
REQUEST = {"model": "claude-bench", "max_output_tokens": 4096, "messages": MESSAGES}


def sse(event: dict) -> str:
    return f"event: {event['type']}\ndata: {json.dumps(event)}\n\n"


def stream_bytes() -> bytes:
    """A long answer as Messages streams it: text deltas, a ping now and
    then, a tool call whose arguments come in pieces, usage in two parts."""
    events = [{"type": "message_start", "message": {
        "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-bench", "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 1200, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 900,
                  "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}]
    for i in range(DELTAS):
        events.append({"type": "content_block_delta", "index": 0,
                       "delta": {"type": "text_delta", "text": f"token {i} "}})
        if i % 100 == 0:
            events.append({"type": "ping"})
    events.append({"type": "content_block_stop", "index": 0})
    events.append({"type": "content_block_start", "index": 1,
                   "content_block": {"type": "tool_use", "id": "toolu_bench", "name": "lookup", "input": {}}})
    for piece in ('{"query": ', '"weather', ' in Oslo"', ', "days": 3}'):
        events.append({"type": "content_block_delta", "index": 1,
                       "delta": {"type": "input_json_delta", "partial_json": piece}})
    events.append({"type": "content_block_stop", "index": 1})
    events.append({"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                   "usage": {"output_tokens": DELTAS * 3}})
    events.append({"type": "message_stop"})
    return "".join(sse(e) for e in events).encode()


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    stream = await client.messages.create(model="claude-bench", max_tokens=4096, messages=MESSAGES, stream=True)
    async for _ in stream:
        n += 1
    return n


async def cpu_per_event(fn, arg) -> float:
    n = await fn(arg)  # warm up: connection, first allocations
    start = time.process_time()
    await fn(arg)
    return (time.process_time() - start) / n


async def best_of(rounds, *sides) -> list[float]:
    """The best round of each side, the sides taking turns so that a busy
    moment of the machine falls on both alike."""
    best = [float("inf")] * len(sides)
    for _ in range(rounds):
        for i, (fn, arg) in enumerate(sides):
            best[i] = min(best[i], await cpu_per_event(fn, arg))
    return best


async def main() -> int:
    pb.require("anthropic")
    import anthropic

    with pb.replay_server(stream_bytes(), b"{}", "body") as url:
        handle = kg._native._family_provider("anthropic", "anthropic", url, "sk-ant-bench")
        client = anthropic.AsyncAnthropic(base_url=url, api_key="sk-ant-bench", max_retries=0)
        ours, theirs = await best_of(ROUNDS, (korvel_round, handle), (sdk_round, client))
        await client.close()
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Anthropic Messages stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  anthropic SDK:  {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
