/*
 * Builds the constant tables that describe every type of the published chat, catalog and metering
 * contracts, and exposes them through schema_types() and find_schema_type(). Each type's fields,
 * enumeration values, tagged variants or untagged alternatives sit in a constexpr array in an
 * anonymous namespace. The record, enumeration, tagged and untagged helpers wrap those arrays into
 * the TypeInfo entries of kTypes. Types refer to one another only by name through named(), and a
 * reference is resolved by looking that string up in kTypes, which also lets a type refer to
 * itself. All data lives in static storage, so the spans and pointers handed out stay valid for
 * the whole program.
 */
#include "core/chat/schema_types.h"

namespace korvel::chat::schema {

namespace {

// ---- Chat contract: request side ----------------------------------------

constexpr FieldInfo kChatRequestFields[] = {
    defaulted("schema_version", text, "\"1\""),
    required("model", text),
    required("messages", list_of(named("ChatMessageV1"))),
    defaulted_empty("tools", list_of(named("ToolDefinitionV1"))),
    optional("tool_choice", named("ToolChoiceV1")),
    optional("temperature", f64),
    optional("max_output_tokens", u64),
    optional("stop", list_of(text)),
    optional("response_format", json_value),
    optional("seed", i64),
    defaulted_to_type("metadata", named("RequestMetadataV1")),
    optional(
        "reasoning_effort", text,
        "Reasoning effort budget (W3d/G7). OpenAI o-series/GPT-5 and Moonshot kimi-k3 take it as a "
        "top-level `reasoning_effort`; the Responses codec maps it to `reasoning.effort`. Promoted from "
        "`extensions[\"openai\"]` so it is portable across families instead of visible only to the openai "
        "encoder. Vocabulary is the OpenAI one (`low`/`medium`/`high`); other encoders that lack an effort "
        "concept ignore it."),
    optional(
        "thinking", named("ThinkingV1"),
        "Extended-thinking request (W3d/G7). Neutral shape; each encoder maps it to its family-native form "
        "(Anthropic `thinking`, Gemini `thinkingConfig`, OpenAI-compat/ZAI `thinking`). Promoted from "
        "`extensions[<family>]` so it reaches every family through one field."),
    // Published without `default`: the default is a compatibility choice that
    // clients should not read as a recommendation.
    defaulted_unpublished(
        "include_native_response", boolean, "true",
        "Whether adapters re-embed the full native provider response body under "
        "`extensions[<endpoint family>]` on the response. Defaults to true for compatibility; "
        "clients that consume only the neutral contract can opt out to shed bandwidth and "
        "coupling (G8). The `reasoning` extension is unaffected — it is decoded content, not "
        "a native body."),
    defaulted_empty("extensions", json_map),
};

// Every field here is optional, so when ChatRequestV1's defaulted_to_type `metadata` is absent its
// default is an object with none of them set. All ten names also appear as fields of
// kUsageEventFields.
constexpr FieldInfo kRequestMetadataFields[] = {
    optional("session_id", text),
    optional("virtual_key_id", text),
    optional("subject_id", text),
    optional("group_id", text),
    optional("route", text),
    optional("idempotency_key", text,
             "Caller-supplied key for at-most-once semantics across retries of one logical call."),
    optional("run_id", text, "Agent-run identifier; groups every call one run makes (cost-tree root)."),
    optional("step_id", text, "Step within a run (plan/act/verify…); child dimension under `run_id`."),
    optional("parent_id", text,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable."),
    optional("trace_context", text, "W3C `traceparent` value, linking the call into distributed traces."),
};

// `enabled` is required, so a `thinking` object that sets only `budget_tokens` does not satisfy
// this record.
constexpr FieldInfo kThinkingFields[] = {
    required("enabled", boolean),
    optional("budget_tokens", u64),
};

// One table shared by the developer, system and user variants of ChatMessageV1, so a change here
// changes all three roles at once. Unlike the assistant variant, these roles require `content`.
constexpr FieldInfo kSpeakerFields[] = {
    required("content", named("MessageContent")),
    optional("name", text),
};
// `content` is optional here, unlike the other roles, so an assistant turn may carry only
// `tool_calls` or a `refusal`. `tool_calls` defaults to an empty list whose default is not
// published.
constexpr FieldInfo kAssistantMessageFields[] = {
    optional("content", named("MessageContent")),
    optional("name", text),
    defaulted_empty("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", text),
};
// Both fields are required, so a tool message lacking either one fails its `required` presence.
constexpr FieldInfo kToolMessageFields[] = {
    required("content", named("MessageContent")),
    required("tool_call_id", text),
};
// Unlike the speaker variants, `name` is required here.
constexpr FieldInfo kFunctionMessageFields[] = {
    required("content", named("MessageContent")),
    required("name", text),
};
// The `role` key given to tagged() in kTypes picks the variant. Each tag value maps to its own
// field table, and several tags may share one table.
constexpr VariantInfo kChatMessageVariants[] = {
    {"developer", kSpeakerFields},
    {"system", kSpeakerFields},
    {"user", kSpeakerFields},
    {"assistant", kAssistantMessageFields},
    {"tool", kToolMessageFields},
    {"function", kFunctionMessageFields,
     "Legacy Chat Completions function result; retained for lossless compatibility."},
};

// Untagged, so nothing in the JSON names the alternative and a value is told apart only by shape.
// A JSON string matches the first alternative, and an array of ContentPart objects matches the
// second.
constexpr AlternativeInfo kMessageContentAlternatives[] = {
    {text},
    {list_of(named("ContentPart"))},
};

// Each content-part table holds the fields beside the `type` tag. The tag itself is not listed as
// a field, because tagged() supplies the key.
constexpr FieldInfo kTextPartFields[] = {required("text", text)};
// Only `image_url` is required; `detail` may be absent or null.
constexpr FieldInfo kImageUrlPartFields[] = {required("image_url", text), optional("detail", text)};
// Both fields are required, and `data` is carried as text rather than raw bytes.
constexpr FieldInfo kInputAudioPartFields[] = {required("data", text), required("format", text)};
// All three fields are optional, so a file part with none of them still matches this table.
constexpr FieldInfo kFilePartFields[] = {
    optional("file_id", text),
    optional("file_data", text),
    optional("filename", text),
};
// These tag values are the `type` strings accepted for a ContentPart.
constexpr VariantInfo kContentPartVariants[] = {
    {"text", kTextPartFields},
    {"image_url", kImageUrlPartFields},
    {"input_audio", kInputAudioPartFields},
    {"file", kFilePartFields},
};

// Shared through named("ToolCallV1") by the request's assistant messages and the response's
// AssistantOutputV1, so a change here affects both sides of the contract.
constexpr FieldInfo kToolCallFields[] = {
    required("id", text),
    required("name", text),
    required("arguments", text,
             "JSON object encoded as a string, retained incrementally and losslessly across streams."),
    defaulted_empty("extensions", json_map),
};

// `parameters` is any JSON value, and this table checks nothing about its inner shape. `strict` is
// optional and has no published default.
constexpr FieldInfo kToolDefinitionFields[] = {
    required("name", text),
    optional("description", text),
    required("parameters", json_value),
    optional("strict", boolean),
};

// The inline object form of ToolChoiceV1 requires only `name`.
constexpr FieldInfo kToolChoiceFunctionFields[] = {required("name", text)};
// The first alternative is a ToolChoiceMode string. The second is a json_map whose non-empty
// `fields` mark it as an inline object with those fields, so it needs no named type of its own.
// For example, {"name": "search"} matches the second alternative.
constexpr AlternativeInfo kToolChoiceAlternatives[] = {
    {named("ToolChoiceMode")},
    {.shape = json_map, .fields = kToolChoiceFunctionFields}, // an object naming the tool
};

// These are the strings accepted by the first ToolChoiceV1 alternative.
constexpr EnumValue kToolChoiceModeValues[] = {{"none"}, {"auto"}, {"required"}};

// ---- Chat contract: response side ---------------------------------------

constexpr FieldInfo kChatResponseFields[] = {
    defaulted("schema_version", text, "\"1\""),
    optional("id", text),
    required("model", text),
    required("output", named("AssistantOutputV1")),
    optional("finish_reason", named("FinishReasonV1")),
    required("usage", named("UsageV2")),
    defaulted_empty("extensions", json_map),
};

// The content, tool_calls and refusal rules match kAssistantMessageFields, but without `name`.
// ChatResponseV1 requires `output` to be this record.
constexpr FieldInfo kAssistantOutputFields[] = {
    optional("content", named("MessageContent")),
    defaulted_empty("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", text),
};

// These values serve ChatResponseV1's optional `finish_reason` and the stream's `finish` event,
// where `reason` is required.
constexpr EnumValue kFinishReasonValues[] = {{"stop"},           {"length"},        {"tool_calls"},
                                             {"content_filter"}, {"function_call"}, {"unknown"}};

// The four token counts are required, while completeness, basis and attempts are defaulted, so a
// record without them reads as "unavailable", "provider_reported" and 1 attempt. Defaults are JSON
// text: enumeration defaults carry their own quotes, while `attempts` is the bare number 1.
constexpr FieldInfo kUsageV2Fields[] = {
    required("tokens_in", u64),
    required("tokens_out", u64),
    required("cache_creation_tokens", u64),
    required("cache_read_tokens", u64),
    optional("audio_input_tokens", u64),
    optional("audio_output_tokens", u64),
    optional("reasoning_tokens", u64),
    optional("reasoning_included", boolean,
             "True: reasoning is included in tokens_out; false: add it separately. Absent retains legacy "
             "magnitude-based accounting for old records only."),
    optional("accepted_prediction_tokens", u64),
    optional("rejected_prediction_tokens", u64),
    defaulted("completeness", named("UsageCompleteness"), "\"unavailable\""),
    defaulted("basis", named("UsageBasis"), "\"provider_reported\"",
              "Whether these counts were measured or estimated (TD-0013 D5)."),
    defaulted("attempts", u32, "1"),
    optional("outcome", text),
    optional("upstream_request_id", text),
    optional("duration_ms", u64,
             "Wall-clock call duration. Origin-reported when available; otherwise measured at Korvel's typed "
             "boundary (TD-0027 S4)."),
    optional("duration_source", named("LatencySource"),
             "Provenance for `duration_ms`; absent only on legacy/unmeasured records."),
    optional("time_to_first_token_ms", u64,
             "Time from request dispatch to the first streamed event (streaming only). Origin-reported when "
             "available; otherwise measured at Korvel's typed boundary."),
    optional("time_to_first_token_source", named("LatencySource"),
             "Provenance for `time_to_first_token_ms`; absent only on legacy/unmeasured records."),
};

// "unavailable" is the default that both UsageV2 and UsageEvent give their completeness field.
constexpr EnumValue kUsageCompletenessValues[] = {{"final"}, {"partial"}, {"unavailable"}};

// UsageV2's `basis` and UsageEvent's `usage_basis` both default to "provider_reported".
constexpr EnumValue kUsageBasisValues[] = {
    {"provider_reported",
     "Every category came from the provider. The default, because it is what every code path that existed "
     "before this discriminator was introduced actually did."},
    {"estimated",
     "At least one category was derived from a byte count rather than reported. Reached only when a stream "
     "ends before the family had reported that category — never on a completed call."},
};

// These values serve the `*_source` fields of UsageV2 and UsageEvent. Those fields are optional,
// so a record may carry neither value.
constexpr EnumValue kLatencySourceValues[] = {
    {"origin", "Reported by the model-serving origin in its response usage object."},
    {"boundary", "Measured by Korvel around the provider call because the origin omitted the field."},
};

// The field tables for ChatStreamEventV1's variants start here. `id` is optional and `model` is
// required, matching ResponseStart's std::optional<std::string> id and std::string model.
constexpr FieldInfo kResponseStartFields[] = {optional("id", text), required("model", text)};
// One table serves the text, reasoning and refusal deltas, so those three events differ only by
// their `event` tag.
constexpr FieldInfo kDeltaFields[] = {required("delta", text)};
// `index` ties this call to the arguments and end events that follow it with the same index.
constexpr FieldInfo kToolCallStartFields[] = {required("index", u32), required("id", text),
                                              required("name", text)};
// Argument text arrives in fragments keyed by the start event's `index`.
constexpr FieldInfo kToolCallArgumentsFields[] = {required("index", u32), required("delta", text)};
// The end event carries only the index and no other payload.
constexpr FieldInfo kToolCallEndFields[] = {required("index", u32)};
// The usage event wraps a whole UsageV2 record under `usage`, so all of UsageV2's presence rules
// apply inside it.
constexpr FieldInfo kUsageVariantFields[] = {required("usage", named("UsageV2"))};
constexpr FieldInfo kFinishVariantFields[] = {required("reason", named("FinishReasonV1"))};
// `error` wraps a full ProviderErrorV1, so its required code, message and retryable fields also
// apply inside the event.
constexpr FieldInfo kErrorVariantFields[] = {required("error", named("ProviderErrorV1"))};
// The tag values and their order match the kEvents strings that ChatStreamEventV1::event() returns
// and the order of its std::variant alternatives. A new event therefore belongs in this table,
// that array and the variant together.
constexpr VariantInfo kStreamEventVariants[] = {
    {"response_start", kResponseStartFields},  {"text_delta", kDeltaFields},
    {"reasoning_delta", kDeltaFields},         {"refusal_delta", kDeltaFields},
    {"tool_call_start", kToolCallStartFields}, {"tool_call_arguments_delta", kToolCallArgumentsFields},
    {"tool_call_end", kToolCallEndFields},     {"usage", kUsageVariantFields},
    {"finish", kFinishVariantFields},          {"error", kErrorVariantFields},
};

// `code`, `message` and `retryable` are required. `http_status` is u16, which holds any
// three-digit status, and `details` defaults to an empty map.
constexpr FieldInfo kProviderErrorFields[] = {
    required("code", text),
    required("message", text),
    required("retryable", boolean),
    optional("http_status", u16),
    optional("provider", text),
    optional("request_id", text),
    defaulted_empty("details", json_map),
};

// ---- Catalog documents ---------------------------------------------------

constexpr EnumValue kEndpointFamilyValues[] = {
    {"openai_chat_completions"}, {"openai_responses"}, {"anthropic_messages"},
    {"gemini_generate_content"}, {"cohere_chat"},      {"ollama_chat"},
    {"bedrock_converse"},        {"host_callback"},
};

// Every capability defaults to false and that default is published, so a descriptor that omits the
// object, or any key inside it, claims no capability.
constexpr FieldInfo kCapabilitiesFields[] = {
    defaulted("streaming", boolean, "false"),           defaulted("tools", boolean, "false"),
    defaulted("parallel_tool_calls", boolean, "false"), defaulted("vision", boolean, "false"),
    defaulted("audio_input", boolean, "false"),         defaulted("file_input", boolean, "false"),
    defaulted("structured_output", boolean, "false"),   defaulted("reasoning", boolean, "false"),
    defaulted("prompt_cache_usage", boolean, "false"),
};

// Only `id` is required. When `capabilities` is absent it takes ProviderCapabilitiesV1's own field
// defaults, which are all false.
constexpr FieldInfo kModelDescriptorFields[] = {
    required("id", text),
    defaulted_empty("aliases", list_of(text)),
    optional("max_input_tokens", u64),
    optional("max_output_tokens", u64),
    optional("default_temperature", f64),
    defaulted_to_type("capabilities", named("ProviderCapabilitiesV1")),
    optional("endpoint_url", text),
    defaulted_empty("extensions", json_map),
};

// `schema_version` defaults to the JSON string "1", the value schema_v1() returns. `slug`,
// `endpoint_family` and `base_url` are required, and `models` defaults to an empty list.
constexpr FieldInfo kProviderDescriptorFields[] = {
    defaulted("schema_version", text, "\"1\""),
    required("slug", text),
    defaulted_empty("aliases", list_of(text)),
    required("endpoint_family", named("EndpointFamilyV1")),
    required("base_url", text),
    defaulted_to_type("capabilities", named("ProviderCapabilitiesV1")),
    defaulted_empty("models", list_of(named("ModelDescriptorV1"))),
    defaulted_empty("extensions", json_map),
};

// ---- Metering documents --------------------------------------------------

constexpr EnumValue kBackendValues[] = {
    {"external", "Provider API — billed in tokens."},
    {"self_hosted", "Local vLLM/TGI — billed in GPU-hours; token counts are display-only."},
};

// Unlike the chat records, `schema_version` is required here rather than defaulted. The cache
// counts default to 0 here, whereas UsageV2 requires them. Every field from `virtual_key_id`
// through `trace_context` is optional.
constexpr FieldInfo kUsageEventFields[] = {
    required("schema_version", text,
             "Wire-contract major version. Breaking changes bump this and coordinate consumers."),
    required("request_id", text),
    required("occurred_at", text, "RFC 3339 timestamp of completion (usage finalized)."),
    required("provider", text,
             "Neutral provider slug (anthropic, openai, gemini, bedrock, cohere, vllm, ollama, byo…)."),
    required("model", text),
    required("backend", named("Backend")),
    optional("virtual_key_id", text),
    optional("subject_id", text),
    optional("group_id", text),
    optional("route", text),
    optional(
        "session_id", text,
        "Conversation/session key for prompt-cache + KV affinity (ADR-0047 D9). Preserved end-to-end; never "
        "collapsed to a single value."),
    optional("idempotency_key", text,
             "Caller-supplied key for at-most-once semantics across retries of one logical call."),
    optional("run_id", text, "Agent-run identifier; groups every call one run makes (cost-tree root)."),
    optional("step_id", text, "Step within a run; child dimension under `run_id`."),
    optional("parent_id", text,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable."),
    optional("trace_context", text, "W3C `traceparent` value, linking the event into distributed traces."),
    required("tokens_in", u64),
    required("tokens_out", u64),
    defaulted("cache_creation_tokens", u64, "0"),
    defaulted("cache_read_tokens", u64, "0"),
    defaulted("usage_completeness", named("UsageCompleteness"), "\"unavailable\"",
              "Whether token counts are final, partial, or unavailable for this logical call."),
    defaulted(
        "usage_basis", named("UsageBasis"), "\"provider_reported\"",
        "Whether those counts were measured or estimated (TD-0013 D5). Orthogonal to `usage_completeness`: "
        "an interrupted stream may carry real provider counts or a byte-derived floor, and only this field "
        "tells a consumer which."),
    defaulted("attempts", u32, "1", "Number of upstream attempts made by the runtime for this logical call."),
    optional("outcome", text, "Stable terminal outcome such as `success`, `error`, or `cancelled`."),
    optional("upstream_request_id", text, "Provider-supplied request identifier when one was returned."),
    optional("gpu_seconds", f64, "Self-hosted backends only: GPU-seconds (the cost basis there)."),
    optional("duration_ms", u64,
             "Wall-clock duration of the logical call in milliseconds. See `duration_source`."),
    optional("duration_source", named("LatencySource"),
             "Whether duration was measured at the origin or at Korvel's provider boundary."),
    optional("time_to_first_token_ms", u64,
             "Streams only: milliseconds from request start to the first delivered item. See "
             "`time_to_first_token_source`."),
    optional("time_to_first_token_source", named("LatencySource"),
             "Whether TTFT was measured at the origin or at Korvel's provider boundary."),
    optional("reasoning_tokens", u64,
             "Provider-reported reasoning count (OpenAI `reasoning_tokens`, Gemini `thoughtsTokenCount`). "
             "Inclusion in output is specified by `reasoning_included`; absent when no separate count is "
             "reported."),
    optional("reasoning_included", boolean,
             "True: included in tokens_out; false: separate. Absent preserves legacy accounting."),
};

// `ttft_p50_ms` is optional because only streamed calls report it, while both duration percentiles
// are always present alongside `samples`.
constexpr FieldInfo kLatencySummaryFields[] = {
    required("samples", u64,
             "Calls that reported a duration. Zero means the rest of this struct is meaningless."),
    required("p50_ms", u64),
    required("p95_ms", u64),
    optional("ttft_p50_ms", u64,
             "Time to first token, streams only; `samples` for it may be lower than `samples` above."),
};

// Every count is required, so a row always carries all its totals, even when they are zero. Only
// `latency` may be absent.
constexpr FieldInfo kUsageAggregateFields[] = {
    required("key", text,
             "The group key — a subject/group/provider/model/virtual key/session, or one of [`TOTAL_KEY`] / "
             "[`NONE_KEY`] / [`OVERFLOW_KEY`]."),
    required("calls", u64),
    required("tokens_in", u64),
    required("tokens_out", u64),
    required("cache_creation_tokens", u64),
    required("cache_read_tokens", u64),
    required("reasoning_tokens", u64),
    required("billable_tokens", u64,
             "The ADR-0005 D4 quantity budgets are enforced on, summed **per call**. Not derivable from the "
             "fields above: the reasoning fold is a per-call decision, so comparing summed reasoning against "
             "summed output gives a different — wrong — answer."),
    optional("latency", named("LatencySummary"), "Absent when no call in this row reported a duration."),
};

// `children` refers to RunUsageNodeV1 itself. This works because a named shape is only a string
// resolved through kTypes, not a C++ type.
constexpr FieldInfo kRunUsageNodeFields[] = {
    required("step_id", text,
             "The step this node aggregates, or [`NONE_KEY`] for events that carried no `step_id`."),
    optional(
        "parent_id", text,
        "The parent step, when one was declared. A parent naming no step in this run is an orphan and this "
        "node surfaces as a root (cross-run nesting is out of scope for v1)."),
    required("own", named("UsageAggregateV1"),
             "Spend of the calls attributed directly to this step (`key` = `step_id`)."),
    required("rollup", named("UsageAggregateV1"),
             "`own` plus every descendant's `own` — what this step *cost*, subtree-inclusive."),
    defaulted_empty("children", list_of(named("RunUsageNodeV1"))),
};

// `run_id`, `total` and `roots` are all required. Each entry of `roots` is a RunUsageNodeV1 with
// its own nested `children`.
constexpr FieldInfo kRunCostTreeFields[] = {
    required("run_id", text),
    required(
        "total", named("UsageAggregateV1"),
        "The grand total over every event of the run (`key` = `run_id`). Always equals the sum of the root "
        "rollups — cycles and orphans are re-rooted, never dropped."),
    required("roots", list_of(named("RunUsageNodeV1"))),
};

// ---- The type table ------------------------------------------------------

constexpr TypeInfo record(std::string_view name, std::span<const FieldInfo> fields,
                          std::string_view description = {}) {
  // Only `fields` is filled in; the enumeration, variant and alternative spans stay empty, so a
  // reader uses the span that matches `kind`.
  return {.name = name, .kind = TypeKind::record, .description = description, .fields = fields};
}
// Builds an enumeration entry in which only `values` is set.
constexpr TypeInfo enumeration(std::string_view name, std::span<const EnumValue> values,
                               std::string_view description = {}) {
  return {.name = name, .kind = TypeKind::enumeration, .description = description, .values = values};
}
// Takes no description, so every tagged union in kTypes has an empty one. `tag_key` is the JSON
// key whose value picks a variant, such as "role" for ChatMessageV1.
constexpr TypeInfo tagged(std::string_view name, std::string_view tag_key,
                          std::span<const VariantInfo> variants) {
  return {.name = name, .kind = TypeKind::tagged_union, .tag_key = tag_key, .variants = variants};
}
// Like tagged(), this takes no description, and only `alternatives` is set.
constexpr TypeInfo untagged(std::string_view name, std::span<const AlternativeInfo> alternatives) {
  return {.name = name, .kind = TypeKind::untagged_union, .alternatives = alternatives};
}

// The single registry of described types. Every named() reference in the tables above is resolved
// against an entry here by name. Renaming a type therefore means changing every named("...") that
// points at it, and a name absent from this array makes find_schema_type return nullptr.
constexpr TypeInfo kTypes[] = {
    record("ChatRequestV1", kChatRequestFields),
    record("RequestMetadataV1", kRequestMetadataFields),
    record(
        "ThinkingV1", kThinkingFields,
        "Neutral extended-thinking request (W3d/G7). `enabled` toggles reasoning; `budget_tokens` optionally "
        "caps the reasoning allowance (honored by families that support a budget — Anthropic, Gemini — and "
        "ignored by those that only take a boolean)."),
    tagged("ChatMessageV1", "role", kChatMessageVariants),
    untagged("MessageContent", kMessageContentAlternatives),
    tagged("ContentPart", "type", kContentPartVariants),
    record("ToolCallV1", kToolCallFields),
    record("ToolDefinitionV1", kToolDefinitionFields),
    untagged("ToolChoiceV1", kToolChoiceAlternatives),
    enumeration("ToolChoiceMode", kToolChoiceModeValues),
    record("ChatResponseV1", kChatResponseFields),
    record("AssistantOutputV1", kAssistantOutputFields),
    enumeration("FinishReasonV1", kFinishReasonValues),
    record("UsageV2", kUsageV2Fields),
    enumeration("UsageCompleteness", kUsageCompletenessValues),
    enumeration(
        "UsageBasis", kUsageBasisValues,
        "Where a usage number came from (TD-0013 D5).\n\n"
        "Orthogonal to [`UsageCompleteness`], which answers *how complete* the counts are. This answers "
        "*whether they were measured at all* — and the two are genuinely independent: an interrupted "
        "stream can carry real provider counts (`Partial` + `ProviderReported`) or a byte-derived floor "
        "(`Partial` + `Estimated`), and today nothing on the wire tells them apart.\n\n"
        "Deliberately a separate field rather than a fourth `UsageCompleteness` variant: redefining what "
        "`Partial` means would retroactively change the meaning of rows already written to operators' "
        "stores, without changing a single byte of schema. Adding a field does not."),
    enumeration("LatencySource", kLatencySourceValues,
                "Which side of the provider boundary measured a latency field (TD-0027 S4)."),
    tagged("ChatStreamEventV1", "event", kStreamEventVariants),
    record("ProviderErrorV1", kProviderErrorFields),
    enumeration("EndpointFamilyV1", kEndpointFamilyValues),
    record("ProviderCapabilitiesV1", kCapabilitiesFields),
    record("ModelDescriptorV1", kModelDescriptorFields),
    record("ProviderDescriptorV1", kProviderDescriptorFields),
    enumeration("Backend", kBackendValues, "The cost basis of a call's backend."),
    record("UsageEvent", kUsageEventFields,
           "The neutral, cross-repo boundary object emitted once per model call.\n\n"
           "**No dollars, no tier/SKU names.** Korvel measures; the commercial layer prices (Merrowgate "
           "ADR-0047 "
           "D3). Build with [`UsageEvent::new`] + the `with_*` setters."),
    record("LatencySummary", kLatencySummaryFields,
           "Latency over the calls in an aggregate.\n\n"
           "**Percentiles are approximate** — computed over the sampled calls counted by `samples`, which is "
           "carried precisely so a consumer can see the approximation's weight instead of inferring a "
           "confidence "
           "it does not have. Tokens are exact because budgets enforce on them; latency informs (TD-0009 D3: "
           "approximate what informs, never what enforces)."),
    record("UsageAggregateV1", kUsageAggregateFields,
           "One folded row: neutral units only, no dollars (ADR-0001)."),
    record(
        "RunUsageNodeV1", kRunUsageNodeFields,
        "One node of a run's cost tree: a `(step_id, parent_id)` pair with its own spend and the rollup of "
        "itself plus every descendant.\n\n"
        "`step_id` is unique only *per parent*: the same step name under two different parents is two nodes "
        "(pinned by test). Latency is omitted — percentiles do not merge across nodes."),
    record(
        "RunCostTreeV1", kRunCostTreeFields,
        "The cost tree of one agent run (ADR-0005 D7): every [`UsageEvent`] sharing a `run_id`, folded per "
        "step and assembled by `parent_id`. Neutral units only — no dollars.\n\n"
        "This is the **definition** of the run fold (TD-0009 D6): the durable store filters rows by `run_id` "
        "and calls [`RunCostTreeV1::from_events`] — SQL never re-derives the arithmetic."),
};

} // namespace

// Returns a span over the static kTypes array, which stays valid for the whole run without copying
// any entries.
std::span<const TypeInfo> schema_types() { return kTypes; }

// A linear scan for an exact, case-sensitive name match. With duplicate names the first entry
// wins, and an empty or unknown name yields nullptr. The returned pointer refers into the static
// kTypes array.
const TypeInfo* find_schema_type(std::string_view name) {
  for (const TypeInfo& t : kTypes)
    if (t.name == name) return &t;
  return nullptr;
}

} // namespace korvel::chat::schema
