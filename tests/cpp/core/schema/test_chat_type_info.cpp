// The field table must say what the readers and writers do: every key, its
// presence and its output rule are checked against them here by walking it.
#include "core/chat/reader.h"
#include "core/chat/to_json_value.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/metering/event.h"
#include "core/metering/stats.h"
#include "core/schema/type_info.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The keys of the object at `pointer` in `text`, in written order.
std::vector<std::string> keys_of(const std::string& text, std::string_view pointer = "") {
  // A text that fails to parse is reported and gives no keys, so the caller's comparison fails
  // instead of dereferencing an empty result.
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  std::vector<std::string> keys;
  if (!doc) return keys;
  simdjson::dom::object object;
  // An empty pointer names the root. get returns an error code, so false means an object was
  // found, and its fields are then walked in the order the text wrote them.
  EXPECT_FALSE(doc->at_pointer(pointer).get_object().get(object)) << text << " " << pointer;
  for (auto field : object)
    keys.emplace_back(field.key);
  return keys;
}

// An unknown name is reported and answered with one shared empty record, so callers keep going and
// fail on its empty field list rather than on a null pointer.
const TypeInfo& type(std::string_view name) {
  const TypeInfo* t = find_contract_type(name);
  EXPECT_NE(t, nullptr) << name;
  static const TypeInfo none{"", TypeKind::record, false, false};
  return t ? *t : none;
}

// With only_always, keeps just the keys a default value must still write: those marked always or
// null_when_absent. Table order is kept, so comparisons check order too.
std::vector<std::string> table_keys(std::span<const FieldInfo> fields, bool only_always = false) {
  std::vector<std::string> keys;
  for (const auto& f : fields)
    if (!only_always || f.output == OnOutput::always || f.output == OnOutput::null_when_absent)
      keys.emplace_back(f.key);
  return keys;
}

// Checks the table against itself: unique type names, references that resolve, tidy descriptions,
// unique keys per field list, and a tag key exactly on tagged unions.
TEST(ChatTypeInfo, NamesAreUniqueAndEveryReferenceResolves) {
  std::set<std::string_view> names;
  for (const auto& t : contract_types())
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
  // Pins the table at 29 types, so adding or removing one must change this count.
  EXPECT_EQ(names.size(), 29u);
  auto check_shape = [&](Shape s, std::string_view where) {
    // Only named shapes refer to another type, and each must be a name collected above.
    if (s.kind == ValueKind::named) {
      EXPECT_TRUE(names.count(s.type_name)) << where << ": " << s.type_name;
    }
  };
  // Descriptions are published verbatim: no stray space from a split literal.
  auto check_description = [](std::string_view d, std::string_view where) {
    if (d.empty()) return;
    EXPECT_NE(d.front(), ' ') << where;
    EXPECT_NE(d.back(), ' ') << where;
    // Descriptions are checked at type, field, variant and enumeration-value level.
    EXPECT_EQ(d.find("  "), std::string_view::npos) << where;
  };
  auto check_fields = [&](std::span<const FieldInfo> fields, std::string_view where) {
    std::set<std::string_view> keys;
    for (const auto& f : fields) {
      // Keys must be unique within one record's or one variant's field list.
      EXPECT_TRUE(keys.insert(f.key).second) << where << "." << f.key;
      check_shape(f.shape, where);
      check_description(f.description, f.key);
    }
  };
  for (const auto& t : contract_types()) {
    check_description(t.description, t.name);
    check_fields(t.fields, t.name);
    std::set<std::string_view> tags;
    for (const auto& v : t.variants) {
      check_shape(v.shape, t.name);
      check_fields(v.fields, t.name);
      check_description(v.description, v.name);
      // Tags are checked for duplicates only in tagged unions.
      if (t.kind == TypeKind::tagged_union) EXPECT_TRUE(tags.insert(v.tag).second) << t.name << " " << v.tag;
    }
    for (const auto& v : t.values)
      check_description(v.description, v.value);
    // A type has a tag key exactly when it is a tagged union.
    EXPECT_EQ(t.kind == TypeKind::tagged_union, !t.tag_key.empty()) << t.name;
  }
}

