"""Memory per stored event over 1,000,000 Gateway.meter calls with a few
distinct keys, models and sessions: korvel_gateway against the pure-Python
baseline, measured as resident-set growth in the same process.
Target: at most one sixth of the baseline's bytes per event."""

import gc

from _support import load_baseline, read_body, rss_bytes

import korvel_gateway as kg

TARGET = 6.0
EVENTS = 1_000_000
MODELS = ["gpt-4o", "gpt-4o-mini", "o3-2025-04-16"]
SESSIONS = [f"session-{i}" for i in range(5)]


def bytes_per_event(make_gateway, body):
    gc.collect()
    before = rss_bytes()
    gw = make_gateway()
    for key, group in (("vk_alice", "platform"), ("vk_bob", "research"), ("vk_carol", None)):
        gw.add_virtual_key(key, subject=key[3:], group=group)
    keys = ["vk_alice", "vk_bob", "vk_carol"]
    meter = gw.meter
    for i in range(EVENTS):
        meter(keys[i % 3], "openai", MODELS[i % 3], body, SESSIONS[i % 5], "chat" if i % 2 else None)
    gc.collect()
    return (rss_bytes() - before) / EVENTS, gw


def main():
    baseline = load_baseline()
    body = read_body("openai_chat_completion.json")
    ours, keep_ours = bytes_per_event(kg.Gateway, body)
    theirs, keep_theirs = bytes_per_event(baseline.Gateway, body)
    ratio = theirs / max(ours, 1e-9)
    ok = ratio >= TARGET
    print(f"memory per stored event over {EVENTS:,} meter calls")
    print(f"  korvel_gateway: {ours:8.1f} bytes/event")
    print(f"  baseline:       {theirs:8.1f} bytes/event")
    print(f"  ratio: {ratio:.1f}x smaller (target >= {TARGET:g}x, i.e. <= {theirs / TARGET:.0f} bytes) "
          f"-> {'ok' if ok else 'MISSED'}")
    del keep_ours, keep_theirs


if __name__ == "__main__":
    main()
