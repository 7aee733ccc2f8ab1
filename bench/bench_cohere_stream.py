"""CPU time per delivered stream event: `async for` over a Cohere handle's
stream_json against the official cohere SDK's v2 chat_stream, over the same
Cohere v2 byte stream from the same replaying server (a separate process, so
only the client's CPU is counted)."""

import asyncio
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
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


async def main() -> int:
    pb.require("cohere")
    import cohere

    with pb.replay_server(stream_bytes(EVENTS), b"{}", "body") as url:
        handle = kg._native._family_provider("cohere", "cohere", url, "co-bench")
        client = cohere.AsyncClientV2(api_key="co-bench", base_url=url)
        ours = await pb.cpu_per_event(korvel_round, handle, at_least=EVENTS)
        theirs = await pb.cpu_per_event(sdk_round, client, at_least=EVENTS)
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Cohere v2 stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  cohere SDK:     {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
