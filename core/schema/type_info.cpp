/*
 * Declares, as constexpr tables, every type exchanged in the chat contract and the metering
 * documents, and exposes them through contract_types and find_contract_type. Record types list
 * FieldInfo rows, each holding key, Shape, presence, default JSON text, a flag, description and
 * output rule. Union types list VariantInfo rows, and string enums list EnumValueInfo values; the
 * kTypes array makes all of them reachable. A Shape is either a primitive ValueKind or, through
 * named(), a reference by name to another kTypes entry, so types refer to one another only by
 * string. The small builder functions fix the usual presence and output combinations, so each
 * table row stays one call, and nothing here is mutable.
 */
#include "core/schema/type_info.h"

namespace korvel {

namespace {

// Primitive shapes with no type name and the list flag unset. The integer kinds keep their width
// (u16, u32, u64, i64), so each field records the range it is held in.
constexpr Shape kText{ValueKind::text};
constexpr Shape kBool{ValueKind::boolean};
constexpr Shape kU64{ValueKind::u64};
constexpr Shape kU32{ValueKind::u32};
constexpr Shape kU16{ValueKind::u16};
constexpr Shape kI64{ValueKind::i64};
constexpr Shape kF64{ValueKind::f64};
constexpr Shape kJson{ValueKind::json_value};
constexpr Shape kJsonMap{ValueKind::json_map};

// Refers to another table entry by name. Nothing here checks that the name exists, but every name
// passed to named() in this file matches a TypeInfo in kTypes.
constexpr Shape named(std::string_view type) { return {ValueKind::named, type}; }
// Copies kind and type name and sets the list flag, so list_of(named("ToolCallV1")) is an array of
// ToolCallV1. Applying it to a shape that is already a list gives back the same shape, not a list
// of lists.
constexpr Shape list_of(Shape s) { return {s.kind, s.type_name, true}; }

// The field must be present on input and is always written on output, with no default text.
constexpr FieldInfo required(std::string_view key, Shape s, std::string_view description = {}) {
  return {key, s, Presence::required, {}, false, description, OnOutput::always};
}

// The field may be missing on input and is then omitted from output, not written as null.
constexpr FieldInfo optional(std::string_view key, Shape s, std::string_view description = {}) {
  return {key, s, Presence::optional, {}, false, description, OnOutput::left_out_when_absent};
}

// A list or map that may be missing (then empty) and is left out when empty.
constexpr FieldInfo empty_by_default(std::string_view key, Shape s) {
  // The default text follows the shape: a list gets "[]" and anything else gets "{}", so kJsonMap
  // fields such as extensions default to an empty object. The fifth member stays false here,
  // unlike in defaulted().
  return {key, s, Presence::defaulted, s.list ? "[]" : "{}", false, {}, OnOutput::left_out_when_empty};
}

// default_json is JSON text, not a plain value. A string default needs its quotes ("\"1\"" for
// schema_version), while numbers and booleans are bare ("1", "false"). Sets the fifth member to
// true, and the field is always written.
constexpr FieldInfo defaulted(std::string_view key, Shape s, std::string_view default_json,
                              std::string_view description = {}) {
  return {key, s, Presence::defaulted, default_json, true, description, OnOutput::always};
}

// The default of every capabilities field: one object with each of the nine kCapabilitiesFields
// keys set to false, keys in alphabetical order. Keeping it in step with that table keeps the
// default covering every key.
constexpr std::string_view kAllCapabilitiesFalse =
    R"({"audio_input":false,"file_input":false,"parallel_tool_calls":false,"prompt_cache_usage":false,)"
    R"("reasoning":false,"streaming":false,"structured_output":false,"tools":false,"vision":false})";

// --- request ---------------------------------------------------------------

constexpr FieldInfo kChatRequestFields[] = {
    defaulted("schema_version", kText, "\"1\""),
    required("model", kText),
    required("messages", list_of(named("ChatMessageV1"))),
    empty_by_default("tools", list_of(named("ToolDefinitionV1"))),
    optional("tool_choice", named("ToolChoiceV1")),
    optional("temperature", kF64),
    optional("max_output_tokens", kU64),
    optional("stop", list_of(kText)),
    optional("response_format", kJson),
    optional("seed", kI64),
    defaulted("metadata", named("RequestMetadataV1"), "{}"),
    optional(
        "reasoning_effort", kText,
        "Reasoning effort budget (W3d/G7). OpenAI o-series/GPT-5 and Moonshot kimi-k3 take it as a top-level "
        "`reasoning_effort`; the Responses codec maps it to `reasoning.effort`. Promoted from "
        "`extensions[\"openai\"]` so it is portable across families instead of visible only to the openai "
        "encoder. Vocabulary is the OpenAI one (`low`/`medium`/`high`); other encoders that lack an effort "
        "concept ignore it."),
    optional(
        "thinking", named("ThinkingV1"),
        "Extended-thinking request (W3d/G7). Neutral shape; each encoder maps it to its family-native form "
        "(Anthropic `thinking`, Gemini `thinkingConfig`, OpenAI-compat/ZAI `thinking`). Promoted from "
        "`extensions[<family>]` so it reaches every family through one field."),
    // Defaults to true, yet no schema shows that default.
    {"include_native_response", kBool, Presence::defaulted, "true", false,
     "Whether adapters re-embed the full native provider response body under `extensions[<endpoint family>]` "
     "on "
     "the response. Defaults to true for compatibility; clients that consume only the neutral contract can "
     "opt "
     "out to shed bandwidth and coupling (G8). The `reasoning` extension is unaffected — it is decoded "
     "content, "
     "not a native body.",
     OnOutput::always},
    empty_by_default("extensions", kJsonMap),
};

// Every metadata key is optional text, and the request defaults the whole object to "{}". A
// request without metadata therefore reads as all keys absent.
constexpr FieldInfo kRequestMetadataFields[] = {
    optional("session_id", kText),
    optional("virtual_key_id", kText),
    optional("subject_id", kText),
    optional("group_id", kText),
    optional("route", kText),
    optional("idempotency_key", kText,
             "Caller-supplied key for at-most-once semantics across retries of one logical call."),
    optional("run_id", kText, "Agent-run identifier; groups every call one run makes (cost-tree root)."),
    optional("step_id", kText, "Step within a run (plan/act/verify…); child dimension under `run_id`."),
    optional("parent_id", kText,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable."),
    optional("trace_context", kText, "W3C `traceparent` value, linking the call into distributed traces."),
};

// thinking is optional in the request, but once it is given, enabled is required while
// budget_tokens may still be left out.
constexpr FieldInfo kThinkingFields[] = {
    required("enabled", kBool),
    optional("budget_tokens", kU64),
};

// Shared by the developer, system and user variants of ChatMessageV1, so a change here changes all
// three roles at once.
constexpr FieldInfo kContentAndNameFields[] = {
    required("content", named("MessageContent")),
    optional("name", kText),
};
// Unlike the other roles, an assistant message may omit content, as when it carries only
// tool_calls. tool_calls defaults to an empty list and is left out when empty.
constexpr FieldInfo kAssistantMessageFields[] = {
    optional("content", named("MessageContent")),
    optional("name", kText),
    empty_by_default("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", kText),
};
// A tool result must name the call it answers through tool_call_id, besides its required content.
constexpr FieldInfo kToolMessageFields[] = {
    required("content", named("MessageContent")),
    required("tool_call_id", kText),
};
// The function result requires name where the tool variant requires tool_call_id.
constexpr FieldInfo kFunctionMessageFields[] = {
    required("content", named("MessageContent")),
    required("name", kText),
};

// Selected by the "role" key given in the ChatMessageV1 entry. Each tag string picks that
// message's field list; for example, role "tool" is read with kToolMessageFields. Developer,
// system and user share one list.
constexpr VariantInfo kChatMessageVariants[] = {
    {.name = "Developer", .tag = "developer", .fields = kContentAndNameFields},
    {.name = "System", .tag = "system", .fields = kContentAndNameFields},
    {.name = "User", .tag = "user", .fields = kContentAndNameFields},
    {.name = "Assistant", .tag = "assistant", .fields = kAssistantMessageFields},
    {.name = "Tool", .tag = "tool", .fields = kToolMessageFields},
    {.name = "Function",
     .tag = "function",
     .description = "Legacy Chat Completions function result; retained for lossless compatibility.",
     .fields = kFunctionMessageFields},
};

// Untagged: content is either a bare string (Text, given as a shape) or an array of ContentPart
// objects (Parts). With no tag key, only the JSON type tells the two apart.
constexpr VariantInfo kMessageContentVariants[] = {
    {.name = "Text", .shape = kText},
    {.name = "Parts", .shape = list_of(named("ContentPart"))},
};

// The text part needs only its text string.
constexpr FieldInfo kTextPartFields[] = {required("text", kText)};
// image_url is held as plain text, not as a nested object; detail is optional.
constexpr FieldInfo kImageUrlPartFields[] = {required("image_url", kText), optional("detail", kText)};
// Audio input requires both data and format, each as text.
constexpr FieldInfo kInputAudioPartFields[] = {required("data", kText), required("format", kText)};
// All three file keys are optional, so a file part with none of them still matches this table.
constexpr FieldInfo kFilePartFields[] = {
    optional("file_id", kText),
    optional("file_data", kText),
    optional("filename", kText),
};

// Selected by the "type" key named in the ContentPart entry of kTypes.
constexpr VariantInfo kContentPartVariants[] = {
    {.name = "Text", .tag = "text", .fields = kTextPartFields},
    {.name = "ImageUrl", .tag = "image_url", .fields = kImageUrlPartFields},
    {.name = "InputAudio", .tag = "input_audio", .fields = kInputAudioPartFields},
    {.name = "File", .tag = "file", .fields = kFilePartFields},
};

// arguments stays a string that holds JSON text rather than a parsed object, which is why its
// shape is kText and not kJson.
constexpr FieldInfo kToolCallFields[] = {
    required("id", kText),
    required("name", kText),
    required("arguments", kText,
             "JSON object encoded as a string, retained incrementally and losslessly across streams."),
    empty_by_default("extensions", kJsonMap),
};

// parameters is required but kept as an arbitrary JSON value, so its inner structure is not
// described by these tables.
constexpr FieldInfo kToolDefinitionFields[] = {
    required("name", kText),
    optional("description", kText),
    required("parameters", kJson),
    optional("strict", kBool),
};

// The single key of the Function variant of ToolChoiceV1.
constexpr FieldInfo kToolChoiceFunctionFields[] = {required("name", kText)};

// Untagged: a tool choice is either a bare ToolChoiceMode string or an object holding only the
// function name.
constexpr VariantInfo kToolChoiceVariants[] = {
    {.name = "Mode", .shape = named("ToolChoiceMode")},
    {.name = "Function", .fields = kToolChoiceFunctionFields},
};

// The three strings the Mode variant of a tool choice may take.
constexpr EnumValueInfo kToolChoiceModeValues[] = {{"none"}, {"auto"}, {"required"}};

// --- response --------------------------------------------------------------

constexpr FieldInfo kChatResponseFields[] = {
    defaulted("schema_version", kText, "\"1\""),
    optional("id", kText),
    required("model", kText),
    required("output", named("AssistantOutputV1")),
    optional("finish_reason", named("FinishReasonV1")),
    required("usage", named("UsageV2")),
    empty_by_default("extensions", kJsonMap),
};

// Follows the same content, tool_calls and refusal rules as kAssistantMessageFields, but has no
// name field.
constexpr FieldInfo kAssistantOutputFields[] = {
    optional("content", named("MessageContent")),
    empty_by_default("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", kText),
};

// FinishReasonV1 is marked written and not read in kTypes. These six strings are the only reasons
// a response or finish event can carry.
constexpr EnumValueInfo kFinishReasonValues[] = {{"stop"},           {"length"},        {"tool_calls"},
                                                 {"content_filter"}, {"function_call"}, {"unknown"}};

// The four core counts are required and have no default. The other counts are optional and left
// out when absent. completeness, basis and attempts are always written, defaulting to
// "unavailable", "provider_reported" and 1.
constexpr FieldInfo kUsageV2Fields[] = {
    required("tokens_in", kU64),
    required("tokens_out", kU64),
    required("cache_creation_tokens", kU64),
    required("cache_read_tokens", kU64),
    optional("audio_input_tokens", kU64),
    optional("audio_output_tokens", kU64),
    optional("reasoning_tokens", kU64),
    optional("reasoning_included", kBool,
             "True: reasoning is included in tokens_out; false: add it separately. Absent retains legacy "
             "magnitude-based accounting for old records only."),
    optional("accepted_prediction_tokens", kU64),
    optional("rejected_prediction_tokens", kU64),
    defaulted("completeness", named("UsageCompleteness"), "\"unavailable\""),
    defaulted("basis", named("UsageBasis"), "\"provider_reported\"",
              "Whether these counts were measured or estimated (TD-0013 D5)."),
    defaulted("attempts", kU32, "1"),
    optional("outcome", kText),
    optional("upstream_request_id", kText),
    optional("duration_ms", kU64,
             "Wall-clock call duration. Origin-reported when available; otherwise measured at Korvel's typed "
             "boundary (TD-0027 S4)."),
    optional("duration_source", named("LatencySource"),
             "Provenance for `duration_ms`; absent only on legacy/unmeasured records."),
    optional("time_to_first_token_ms", kU64,
             "Time from request dispatch to the first streamed event (streaming only). Origin-reported when "
             "available; otherwise measured at Korvel's typed boundary."),
    optional("time_to_first_token_source", named("LatencySource"),
             "Provenance for `time_to_first_token_ms`; absent only on legacy/unmeasured records."),
};

// The completeness default is "unavailable" both here in UsageV2 (completeness) and in UsageEvent
// (usage_completeness).
constexpr EnumValueInfo kUsageCompletenessValues[] = {{"final"}, {"partial"}, {"unavailable"}};

// provider_reported is the default basis in both usage tables, so a record that omits the basis
// reads as measured rather than estimated.
constexpr EnumValueInfo kUsageBasisValues[] = {
    {"provider_reported",
     "Every category came from the provider. The default, because it is what every code path that existed "
     "before this discriminator was introduced actually did."},
    {"estimated", "At least one category was derived from a byte count rather than reported. Reached only "
                  "when a stream ends "
                  "before the family had reported that category — never on a completed call."},
};

// Used only as the description of the UsageBasis entry in kTypes.
constexpr std::string_view kUsageBasisDescription =
    "Where a usage number came from (TD-0013 D5).\n\n"
    "Orthogonal to [`UsageCompleteness`], which answers *how complete* the counts are. This answers *whether "
    "they were measured at all* — and the two are genuinely independent: an interrupted stream can carry "
    "real "
    "provider counts (`Partial` + `ProviderReported`) or a byte-derived floor (`Partial` + `Estimated`), and "
    "today nothing on the wire tells them apart.\n\n"
    "Deliberately a separate field rather than a fourth `UsageCompleteness` variant: redefining what "
    "`Partial` "
    "means would retroactively change the meaning of rows already written to operators' stores, without "
    "changing a single byte of schema. Adding a field does not.";

// The values of duration_source and time_to_first_token_source, in both UsageV2 and UsageEvent.
constexpr EnumValueInfo kLatencySourceValues[] = {
    {"origin", "Reported by the model-serving origin in its response usage object."},
    {"boundary", "Measured by Korvel around the provider call because the origin omitted the field."},
};

// --- stream events and errors ------------------------------------------------

constexpr FieldInfo kResponseStartFields[] = {
    {"id", kText, Presence::optional, {}, false, {}, OnOutput::null_when_absent},
    required("model", kText),
};
// Shared by the text, reasoning and refusal delta events, each of which carries one required delta
// string.
constexpr FieldInfo kDeltaFields[] = {required("delta", kText)};
// The three tool-call events each carry a required u32 index; only the start event also carries id
// and name.
constexpr FieldInfo kToolCallStartFields[] = {required("index", kU32), required("id", kText),
                                              required("name", kText)};
constexpr FieldInfo kToolCallArgumentsDeltaFields[] = {required("index", kU32), required("delta", kText)};
constexpr FieldInfo kToolCallEndFields[] = {required("index", kU32)};
// The usage, finish and error events each wrap one required named value: a UsageV2 object, a
// FinishReasonV1 string and a ProviderErrorV1 object.
constexpr FieldInfo kUsageVariantFields[] = {required("usage", named("UsageV2"))};
constexpr FieldInfo kFinishEventFields[] = {required("reason", named("FinishReasonV1"))};
constexpr FieldInfo kErrorEventFields[] = {required("error", named("ProviderErrorV1"))};

// Selected by the "event" key named in the ChatStreamEventV1 entry; the tag value picks the
// variant's field list.
constexpr VariantInfo kStreamEventVariants[] = {
    {.name = "ResponseStart", .tag = "response_start", .fields = kResponseStartFields},
    {.name = "TextDelta", .tag = "text_delta", .fields = kDeltaFields},
    {.name = "ReasoningDelta", .tag = "reasoning_delta", .fields = kDeltaFields},
    {.name = "RefusalDelta", .tag = "refusal_delta", .fields = kDeltaFields},
    {.name = "ToolCallStart", .tag = "tool_call_start", .fields = kToolCallStartFields},
    {.name = "ToolCallArgumentsDelta",
     .tag = "tool_call_arguments_delta",
     .fields = kToolCallArgumentsDeltaFields},
    {.name = "ToolCallEnd", .tag = "tool_call_end", .fields = kToolCallEndFields},
    {.name = "Usage", .tag = "usage", .fields = kUsageVariantFields},
    {.name = "Finish", .tag = "finish", .fields = kFinishEventFields},
    {.name = "Error", .tag = "error", .fields = kErrorEventFields},
};

// http_status uses u16, which holds any HTTP status code. details is a free JSON map that is left
// out when empty.
constexpr FieldInfo kProviderErrorFields[] = {
    required("code", kText),
    required("message", kText),
    required("retryable", kBool),
    optional("http_status", kU16),
    optional("provider", kText),
    optional("request_id", kText),
    empty_by_default("details", kJsonMap),
};

// --- descriptors --------------------------------------------------------------

constexpr EnumValueInfo kEndpointFamilyValues[] = {
    {"openai_chat_completions"}, {"openai_responses"}, {"anthropic_messages"},
    {"gemini_generate_content"}, {"cohere_chat"},      {"ollama_chat"},
    {"bedrock_converse"},        {"host_callback"},
};

// Each capability defaults to false when missing on input. All nine are still written on output,
// because defaulted() uses OnOutput::always.
constexpr FieldInfo kCapabilitiesFields[] = {
    defaulted("streaming", kBool, "false"),           defaulted("tools", kBool, "false"),
    defaulted("parallel_tool_calls", kBool, "false"), defaulted("vision", kBool, "false"),
    defaulted("audio_input", kBool, "false"),         defaulted("file_input", kBool, "false"),
    defaulted("structured_output", kBool, "false"),   defaulted("reasoning", kBool, "false"),
    defaulted("prompt_cache_usage", kBool, "false"),
};

// Models nest inside the models list of ProviderDescriptorV1. Only id is required, and
// capabilities falls back to the all-false object.
constexpr FieldInfo kModelDescriptorFields[] = {
    required("id", kText),
    empty_by_default("aliases", list_of(kText)),
    optional("max_input_tokens", kU64),
    optional("max_output_tokens", kU64),
    optional("default_temperature", kF64),
    defaulted("capabilities", named("ProviderCapabilitiesV1"), kAllCapabilitiesFalse),
    optional("endpoint_url", kText),
    empty_by_default("extensions", kJsonMap),
};

// The root of a provider descriptor. schema_version defaults to the JSON string "1", the same text
// used by the chat request and response.
constexpr FieldInfo kProviderDescriptorFields[] = {
    defaulted("schema_version", kText, "\"1\""),
    required("slug", kText),
    empty_by_default("aliases", list_of(kText)),
    required("endpoint_family", named("EndpointFamilyV1")),
    required("base_url", kText),
    defaulted("capabilities", named("ProviderCapabilitiesV1"), kAllCapabilitiesFalse),
    empty_by_default("models", list_of(named("ModelDescriptorV1"))),
    empty_by_default("extensions", kJsonMap),
};

// --- metering documents: the usage event and the aggregate rows -------------

constexpr EnumValueInfo kBackendValues[] = {
    {"external", "Provider API — billed in tokens."},
    {"self_hosted", "Local vLLM/TGI — billed in GPU-hours; token counts are display-only."},
};

// Unlike in the chat documents, schema_version is required here. The cache counts default to 0
// instead of being required as in UsageV2. UsageEvent is marked both read and written in kTypes.
constexpr FieldInfo kUsageEventFields[] = {
    required("schema_version", kText,
             "Wire-contract major version. Breaking changes bump this and coordinate consumers."),
    required("request_id", kText),
    required("occurred_at", kText, "RFC 3339 timestamp of completion (usage finalized)."),
    required("provider", kText,
             "Neutral provider slug (anthropic, openai, gemini, bedrock, cohere, vllm, ollama, byo…)."),
    required("model", kText),
    required("backend", named("Backend")),
    optional("virtual_key_id", kText),
    optional("subject_id", kText),
    optional("group_id", kText),
    optional("route", kText),
    optional("session_id", kText,
             "Conversation/session key for prompt-cache + KV affinity (ADR-0047 D9). Preserved end-to-end; "
             "never collapsed to a single value."),
    optional("idempotency_key", kText,
             "Caller-supplied key for at-most-once semantics across retries of one logical call."),
    optional("run_id", kText, "Agent-run identifier; groups every call one run makes (cost-tree root)."),
    optional("step_id", kText, "Step within a run; child dimension under `run_id`."),
    optional("parent_id", kText,
             "Parent step/run for nested agents, so an agent's cost tree is reconstructable."),
    optional("trace_context", kText, "W3C `traceparent` value, linking the event into distributed traces."),
    required("tokens_in", kU64),
    required("tokens_out", kU64),
    defaulted("cache_creation_tokens", kU64, "0"),
    defaulted("cache_read_tokens", kU64, "0"),
    defaulted("usage_completeness", named("UsageCompleteness"), "\"unavailable\"",
              "Whether token counts are final, partial, or unavailable for this logical call."),
    defaulted("usage_basis", named("UsageBasis"), "\"provider_reported\"",
              "Whether those counts were measured or estimated (TD-0013 D5). Orthogonal to "
              "`usage_completeness`: an interrupted stream may carry real provider counts or a byte-derived "
              "floor, and only this field tells a consumer which."),
    defaulted("attempts", kU32, "1",
              "Number of upstream attempts made by the runtime for this logical call."),
    optional("outcome", kText, "Stable terminal outcome such as `success`, `error`, or `cancelled`."),
    optional("upstream_request_id", kText, "Provider-supplied request identifier when one was returned."),
    optional("gpu_seconds", kF64, "Self-hosted backends only: GPU-seconds (the cost basis there)."),
    optional("duration_ms", kU64,
             "Wall-clock duration of the logical call in milliseconds. See `duration_source`."),
    optional("duration_source", named("LatencySource"),
             "Whether duration was measured at the origin or at Korvel's provider boundary."),
    optional("time_to_first_token_ms", kU64,
             "Streams only: milliseconds from request start to the first delivered item. See "
             "`time_to_first_token_source`."),
    optional("time_to_first_token_source", named("LatencySource"),
             "Whether TTFT was measured at the origin or at Korvel's provider boundary."),
    optional("reasoning_tokens", kU64,
             "Provider-reported reasoning count (OpenAI `reasoning_tokens`, Gemini `thoughtsTokenCount`). "
             "Inclusion in output is specified by `reasoning_included`; absent when no separate count is "
             "reported."),
    optional("reasoning_included", kBool,
             "True: included in tokens_out; false: separate. Absent preserves legacy accounting."),
};

// samples counts the calls that reported a duration. ttft_p50_ms is optional, and its own sample
// count may be smaller.
constexpr FieldInfo kLatencySummaryFields[] = {
    required("samples", kU64,
             "Calls that reported a duration. Zero means the rest of this struct is meaningless."),
    required("p50_ms", kU64),
    required("p95_ms", kU64),
    optional("ttft_p50_ms", kU64,
             "Time to first token, streams only; `samples` for it may be lower than `samples` above."),
};

// One row per group key. All token sums are required, billable_tokens included. latency is the
// only optional field and is left out when no call reported a duration.
constexpr FieldInfo kUsageAggregateFields[] = {
    required("key", kText,
             "The group key — a subject/group/provider/model/virtual key/session, or one of [`TOTAL_KEY`] / "
             "[`NONE_KEY`] / [`OVERFLOW_KEY`]."),
    required("calls", kU64),
    required("tokens_in", kU64),
    required("tokens_out", kU64),
    required("cache_creation_tokens", kU64),
    required("cache_read_tokens", kU64),
    required("reasoning_tokens", kU64),
    required("billable_tokens", kU64,
             "The ADR-0005 D4 quantity budgets are enforced on, summed **per call**. Not derivable from the "
             "fields above: the reasoning fold is a per-call decision, so comparing summed reasoning against "
             "summed output gives a different — wrong — answer."),
    optional("latency", named("LatencySummary"), "Absent when no call in this row reported a duration."),
};

// children holds RunUsageNodeV1 entries, so this type refers to itself by name. children defaults
// to an empty list and is left out when empty.
constexpr FieldInfo kRunUsageNodeFields[] = {
    required("step_id", kText,
             "The step this node aggregates, or [`NONE_KEY`] for events that carried no `step_id`."),
    optional("parent_id", kText,
             "The parent step, when one was declared. A parent naming no step in this run is an orphan and "
             "this node surfaces as a root (cross-run nesting is out of scope for v1)."),
    required("own", named("UsageAggregateV1"),
             "Spend of the calls attributed directly to this step (`key` = `step_id`)."),
    required("rollup", named("UsageAggregateV1"),
             "`own` plus every descendant's `own` — what this step *cost*, subtree-inclusive."),
    empty_by_default("children", list_of(named("RunUsageNodeV1"))),
};

// total and every node's own and rollup are UsageAggregateV1 rows, so the tree reuses the
// aggregate row format.
constexpr FieldInfo kRunCostTreeFields[] = {
    required("run_id", kText),
    required("total", named("UsageAggregateV1"),
             "The grand total over every event of the run (`key` = `run_id`). Always equals the sum of the "
             "root rollups — cycles and orphans are re-rooted, never dropped."),
    required("roots", list_of(named("RunUsageNodeV1"))),
};

// The registry of all 29 types, in one array with distinct names. Records carry fields, unions
// carry variants plus tag_key when tagged, and string enums carry values. Exactly five types are
// marked both read and written: MessageContent, ContentPart, ToolCallV1, Backend and UsageEvent.
constexpr TypeInfo kTypes[] = {
    {.name = "ChatRequestV1",
     .kind = TypeKind::record,
     .read = true,
     .written = false,
     .fields = kChatRequestFields},
    {.name = "RequestMetadataV1",
     .kind = TypeKind::record,
     .read = true,
     .written = false,
     .fields = kRequestMetadataFields},
    {.name = "ThinkingV1",
     .kind = TypeKind::record,
     .read = true,
     .written = false,
     .description =
         "Neutral extended-thinking request (W3d/G7). `enabled` toggles reasoning; `budget_tokens` "
         "optionally caps the reasoning allowance (honored by families that support a budget — "
         "Anthropic, Gemini — and ignored by those that only take a boolean).",
     .fields = kThinkingFields},
    {.name = "ChatMessageV1",
     .kind = TypeKind::tagged_union,
     .read = true,
     .written = false,
     .tag_key = "role",
     .variants = kChatMessageVariants},
    {.name = "MessageContent",
     .kind = TypeKind::untagged_union,
     .read = true,
     .written = true,
     .variants = kMessageContentVariants},
    {.name = "ContentPart",
     .kind = TypeKind::tagged_union,
     .read = true,
     .written = true,
     .tag_key = "type",
     .variants = kContentPartVariants},
    {.name = "ToolCallV1",
     .kind = TypeKind::record,
     .read = true,
     .written = true,
     .fields = kToolCallFields},
    {.name = "ToolDefinitionV1",
     .kind = TypeKind::record,
     .read = true,
     .written = false,
     .fields = kToolDefinitionFields},
    {.name = "ToolChoiceV1",
     .kind = TypeKind::untagged_union,
     .read = true,
     .written = false,
     .variants = kToolChoiceVariants},
    {.name = "ToolChoiceMode",
     .kind = TypeKind::string_enum,
     .read = true,
     .written = false,
     .values = kToolChoiceModeValues},
    {.name = "ChatResponseV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kChatResponseFields},
    {.name = "AssistantOutputV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kAssistantOutputFields},
    {.name = "FinishReasonV1",
     .kind = TypeKind::string_enum,
     .read = false,
     .written = true,
     .values = kFinishReasonValues},
    {.name = "UsageV2", .kind = TypeKind::record, .read = false, .written = true, .fields = kUsageV2Fields},
    {.name = "UsageCompleteness",
     .kind = TypeKind::string_enum,
     .read = false,
     .written = true,
     .values = kUsageCompletenessValues},
    {.name = "UsageBasis",
     .kind = TypeKind::string_enum,
     .read = false,
     .written = true,
     .description = kUsageBasisDescription,
     .values = kUsageBasisValues},
    {.name = "LatencySource",
     .kind = TypeKind::string_enum,
     .read = false,
     .written = true,
     .description = "Which side of the provider boundary measured a latency field (TD-0027 S4).",
     .values = kLatencySourceValues},
    {.name = "ChatStreamEventV1",
     .kind = TypeKind::tagged_union,
     .read = false,
     .written = true,
     .tag_key = "event",
     .variants = kStreamEventVariants},
    {.name = "ProviderErrorV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kProviderErrorFields},
    {.name = "EndpointFamilyV1",
     .kind = TypeKind::string_enum,
     .read = false,
     .written = true,
     .values = kEndpointFamilyValues},
    {.name = "ProviderCapabilitiesV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kCapabilitiesFields},
    {.name = "ModelDescriptorV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kModelDescriptorFields},
    {.name = "ProviderDescriptorV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .fields = kProviderDescriptorFields},
    {.name = "Backend",
     .kind = TypeKind::string_enum,
     .read = true,
     .written = true,
     .description = "The cost basis of a call's backend.",
     .values = kBackendValues},
    {.name = "UsageEvent",
     .kind = TypeKind::record,
     .read = true,
     .written = true,
     .description = "The neutral, cross-repo boundary object emitted once per model call.\n\n"
                    "**No dollars, no tier/SKU names.** Korvel measures; the commercial layer prices "
                    "(Merrowgate ADR-0047 D3). Build with [`UsageEvent::new`] + the `with_*` setters.",
     .fields = kUsageEventFields},
    {.name = "LatencySummary",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .description =
         "Latency over the calls in an aggregate.\n\n"
         "**Percentiles are approximate** — computed over the sampled calls counted by `samples`, which is "
         "carried precisely so a consumer can see the approximation's weight instead of inferring a "
         "confidence it does not have. Tokens are exact because budgets enforce on them; latency informs "
         "(TD-0009 D3: approximate what informs, never what enforces).",
     .fields = kLatencySummaryFields},
    {.name = "UsageAggregateV1",
     .kind = TypeKind::record,
     .read = false,
     .written = true,
     .description = "One folded row: neutral units only, no dollars (ADR-0001).",
     .fields = kUsageAggregateFields},
    // The cost tree is published for consumers that fold runs; nothing here
    // reads or writes it yet.
    {.name = "RunUsageNodeV1",
     .kind = TypeKind::record,
     .read = false,
     .written = false,
     .description =
         "One node of a run's cost tree: a `(step_id, parent_id)` pair with its own spend and the rollup "
         "of itself plus every descendant.\n\n"
         "`step_id` is unique only *per parent*: the same step name under two different parents is two "
         "nodes (pinned by test). Latency is omitted — percentiles do not merge across nodes.",
     .fields = kRunUsageNodeFields},
    {.name = "RunCostTreeV1",
     .kind = TypeKind::record,
     .read = false,
     .written = false,
     .description =
         "The cost tree of one agent run (ADR-0005 D7): every [`UsageEvent`] sharing a `run_id`, folded "
         "per step and assembled by `parent_id`. Neutral units only — no dollars.\n\n"
         "This is the **definition** of the run fold (TD-0009 D6): the durable store filters rows by "
         "`run_id` and calls [`RunCostTreeV1::from_events`] — SQL never re-derives the arithmetic.",
     .fields = kRunCostTreeFields},
};

} // namespace

// Returns a view over the static kTypes array. The span stays valid for the whole program and
// keeps the table order.
std::span<const TypeInfo> contract_types() noexcept { return kTypes; }

// Linear search by exact name; string_view equality is case-sensitive, and the first match in
// table order wins.
const TypeInfo* find_contract_type(std::string_view name) noexcept {
  for (const auto& t : kTypes)
    if (t.name == name) return &t;
  // An unknown or empty name gives nullptr, so callers check before dereferencing. A returned
  // pointer refers to the static table and stays valid for the whole program.
  return nullptr;
}

} // namespace korvel
