"""CPU time per delivered stream event: `async for` over a Cohere handle's
stream_json against the official cohere SDK's v2 chat_stream, over the same
Cohere v2 byte stream from the same replaying server (a separate process, so
only the client's CPU is counted)."""

import asyncio
import json
import sys
import time

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
ROUNDS = 5
MODEL = "command-a-03-2025"
MESSAGES = [{"role": "user", "content": "Hi"}]


def frame(event: dict) -> bytes:
    return f"event: {event['type']}\ndata: {json.dumps(event)}\n\n".encode()


def stream_bytes(events: int) -> bytes:
    """A text answer of `events` content deltas, as Cohere frames it."""
    out = [frame({"id": "5d1c", "type": "message-start", "delta": {"message": {
        "role": "assistant", "content": [], "tool_plan": "", "tool_calls": [], "citations": []}}}),
           frame({"type": "content-start", "index": 0,
                  "delta": {"message": {"content": {"type": "text", "text": ""}}}})]
    out += [frame({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": f"word{i} "}}}})
            for i in range(events)]
    out.append(frame({"type": "content-end", "index": 0}))
    out.append(frame({"type": "message-end", "delta": {"finish_reason": "COMPLETE", "usage": {
        "billed_units": {"input_tokens": 12, "output_tokens": events},
        "tokens": {"input_tokens": 80, "output_tokens": events}}}}))
    return b"".join(out)


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps({"model": MODEL, "messages": MESSAGES})):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    async for _ in client.chat_stream(model=MODEL, messages=MESSAGES):
        n += 1
    return n


async def cpu_per_event(fn, arg) -> float:
    # Warm up (connection, first allocations), and make sure every delta
    # arrives: a client that delivered less would look cheap.
    if await fn(arg) < EVENTS:
        raise SystemExit(f"{fn.__name__} delivered fewer than {EVENTS} events")
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.process_time()
        n = await fn(arg)
        best = min(best, (time.process_time() - start) / n)
    return best


async def main() -> int:
    pb.require("cohere")
    import cohere

    with pb.replay_server(stream_bytes(EVENTS), b"{}", "body") as url:
        handle = kg._native._family_provider("cohere", "cohere", url, "co-bench")
        client = cohere.AsyncClientV2(api_key="co-bench", base_url=url)
        ours = await cpu_per_event(korvel_round, handle)
        theirs = await cpu_per_event(sdk_round, client)
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Cohere v2 stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  cohere SDK:     {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
