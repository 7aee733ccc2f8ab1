"""The chat contract's JSON Schema documents: the set, the layout, the
keywords, and that real documents validate against them."""

import json

import jsonschema
import pytest

import korvel_gateway as kg

DRAFT_07 = "http://json-schema.org/draft-07/schema#"
USAGE_EVENT_ID = "https://korvel.dev/korvel/schemas/usage-event.v1.schema.json"

# name -> (title, names under `definitions`)
DOCUMENTS = {
    "chat-request.v1": (
        "ChatRequestV1",
        ["ChatMessageV1", "ContentPart", "MessageContent", "RequestMetadataV1", "ThinkingV1",
         "ToolCallV1", "ToolChoiceMode", "ToolChoiceV1", "ToolDefinitionV1"],
    ),
    "chat-response.v1": (
        "ChatResponseV1",
        ["AssistantOutputV1", "ContentPart", "FinishReasonV1", "LatencySource", "MessageContent",
         "ToolCallV1", "UsageBasis", "UsageCompleteness", "UsageV2"],
    ),
    "chat-stream-event.v1": (
        "ChatStreamEventV1",
        ["FinishReasonV1", "LatencySource", "ProviderErrorV1", "UsageBasis", "UsageCompleteness", "UsageV2"],
    ),
    "provider-descriptor.v1": (
        "ProviderDescriptorV1",
        ["EndpointFamilyV1", "ModelDescriptorV1", "ProviderCapabilitiesV1"],
    ),
    "provider-error.v1": ("ProviderErrorV1", []),
    "run-cost-tree.v1": ("RunCostTreeV1", ["LatencySummary", "RunUsageNodeV1", "UsageAggregateV1"]),
    "usage-aggregate.v1": ("UsageAggregateV1", ["LatencySummary"]),
    "usage-event.v1": ("UsageEvent", ["Backend", "LatencySource", "UsageBasis", "UsageCompleteness"]),
    "usage.v2": ("UsageV2", ["LatencySource", "UsageBasis", "UsageCompleteness"]),
}

KEYWORD_ORDER = [
    "$schema", "$id", "title", "description", "default", "type", "format", "enum", "const", "allOf",
    "anyOf", "oneOf", "minimum", "minLength", "items", "required", "properties", "additionalProperties",
    "$ref", "definitions",
]

CAPABILITY_KEYS = ["streaming", "tools", "parallel_tool_calls", "vision", "audio_input", "file_input",
                   "structured_output", "reasoning", "prompt_cache_usage"]


@pytest.fixture(scope="module")
def texts():
    return {name: kg.chat_contract_schema_json(name) for name in DOCUMENTS}


@pytest.fixture(scope="module")
def docs(texts):
    return {name: json.loads(text) for name, text in texts.items()}


def subschemas(schema):
    """Every schema object in a document, the document itself first."""
    if not isinstance(schema, dict):
        return
    yield schema
    for key in ("definitions", "properties"):
        for sub in schema.get(key, {}).values():
            yield from subschemas(sub)
    for key in ("items", "additionalProperties"):
        if key in schema:
            yield from subschemas(schema[key])
    for key in ("allOf", "anyOf", "oneOf"):
        for sub in schema.get(key, []):
            yield from subschemas(sub)


@pytest.mark.parametrize("name", DOCUMENTS)
def test_document_is_a_draft07_schema_of_its_root_type(docs, name):
    doc = docs[name]
    title, definitions = DOCUMENTS[name]
    jsonschema.Draft7Validator.check_schema(doc)
    assert doc["$schema"] == DRAFT_07
    assert doc["title"] == title
    assert sorted(doc.get("definitions", {})) == definitions
    assert title not in doc.get("definitions", {})
    # Every reference lands on a definition of the same document.
    text = json.dumps(doc)
    for definition in definitions:
        assert f'"#/definitions/{definition}"' in text
    for sub in subschemas(doc):
        if "$ref" in sub:
            assert sub["$ref"].removeprefix("#/definitions/") in doc["definitions"]


