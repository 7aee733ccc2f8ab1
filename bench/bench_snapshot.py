"""Gateway.usage_snapshot_json over 1,000,000 stored events: korvel_gateway's
fold against the pure-Python baseline's, per event, in the same process.
Target: at least 10x faster per event."""

import time

from _support import load_baseline, read_body, report

import korvel_gateway as kg

TARGET = 10.0
EVENTS = 1_000_000
MODELS = ["gpt-4o", "gpt-4o-mini", "o3", "claude-sonnet-4"]


def fill(gw, body):
    for key, group in (("vk_alice", "platform"), ("vk_bob", "research"), ("vk_carol", None)):
        gw.add_virtual_key(key, subject=key[3:], group=group)
    keys = ["vk_alice", "vk_bob", "vk_carol"]
    meter, meter_tokens = gw.meter, gw.meter_tokens
    for i in range(EVENTS):
        if i % 2:
            meter(keys[i % 3], "openai", MODELS[i % 4], body, f"session-{i % 7}")
        else:
            meter_tokens(keys[i % 3], "anthropic", MODELS[i % 4], 100 + i % 50, 20, 0, 5, f"session-{i % 7}")


def fold_time(gw, dimension):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        out = gw.usage_snapshot_json(dimension)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    baseline = load_baseline()
    body = read_body("openai_chat_completion.json")
    ours, theirs = kg.Gateway(), baseline.Gateway()
    fill(ours, body)
    fill(theirs, body)
    for dimension in ("model", "session", "total"):
        t_ours, rows_ours = fold_time(ours, dimension)
        t_theirs, rows_theirs = fold_time(theirs, dimension)
        assert rows_ours == rows_theirs, f"rows differ for {dimension}"
        report(f"usage_snapshot_json({dimension!r}) over {EVENTS:,} events", t_ours / EVENTS * 1e9,
               t_theirs / EVENTS * 1e9, "ns/event", t_theirs / t_ours, TARGET, "faster")


if __name__ == "__main__":
    main()