TEST(ChatTypeInfo, DefaultsAreJsonAndMatchTheTypesDefaults) {
  for (const auto& t : contract_types()) {
    auto check = [&](const FieldInfo& f) {
      // A field that is not defaulted may carry neither a default text nor a schema default.
      if (f.presence != Presence::defaulted) {
        EXPECT_TRUE(f.default_json.empty() && !f.schema_default) << t.name << "." << f.key;
        return;
      }
      // Each default text must be valid JSON, on record fields and variant fields alike.
      EXPECT_TRUE(JsonValue::accept(f.default_json)) << t.name << "." << f.key;
    };
    for (const auto& f : t.fields)
      check(f);
    for (const auto& v : t.variants)
      for (const auto& f : v.fields)
        check(f);
  }
  // Parses the default text of one field. An absent key yields a default-constructed JsonValue.
  auto default_of = [](std::string_view type_name, std::string_view key) {
    for (const auto& f : type(type_name).fields)
      if (f.key == key) return JsonValue::parse(f.default_json);
    return JsonValue();
  };
  // Each table default is compared with what the C++ default-constructed value serializes to, so
  // changing a default on one side only fails here.
  EXPECT_EQ(default_of("ChatRequestV1", "metadata"), to_json_value(RequestMetadataV1{}));
  EXPECT_EQ(default_of("ChatRequestV1", "schema_version"), JsonValue(std::string(schema_v1())));
  EXPECT_EQ(default_of("ChatRequestV1", "include_native_response"),
            JsonValue(ChatRequestV1{}.include_native_response));
  EXPECT_EQ(default_of("ModelDescriptorV1", "capabilities"), to_json_value(ProviderCapabilitiesV1{}));
  EXPECT_EQ(default_of("ProviderDescriptorV1", "capabilities"), to_json_value(ProviderCapabilitiesV1{}));
  // The schema text must list the capability keys sorted.
  for (const auto& f : type("ModelDescriptorV1").fields)
    if (f.key == "capabilities") {
      // Text is compared, not parsed values, so the default string must equal dump() character for
      // character, key order included.
      EXPECT_EQ(f.default_json, to_json_value(ProviderCapabilitiesV1{}).dump());
    }
  EXPECT_EQ(default_of("UsageV2", "completeness"), to_json_value(UsageV2{}.completeness));
  EXPECT_EQ(default_of("UsageV2", "basis"), to_json_value(UsageV2{}.basis));
  EXPECT_EQ(default_of("UsageV2", "attempts"), JsonValue(UsageV2{}.attempts));
  // An event fresh from make supplies the reference values for the event's defaulted fields.
  const UsageEvent event = UsageEvent::make("r", "t", "p", "m", Backend::external);
  EXPECT_EQ(default_of("UsageEvent", "cache_creation_tokens"), JsonValue(event.cache_creation_tokens));
  EXPECT_EQ(default_of("UsageEvent", "cache_read_tokens"), JsonValue(event.cache_read_tokens));
  EXPECT_EQ(default_of("UsageEvent", "usage_completeness"), to_json_value(event.usage_completeness));
  EXPECT_EQ(default_of("UsageEvent", "usage_basis"), to_json_value(event.usage_basis));
  EXPECT_EQ(default_of("UsageEvent", "attempts"), JsonValue(event.attempts));
}

// Compares the table's listed values with to_string of each enumerator, in the order given, so
// spelling and order must both match.
template <class E> void expect_values(std::string_view name, std::initializer_list<E> all) {
  std::vector<std::string> table, code;
  for (const auto& v : type(name).values)
    table.emplace_back(v.value);
  for (E e : all)
    code.emplace_back(to_string(e));
  EXPECT_EQ(table, code) << name;
}

TEST(ChatTypeInfo, EnumerationValuesMatchTheCode) {
  using F = FinishReasonV1;
  using EF = EndpointFamilyV1;
  expect_values<ToolChoiceMode>("ToolChoiceMode",
                                {ToolChoiceMode::none, ToolChoiceMode::auto_, ToolChoiceMode::required});
  expect_values<F>("FinishReasonV1",
                   {F::stop, F::length, F::tool_calls, F::content_filter, F::function_call, F::unknown});
  expect_values<UsageCompleteness>("UsageCompleteness", {UsageCompleteness::final, UsageCompleteness::partial,
                                                         UsageCompleteness::unavailable});
  expect_values<UsageBasis>("UsageBasis", {UsageBasis::provider_reported, UsageBasis::estimated});
  expect_values<LatencySource>("LatencySource", {LatencySource::origin, LatencySource::boundary});
  expect_values<EF>("EndpointFamilyV1", {EF::openai_chat_completions, EF::openai_responses,
                                         EF::anthropic_messages, EF::gemini_generate_content, EF::cohere_chat,
                                         EF::ollama_chat, EF::bedrock_converse, EF::host_callback});
  expect_values<Backend>("Backend", {Backend::external, Backend::self_hosted});
}