@pytest.mark.parametrize("name", DOCUMENTS)
def test_layout_is_two_space_pretty_json_with_one_final_line_feed(texts, name):
    text = texts[name]
    assert text.endswith("}\n") and not text.endswith("\n\n")
    # Python's indent=2 writer has exactly the published layout: one member
    # per line, ": " after keys, nested levels two spaces deeper, [] and {}.
    assert json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n" == text
    assert kg.chat_contract_schema_json(name) == text
    assert kg.chat_contract_schema_json(name + ".schema.json") == text


@pytest.mark.parametrize("name", DOCUMENTS)
def test_keywords_required_and_maps_are_ordered(docs, name):
    for i, sub in enumerate(subschemas(docs[name])):
        keys = list(sub)
        assert all(k in KEYWORD_ORDER for k in keys), keys
        assert keys == sorted(keys, key=KEYWORD_ORDER.index)
        assert "title" not in sub or i == 0, "only the root carries a title"
        assert "$ref" not in sub or keys == ["$ref"], "a $ref never has siblings"
        if "required" in sub:
            assert sub["required"] == sorted(sub["required"]) and sub["required"]
        for key in ("properties", "definitions"):
            if key in sub:
                assert list(sub[key]) == sorted(sub[key])
        if isinstance(sub.get("default"), dict):
            assert list(sub["default"]) == sorted(sub["default"])


def test_only_the_usage_event_document_is_patched(texts, docs):
    for name, text in texts.items():
        if name == "usage-event.v1":
            continue
        for marker in ('"$id"', '"const"', '"minLength"', '"date-time"'):
            assert marker not in text, (name, marker)
        assert "additionalProperties" not in docs[name]

    doc, text = docs["usage-event.v1"], texts["usage-event.v1"]
    assert list(doc)[:3] == ["$schema", "$id", "title"]
    assert doc["$id"] == USAGE_EVENT_ID
    assert doc["additionalProperties"] is True
    assert list(doc)[-2:] == ["additionalProperties", "definitions"]
    props = doc["properties"]
    for key in ("request_id", "provider", "model"):
        assert props[key]["minLength"] == 1
    assert props["schema_version"]["const"] == "1"
    assert props["occurred_at"]["format"] == "date-time"
    assert list(props["attempts"]) == ["description", "default", "type", "format", "minimum"]
    assert '"minimum": 1.0' in text
    assert list(props["gpu_seconds"]) == ["description", "type", "format", "minimum"]
    assert props["gpu_seconds"]["minimum"] == 0
    assert doc["required"] == ["backend", "model", "occurred_at", "provider", "request_id", "schema_version",
                               "tokens_in", "tokens_out"]


ALL_FALSE = {key: False for key in sorted(CAPABILITY_KEYS)}


@pytest.mark.parametrize(
    "name, path, expected",
    [
        pytest.param("chat-request.v1", "properties/schema_version", "1", id="request-schema-version"),
        pytest.param("chat-request.v1", "properties/metadata", {}, id="request-metadata"),
        pytest.param("chat-response.v1", "properties/schema_version", "1", id="response-schema-version"),
        pytest.param("provider-descriptor.v1", "properties/schema_version", "1", id="descriptor-schema-version"),
        pytest.param("provider-descriptor.v1", "properties/capabilities", ALL_FALSE, id="descriptor-caps"),
        pytest.param("provider-descriptor.v1", "definitions/ModelDescriptorV1/properties/capabilities",
                     ALL_FALSE, id="model-caps"),
        pytest.param("usage.v2", "properties/completeness", "unavailable", id="usage-completeness"),
        pytest.param("usage.v2", "properties/basis", "provider_reported", id="usage-basis"),
        pytest.param("usage.v2", "properties/attempts", 1, id="usage-attempts"),
        pytest.param("usage-event.v1", "properties/cache_creation_tokens", 0, id="event-cache-creation"),
        pytest.param("usage-event.v1", "properties/cache_read_tokens", 0, id="event-cache-read"),
        pytest.param("usage-event.v1", "properties/usage_completeness", "unavailable", id="event-completeness"),
        pytest.param("usage-event.v1", "properties/usage_basis", "provider_reported", id="event-basis"),
        pytest.param("usage-event.v1", "properties/attempts", 1, id="event-attempts"),
    ]
    + [
        pytest.param("provider-descriptor.v1", f"definitions/ProviderCapabilitiesV1/properties/{key}", False,
                     id=f"capability-{key}")
        for key in CAPABILITY_KEYS
    ],
)
def test_defaults(docs, name, path, expected):
    node = docs[name]
    for part in path.split("/"):
        node = node[part]
    assert node["default"] == expected
    assert type(node["default"]) is type(expected)


