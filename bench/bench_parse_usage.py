"""parse_usage against the pure-Python baseline on a Chat Completions body."""

import sys

import _support

import korvel_gateway as kg


def main() -> int:
    baseline = _support.load_baseline()
    text = _support.read_body("openai_chat_completion.json")
    assert kg.parse_usage("openai", text) == baseline.parse_usage("openai", text)

    def ours(n, parse=kg.parse_usage):
        for _ in range(n):
            parse("openai", text)

    def theirs(n, parse=baseline.parse_usage):
        for _ in range(n):
            parse("openai", text)

    a = _support.best_per_call(ours, 200_000) * 1e9
    b = _support.best_per_call(theirs, 50_000) * 1e9
    ok = _support.report("parse_usage on openai_chat_completion.json", a, b, "ns/call", b / a, 8, "faster")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
