"""Gateway.meter_tokens: korvel_gateway against the pure-Python baseline in
the same process. Target: at least 3x faster."""

from _support import best_per_call, load_baseline, report

import korvel_gateway as kg

TARGET = 3.0
CALLS = 50_000


def main():
    baseline = load_baseline()
    ours, theirs = kg.Gateway(), baseline.Gateway()
    for gw in (ours, theirs):
        gw.add_virtual_key("vk_bench", subject="alice", group="platform")

    def run(gw):
        meter_tokens = gw.meter_tokens

        def calls(n):
            for i in range(n):
                meter_tokens("vk_bench", "anthropic", "claude-sonnet-4", 1200, 340, 0, 800)

        return calls

    t_ours = best_per_call(run(ours), CALLS)
    t_theirs = best_per_call(run(theirs), CALLS)
    report("meter_tokens", t_ours * 1e6, t_theirs * 1e6, "us/call", t_theirs / t_ours, TARGET, "faster")


if __name__ == "__main__":
    main()