def test_defaults_appear_nowhere_else(docs):
    defaults = sum(1 for doc in docs.values() for sub in subschemas(doc) if "default" in sub)
    # The table above, counted per document: ProviderCapabilitiesV1 and
    # UsageV2 recur in several documents.
    expected = {
        "chat-request.v1": 2, "chat-response.v1": 1 + 3, "chat-stream-event.v1": 3,
        "provider-descriptor.v1": 3 + 9, "provider-error.v1": 0, "run-cost-tree.v1": 0,
        "usage-aggregate.v1": 0, "usage-event.v1": 5, "usage.v2": 3,
    }
    assert defaults == sum(expected.values())


def test_chat_request_shapes(docs, texts):
    doc = docs["chat-request.v1"]
    props = doc["properties"]
    assert doc["required"] == ["messages", "model"]
    assert "default" not in props["include_native_response"]
    assert props["include_native_response"]["type"] == "boolean"
    assert props["metadata"] == {"default": {}, "allOf": [{"$ref": "#/definitions/RequestMetadataV1"}]}
    assert props["temperature"] == {"type": ["number", "null"], "format": "double"}
    assert props["max_output_tokens"] == {"type": ["integer", "null"], "format": "uint64", "minimum": 0.0}
    assert '"minimum": 0.0' in texts["chat-request.v1"]
    assert props["seed"] == {"type": ["integer", "null"], "format": "int64"}
    assert props["stop"] == {"type": ["array", "null"], "items": {"type": "string"}}
    assert props["response_format"] is True
    assert props["extensions"] == {"type": "object", "additionalProperties": True}
    assert props["tool_choice"] == {"anyOf": [{"$ref": "#/definitions/ToolChoiceV1"}, {"type": "null"}]}
    assert props["reasoning_effort"]["type"] == ["string", "null"]
    assert props["tools"] == {"type": "array", "items": {"$ref": "#/definitions/ToolDefinitionV1"}}

    defs = doc["definitions"]
    roles = [alt["properties"]["role"]["enum"] for alt in defs["ChatMessageV1"]["oneOf"]]
    assert roles == [["developer"], ["system"], ["user"], ["assistant"], ["tool"], ["function"]]
    function = defs["ChatMessageV1"]["oneOf"][5]
    assert function["description"] == (
        "Legacy Chat Completions function result; retained for lossless compatibility.")
    assert function["required"] == ["content", "name", "role"]
    assistant = defs["ChatMessageV1"]["oneOf"][3]
    assert assistant["required"] == ["role"]
    assert assistant["properties"]["content"] == {
        "anyOf": [{"$ref": "#/definitions/MessageContent"}, {"type": "null"}]}
    assert sum("description" in alt for alt in defs["ChatMessageV1"]["oneOf"]) == 1
    assert defs["MessageContent"] == {"anyOf": [
        {"type": "string"}, {"type": "array", "items": {"$ref": "#/definitions/ContentPart"}}]}
    assert defs["ToolChoiceV1"] == {"anyOf": [
        {"$ref": "#/definitions/ToolChoiceMode"},
        {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}}]}
    assert defs["ToolChoiceMode"] == {"type": "string", "enum": ["none", "auto", "required"]}
    assert defs["ContentPart"]["oneOf"][3] == {
        "type": "object", "required": ["type"],
        "properties": {"file_data": {"type": ["string", "null"]}, "file_id": {"type": ["string", "null"]},
                       "filename": {"type": ["string", "null"]}, "type": {"type": "string", "enum": ["file"]}}}
    assert "required" not in defs["RequestMetadataV1"]
    assert defs["ToolDefinitionV1"]["properties"]["parameters"] is True


