/*
 * Reads the JSON form of a usage record, and of the two documents that carry one, back into typed
 * values, failing with a message that names the offending key. The anonymous-namespace helpers
 * treat a missing or null member as absent and turn a present member of the wrong type into an
 * error. read_usage_v2 applies them to every count, flag and enumeration. read_metered_document
 * parses the text, tells a response from a usage event, and hands the `usage` member to
 * read_usage_v2. Nothing is kept between calls.
 */
#include "core/metering/usage_reader.h"

#include "core/chat/usage_enums.h"
#include "core/json/json_doc.h"

namespace korvel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The member `key`, or nothing when missing or null.
std::optional<element> member(simdjson::dom::object object, std::string_view key) {
  element v;
  if (object.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  return v;
}

// Only JSON integers pass. get_uint64 fails on a negative INT64, so -1 errors while 0 through
// 2^64-1 succeed. A number written as 5.0 parses as a double and errors too.
Result<std::optional<std::uint64_t>> count(simdjson::dom::object object, std::string_view key) {
  auto v = member(object, key);
  if (!v) return std::optional<std::uint64_t>();
  std::uint64_t n = 0;
  if (v->type() == element_type::UINT64 || v->type() == element_type::INT64) {
    if (v->get_uint64().get(n) == simdjson::SUCCESS) return std::optional(n);
  }
  return unexpected("usage `" + std::string(key) + "` must be a non-negative integer below 2^64");
}

// The returned view points into the parsed document's storage, so it lives only as long as that
// document.
Result<std::optional<std::string_view>> text(simdjson::dom::object object, std::string_view key) {
  auto v = member(object, key);
  if (!v) return std::optional<std::string_view>();
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS)
    return unexpected("usage `" + std::string(key) + "` must be a string");
  return std::optional(s);
}

// There are three outcomes. A present non-string and a string that `parse` does not recognise both
// error. An absent key gives an empty optional. `parse` takes the string and must return something
// testable and dereferenceable.
template <class E, class Parse>
Result<std::optional<E>> enumerated(simdjson::dom::object object, std::string_view key, Parse parse) {
  auto s = text(object, key);
  if (!s) return unexpected(s.error());
  if (!*s) return std::optional<E>();
  if (auto e = parse(**s)) return std::optional<E>(*e);
  return unexpected("usage `" + std::string(key) + "` has an unknown value");
}

} // namespace

Result<UsageV2> read_usage_v2(element value) {
  simdjson::dom::object o;
  if (value.get_object().get(o) != simdjson::SUCCESS)
    return unexpected(std::string("usage must be an object"));
  UsageV2 u; // its defaults are the document's: a missing completeness is "unavailable"
  // Each entry sets exactly one of its two pointers. Required counts fall back to 0 when absent,
  // while optional counts keep their absence.
  struct Count {
    std::string_view key;
    std::uint64_t* required;
    std::optional<std::uint64_t>* optional;
  };
  const Count counts[] = {
      {"tokens_in", &u.tokens_in, nullptr},
      {"tokens_out", &u.tokens_out, nullptr},
      {"cache_creation_tokens", &u.cache_creation_tokens, nullptr},
      {"cache_read_tokens", &u.cache_read_tokens, nullptr},
      {"audio_input_tokens", nullptr, &u.audio_input_tokens},
      {"audio_output_tokens", nullptr, &u.audio_output_tokens},
      {"reasoning_tokens", nullptr, &u.reasoning_tokens},
      {"accepted_prediction_tokens", nullptr, &u.accepted_prediction_tokens},
      {"rejected_prediction_tokens", nullptr, &u.rejected_prediction_tokens},
      {"duration_ms", nullptr, &u.duration_ms},
      {"time_to_first_token_ms", nullptr, &u.time_to_first_token_ms},
  };
  // The first bad count stops the read, in table order. If both tokens_in and duration_ms are
  // strings, the error names tokens_in.
  for (const Count& c : counts) {
    auto n = count(o, c.key);
    if (!n) return unexpected(n.error());
    if (c.required)
      *c.required = n->value_or(0);
    else
      *c.optional = *n;
  }
  if (auto v = member(o, "reasoning_included")) {
    bool b = false;
    if (v->get_bool().get(b) != simdjson::SUCCESS)
      return unexpected(std::string("usage `reasoning_included` must be a boolean"));
    u.reasoning_included = b;
  }
  // attempts is read as a 64-bit count and then range-checked. For example, 4294967296 errors. An
  // absent value leaves UsageV2's default untouched.
  auto attempts = count(o, "attempts");
  if (!attempts) return unexpected(attempts.error());
  if (*attempts) {
    if (**attempts > 0xFFFFFFFFu) return unexpected(std::string("usage `attempts` must fit in 32 bits"));
    u.attempts = static_cast<std::uint32_t>(**attempts);
  }
  // All six reads run before any check. The loop reports the first failure in the order listed,
  // and nothing below is written into `u` unless every read passed.
  auto completeness = enumerated<UsageCompleteness>(o, "completeness", parse_usage_completeness);
  auto basis = enumerated<UsageBasis>(o, "basis", parse_usage_basis);
  auto duration_source = enumerated<LatencySource>(o, "duration_source", parse_latency_source);
  auto ttft_source = enumerated<LatencySource>(o, "time_to_first_token_source", parse_latency_source);
  auto outcome = text(o, "outcome");
  auto upstream = text(o, "upstream_request_id");
  for (const std::string* error :
       {completeness ? nullptr : &completeness.error(), basis ? nullptr : &basis.error(),
        duration_source ? nullptr : &duration_source.error(), ttft_source ? nullptr : &ttft_source.error(),
        outcome ? nullptr : &outcome.error(), upstream ? nullptr : &upstream.error()})
    if (error) return unexpected(*error);
  // completeness and basis overwrite their defaults only when present. The two latency sources are
  // copied as they stand, including absence.
  if (*completeness) u.completeness = **completeness;
  if (*basis) u.basis = **basis;
  u.duration_source = *duration_source;
  u.time_to_first_token_source = *ttft_source;
  if (*outcome) u.outcome.emplace(**outcome);
  if (*upstream) u.upstream_request_id.emplace(**upstream);
  return u;
}

// The presence of `event` decides the form. With it, the value must be the string "usage" and
// `model` is not read. Without it, a string `model` is required. For example,
// {"event":"delta","usage":{}} fails even though usage is present.
Result<MeteredDocument> read_metered_document(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return unexpected("not valid JSON: " + doc.error());
  simdjson::dom::object o;
  if (doc->get_object().get(o) != simdjson::SUCCESS)
    return unexpected(std::string("expected a ChatResponseV1 or a usage event object"));
  MeteredDocument out;
  if (auto event = member(o, "event")) {
    std::string_view tag;
    if (event->get_string().get(tag) != simdjson::SUCCESS || tag != "usage")
      return unexpected(std::string("a stream event must be the usage event to be metered"));
  } else {
    auto model = member(o, "model");
    std::string_view m;
    if (!model || model->get_string().get(m) != simdjson::SUCCESS)
      return unexpected(std::string("a ChatResponseV1 needs a string `model`"));
    out.model.emplace(m);
  }
  // A null `usage` counts as missing, because member() drops nulls.
  auto usage = member(o, "usage");
  if (!usage) return unexpected(std::string("missing `usage`"));
  auto read = read_usage_v2(*usage);
  if (!read) return unexpected(read.error());
  out.usage = std::move(*read);
  return out;
}

} // namespace korvel
