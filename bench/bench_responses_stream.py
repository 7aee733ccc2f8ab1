"""CPU time per delivered stream event: `async for` over stream_json of an
OpenAI Responses handle against the official openai SDK's Responses
streaming (`client.responses.create(..., stream=True)`), over the same bytes
from the same local replaying server (a separate process, so only the
client's CPU is counted)."""

import asyncio
import json
import sys

import _provider_bench as pb

import korvel_gateway as kg

DELTAS = 2000
REQUEST = {"model": "gpt-5", "messages": [{"role": "user", "content": "Hi"}]}


def recorded_stream(deltas: int) -> bytes:
    """A Responses stream as the API writes it: an event line and a data line per event."""
    response = {"id": "resp_bench", "object": "response", "created_at": 1700000000, "model": "gpt-5-2025",
                "status": "in_progress", "output": [], "usage": None}
    events = [{"type": "response.created", "response": response},
              {"type": "response.in_progress", "response": response},
              {"type": "response.output_item.added", "output_index": 0,
               "item": {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress",
                        "content": []}},
              {"type": "response.content_part.added", "item_id": "msg_1", "output_index": 0, "content_index": 0,
               "part": {"type": "output_text", "text": "", "annotations": []}}]
    events += [{"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0, "content_index": 0,
                "delta": f"tok{i} ", "logprobs": []} for i in range(deltas)]
    text = "".join(f"tok{i} " for i in range(deltas))
    item = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}
    events += [{"type": "response.output_text.done", "item_id": "msg_1", "output_index": 0, "content_index": 0,
                "text": text},
               {"type": "response.output_item.done", "output_index": 0, "item": item},
               {"type": "response.completed",
                "response": response | {"status": "completed", "output": [item],
                                        "usage": {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0},
                                                  "output_tokens": deltas,
                                                  "output_tokens_details": {"reasoning_tokens": 0},
                                                  "total_tokens": 12 + deltas}}}]
    out = []
    for n, e in enumerate(events):
        e = e | {"sequence_number": n}
        out.append(f"event: {e['type']}\ndata: {json.dumps(e, separators=(',', ':'))}\n\n")
    return "".join(out).encode()


async def korvel_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def sdk_round(client) -> int:
    n = 0
    stream = await client.responses.create(model="gpt-5", input="Hi", stream=True)
    async for _ in stream:
        n += 1
    return n



async def main() -> int:
    pb.require("openai")
    import openai

    with pb.replay_server(recorded_stream(DELTAS), b"{}", "body") as url:
        handle = kg.ProviderRuntime().openai_responses("openai", url + "/v1", "sk-bench")
        client = openai.AsyncOpenAI(base_url=url + "/v1", api_key="sk-bench", max_retries=0)
        ours = await pb.cpu_per_event(korvel_round, handle)
        theirs = await pb.cpu_per_event(sdk_round, client)
        await client.close()
    ratio = ours / theirs
    ok = ratio <= 1 / 3
    print("Responses stream decoding and delivery, CPU time per event (client process, all threads)")
    print(f"  korvel_gateway: {ours * 1e6:8.2f} us/event")
    print(f"  openai SDK:     {theirs * 1e6:8.2f} us/event")
    print(f"  ratio: {ratio:.2f} of the SDK's (target <= 0.33) -> {'ok' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