def test_stream_event_alternatives(docs):
    doc = docs["chat-stream-event.v1"]
    alts = {alt["properties"]["event"]["enum"][0]: alt for alt in doc["oneOf"]}
    assert list(alts) == ["response_start", "text_delta", "reasoning_delta", "refusal_delta", "tool_call_start",
                          "tool_call_arguments_delta", "tool_call_end", "usage", "finish", "error"]
    start = alts["response_start"]
    assert start["required"] == ["event", "model"]
    assert start["properties"]["id"] == {"type": ["string", "null"]}
    assert alts["tool_call_start"]["required"] == ["event", "id", "index", "name"]
    assert alts["tool_call_end"]["properties"]["index"] == {"type": "integer", "format": "uint32", "minimum": 0.0}
    assert alts["error"]["properties"]["error"] == {"$ref": "#/definitions/ProviderErrorV1"}
    assert doc["definitions"]["ProviderErrorV1"]["properties"]["http_status"] == {
        "type": ["integer", "null"], "format": "uint16", "minimum": 0.0}


def test_references_with_siblings_move_into_all_of(docs):
    basis = docs["usage.v2"]["properties"]["basis"]
    assert basis == {
        "description": "Whether these counts were measured or estimated (TD-0013 D5).",
        "default": "provider_reported",
        "allOf": [{"$ref": "#/definitions/UsageBasis"}],
    }
    total = docs["run-cost-tree.v1"]["properties"]["total"]
    assert list(total) == ["description", "allOf"]
    assert total["allOf"] == [{"$ref": "#/definitions/UsageAggregateV1"}]
    # A plain reference stays plain.
    assert docs["usage-event.v1"]["properties"]["backend"] == {"$ref": "#/definitions/Backend"}
    latency = docs["usage-aggregate.v1"]["properties"]["latency"]
    assert latency == {"description": "Absent when no call in this row reported a duration.",
                       "anyOf": [{"$ref": "#/definitions/LatencySummary"}, {"type": "null"}]}


def test_enumerations(docs):
    defs = docs["usage-event.v1"]["definitions"]
    assert defs["UsageCompleteness"] == {"type": "string", "enum": ["final", "partial", "unavailable"]}
    assert defs["Backend"] == {
        "description": "The cost basis of a call's backend.",
        "oneOf": [
            {"description": "Provider API \u2014 billed in tokens.", "type": "string", "enum": ["external"]},
            {"description": "Local vLLM/TGI \u2014 billed in GPU-hours; token counts are display-only.",
             "type": "string", "enum": ["self_hosted"]},
        ],
    }
    basis = defs["UsageBasis"]
    assert basis["description"].split("\n\n")[0] == "Where a usage number came from (TD-0013 D5)."
    assert basis["description"].count("\n\n") == 2 and "\n\n\n" not in basis["description"]
    assert [alt["enum"] for alt in basis["oneOf"]] == [["provider_reported"], ["estimated"]]
    assert [alt["enum"] for alt in defs["LatencySource"]["oneOf"]] == [["origin"], ["boundary"]]
    families = docs["provider-descriptor.v1"]["definitions"]["EndpointFamilyV1"]
    assert families == {"type": "string", "enum": [
        "openai_chat_completions", "openai_responses", "anthropic_messages", "gemini_generate_content",
        "cohere_chat", "ollama_chat", "bedrock_converse", "host_callback"]}


def test_descriptions_are_where_the_types_put_them(docs):
    request = docs["chat-request.v1"]
    assert "description" not in request
    assert request["definitions"]["ThinkingV1"]["description"].startswith("Neutral extended-thinking request")
    assert request["definitions"]["RequestMetadataV1"]["properties"]["step_id"]["description"] == (
        "Step within a run (plan/act/verify\u2026); child dimension under `run_id`.")
    assert docs["usage-event.v1"]["properties"]["step_id"]["description"] == (
        "Step within a run; child dimension under `run_id`.")
    assert docs["usage-event.v1"]["description"] == (
        "The neutral, cross-repo boundary object emitted once per model call.\n\n"
        "**No dollars, no tier/SKU names.** Korvel measures; the commercial layer prices (Merrowgate ADR-0047 "
        "D3). Build with [`UsageEvent::new`] + the `with_*` setters.")
    assert docs["chat-request.v1"]["properties"]["reasoning_effort"]["description"].count(
        '`extensions["openai"]`') == 1
    tree = docs["run-cost-tree.v1"]
    assert tree["description"].startswith("The cost tree of one agent run (ADR-0005 D7)")
    node = tree["definitions"]["RunUsageNodeV1"]
    assert node["required"] == ["own", "rollup", "step_id"]
    assert node["properties"]["children"] == {"type": "array", "items": {"$ref": "#/definitions/RunUsageNodeV1"}}
    assert tree["required"] == ["roots", "run_id", "total"]
    # Only the types and fields that carry a text have one.
    for name in ("chat-response.v1", "provider-descriptor.v1", "provider-error.v1", "usage.v2"):
        assert "description" not in docs[name]


