/*
 * Spells each EndpointFamilyV1 enumerator exactly as its identifier, through one switch case per
 * enumerator.
 */
#include "core/chat/descriptors.h"

namespace korvel {

std::string_view to_string(EndpointFamilyV1 v) {
  switch (v) {
  case EndpointFamilyV1::openai_chat_completions:
    return "openai_chat_completions";
  case EndpointFamilyV1::openai_responses:
    return "openai_responses";
  case EndpointFamilyV1::anthropic_messages:
    return "anthropic_messages";
  case EndpointFamilyV1::gemini_generate_content:
    return "gemini_generate_content";
  case EndpointFamilyV1::cohere_chat:
    return "cohere_chat";
  case EndpointFamilyV1::ollama_chat:
    return "ollama_chat";
  case EndpointFamilyV1::bedrock_converse:
    return "bedrock_converse";
  case EndpointFamilyV1::host_callback:
    return "host_callback";
  }
  // The switch covers all eight enumerators, so this runs only for a value that names none of
  // them, which is then spelled as host_callback.
  return "host_callback";
}

} // namespace korvel
