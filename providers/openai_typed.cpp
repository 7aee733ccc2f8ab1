/*
 * Adapts typed chat requests to OpenAI-compatible Chat Completions. It encodes a ChatRequestV1
 * into a JSON body, applies per-provider constraints, and decodes whole responses and
 * server-sent-event streams back into chat-contract values. prepare runs the constraints and then
 * the encoder. complete_inner and stream_inner pass the prepared request to complete_sequence or
 * stream_sequence together with the matching decoder. The stream decoder is pulled: each next()
 * awaits transport chunks, splits them into lines, decodes the data events and queues the
 * resulting events until one can be returned. Path helpers read nlohmann values and simdjson
 * elements and return absent instead of throwing.
 */
#include "providers/openai_typed.h"

#include "core/chat/json_value.h"
#include "providers/line_splitter.h"
#include "providers/ready_task.h"

#include <charconv>
#include <deque>
#include <initializer_list>
#include <set>
#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;
using Event = ChatStreamEventV1;

// An unset value becomes JSON null, so the key is still written.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json content_json(const MessageContent& content) {
  // Plain text becomes a JSON string; otherwise the parts are encoded in order into an array.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) return *text;
  Json parts = Json::array();
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value))
    parts.push_back(encode_content_part(part));
  return parts;
}

Json tool_definition(const ToolDefinitionV1& tool) {
  // "description" and "strict" are written as null when unset, so all four keys are always
  // present.
  Json function = {{"name", tool.name},
                   {"description", nullable(tool.description)},
                   {"parameters", tool.parameters},
                   {"strict", tool.strict ? Json(*tool.strict) : Json(nullptr)}};
  return {{"type", "function"}, {"function", std::move(function)}};
}

Json tool_choice(const ToolChoiceV1& choice) {
  // A forced function becomes an object naming it; a mode becomes its string name.
  if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&choice.value))
    return {{"type", "function"}, {"function", {{"name", forced->name}}}};
  return std::string(to_string(std::get<ToolChoiceMode>(choice.value)));
}