@pytest.mark.parametrize(
    "name, message",
    [
        pytest.param("chat-request", "unknown chat contract schema: chat-request", id="no-version"),
        pytest.param("nope.schema.json", "unknown chat contract schema: nope.schema.json", id="with-suffix"),
        pytest.param(".schema.json", "unknown chat contract schema: .schema.json", id="bare-suffix"),
        pytest.param("", "unknown chat contract schema: ", id="empty"),
        pytest.param("Chat-Request.v1", "unknown chat contract schema: Chat-Request.v1", id="case"),
        pytest.param("usage.v2.schema.json.schema.json",
                     "unknown chat contract schema: usage.v2.schema.json.schema.json", id="double-suffix"),
    ],
)
def test_unknown_document_name(name, message):
    with pytest.raises(KeyError) as err:
        kg.chat_contract_schema_json(name)
    assert err.value.args == (message,)


def test_name_must_be_a_str():
    with pytest.raises(TypeError, match="name"):
        kg.chat_contract_schema_json(b"usage.v2")
    assert kg.chat_contract_schema_json(name="usage.v2") == kg.chat_contract_schema_json("usage.v2")


# ---- Documents validate what the system writes --------------------------


def validator(docs, name):
    return jsonschema.Draft7Validator(docs[name])


SAMPLE_EVENT_LINE = (
    '{"schema_version":"1","request_id":"req_1_1","occurred_at":"2025-01-02T03:04:05.678Z",'
    '"provider":"anthropic","model":"claude-sonnet-4-6","backend":"external","virtual_key_id":"vk_1",'
    '"session_id":"s-1","tokens_in":12,"tokens_out":30,"cache_creation_tokens":0,"cache_read_tokens":4,'
    '"usage_completeness":"final","usage_basis":"provider_reported","attempts":1,"outcome":"success",'
    '"gpu_seconds":0.5,"duration_ms":812,"duration_source":"origin","reasoning_tokens":8,'
    '"reasoning_included":true}'
)


@pytest.mark.parametrize(
    "change, valid",
    [
        pytest.param({}, True, id="as-written"),
        pytest.param({"future_field": 1}, True, id="additive-field"),
        pytest.param({"backend": "self_hosted", "gpu_seconds": 0.0}, True, id="self-hosted"),
        pytest.param({"schema_version": "2"}, False, id="other-version"),
        pytest.param({"provider": ""}, False, id="empty-provider"),
        pytest.param({"request_id": ""}, False, id="empty-request-id"),
        pytest.param({"attempts": 0}, False, id="zero-attempts"),
        pytest.param({"gpu_seconds": -1.0}, False, id="negative-gpu-seconds"),
        pytest.param({"tokens_in": -1}, False, id="negative-count"),
        pytest.param({"backend": "cloud"}, False, id="unknown-backend"),
        pytest.param({"usage_basis": "guessed"}, False, id="unknown-basis"),
        pytest.param({"duration_source": None}, True, id="null-optional"),
    ],
)
def test_usage_event_line_against_its_document(docs, change, valid):
    event = json.loads(SAMPLE_EVENT_LINE)
    event.update(change)
    assert validator(docs, "usage-event.v1").is_valid(event) is valid


def test_usage_event_requires_the_wire_fields(docs):
    v = validator(docs, "usage-event.v1")
    for key in ("schema_version", "request_id", "occurred_at", "provider", "model", "backend", "tokens_in",
                "tokens_out"):
        event = json.loads(SAMPLE_EVENT_LINE)
        del event[key]
        assert not v.is_valid(event), key


SAMPLE_ROWS = json.loads(
    '[{"key":"team-a","calls":3,"tokens_in":30,"tokens_out":12,"cache_creation_tokens":0,'
    '"cache_read_tokens":5,"reasoning_tokens":25,"billable_tokens":72,'
    '"latency":{"samples":2,"p50_ms":100,"p95_ms":250,"ttft_p50_ms":40}},'
    '{"key":"(none)","calls":1,"tokens_in":1,"tokens_out":1,"cache_creation_tokens":0,"cache_read_tokens":0,'
    '"reasoning_tokens":0,"billable_tokens":2}]'
)