// Written records: a fully populated value writes every table key in table
// order; a default value writes only the keys that are always written.
TEST(ChatTypeInfo, WrittenRecordsFollowTheTable) {
  // Every optional member is set, so the full text should write every key of the table.
  UsageV2 usage;
  usage.audio_input_tokens = usage.audio_output_tokens = usage.reasoning_tokens = 1;
  usage.reasoning_included = false;
  usage.accepted_prediction_tokens = usage.rejected_prediction_tokens = usage.duration_ms = 1;
  usage.time_to_first_token_ms = 1;
  usage.outcome = usage.upstream_request_id = "x";
  usage.duration_source = usage.time_to_first_token_source = LatencySource::origin;
  ToolCallV1 call{"1", "f", "{}", JsonMap{{"k", 1}}};
  ChatResponseV1 response{
      "1", "id", "m", {MessageContent{"c"}, {call}, "r"}, FinishReasonV1::stop, usage, JsonMap{{"k", 1}}};
  ProviderErrorV1 error{"c", "m", true, 500, "p", "r", JsonMap{{"k", 1}}};
  ModelDescriptorV1 model{"m", {"a"}, 1, 1, 1.0, {}, "u", JsonMap{{"k", 1}}};
  ProviderDescriptorV1 provider{"1", "s", {"a"},   EndpointFamilyV1::cohere_chat,
                                "b", {},  {model}, JsonMap{{"k", 1}}};

  // Each case pairs the text of a populated value with the text of a default one.
  // ProviderCapabilitiesV1 uses its default for both, so all of its keys must be ones written even
  // by default.
  const std::vector<std::tuple<std::string_view, std::string, std::string>> cases{
      {"UsageV2", to_json_text(usage), to_json_text(UsageV2{})},
      {"ToolCallV1", to_json_text(call), to_json_text(ToolCallV1{})},
      {"AssistantOutputV1", to_json_text(response.output), to_json_text(AssistantOutputV1{})},
      {"ChatResponseV1", to_json_text(response), to_json_text(ChatResponseV1{})},
      {"ProviderErrorV1", to_json_text(error), to_json_text(ProviderErrorV1{})},
      {"ProviderCapabilitiesV1", to_json_text(ProviderCapabilitiesV1{}),
       to_json_text(ProviderCapabilitiesV1{})},
      {"ModelDescriptorV1", to_json_text(model), to_json_text(ModelDescriptorV1{})},
      {"ProviderDescriptorV1", to_json_text(provider), to_json_text(ProviderDescriptorV1{})},
  };
  for (const auto& [name, full, bare] : cases) {
    const TypeInfo& t = type(name);
    EXPECT_TRUE(t.written && t.kind == TypeKind::record) << name;
    // Vectors are compared, so the writer must emit keys in table order.
    EXPECT_EQ(keys_of(full), table_keys(t.fields)) << name;
    EXPECT_EQ(keys_of(bare), table_keys(t.fields, true)) << name;
  }
}

