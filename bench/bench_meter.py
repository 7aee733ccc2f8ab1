"""Gateway.meter on a Chat Completions body, no sink: korvel_gateway against
the pure-Python baseline in the same process. Target: at least 5x faster."""

from _support import best_per_call, load_baseline, read_body, report

import korvel_gateway as kg

TARGET = 5.0
CALLS = 50_000


def main():
    baseline = load_baseline()
    body = read_body("openai_chat_completion.json")
    ours, theirs = kg.Gateway(), baseline.Gateway()
    for gw in (ours, theirs):
        gw.add_virtual_key("vk_bench", subject="alice", group="platform")

    def run(gw):
        meter = gw.meter

        def calls(n):
            for i in range(n):
                meter("vk_bench", "openai", "gpt-4o", body, "session-1")

        return calls

    t_ours = best_per_call(run(ours), CALLS)
    t_theirs = best_per_call(run(theirs), CALLS)
    report("meter (openai_chat_completion.json, no sink)", t_ours * 1e6, t_theirs * 1e6, "us/call",
           t_theirs / t_ours, TARGET, "faster")


if __name__ == "__main__":
    main()
