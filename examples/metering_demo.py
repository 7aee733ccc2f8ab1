"""Metering with korvel_gateway, end to end.

Two teams get virtual keys and token budgets; their agents' model calls are
metered from raw provider response bodies (one of every shape Korvel reads)
and from bare token counts; every event lands in a JSON Lines sink file; the
gateway's snapshots fold the events per team and per model; a budget check
refuses a call that would overspend; and finally the report command reads the
sink file back.

Run it with `make demo` or `python examples/metering_demo.py`.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

import korvel_gateway as kg
from korvel_gateway.__main__ import format_table

# Small response bodies in each provider's own shape, trimmed to what matters.
BODIES = {
    "openai": {
        "model": "gpt-4o-mini",
        "body": {
            "id": "chatcmpl-1",
            "object": "chat.completion",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello!"}, "finish_reason": "stop"}],
            "usage": {
                "prompt_tokens": 1117,
                "completion_tokens": 46,
                "prompt_tokens_details": {"cached_tokens": 1024},
                "completion_tokens_details": {"reasoning_tokens": 0},
            },
        },
    },
    "openai_responses": {
        "model": "gpt-5",
        "body": {
            "id": "resp_1",
            "object": "response",
            "status": "completed",
            "usage": {
                "input_tokens": 1830,
                "input_tokens_details": {"cached_tokens": 1024},
                "output_tokens": 412,
                "output_tokens_details": {"reasoning_tokens": 384},
            },
        },
    },
    "anthropic": {
        "model": "claude-sonnet-4",
        "body": {
            "id": "msg_1",
            "type": "message",
            "content": [{"type": "text", "text": "Hello!"}],
            "usage": {
                "input_tokens": 2095,
                "cache_creation_input_tokens": 1024,
                "cache_read_input_tokens": 4096,
                "output_tokens": 503,
            },
        },
    },
    "gemini": {
        "model": "gemini-2.5-pro",
        "body": {
            "candidates": [{"content": {"parts": [{"text": "Hello!"}], "role": "model"}}],
            "usageMetadata": {
                "promptTokenCount": 1210,
                "candidatesTokenCount": 38,
                "cachedContentTokenCount": 512,
                "thoughtsTokenCount": 70,
            },
        },
    },
    "cohere": {
        "model": "command-r-plus",
        "body": {
            "id": "c-1",
            "message": {"role": "assistant", "content": [{"type": "text", "text": "Hello!"}]},
            "usage": {"billed_units": {"input_tokens": 612, "output_tokens": 11}},
        },
    },
    "ollama": {
        "model": "llama3.2",
        "body": {"model": "llama3.2", "message": {"role": "assistant", "content": "Hello!"},
                 "prompt_eval_count": 26, "eval_count": 12},
    },
    "bedrock": {
        "model": "amazon.titan-text-express-v1",
        "body": {"inputTextTokenCount": 34, "results": [{"tokenCount": 18}, {"tokenCount": 21}]},
    },
}


def print_rows(title: str, rows_json: str, key_title: str) -> None:
    print(f"\n{title}")
    print(format_table(json.loads(rows_json), key_title))


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="korvel-demo-") as folder:
        sink = Path(folder) / "usage.jsonl"
        gateway = kg.Gateway(sink_path=str(sink))

        # Two teams: the platform team shares one group budget; research has a
        # tighter budget. Keys carry an opaque upstream reference, never a secret.
        gateway.add_virtual_key("vk_alice", subject="alice", group="platform", upstream="vault:openai/platform")
        gateway.add_virtual_key("vk_bob", subject="bob", group="platform", upstream="vault:anthropic/platform")
        gateway.add_virtual_key("vk_carol", subject="carol", group="research", upstream="vault:gemini/research")
        gateway.set_budget("group:platform", 50_000)
        gateway.set_budget("group:research", 15_000)

        # Metering from raw response bodies: Korvel picks the parser by provider.
        keys = ["vk_alice", "vk_bob", "vk_carol"]
        for i, (provider, sample) in enumerate(BODIES.items()):
            event = gateway.meter(keys[i % 3], provider, sample["model"], json.dumps(sample["body"]),
                                  session_id=f"session-{i % 2}", route="chat")
            print(f"{event['request_id']:>24}  {provider:<17} {event['model']:<29} "
                  f"in={event['tokens_in']:<5} out={event['tokens_out']:<4} "
                  f"cache_read={event['cache_read_tokens']:<5} reasoning={event['reasoning_tokens']}")

        # Metering from counts the host already has (any provider, no parsing).
        gateway.meter_tokens("vk_carol", "vllm", "qwen2.5-72b", tokens_in=4_000, tokens_out=900)
        gateway.meter_tokens("vk_alice", "openai", "gpt-4o-mini", 350, 120, cache_read_tokens=2_048)

        # A provider Korvel does not read natively: the host supplies a parser.
        gateway.register_parser("acme", lambda text: {"tokens_in": len(text) // 4, "tokens_out": 10})
        gateway.meter("vk_carol", "acme", "acme-large", "some response text the host understands")

        print_rows("Usage per group:", gateway.usage_snapshot_json("group"), "group")
        print_rows("Usage per model:", gateway.usage_snapshot_json("model"), "model")

        # Budgets are advisory: metering never refuses, so ask before calling.
        print("\nBudget checks before the next 5,000-token call:")
        for scope in ("group:platform", "group:research"):
            verdict = "allowed" if gateway.check_budget(scope, 5_000) else "REFUSED: would exceed the budget"
            print(f"  check_budget({scope!r}, 5000) with {gateway.spent(scope)} spent -> {verdict}")

        lines = sink.read_text().splitlines()
        print(f"\nThe sink {sink.name} holds {len(lines)} events, one JSON line each; the first:")
        print(lines[0])

        print(f"\n$ python -m korvel_gateway report {sink.name} --by subject")
        sys.stdout.flush()
        subprocess.run([sys.executable, "-m", "korvel_gateway", "report", str(sink), "--by", "subject"], check=True)


if __name__ == "__main__":
    main()