// The metering documents have writers of their own.
TEST(ChatTypeInfo, WrittenMeteringRecordsFollowTheTable) {
  const UsageEvent bare = UsageEvent::make("r", "t", "p", "m", Backend::external);
  // The builder calls and the assignments below fill every optional member of the event.
  UsageEvent full = UsageEvent::make("r", "t", "p", "m", Backend::self_hosted)
                        .with_attribution("k", "s", "g")
                        .with_session("x")
                        .with_route("/v1");
  full.idempotency_key = full.run_id = full.step_id = full.parent_id = full.trace_context = "x";
  full.outcome = full.upstream_request_id = "x";
  full.gpu_seconds = 1.5;
  full.duration_ms = full.time_to_first_token_ms = full.reasoning_tokens = 1;
  full.duration_source = full.time_to_first_token_source = LatencySource::boundary;
  full.reasoning_included = true;
  const TypeInfo& event = type("UsageEvent");
  EXPECT_TRUE(event.written);
  // The bare event from make must write only the keys always written.
  EXPECT_EQ(keys_of(to_json(full)), table_keys(event.fields));
  EXPECT_EQ(keys_of(to_json(bare)), table_keys(event.fields, true));

  // Row 0 has a full latency summary, row 1 one whose last member is unset, and row 2 none at all.
  // The pointers /0, /1 and /2 below pick these rows out of the written array.
  UsageAggregateV1 with_latency{.key = "k", .latency = LatencySummary{1, 2, 3, 4}};
  UsageAggregateV1 without_latency{.key = "k", .latency = LatencySummary{1, 2, 3, std::nullopt}};
  const std::string rows =
      to_json(std::vector<UsageAggregateV1>{with_latency, without_latency, {.key = "k"}});
  const TypeInfo& row = type("UsageAggregateV1");
  const TypeInfo& latency = type("LatencySummary");
  EXPECT_TRUE(row.written && latency.written);
  EXPECT_EQ(keys_of(rows, "/0"), table_keys(row.fields));
  // With only its key set, row 2 must write just the keys always written.
  EXPECT_EQ(keys_of(rows, "/2"), table_keys(row.fields, true));
  EXPECT_EQ(keys_of(rows, "/0/latency"), table_keys(latency.fields));
  EXPECT_EQ(keys_of(rows, "/1/latency"), table_keys(latency.fields, true));
}

TEST(ChatTypeInfo, WrittenTaggedUnionsFollowTheTable) {
  using E = ChatStreamEventV1;
  // One default-constructed event of each variant, listed in the table's variant order.
  const std::vector<ChatStreamEventV1> events{{E::ResponseStart{}},  {E::TextDelta{}},
                                              {E::ReasoningDelta{}}, {E::RefusalDelta{}},
                                              {E::ToolCallStart{}},  {E::ToolCallArgumentsDelta{}},
                                              {E::ToolCallEnd{}},    {E::Usage{}},
                                              {E::Finish{}},         {E::Error{}}};
  const TypeInfo& stream = type("ChatStreamEventV1");
  // Asserted so the loop never indexes past either list.
  ASSERT_EQ(stream.variants.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const VariantInfo& v = stream.variants[i];
    EXPECT_EQ(events[i].event(), v.tag);
    // The tag key comes first, then every key of the variant, even though the event is
    // default-constructed, so variant fields are written regardless of value.
    std::vector<std::string> expected{std::string(stream.tag_key)};
    for (auto k : table_keys(v.fields))
      expected.push_back(k);
    EXPECT_EQ(keys_of(to_json_text(events[i])), expected) << v.tag;
  }

  using P = ContentPart;
  const std::vector<ContentPart> parts{
      {P::Text{}}, {P::ImageUrl{"u", "d"}}, {P::InputAudio{}}, {P::File{"a", "b", "c"}}};
  const TypeInfo& part = type("ContentPart");
  ASSERT_EQ(part.variants.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const VariantInfo& v = part.variants[i];
    EXPECT_EQ(parts[i].type(), v.tag);
    std::vector<std::string> expected{std::string(part.tag_key)};
    for (auto k : table_keys(v.fields))
      expected.push_back(k);
    EXPECT_EQ(keys_of(to_json_text(parts[i])), expected) << v.tag;
  }

  const TypeInfo& message = type("ChatMessageV1");
  // Only role tags are checked here, by index. Variant i of the table must be the i-th case, and
  // indices from 5 on all map to Function, so a seventh table variant would be checked against
  // Function's role.
  for (std::size_t i = 0; i < message.variants.size(); ++i) {
    ChatMessageV1 m;
    switch (i) {
    case 0:
      m.value = ChatMessageV1::Developer{};
      break;
    case 1:
      m.value = ChatMessageV1::System{};
      break;
    case 2:
      m.value = ChatMessageV1::User{};
      break;
    case 3:
      m.value = ChatMessageV1::Assistant{};
      break;
    case 4:
      m.value = ChatMessageV1::Tool{};
      break;
    default:
      m.value = ChatMessageV1::Function{};
      break;
    }
    EXPECT_EQ(m.role(), message.variants[i].tag);
  }
}