def test_aggregate_rows_against_their_document(docs):
    v = validator(docs, "usage-aggregate.v1")
    for row in SAMPLE_ROWS:
        assert v.is_valid(row), list(v.iter_errors(row))
    broken = dict(SAMPLE_ROWS[1], latency={"samples": 1})
    assert not v.is_valid(broken)
    missing = {k: val for k, val in SAMPLE_ROWS[1].items() if k != "billable_tokens"}
    assert not v.is_valid(missing)

    tree = {"run_id": "run-1", "total": SAMPLE_ROWS[0], "roots": [
        {"step_id": "plan", "own": SAMPLE_ROWS[1], "rollup": SAMPLE_ROWS[0],
         "children": [{"step_id": "act", "parent_id": "plan", "own": SAMPLE_ROWS[1], "rollup": SAMPLE_ROWS[1]}]}]}
    assert validator(docs, "run-cost-tree.v1").is_valid(tree)
    tree["roots"][0]["children"][0].pop("rollup")
    assert not validator(docs, "run-cost-tree.v1").is_valid(tree)


@pytest.mark.parametrize(
    "name, instance, valid",
    [
        pytest.param("chat-request.v1", {"model": "m", "messages": []}, True, id="minimal-request"),
        pytest.param("chat-request.v1", {"model": "m", "messages": [
            {"role": "user", "content": [{"type": "text", "text": "hi"}, {"type": "file"}]},
            {"role": "assistant", "content": None,
             "tool_calls": [{"id": "c1", "name": "f", "arguments": "{}"}]},
            {"role": "tool", "content": "42", "tool_call_id": "c1"}],
            "tool_choice": {"name": "f"}, "stop": ["\n"], "metadata": {"run_id": "r"},
            "thinking": {"enabled": True, "budget_tokens": 1024}, "include_native_response": False},
            True, id="full-request"),
        pytest.param("chat-request.v1", {"model": "m"}, False, id="no-messages"),
        pytest.param("chat-request.v1", {"model": "m", "messages": [], "stop": "x"}, False, id="bare-stop"),
        pytest.param("chat-request.v1", {"model": "m", "messages": [], "tool_choice": "sometimes"}, False,
                     id="unknown-tool-choice"),
        pytest.param("chat-request.v1", {"model": "m", "messages": [{"role": "tool", "content": "x"}]}, False,
                     id="tool-without-call-id"),
        pytest.param("chat-request.v1", {"model": "m", "messages": [{"role": "user", "content": None}]}, False,
                     id="user-null-content"),
        pytest.param("chat-response.v1", {"schema_version": "1", "model": "m", "output": {}, "usage": {
            "tokens_in": 1, "tokens_out": 2, "cache_creation_tokens": 0, "cache_read_tokens": 0,
            "completeness": "final", "basis": "provider_reported", "attempts": 1}}, True, id="response"),
        pytest.param("chat-stream-event.v1", {"event": "response_start", "id": None, "model": "m"}, True,
                     id="start-without-id"),
        pytest.param("chat-stream-event.v1", {"event": "error", "error": {
            "code": "rate_limited", "message": "slow down", "retryable": True, "http_status": 429}}, True,
            id="error-event"),
        pytest.param("chat-stream-event.v1", {"event": "finish", "reason": "later"}, False, id="bad-finish"),
        pytest.param("provider-error.v1", {"code": "x", "message": "y"}, False, id="error-no-retryable"),
    ],
)
def test_contract_instances(docs, name, instance, valid):
    assert validator(docs, name).is_valid(instance) is valid


@pytest.mark.parametrize("provider", ["openai", "moonshot", "openrouter", "zai", "qwen", "vantorin", "anthropic",
                                      "gemini", "cohere", "ollama"])
def test_catalog_descriptors_validate_against_their_document(docs, provider):
    v = validator(docs, "provider-descriptor.v1")
    descriptor = json.loads(kg.provider_descriptor_json(provider))
    assert v.is_valid(descriptor), list(v.iter_errors(descriptor))
