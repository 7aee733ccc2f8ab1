// keys: virtual keys — the identifiers agents present instead of a real
// provider credential — and the registry that resolves them to the subject
// and group their usage is attributed to.
#pragma once

#include "core/string_hash.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

struct VirtualKey {
  std::string id;       // what the caller presents; matched byte for byte
  std::string upstream; // opaque reference to the upstream credential, never the secret
  std::optional<std::string> subject;
  std::optional<std::string> group;

  bool operator==(const VirtualKey&) const = default;
};

// The one budget scope a call made with `key` charges: "group:{group}" when
// the key has a group, else "vk:{id}".
std::string budget_scope(const VirtualKey& key);

// The registry of virtual keys. Thread-safe: every operation takes the
// registry's own lock for the map operation only and never calls out while
// holding it, so it can sit inside an owner's lock.
class KeyStore {
public:
  // Stores `key` under its id, replacing any key stored under that id.
  void insert(VirtualKey key);

  // A copy of the key stored under exactly `id`, or nothing.
  std::optional<VirtualKey> resolve(std::string_view id) const;

private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, VirtualKey, StringHash, std::equal_to<>> keys_;
};

} // namespace korvel