// Read types: a sample value per shape, and a value of the wrong type.
std::string sample(Shape s) {
  std::string one;
  switch (s.kind) {
  case ValueKind::text:
    one = R"("s")";
    break;
  case ValueKind::boolean:
    one = "true";
    break;
  case ValueKind::u64:
  case ValueKind::u32:
  case ValueKind::u16:
    one = "1";
    break;
  // A negative value shows the field is read as signed.
  case ValueKind::i64:
    one = "-1";
    break;
  case ValueKind::f64:
    one = "1.5";
    break;
  case ValueKind::json_value:
  case ValueKind::json_map:
    one = "{}";
    break;
  case ValueKind::object:
    one = R"({"name":"f"})";
    break;
  case ValueKind::named: {
    // Named types need a hand-written sample. A name missing here is reported and sampled as null.
    static const std::map<std::string_view, std::string> kSamples{
        {"MessageContent", R"("c")"},
        {"ToolChoiceV1", R"("auto")"},
        {"ToolChoiceMode", R"("none")"},
        {"ChatMessageV1", R"({"role":"user","content":"x"})"},
        {"ContentPart", R"({"type":"text","text":"t"})"},
        {"ToolDefinitionV1", R"({"name":"f","parameters":{}})"},
        {"ToolCallV1", R"({"id":"1","name":"f","arguments":"{}"})"},
        {"RequestMetadataV1", "{}"},
        {"ThinkingV1", R"({"enabled":true})"},
        {"Backend", R"("self_hosted")"},
        {"UsageCompleteness", R"("partial")"},
        {"UsageBasis", R"("estimated")"},
        {"LatencySource", R"("origin")"},
    };
    auto it = kSamples.find(s.type_name);
    EXPECT_NE(it, kSamples.end()) << s.type_name;
    one = it == kSamples.end() ? "null" : it->second;
    break;
  }
  }
  return s.list ? "[" + one + "]" : one;
}

// `fixed` values replace the samples of keys whose value the reader pins.
std::string members(std::span<const FieldInfo> fields, std::string_view skip,
                    std::string_view replace_key = {}, const std::string& replacement = {},
                    const std::map<std::string_view, std::string>& fixed = {}) {
  std::string out;
  for (const auto& f : fields) {
    if (f.key == skip) continue;
    // The comma goes only between members, so a skipped first key leaves no leading comma.
    if (!out.empty()) out += ",";
    auto pinned = fixed.find(f.key);
    out += "\"" + std::string(f.key) + "\":" +
           (f.key == replace_key    ? replacement
            : pinned != fixed.end() ? pinned->second
                                    : sample(f.shape));
  }
  return out;
}

// Puts the members of one read record (or tagged variant) where a request
// reads it.
struct ReadSite {
  std::string_view type_name;
  std::string_view tag; // variant tag, for tagged unions
  // Takes the members text from members() and returns the complete request text to parse.
  std::function<std::string(const std::string&)> wrap;
};

