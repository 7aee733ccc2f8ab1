"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/)
from the sample bodies in tests/fuzz/bodies and the recorded-style streams
below. Run it again after changing either; the output is deterministic."""

import hashlib
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
BODIES = {p.stem: p.read_bytes().strip() for p in sorted((HERE / "bodies").glob("*.json"))}
FAMILIES = ["openai", "responses", "anthropic", "gemini", "cohere", "ollama"]
BODY_OF = {
    "openai": "openai_chat_completion",
    "responses": "openai_responses",
    "anthropic": "anthropic_message",
    "gemini": "gemini_generate_content",
    "cohere": "cohere_chat",
    "ollama": "ollama_chat",
}


def sse(*events, done=False, eol="\n"):
    out = "".join(f"data: {json.dumps(e, ensure_ascii=False)}{eol}{eol}" for e in events)
    return out + (f"data: [DONE]{eol}{eol}" if done else "")


def ndjson(*lines):
    return "".join(json.dumps(line, ensure_ascii=False) + "\n" for line in lines)


def chat(delta, finish=None, usage=None):
    event = {"id": "chatcmpl-1", "model": "gpt-4o", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        event["usage"] = usage
    return event


STREAMS = {
    "openai": [
        sse(chat({"role": "assistant", "content": ""}), chat({"content": "Hel"}), chat({"content": "lo, wörld ☁️"}),
            chat({}, "stop"), {"id": "chatcmpl-1", "choices": [],
                               "usage": {"prompt_tokens": 12, "completion_tokens": 3,
                                         "prompt_tokens_details": {"cached_tokens": 2},
                                         "completion_tokens_details": {"reasoning_tokens": 1}}}, done=True),
        sse(chat({"tool_calls": [{"index": 0, "id": "call_1", "function": {"name": "get_weather", "arguments": ""}}]}),
            chat({"tool_calls": [{"index": 0, "function": {"arguments": "{\"city\":"}}]}),
            chat({"tool_calls": [{"index": 1, "id": "call_2", "function": {"name": "f", "arguments": "{}"}}]}),
            chat({"tool_calls": [{"index": 0, "function": {"arguments": "\"Oslo\"}"}}]}),
            chat({}, "tool_calls"), done=True, eol="\r\n"),
        sse(chat({"reasoning_content": "think"}), chat({"refusal": "no"}), {"error": {"message": "overloaded"}}),
        ": keep-alive\n\nevent: message\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
    ],
    "responses": [
        sse({"type": "response.created", "response": {"id": "resp_1", "model": "gpt-5", "status": "in_progress"}},
            {"type": "response.output_item.added", "output_index": 0,
             "item": {"type": "function_call", "call_id": "call_1", "name": "get_weather"}},
            {"type": "response.function_call_arguments.delta", "output_index": 0, "delta": "{\"city\":\"Oslo\"}"},
            {"type": "response.output_item.done", "output_index": 0},
            {"type": "response.output_text.delta", "delta": "Hello"},
            {"type": "response.reasoning_summary_text.delta", "delta": "why"},
            {"type": "response.refusal.delta", "delta": "no"},
            {"type": "response.completed", "response": {"status": "completed", "output": [{"type": "function_call"}],
                                                        "usage": {"input_tokens": 10, "output_tokens": 4,
                                                                  "input_tokens_details": {"cached_tokens": 2},
                                                                  "output_tokens_details": {"reasoning_tokens": 1}}}}),
        sse({"type": "response.output_text.delta", "delta": "cut"},
            {"type": "response.incomplete", "response": {"status": "incomplete",
                                                         "incomplete_details": {"reason": "max_output_tokens"}}}),
        sse({"type": "response.failed", "response": {"status": "failed"}}, {"type": "error", "message": "gone"}),
    ],
    "anthropic": [
        sse({"type": "message_start", "message": {"id": "msg_1", "model": "claude-sonnet-5",
                                                  "usage": {"input_tokens": 25, "output_tokens": 1,
                                                            "cache_creation_input_tokens": 4,
                                                            "cache_read_input_tokens": 9}}},
            {"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "Hm"}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "c2ln"}},
            {"type": "content_block_stop", "index": 0},
            {"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}},
            {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "Zürich ☁️ 👀"}},
            {"type": "ping"},
            {"type": "content_block_start", "index": 2,
             "content_block": {"type": "tool_use", "id": "toolu_A", "name": "get_weather", "input": {}}},
            {"type": "content_block_delta", "index": 2,
             "delta": {"type": "input_json_delta", "partial_json": "{\"city\": \"Zür"}},
            {"type": "content_block_stop", "index": 2},
            {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 89}},
            {"type": "message_stop"}),
        "event: error\n" + sse({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}),
    ],
    "gemini": [
        sse({"responseId": "g1", "modelVersion": "gemini-2.5-pro",
             "candidates": [{"content": {"parts": [{"text": "Let me", "thought": True}, {"text": "Hello"}]}}]},
            {"candidates": [{"content": {"parts": [{"functionCall": {"name": "get_weather", "args": {"city": "Oslo"}}},
                                                   {"functionCall": {"id": "c2", "name": "f", "args": {}}}]},
                             "finishReason": "STOP"}],
             "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 5, "cachedContentTokenCount": 2,
                               "thoughtsTokenCount": 3, "totalTokenCount": 20}}, eol="\r\n"),
        sse({"candidates": [{"finishReason": "SAFETY"}]}, {"error": {"code": 503, "message": "unavailable"}}),
    ],
    "cohere": [
        sse({"id": "c1", "type": "message-start", "delta": {"message": {"role": "assistant"}}},
            {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": "Hé"}}}},
            {"type": "tool-plan-delta", "delta": {"message": {"tool_plan": "call it"}}},
            {"type": "tool-call-start", "index": 0,
             "delta": {"message": {"tool_calls": {"id": "get_weather_1", "type": "function",
                                                  "function": {"name": "get_weather", "arguments": ""}}}}},
            {"type": "tool-call-delta", "index": 0,
             "delta": {"message": {"tool_calls": {"function": {"arguments": "{\"city\":\"Oslo\"}"}}}}},
            {"type": "tool-call-end", "index": 0},
            {"type": "message-end", "delta": {"finish_reason": "TOOL_CALL",
                                              "usage": {"billed_units": {"input_tokens": 5, "output_tokens": 2},
                                                        "tokens": {"input_tokens": 9, "output_tokens": 2}}}}),
        sse({"type": "error", "error": {"message": "boom"}}),
    ],
    "ollama": [
        ndjson({"model": "llama3.2", "created_at": "2026-12-12T15:20:11Z",
                "message": {"role": "assistant", "content": "Hello", "thinking": "hm"}, "done": False},
               {"model": "llama3.2", "created_at": "2026-12-12T15:20:11Z",
                "message": {"role": "assistant", "content": "",
                            "tool_calls": [{"function": {"name": "get_weather", "arguments": {"city": "Oslo"}}}]},
                "done": False},
               {"model": "llama3.2", "created_at": "2026-12-12T15:20:12Z", "message": {"role": "assistant", "content": ""},
                "done": True, "done_reason": "stop", "prompt_eval_count": 26, "eval_count": 12,
                "total_duration": 4883583458}),
        ndjson({"error": "model not found"}),
    ],
}

REQUESTS = [
    {"model": "m", "messages": [{"role": "user", "content": "Hi"}]},
    {"model": "gpt-5", "max_output_tokens": 512, "temperature": 0.5, "top_p": 0.9, "stop": ["x"],
     "messages": [{"role": "system", "content": "Be brief."}, {"role": "developer", "content": "Dev."},
                  {"role": "user", "content": [{"type": "text", "text": "What is this?"},
                                               {"type": "image", "url": "https://example.invalid/a.png"}]},
                  {"role": "assistant", "content": "Let me check.",
                   "tool_calls": [{"id": "call_1", "name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"}]},
                  {"role": "tool", "tool_call_id": "call_1", "content": "12 C"}],
     "tools": [{"name": "get_weather", "description": "Weather", "parameters": {"type": "object",
                                                                               "properties": {"city": {"type": "string"}}}}],
     "tool_choice": "auto", "extensions": {"anthropic": {"top_k": 3}}},
]

HEADERS = [
    {"X-Trace": "abc", "anthropic-beta": "tools-2024"},
    {"X-A": "v\u00e4\u6f22", "x-a": "again"},
    {"X-Bad": "a\r\nInjected: 1"},
]

EVENT_LINE = ('{"schema_version":"1","request_id":"req_1741570283000_0","occurred_at":"2025-03-10T01:31:23.0412Z",'
              '"provider":"openai","model":"gpt-4o","backend":"external","virtual_key_id":"vk_alice",'
              '"subject_id":"alice","group_id":"platform","session_id":"s-1","tokens_in":1117,"tokens_out":46,'
              '"cache_creation_tokens":0,"cache_read_tokens":0,"usage_completeness":"final",'
              '"usage_basis":"provider_reported","attempts":1,"outcome":"success","reasoning_included":true}')
EVENT_FULL = EVENT_LINE[:-1] + (',"route":"chat","reasoning_tokens":3,"upstream_request_id":"u1","gpu_seconds":0.5,'
                                '"duration_ms":120,"duration_source":"origin","time_to_first_token_ms":30,'
                                '"time_to_first_token_source":"boundary"}')


def corpus():
    out = {name: [] for name in ("usage_parsers", "chat_contract", "stream_decoders", "usage_sniffers",
                                 "header_json", "event_line")}
    for body in BODIES.values():
        out["usage_parsers"].append(body)
    out["usage_parsers"].append(b'{"usage":{"prompt_tokens":1e400,"completion_tokens":123456789012345678901234}}')
    for request in REQUESTS:
        out["chat_contract"].append(b"\x00" + json.dumps(request).encode())
    for i, family in enumerate(FAMILIES):
        out["chat_contract"].append(bytes([i + 1]) + BODIES[BODY_OF[family]])
    out["chat_contract"].append(b"\x07\x00" + b'{"error":{"message":"bad request","type":"invalid_request_error"}}')
    for i, family in enumerate(FAMILIES):
        for n, stream in enumerate(STREAMS[family]):
            out["stream_decoders"].append(bytes([i, n * 37 % 256]) + stream.encode())
            out["usage_sniffers"].append(stream.encode())
    for headers in HEADERS:
        out["header_json"].append(json.dumps(headers, ensure_ascii=False).encode())
    out["event_line"] += [EVENT_LINE.encode(), EVENT_FULL.encode(), (EVENT_LINE[:57] + EVENT_FULL).encode()]
    return out


def main():
    root = HERE / "corpus"
    shutil.rmtree(root, ignore_errors=True)
    for target, seeds in corpus().items():
        folder = root / target
        folder.mkdir(parents=True)
        for seed in seeds:
            (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main()
