"""Read token usage out of response bodies of every provider shape."""

import json

import korvel_gateway as kg

BODIES = {
    "openai": {"id": "chatcmpl-1", "usage": {"prompt_tokens": 1117, "completion_tokens": 46,
                                             "prompt_tokens_details": {"cached_tokens": 1024},
                                             "completion_tokens_details": {"reasoning_tokens": 0}}},
    "responses": {"id": "resp_1", "usage": {"input_tokens": 328, "output_tokens": 52,
                                            "input_tokens_details": {"cached_tokens": 0},
                                            "output_tokens_details": {"reasoning_tokens": 32}}},
    "anthropic": {"id": "msg_1", "usage": {"input_tokens": 2095, "output_tokens": 503,
                                           "cache_creation_input_tokens": 0, "cache_read_input_tokens": 1800}},
    "gemini": {"usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 88, "thoughtsTokenCount": 310}},
    "cohere": {"usage": {"billed_units": {"input_tokens": 5, "output_tokens": 418},
                         "tokens": {"input_tokens": 71, "output_tokens": 418}}},
    "ollama": {"model": "llama3.2", "prompt_eval_count": 26, "eval_count": 298},
    "bedrock": {"inputTextTokenCount": 8, "results": [{"tokenCount": 120}]},
}

COLUMNS = ["tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens", "reasoning_tokens",
           "reasoning_included"]


def main() -> None:
    print(f"korvel_gateway: wire contract v{kg.wire_contract_version()}, "
          f"chat contract v{kg.chat_contract_version()}.{kg.chat_contract_minor()}\n")
    print(f"{'provider':<10}" + "".join(f"{c:>22}" for c in COLUMNS))
    for provider, body in BODIES.items():
        usage = kg.parse_usage(provider, json.dumps(body))
        print(f"{provider:<10}" + "".join(f"{str(usage[c]):>22}" for c in COLUMNS))
    try:
        kg.parse_usage("openai", "{not json")
    except ValueError as err:
        print(f"\nbad body -> ValueError: {err}")


if __name__ == "__main__":
    main()
