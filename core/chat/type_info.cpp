/*
 * Describes the chat contract's JSON shapes as a static constexpr table that callers walk through
 * contract_types() or look up by name with find_contract_type(). Each TypeInfo is one of three
 * kinds: a record with a FieldInfo list, a tagged or untagged union with VariantInfo entries, or a
 * string enum with EnumValueInfo entries. Its read and written flags mark whether the type is
 * parsed in, written out, or both. Fields are built through small helper functions that fix, for
 * each kind of field, how a missing key is treated on input and when the key is left out on
 * output. A named shape refers to another kTypes entry by its name string, so those strings must
 * match exactly.
 */
#include "core/chat/type_info.h"

namespace korvel {

namespace {

// Scalar shapes; each carries only a value kind, with no type name and no list flag.
constexpr Shape kText{ValueKind::text};
constexpr Shape kBool{ValueKind::boolean};
constexpr Shape kU64{ValueKind::u64};
constexpr Shape kU32{ValueKind::u32};
constexpr Shape kU16{ValueKind::u16};
constexpr Shape kI64{ValueKind::i64};
constexpr Shape kF64{ValueKind::f64};
constexpr Shape kJson{ValueKind::json_value};
constexpr Shape kJsonMap{ValueKind::json_map};

// Refers to another table entry by its name; the string is not checked here against kTypes.
constexpr Shape named(std::string_view type) { return {ValueKind::named, type}; }
// Keeps the kind and type name and sets the list flag. Applying it to a list shape gives back the
// same shape, so a list of lists cannot be expressed.
constexpr Shape list_of(Shape s) { return {s.kind, s.type_name, true}; }

// The key must be present on input and is always written; it has no default text.
constexpr FieldInfo required(std::string_view key, Shape s, std::string_view description = {}) {
  return {key, s, Presence::required, {}, false, description, OnOutput::always};
}

// The key may be missing on input and is left out of the output when absent.
constexpr FieldInfo optional(std::string_view key, Shape s, std::string_view description = {}) {
  return {key, s, Presence::optional, {}, false, description, OnOutput::left_out_when_absent};
}

// A list or map that may be missing (then empty) and is left out when empty.
constexpr FieldInfo empty_by_default(std::string_view key, Shape s) {
  // Lists default to "[]" and everything else, such as a JSON map, to "{}". The fifth member stays
  // false here, unlike in defaulted().
  return {key, s, Presence::defaulted, s.list ? "[]" : "{}", false, {}, OnOutput::left_out_when_empty};
}

// default_json holds JSON text, so string defaults keep their quotes: schema_version passes the
// quoted text "1", which is a one-character string and not the number. The fifth member is true
// here, and the field is written even when it equals its default.
constexpr FieldInfo defaulted(std::string_view key, Shape s, std::string_view default_json,
                              std::string_view description = {}) {
  return {key, s, Presence::defaulted, default_json, true, description, OnOutput::always};
}

// The default text for a capabilities object. It holds the nine keys of kCapabilitiesFields in key
// order, all false, matching what each defaulted bool there resolves to.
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

// Every metadata key is optional text, so an empty object is valid and is the "{}" default that
// the request's metadata field names. to_json_value writes these same ten keys, each only when it
// is set.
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

// budget_tokens can only be given beside the required enabled flag.
constexpr FieldInfo kThinkingFields[] = {
    required("enabled", kBool),
    optional("budget_tokens", kU64),
};

// Shared by the developer, system and user variants, so a change here alters all three roles at
// once.
constexpr FieldInfo kContentAndNameFields[] = {
    required("content", named("MessageContent")),
    optional("name", kText),
};
// Unlike the other roles, an assistant message has optional content, so it may carry only tool
// calls or a refusal.
constexpr FieldInfo kAssistantMessageFields[] = {
    optional("content", named("MessageContent")),
    optional("name", kText),
    empty_by_default("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", kText),
};
// A tool result must name the call it answers through tool_call_id; validate() also rejects a
// blank one.
constexpr FieldInfo kToolMessageFields[] = {
    required("content", named("MessageContent")),
    required("tool_call_id", kText),
};
// name is required here, and validate() also rejects a blank one.
constexpr FieldInfo kFunctionMessageFields[] = {
    required("content", named("MessageContent")),
    required("name", kText),
};

// Selected by the value of the role key named in the ChatMessageV1 entry; name is the variant's
// label and tag is the JSON string that picks it.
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

// No tag: each variant is only a shape, either a plain string or a list of ContentPart values.
constexpr VariantInfo kMessageContentVariants[] = {
    {.name = "Text", .shape = kText},
    {.name = "Parts", .shape = list_of(named("ContentPart"))},
};

constexpr FieldInfo kTextPartFields[] = {required("text", kText)};
// Field names and optionality mirror what to_json_value writes for each part; detail is the image
// part's only optional key.
constexpr FieldInfo kImageUrlPartFields[] = {required("image_url", kText), optional("detail", kText)};
constexpr FieldInfo kInputAudioPartFields[] = {required("data", kText), required("format", kText)};
// Every file key is optional, so an object holding only the file type tag fits this schema.
constexpr FieldInfo kFilePartFields[] = {
    optional("file_id", kText),
    optional("file_data", kText),
    optional("filename", kText),
};

// These tags must match the strings written into each part's type key.
constexpr VariantInfo kContentPartVariants[] = {
    {.name = "Text", .tag = "text", .fields = kTextPartFields},
    {.name = "ImageUrl", .tag = "image_url", .fields = kImageUrlPartFields},
    {.name = "InputAudio", .tag = "input_audio", .fields = kInputAudioPartFields},
    {.name = "File", .tag = "file", .fields = kFilePartFields},
};

// arguments stays text rather than parsed JSON, so streamed argument pieces can be appended to it
// as they arrive.
constexpr FieldInfo kToolCallFields[] = {
    required("id", kText),
    required("name", kText),
    required("arguments", kText,
             "JSON object encoded as a string, retained incrementally and losslessly across streams."),
    empty_by_default("extensions", kJsonMap),
};

// parameters is a required key of any JSON shape, null included. description and strict are left
// out when absent, as to_json_value does.
constexpr FieldInfo kToolDefinitionFields[] = {
    required("name", kText),
    optional("description", kText),
    required("parameters", kJson),
    optional("strict", kBool),
};

constexpr FieldInfo kToolChoiceFunctionFields[] = {required("name", kText)};

// An untagged choice: either a mode string from ToolChoiceMode or an object holding only a name.
constexpr VariantInfo kToolChoiceVariants[] = {
    {.name = "Mode", .shape = named("ToolChoiceMode")},
    {.name = "Function", .fields = kToolChoiceFunctionFields},
};

// Order and spelling follow the ToolChoiceMode enum and the strings its to_string returns.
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

// These are the same keys as kAssistantMessageFields without name; content is optional here too.
constexpr FieldInfo kAssistantOutputFields[] = {
    optional("content", named("MessageContent")),
    empty_by_default("tool_calls", list_of(named("ToolCallV1"))),
    optional("refusal", kText),
};

// FinishReasonV1 is marked written and not read, so this list bounds what a response's
// finish_reason may hold.
constexpr EnumValueInfo kFinishReasonValues[] = {{"stop"},           {"length"},        {"tool_calls"},
                                                 {"content_filter"}, {"function_call"}, {"unknown"}};

// The four core counts are required and written even when zero, and the optional counts are left
// out when absent. The three defaulted fields match UsageV2's initialisers: unavailable,
// provider_reported and 1 attempt.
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

// Same strings and order as UsageCompleteness, its to_string and parse_usage_completeness.
constexpr EnumValueInfo kUsageCompletenessValues[] = {{"final"}, {"partial"}, {"unavailable"}};

// The strings must match to_string(UsageBasis) and parse_usage_basis; provider_reported is also
// the basis field's default.
constexpr EnumValueInfo kUsageBasisValues[] = {
    {"provider_reported",
     "Every category came from the provider. The default, because it is what every code path that existed "
     "before this discriminator was introduced actually did."},
    {"estimated",
     "At least one category was derived from a byte count rather than reported. Reached only "
     "when a stream ends "
     "before the family had reported that category — never on a completed call."},
};

// Long-form text attached as the UsageBasis entry's description.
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

// The strings match to_string(LatencySource) and parse_latency_source; they fill the
// duration_source and time_to_first_token_source fields.
constexpr EnumValueInfo kLatencySourceValues[] = {
    {"origin", "Reported by the model-serving origin in its response usage object."},
    {"boundary", "Measured by Korvel around the provider call because the origin omitted the field."},
};

// --- stream events and errors ------------------------------------------------

constexpr FieldInfo kResponseStartFields[] = {
    {"id", kText, Presence::optional, {}, false, {}, OnOutput::null_when_absent},
    required("model", kText),
};
// The text, reasoning and refusal delta events all share this one field list.
constexpr FieldInfo kDeltaFields[] = {required("delta", kText)};
// index is shared by the start, argument-delta and end events, tying them to one tool call.
constexpr FieldInfo kToolCallStartFields[] = {required("index", kU32), required("id", kText),
                                              required("name", kText)};
constexpr FieldInfo kToolCallArgumentsDeltaFields[] = {required("index", kU32), required("delta", kText)};
constexpr FieldInfo kToolCallEndFields[] = {required("index", kU32)};
constexpr FieldInfo kUsageEventFields[] = {required("usage", named("UsageV2"))};
constexpr FieldInfo kFinishEventFields[] = {required("reason", named("FinishReasonV1"))};
constexpr FieldInfo kErrorEventFields[] = {required("error", named("ProviderErrorV1"))};

// Selected by the event key. ResponseStart's id is written as null rather than left out when
// absent; it is the only null_when_absent field in the table.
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
    {.name = "Usage", .tag = "usage", .fields = kUsageEventFields},
    {.name = "Finish", .tag = "finish", .fields = kFinishEventFields},
    {.name = "Error", .tag = "error", .fields = kErrorEventFields},
};

// code, message and retryable are always written; details defaults to an empty map and is left out
// when empty.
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

// Every capability defaults to false and is always written; kAllCapabilitiesFalse is the same
// object written as one JSON text.
constexpr FieldInfo kCapabilitiesFields[] = {
    defaulted("streaming", kBool, "false"),           defaulted("tools", kBool, "false"),
    defaulted("parallel_tool_calls", kBool, "false"), defaulted("vision", kBool, "false"),
    defaulted("audio_input", kBool, "false"),         defaulted("file_input", kBool, "false"),
    defaulted("structured_output", kBool, "false"),   defaulted("reasoning", kBool, "false"),
    defaulted("prompt_cache_usage", kBool, "false"),
};

// capabilities takes the all-false object as its default, while aliases and extensions may be
// missing and are left out when empty.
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

// A provider carries the same all-false capabilities default as each model, and its models list
// defaults to [].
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

// Every name that a named() shape uses has an entry here, and the names must stay unique because
// find_contract_type returns the first match. Only MessageContent, ContentPart and ToolCallV1 are
// marked as both read and written.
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
};

}  // namespace

// Returns a view of the whole static table in declaration order; the span stays valid for the
// program's lifetime.
std::span<const TypeInfo> contract_types() noexcept { return kTypes; }

// Scans linearly with an exact, case-sensitive name comparison. It returns a pointer into the
// static table, or nullptr when no entry has that name.
const TypeInfo* find_contract_type(std::string_view name) noexcept {
  for (const auto& t : kTypes)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace korvel
