#include "providers/errors/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace korvel {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// One character of a secret and the ways an echo may spell it: as itself,
// percent-encoded, and (for a whole code point) as a JSON escape. Escapes
// are written in lower case and compared without regard to case.
struct Unit {
  std::string_view bytes;
  std::array<std::string, 4> escaped; // empty slots unused
};

void hex4(std::string& out, std::uint32_t v) {
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `s[at]` and its length; a byte
// that starts no valid sequence stands for itself, with no code point.
std::pair<std::optional<std::uint32_t>, std::size_t> code_point_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return {std::nullopt, 1};
  std::uint32_t cp = lead & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  return {cp, n};
}

std::string_view json_short_escape(std::uint32_t cp) {
  switch (cp) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '/':
    return "\\/";
  case '\b':
    return "\\b";
  case '\f':
    return "\\f";
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  default:
    return {};
  }
}

std::vector<Unit> units_of(std::string_view secret) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < secret.size();) {
    auto [cp, n] = code_point_at(secret, at);
    Unit u;
    u.bytes = secret.substr(at, n);
    for (char c : u.bytes) {
      u.escaped[0] += '%';
      u.escaped[0] += kHex[static_cast<unsigned char>(c) >> 4];
      u.escaped[0] += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    if (cp) {
      std::string& json = u.escaped[1];
      if (*cp < 0x10000) {
        json = "\\u";
        hex4(json, *cp);
      } else {
        std::uint32_t v = *cp - 0x10000;
        json = "\\u";
        hex4(json, 0xD800 + (v >> 10));
        json += "\\u";
        hex4(json, 0xDC00 + (v & 0x3FF));
      }
      u.escaped[2] = std::string(json_short_escape(*cp));
      if (*cp == ' ') u.escaped[3] = "+";
    }
    units.push_back(std::move(u));
    at += n;
  }
  return units;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Fit { no, whole, cut };

// How `form` fits the text from `at`: whole, or cut off by the text's end
// (what is left is a start of it).
Fit fit(std::string_view text, std::size_t at, std::string_view form, bool any_case) {
  std::size_t n = std::min(form.size(), text.size() - at);
  for (std::size_t i = 0; i < n; ++i)
    if ((any_case ? lower(text[at + i]) : text[at + i]) != form[i]) return Fit::no;
  return n == form.size() ? Fit::whole : Fit::cut;
}

struct Match {
  std::size_t end = 0;          // where the matched text ends
  std::size_t secret_bytes = 0; // of the secret, matched whole
  bool cut = false;             // the text ended before the secret did
};

// The secret spelled in any of its forms from `at`, or a start of it that
// the text's end cuts off.
std::optional<Match> match_at(std::string_view text, std::size_t at, const std::vector<Unit>& units) {
  Match m;
  m.end = at;
  for (const Unit& u : units) {
    if (m.end == text.size()) {
      m.cut = true;
      return m;
    }
    bool cut = false;
    std::size_t used = 0;
    Fit f = fit(text, m.end, u.bytes, false);
    if (f == Fit::whole) used = u.bytes.size();
    cut = f == Fit::cut;
    for (const std::string& form : u.escaped) {
      if (used || form.empty()) continue;
      f = fit(text, m.end, form, form != "+");
      if (f == Fit::whole) used = form.size();
      cut = cut || f == Fit::cut;
    }
    if (!used) {
      if (!cut) return std::nullopt;
      m.end = text.size();
      m.cut = true;
      return m;
    }
    m.end += used;
    m.secret_bytes += u.bytes.size();
  }
  return m;
}

// Characters a form of the secret's first character may start with.
bool may_start(char c, const Unit& first) {
  return c == first.bytes.front() || c == '%' || c == '\\' || c == '+';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

} // namespace

void redact(std::string& text, std::string_view secret) {
  if (secret.size() < kMinRedactedSecret) return;
  const std::vector<Unit> units = units_of(secret);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!may_start(text[at], units.front())) continue;
    std::optional<Match> m = match_at(text, at, units);
    if (!m) continue;
    if (m->cut) {
      // A start of the secret at the end: only one long enough to be told
      // apart from ordinary text is worth masking.
      if (m->secret_bytes < kMinRedactedSecret / 2) continue;
      text.replace(at, text.size() - at, kRedacted);
      return;
    }
    text.replace(at, m->end - at, kRedacted);
    at += kRedacted.size() - 1;
  }
}

bool is_secret_header(std::string_view name) noexcept {
  std::string folded(name);
  for (char& c : folded)
    c = lower(c);
  for (std::string_view word :
       {"auth", "key", "token", "secret", "password", "passwd", "credential", "cookie", "signature"})
    if (contains(folded, word)) return true;
  return false;
}

std::vector<std::string> handle_secrets(std::string_view credential, const HeaderMap& headers) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view v) {
    v = trimmed(v);
    if (v.size() >= kMinRedactedSecret && std::find(out.begin(), out.end(), v) == out.end())
      out.emplace_back(v);
  };
  add(credential);
  for (const auto& [name, value] : headers) {
    if (!is_secret_header(name)) continue;
    add(value);
    // "Bearer <token>", "Basic <base64>", "a=<value>; b=<value>": an echo
    // may quote the credential alone.
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t end = rest.find_first_of(" \t,;");
      std::string_view piece = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      std::size_t eq = piece.find('=');
      // A name before "=", not base64 padding.
      if (eq != std::string_view::npos && eq > 0 && eq + 1 < piece.size() && piece[eq + 1] != '=')
        piece = piece.substr(eq + 1);
      add(piece);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

ProviderError redacted(ProviderError error, std::string_view secret) {
  if (secret.size() < kMinRedactedSecret) return error;
  if (auto* e = std::get_if<ProviderError::InvalidRequest>(&error.value)) redact(e->message, secret);
  if (auto* e = std::get_if<ProviderError::Transport>(&error.value)) redact(e->message, secret);
  if (auto* e = std::get_if<ProviderError::Upstream>(&error.value)) {
    if (e->body) redact(*e->body, secret);
    if (e->request_id) redact(*e->request_id, secret);
  }
  return error;
}

ProviderError redacted(ProviderError error, std::span<const std::string> secrets) {
  for (const std::string& secret : secrets)
    error = redacted(std::move(error), secret);
  return error;
}

} // namespace korvel
