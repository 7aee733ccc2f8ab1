// writer: the compact JSON text of every written contract document.
//
// Keys come out in declaration order with the tag of a tagged union first;
// absent optional keys and empty lists and maps are left out where the
// document says so; maps and generic values are written in key order. These
// writers cannot fail. Pure functions; safe from any thread.
#pragma once

#include "core/chat/content.h"
#include "core/chat/descriptors.h"
#include "core/chat/provider_error_v1.h"
#include "core/chat/response.h"
#include "core/chat/stream_event.h"
#include "core/chat/tools.h"
#include "core/chat/usage_v2.h"

#include <string>
#include <vector>

namespace korvel {

void append_json(std::string& out, const ContentPart& v);
void append_json(std::string& out, const MessageContent& v);
void append_json(std::string& out, const ToolCallV1& v);
void append_json(std::string& out, const UsageV2& v);
void append_json(std::string& out, const AssistantOutputV1& v);
void append_json(std::string& out, const ChatResponseV1& v);
void append_json(std::string& out, const ChatStreamEventV1& v);
void append_json(std::string& out, const ProviderErrorV1& v);
void append_json(std::string& out, const ProviderCapabilitiesV1& v);
void append_json(std::string& out, const ModelDescriptorV1& v);
void append_json(std::string& out, const std::vector<ModelDescriptorV1>& v);
void append_json(std::string& out, const ProviderDescriptorV1& v);

// Enumerations are written as their JSON strings.
void append_json(std::string& out, FinishReasonV1 v);
void append_json(std::string& out, EndpointFamilyV1 v);
void append_json(std::string& out, UsageCompleteness v);
void append_json(std::string& out, UsageBasis v);
void append_json(std::string& out, LatencySource v);

// The whole text of one document, e.g. to_json_text(response).
template <class T> std::string to_json_text(const T& v) {
  std::string out{};
  append_json(out, v);
  return out;
}

} // namespace korvel
