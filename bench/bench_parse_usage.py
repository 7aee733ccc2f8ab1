"""parse_usage against the pure-Python baseline on a Chat Completions body."""

import sys

import _shared

import korvel_gateway as kg


def main() -> int:
    baseline = _shared.baseline_or_exit()
    text = _shared.body("openai_chat_completion.json")
    assert kg.parse_usage("openai", text) == baseline.parse_usage("openai", text)
    ours = _shared.best_per_call(lambda: kg.parse_usage("openai", text), 200_000)
    theirs = _shared.best_per_call(lambda: baseline.parse_usage("openai", text), 50_000)
    return 0 if _shared.report("parse_usage (openai_chat_completion.json)", ours, theirs, 8) else 1


if __name__ == "__main__":
    sys.exit(main())