// The value at a JSON pointer of plain tokens: an object member by name, an
// array element by decimal index; nullptr when any step is missing.
const Json* json_at(const Json& root, std::initializer_list<std::string_view> path) {
  // An empty path returns the root itself.
  const Json* v = &root;
  for (std::string_view token : path) {
    if (v->is_object()) {
      auto it = v->find(token);
      if (it == v->end()) return nullptr;
      v = &*it;
    } else if (v->is_array()) {
      // Decimal digits without a leading zero, as a pointer's array index is written.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars rejects a sign and overflow; the end check rejects trailing text such as "1a";
      // an index past the end also yields nullptr.
      if (ec != std::errc() || end != token.data() + token.size() || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      // A scalar or null cannot be stepped into.
      return nullptr;
    }
  }
  return v;
}

const std::string* string_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = json_at(root, path);
  // The pointer refers into `root` and is valid only while `root` lives unchanged.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A detail count: a non-negative integer that fits in 64 bits, else absent.
std::optional<std::uint64_t> count_at(const Json* usage, std::string_view details, std::string_view key) {
  // A null `usage` makes every count absent.
  const Json* v = usage ? json_at(*usage, {details, key}) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed value is accepted only when non-negative: -3 is absent, and so is 5.0, because a
  // float is not an integer here.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

FinishReasonV1 finish_reason_from(std::string_view reason) {
  if (reason == "stop") return FinishReasonV1::stop;
  if (reason == "length") return FinishReasonV1::length;
  if (reason == "tool_calls") return FinishReasonV1::tool_calls;
  if (reason == "content_filter") return FinishReasonV1::content_filter;
  if (reason == "function_call") return FinishReasonV1::function_call;
  return FinishReasonV1::unknown;
}

// The counts and durations every usage built from a transport parse shares.
UsageV2 usage_from_parsed(const ParsedUsage& parsed, UsageCompleteness completeness) {
  UsageV2 u;
  u.tokens_in = parsed.tokens_in;
  u.tokens_out = parsed.tokens_out;
  u.cache_creation_tokens = parsed.cache_creation_tokens;
  u.cache_read_tokens = parsed.cache_read_tokens;
  u.reasoning_included = parsed.reasoning_included;
  u.duration_ms = parsed.duration_ms;
  // The latency source is set only when a duration exists; the same holds for time to first token
  // below.
  if (u.duration_ms) u.duration_source = LatencySource::origin;
  u.time_to_first_token_ms = parsed.time_to_first_token_ms;
  if (u.time_to_first_token_ms) u.time_to_first_token_source = LatencySource::origin;
  u.completeness = completeness;
  u.basis = UsageBasis::provider_reported;
  // Left at 0 here; the stream decoder stamps the real attempt count in stamp_and_emit.
  u.attempts = 0;
  return u;
}

// ---- Stream decoding --------------------------------------------------------

using simdjson::dom::element;

// A member of an object element; nothing for other elements or a missing key.
std::optional<element> field(element v, std::string_view key) {
  simdjson::dom::object object;
  element out;
  // simdjson's get returns true on error, so a non-object element or a missing key gives nothing.
  if (v.get_object().get(object) || object.at_key(key).get(out)) return std::nullopt;
  return out;
}

std::optional<element> pointer(element v, std::string_view path) {
  element out;
  // A missing path or one that crosses a wrong-typed element gives nothing.
  if (v.at_pointer(path).get(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> string_of(std::optional<element> v) {
  std::string_view s;
  // Null, numbers and other non-string elements give nothing.
  if (!v || v->get_string().get(s)) return std::nullopt;
  return s;
}

// The low 32 bits of a non-negative integer index; 0 for anything else.
std::uint32_t tool_index(std::optional<element> v) {
  if (!v) return 0;
  std::uint64_t u;
  // The unsigned check comes first, so values above the int64 range still parse. The cast keeps
  // the low bits, so 4294967297 becomes 1. A negative, non-integer or missing index gives 0, so
  // such calls share index 0.
  if (v->is<std::uint64_t>() && !v->get_uint64().get(u)) return static_cast<std::uint32_t>(u);
  std::int64_t i;
  if (!v->get_int64().get(i) && i >= 0) return static_cast<std::uint32_t>(i);
  return 0;
}

class OpenAiStreamDecoder final : public ChatEventStream {
public:
  OpenAiStreamDecoder(ProviderStream chunks, std::string model)
      : chunks_(std::move(chunks)), model_(std::move(model)) {}

  Task<std::optional<ChatStreamItem>> next() override {
    // Events are decoded a whole chunk at a time, between awaits: the parsed
    // lines borrow this thread's parser, and the next await may resume on
    // another thread.
    while (out_.empty()) {
      // Once the input is over and the queue is drained, this and every later call end the stream.
      if (!chunks_) co_return std::nullopt;
      std::optional<StreamItem> item = co_await chunks_->next();
      if (!item) {
        // This resets chunks_. If flushing the trailing line queued events, the loop exits with
        // them; otherwise the next pass returns nullopt.
        end_of_input();
      } else if (!*item) {
        // The error is queued after any events already decoded. Dropping the input makes it the
        // last item.
        out_.emplace_back(unexpected(std::move(*item).error()));
        chunks_.reset();
      } else {
        on_chunk(item->value());
      }
    }
    ChatStreamItem first = std::move(out_.front());
    out_.pop_front();
    co_return first;
  }

private:
  template <class E> void emit(E event) { out_.emplace_back(Event{std::move(event)}); }

  void on_chunk(const StreamChunk& chunk) {
    // The attempt count of the latest chunk is the one stamped on any usage emitted later.
    attempts_ = chunk.attempts;
    lines_.push(chunk.bytes);
    while (auto line = lines_.next_line())
      on_line(*line);
    // This is checked after the complete lines are drained. Exceeding the limit ends the stream
    // with a Transport error, and this chunk's usage is not emitted.
    if (lines_.over_limit()) {
      out_.emplace_back(unexpected(ProviderError::transport(line_limit_message(lines_.max_pending()))));
      chunks_.reset();
      return;
    }
    // This fallback is skipped once any usage event has been emitted, from the events or an
    // earlier chunk.
    if (chunk.usage && !usage_emitted_) {
      // The transport saw usage the events did not carry as a usage object.
      UsageV2 usage = usage_from_parsed(*chunk.usage, UsageCompleteness::final);
      // A zero count leaves reasoning_tokens as usage_from_parsed left it.
      if (chunk.usage->reasoning_tokens != 0) usage.reasoning_tokens = chunk.usage->reasoning_tokens;
      stamp_and_emit(std::move(usage));
    }
  }

  // The bytes after the last line feed still make a line. The attempts of
  // the chunks seen so far stay those of this stream.
  void end_of_input() {
    if (lines_.pending() > 0) {
      // The added line feed turns trailing bytes into a final line, e.g. a last "data: {...}" sent
      // without a newline.
      lines_.push("\n");
      while (auto line = lines_.next_line())
        on_line(*line);
    }
    chunks_.reset();
  }

  void on_line(std::string_view line) {
    // Only lines that sse_data_json turns into a JSON element reach on_event.
    if (auto event = sse_data_json(line)) on_event(*event);
  }

  void on_event(element e) {
    // The first decoded event emits ResponseStart. Its id is optional, and its model falls back to
    // the requested model when the event has no string "model".
    if (!started_) {
      std::optional<std::string_view> id = string_of(field(e, "id"));
      std::optional<std::string_view> model = string_of(field(e, "model"));
      emit(Event::ResponseStart{id ? std::optional<std::string>(*id) : std::nullopt,
                                std::string(model ? *model : std::string_view(model_))});
      started_ = true;
    }
    if (std::optional<element> delta = pointer(e, "/choices/0/delta")) on_delta(*delta);
    // A "usage" member that is null is skipped.
    if (std::optional<element> usage = field(e, "usage"); usage && !usage->is_null()) {
      // A failed parse falls back to a default ParsedUsage.
      ParsedUsage parsed = parse_openai_usage(e).value_or(ParsedUsage{});
      // The detail counts are read from a copy of the usage object alone.
      Json holder = Json::object();
      // If the copy fails, the holder has no "usage", so all the detail counts are absent.
      if (auto copied = json_value_from(*usage)) holder["usage"] = std::move(*copied);
      stamp_and_emit(usage_v2_from_openai(holder, parsed, UsageCompleteness::final));
    }
    // Any string finish reason closes every open tool call, in ascending index order because open_
    // is a std::set, before Finish is emitted.
    if (std::optional<std::string_view> reason = string_of(pointer(e, "/choices/0/finish_reason"))) {
      for (std::uint32_t index : open_)
        emit(Event::ToolCallEnd{index});
      open_.clear();
      emit(Event::Finish{finish_reason_from(*reason)});
    }
  }

  void on_delta(element d) {
    if (auto text = string_of(field(d, "content"))) emit(Event::TextDelta{std::string(*text)});
    // A present "reasoning_content", even null, hides "reasoning".
    std::optional<element> reasoning = field(d, "reasoning_content");
    // Falls back to "reasoning" only when "reasoning_content" is absent altogether.
    if (!reasoning) reasoning = field(d, "reasoning");
    if (auto text = string_of(reasoning)) emit(Event::ReasoningDelta{std::string(*text)});
    if (auto text = string_of(field(d, "refusal"))) emit(Event::RefusalDelta{std::string(*text)});
    simdjson::dom::array calls;
    std::optional<element> tool_calls = field(d, "tool_calls");
    // A missing or non-array "tool_calls" ends the delta handling here.
    if (!tool_calls || tool_calls->get_array().get(calls)) return;
    for (element t : calls) {
      std::uint32_t index = tool_index(field(t, "index"));
      // A call opens only when both an id and a name arrive. Later fragments for an open index
      // carry only arguments. Arguments for an index that never opened are still emitted under
      // that index.
      if (!open_.contains(index)) {
        auto id = string_of(field(t, "id"));
        auto name = string_of(pointer(t, "/function/name"));
        if (id && name) {
          open_.insert(index);
          emit(Event::ToolCallStart{index, std::string(*id), std::string(*name)});
        }
      }
      auto arguments = string_of(pointer(t, "/function/arguments"));
      // Empty argument fragments are dropped.
      if (arguments && !arguments->empty())
        emit(Event::ToolCallArgumentsDelta{index, std::string(*arguments)});
    }
  }

  void stamp_and_emit(UsageV2 usage) {
    // Uses the attempts of the latest chunk, and the outcome is always "success" here.
    usage.attempts = attempts_;
    usage.outcome = "success";
    emit(Event::Usage{std::move(usage)});
    // From now on, on_chunk skips its fallback usage from the transport.
    usage_emitted_ = true;
  }

  // Null once the input is over, and it stays null.
  ProviderStream chunks_; // null once the input is over
  std::string model_;
  LineSplitter lines_;
  // Ordered, so ToolCallEnd events come out in ascending index order.
  std::set<std::uint32_t> open_; // tool calls started and not yet ended
  bool started_ = false;
  bool usage_emitted_ = false;
  // Stays 1 until a chunk reports its attempts.
  std::uint32_t attempts_ = 1;
  // Filled by the handlers and drained one item per next().
  std::deque<ChatStreamItem> out_; // decoded, not yet handed out
};

} // namespace

// ---- The adapter ------------------------------------------------------------

Result<ProviderRequest, ProviderError>
TypedOpenAiCompat::prepare(ChatRequestV1& request, HeaderMap wire_headers,
                           std::optional<AttemptContext> attempt) const {
  // The constraints may change the request, e.g. its temperature, before encoding, so the body
  // reflects them.
  if (auto allowed = apply_constraints(slug_, request); !allowed)
    return unexpected(std::move(allowed).error());
  // The encoder validates the request first.
  auto body = encode_openai_request(request);
  if (!body) return unexpected(std::move(body).error());
  return provider_request_observed(request, std::move(*body), std::move(wire_headers), std::move(attempt));
}

Task<Result<ChatResponseV1, ProviderError>>
TypedOpenAiCompat::complete_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                  std::optional<AttemptContext> attempt) const {
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  if (!prepared)
    return ready_task(Result<ChatResponseV1, ProviderError>(unexpected(std::move(prepared).error())));
  // The response decoder stores the raw body under the native key, and include_native_response is
  // passed along with it.
  return complete_sequence(transport_, std::move(*prepared), request.include_native_response,
                           ResponseSteps{kOpenAiNativeKey, decode_openai_response});
}

Task<Result<EventStream, ProviderError>>
TypedOpenAiCompat::stream_inner(ChatRequestV1 request, HeaderMap wire_headers,
                                std::optional<AttemptContext> attempt) const {
  auto prepared = prepare(request, std::move(wire_headers), std::move(attempt));
  if (!prepared)
    return ready_task(Result<EventStream, ProviderError>(unexpected(std::move(prepared).error())));
  return stream_sequence(transport_, std::move(*prepared), decode_openai_stream);
}

Result<Ok, ProviderError> apply_constraints(std::string_view slug, ChatRequestV1& request) {
  // Applies only to the "moonshot" slug with a model starting with "kimi-k3"; every other request
  // passes unchanged.
  if (slug != "moonshot" || !request.model.starts_with("kimi-k3")) return Ok{};
  // Overrides any temperature the caller set.
  request.temperature = 1.0;
  auto native = request.extensions.find(std::string(kOpenAiNativeKey));
  if (native == request.extensions.end()) return Ok{};
  const std::string* effort = string_at(native->second, {"reasoning_effort"});
  // Only the native extension's "reasoning_effort" is checked. A missing or non-string value
  // passes, and "medium" is rejected.
  if (!effort || *effort == "low" || *effort == "high" || *effort == "max") return Ok{};
  return unexpected(
      ProviderError::invalid_request("Kimi K3 reasoning_effort must be low, high, or max; got " + *effort));
}

// ---- Encoding ---------------------------------------------------------------

Result<nlohmann::json, ProviderError> encode_openai_request(const ChatRequestV1& request) {
  // The request's own validation runs before anything is encoded; its message becomes the
  // InvalidRequest text.
  if (auto valid = request.validate(); !valid)
    return unexpected(ProviderError::invalid_request(valid.error()));
  Json body = Json::object();
  // A native extension object is the starting body, and a non-object one is ignored. Typed fields
  // then overwrite the same keys, e.g. a native "model" is replaced by request.model.
  if (auto native = request.extensions.find(std::string(kOpenAiNativeKey));
      native != request.extensions.end() && native->second.is_object())
    body = native->second;
  body["model"] = request.model;
  Json& messages = body["messages"];
  // Always replaced by the encoded messages, even when the native body had its own.
  messages = Json::array();
  for (const ChatMessageV1& message : request.messages)
    messages.push_back(encode_message(message));
  // Written only when there are tools, so a native "tools" survives a request with none.
  if (!request.tools.empty()) {
    Json& tools = body["tools"];
    tools = Json::array();
    for (const ToolDefinitionV1& tool : request.tools)
      tools.push_back(tool_definition(tool));
  }
  if (request.tool_choice) body["tool_choice"] = tool_choice(*request.tool_choice);
  if (request.temperature) body["temperature"] = *request.temperature;
  // max_output_tokens is sent under the key "max_tokens".
  if (request.max_output_tokens) body["max_tokens"] = *request.max_output_tokens;
  if (request.seed) body["seed"] = *request.seed;
  if (request.stop) body["stop"] = *request.stop;
  if (request.response_format) body["response_format"] = *request.response_format;
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  if (request.thinking) {
    // "budget_tokens" is added only when set.
    Json thinking = {{"type", request.thinking->enabled ? "enabled" : "disabled"}};
    if (request.thinking->budget_tokens) thinking["budget_tokens"] = *request.thinking->budget_tokens;
    body["thinking"] = std::move(thinking);
  }
  return body;
}

nlohmann::json encode_message(const ChatMessageV1& message) {
  return std::visit(
      [&](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        // Content is omitted when unset, and tool calls are written only when there are some.
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          Json out = {{"role", "assistant"}};
          if (m.content) out["content"] = content_json(*m.content);
          if (m.name) out["name"] = *m.name;
          if (!m.tool_calls.empty()) {
            Json& calls = out["tool_calls"];
            calls = Json::array();
            for (const ToolCallV1& call : m.tool_calls)
              calls.push_back(encode_tool_call(call));
          }
          if (m.refusal) out["refusal"] = *m.refusal;
          return out;
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          return {{"role", "tool"}, {"content", content_json(m.content)}, {"tool_call_id", m.tool_call_id}};
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return {{"role", "function"}, {"content", content_json(m.content)}, {"name", m.name}};
        } else {
          // Every other alternative is encoded from message.role() with its content and optional
          // name.
          return message_with_content(message.role(), m.content, m.name);
        }
      },
      message.value);
}

nlohmann::json message_with_content(std::string_view role, const MessageContent& content,
                                    const std::optional<std::string>& name) {
  Json out = {{"role", role}, {"content", content_json(content)}};
  if (name) out["name"] = *name;
  return out;
}

nlohmann::json encode_content_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> Json {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          // "detail" is written as null when unset.
          return {{"type", "image_url"},
                  {"image_url", {{"url", p.image_url}, {"detail", nullable(p.detail)}}}};
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          return {{"type", "input_audio"}, {"input_audio", {{"data", p.data}, {"format", p.format}}}};
        } else {
          // The remaining part alternative: all three file keys are always present, null when
          // unset.
          return {{"type", "file"},
                  {"file",
                   {{"file_id", nullable(p.file_id)},
                    {"file_data", nullable(p.file_data)},
                    {"filename", nullable(p.filename)}}}};
        }
      },
      part.value);
}

