"""CPU time per delivered stream event, side by side in one run:

1. a metered stream against the same stream unmetered (target: at most 10 %
   more), the gateway writing its sink line to a real file;
2. `stream()` delivering dicts against `stream_json()` followed by
   `json.loads` (target: cheaper).

Both over the same OpenAI-compatible Chat Completions bytes, replayed by a
local server in a separate process (only the client's CPU is counted)."""

import asyncio
import json
import sys
import tempfile
from pathlib import Path

import _provider_bench as pb

import korvel_gateway as kg

EVENTS = 2000
REQUEST = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Tell me a story."}]}


def stream_bytes() -> bytes:
    chunks = [{"id": "c1", "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": {"role": "assistant"}}]}]
    chunks += [{"id": "c1", "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": {"content": f" token{i}"}}]}
               for i in range(EVENTS)]
    chunks.append({"id": "c1", "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    chunks.append({"id": "c1", "model": "gpt-4o-mini", "choices": [],
                   "usage": {"prompt_tokens": 12, "completion_tokens": EVENTS}})
    lines = [f"data: {json.dumps(c, separators=(',', ':'))}\n\n" for c in chunks] + ["data: [DONE]\n\n"]
    return "".join(lines).encode()


def complete_bytes() -> bytes:
    return json.dumps({"id": "c1", "model": "gpt-4o-mini", "choices": [{"index": 0, "message": {
        "role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 1}}).encode()


async def text_round(handle) -> int:
    n = 0
    async for _ in handle.stream_json(json.dumps(REQUEST)):
        n += 1
    return n


async def loads_round(handle) -> int:
    n = 0
    async for event in handle.stream_json(json.dumps(REQUEST)):
        json.loads(event)
        n += 1
    return n


async def dict_round(handle) -> int:
    n = 0
    async for _ in handle.stream(REQUEST):
        n += 1
    return n


async def main() -> int:
    with pb.replay_server(stream_bytes(), complete_bytes()) as url, tempfile.TemporaryDirectory() as tmp:
        plain = kg.ProviderRuntime().openai_compat("openai", url + "/v1/", "sk-bench")
        gateway = kg.Gateway(sink_path=str(Path(tmp, "usage.jsonl")))
        gateway.add_virtual_key("vk_bench", subject="bench")
        metered = plain.metered(gateway, "vk_bench")
        # Interleaved rounds, so drift on a shared machine hits both sides.
        unmetered_cost = metered_cost = float("inf")
        loads_cost = dict_cost = float("inf")
        for _ in range(3):
            unmetered_cost = min(unmetered_cost, await pb.cpu_per_event(text_round, plain, at_least=EVENTS))
            metered_cost = min(metered_cost, await pb.cpu_per_event(text_round, metered, at_least=EVENTS))
            loads_cost = min(loads_cost, await pb.cpu_per_event(loads_round, plain, at_least=EVENTS))
            dict_cost = min(dict_cost, await pb.cpu_per_event(dict_round, plain, at_least=EVENTS))
        lines = Path(tmp, "usage.jsonl").read_text().splitlines()
    overhead = metered_cost / unmetered_cost
    ok_metered = overhead <= 1.10
    ok_dicts = dict_cost < loads_cost
    print("Metered streams, CPU time per event (client process, all threads)")
    print(f"  unmetered stream_json: {unmetered_cost * 1e6:8.2f} us/event")
    print(f"  metered stream_json:   {metered_cost * 1e6:8.2f} us/event  ({len(lines)} sink lines written)")
    print(f"  ratio: {overhead:.3f} (target <= 1.10) -> {'ok' if ok_metered else 'MISSED'}")
    print("Dicts, CPU time per event")
    print(f"  stream_json + json.loads: {loads_cost * 1e6:8.2f} us/event")
    print(f"  stream (dicts):           {dict_cost * 1e6:8.2f} us/event")
    print(f"  ratio: {dict_cost / loads_cost:.2f} (target < 1) -> {'ok' if ok_dicts else 'MISSED'}")
    return 0 if ok_metered and ok_dicts else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
