#include "core/metering/keys.h"

namespace korvel {

std::string budget_scope(const VirtualKey& key) { return key.group ? "group:" + *key.group : "vk:" + key.id; }

void KeyStore::insert(VirtualKey key) {
  std::lock_guard lock(mu_);
  // The replaced key is destroyed here, under the lock; it owns only strings.
  keys_.insert_or_assign(key.id, std::move(key));
}

std::optional<VirtualKey> KeyStore::resolve(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

} // namespace korvel