nlohmann::json encode_tool_call(const ToolCallV1& call) {
  // The arguments text is written exactly as stored.
  return {{"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

// ---- Decoding ---------------------------------------------------------------

Result<ChatResponseV1, ProviderError> decode_openai_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model) {
  const Json* message = json_at(body, {"choices", "0", "message"});
  if (!message || !message->is_object())
    return unexpected(ProviderError::transport("OpenAI response has no choices[0].message"));
  ChatResponseV1 response;
  if (const std::string* content = string_at(*message, {"content"}))
    response.output.content = MessageContent{*content};
  // A non-array "tool_calls" is ignored, and the response keeps no tool calls.
  if (const Json* calls = json_at(*message, {"tool_calls"}); calls && calls->is_array())
    for (const Json& call : *calls)
      if (auto decoded = decode_tool_call(call)) response.output.tool_calls.push_back(std::move(*decoded));
  if (const std::string* refusal = string_at(*message, {"refusal"})) response.output.refusal = *refusal;
  if (const std::string* id = string_at(body, {"id"})) response.id = *id;
  const std::string* named = string_at(body, {"model"});
  response.model = named ? *named : std::string(model);
  if (const std::string* reason = string_at(body, {"choices", "0", "finish_reason"}))
    response.finish_reason = finish_reason_from(*reason);
  response.usage = usage_v2_from_openai(body, usage, UsageCompleteness::final);
  // The body is moved only after every read from it is finished.
  response.extensions.emplace(std::string(kOpenAiNativeKey), std::move(body));
  return response;
}

UsageV2 usage_v2_from_openai(const nlohmann::json& value, const ParsedUsage& parsed,
                             UsageCompleteness completeness) {
  UsageV2 u = usage_from_parsed(parsed, completeness);
  // With no "usage" member this is nullptr, so all five counts are absent.
  const Json* usage = json_at(value, {"usage"});
  u.audio_input_tokens = count_at(usage, "prompt_tokens_details", "audio_tokens");
  u.audio_output_tokens = count_at(usage, "completion_tokens_details", "audio_tokens");
  u.reasoning_tokens = count_at(usage, "completion_tokens_details", "reasoning_tokens");
  u.accepted_prediction_tokens = count_at(usage, "completion_tokens_details", "accepted_prediction_tokens");
  u.rejected_prediction_tokens = count_at(usage, "completion_tokens_details", "rejected_prediction_tokens");
  return u;
}

std::optional<ToolCallV1> decode_tool_call(const nlohmann::json& value) {
  const std::string* id = string_at(value, {"id"});
  const std::string* name = string_at(value, {"function", "name"});
  // A call without an id or name is dropped by the caller's loop.
  if (!id || !name) return std::nullopt;
  const std::string* arguments = string_at(value, {"function", "arguments"});
  return ToolCallV1{*id, *name, arguments ? *arguments : std::string(), {}};
}

EventStream decode_openai_stream(ProviderStream chunks, std::string model) {
  // The decoder takes ownership of the chunk stream, so dropping the event stream drops the
  // chunks.
  return std::make_unique<OpenAiStreamDecoder>(std::move(chunks), std::move(model));
}

} // namespace korvel