TEST(ChatTypeInfo, ReadRecordsFollowTheTable) {
  auto in_request = [](std::string_view key) {
    return [key](const std::string& m) {
      // For example, key thinking with members "enabled":true gives
      // {"model":"m","messages":[],"thinking":{"enabled":true}}.
      return R"({"model":"m","messages":[],")" + std::string(key) + R"(":{)" + m + "}}";
    };
  };
  auto message = [](std::string_view role) {
    return [role](const std::string& m) {
      // The role is always written, since it is the tag. An empty members text skips the comma so
      // the object stays valid.
      return R"({"model":"m","messages":[{"role":")" + std::string(role) + "\"" + (m.empty() ? "" : "," + m) +
             "}]}";
    };
  };
  auto part = [](std::string_view tag) {
    return [tag](const std::string& m) {
      // The part sits in a user message's content array.
      return R"({"model":"m","messages":[{"role":"user","content":[{"type":")" + std::string(tag) + "\"" +
             (m.empty() ? "" : "," + m) + "}]}]}";
    };
  };
  std::vector<ReadSite> sites{
      {"ChatRequestV1", {}, [](const std::string& m) { return "{" + m + "}"; }},
      {"RequestMetadataV1", {}, in_request("metadata")},
      {"ThinkingV1", {}, in_request("thinking")},
      {"ToolDefinitionV1",
       {},
       [](const std::string& m) { return R"({"model":"m","messages":[],"tools":[{)" + m + "}]}"; }},
      {"ToolCallV1",
       {},
       [](const std::string& m) {
         return R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{)" + m + "}]}]}";
       }},
  };
  for (std::string_view role : {"developer", "system", "user", "assistant", "tool", "function"})
    sites.push_back({"ChatMessageV1", role, message(role)});
  for (std::string_view tag : {"text", "image_url", "input_audio", "file"})
    sites.push_back({"ContentPart", tag, part(tag)});

  for (const auto& site : sites) {
    const TypeInfo& t = type(site.type_name);
    EXPECT_TRUE(t.read) << t.name;
    // Records use their own fields. A tagged union uses the variant whose tag matches the site's,
    // and keeps the type's own fields if none does.
    std::span<const FieldInfo> fields = t.fields;
    for (const auto& v : t.variants)
      if (v.tag == site.tag) fields = v.fields;
    std::string where = std::string(t.name) + " " + std::string(site.tag);

    // With every member present, the request must parse.
    std::string all = site.wrap(members(fields, {}));
    auto ok = parse_chat_request(all);
    EXPECT_TRUE(ok.has_value()) << where << ": " << all << "\n" << (ok ? "" : ok.error());
    for (const auto& f : fields) {
      std::string key(f.key);
      // Dropping a required key must fail; dropping any other must still parse.
      auto without = parse_chat_request(site.wrap(members(fields, f.key)));
      if (f.presence == Presence::required) {
        ASSERT_FALSE(without.has_value()) << where << "." << key;
        // Parts are read inside the untagged content, whose own error hides theirs.
        std::string expected = site.type_name == "ContentPart"
                                   ? "data did not match any variant of untagged enum MessageContent"
                                   : "missing field `" + key + "`";
        // rfind at position 0 only matches a prefix, so the error must begin with the expected
        // text.
        EXPECT_EQ(without.error().rfind(expected, 0), 0u) << where << ": " << without.error();
      } else {
        EXPECT_TRUE(without.has_value()) << where << "." << key;
      }
      auto null = parse_chat_request(site.wrap(members(fields, {}, f.key, "null")));
      // null is accepted only for optional fields or for a single generic JSON value, which can
      // hold null itself.
      bool null_ok =
          f.presence == Presence::optional || (f.shape.kind == ValueKind::json_value && !f.shape.list);
      EXPECT_EQ(null.has_value(), null_ok) << where << "." << key;
      if (f.shape.kind != ValueKind::json_value || f.shape.list) {
        // No field but a generic value takes a nested array of numbers.
        auto wrong_text = parse_chat_request(site.wrap(members(fields, {}, f.key, "[[5]]")));
        // The nested array is rejected by every typed field, lists included.
        EXPECT_FALSE(wrong_text.has_value()) << where << "." << key;
      }
    }
  }
}

// The usage-event reader (lines written earlier) against the same table.
TEST(ChatTypeInfo, UsageEventReaderFollowsTheTable) {
  const TypeInfo& t = type("UsageEvent");
  EXPECT_TRUE(t.read);
  const std::map<std::string_view, std::string> fixed{{"schema_version", R"("1")"}};
  auto read = [&](std::string_view skip, std::string_view replace_key = {}, const std::string& with = {}) {
    return read_usage_event("{" + members(t.fields, skip, replace_key, with, fixed) + "}");
  };
  // With every table key present and schema_version pinned, the line must read.
  auto all = read({});
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error());
  for (const auto& f : t.fields) {
    std::string key(f.key);
    auto without = read(f.key);
    if (f.presence == Presence::required) {
      ASSERT_FALSE(without.has_value()) << key;
      // The event reader's error must equal the message exactly, not just start with it.
      EXPECT_EQ(without.error(), "missing field `" + key + "`");
    } else {
      EXPECT_TRUE(without.has_value()) << key << ": " << without.error();
    }
    // null is accepted exactly for optional fields, and the nested array is rejected for every
    // field.
    EXPECT_EQ(read({}, f.key, "null").has_value(), f.presence == Presence::optional) << key;
    EXPECT_FALSE(read({}, f.key, "[[5]]").has_value()) << key;
  }
}

} // namespace
} // namespace korvel
