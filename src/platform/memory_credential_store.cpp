#include "platform/memory_credential_store.h"

namespace bv {

CredentialRead MemoryCredentialStore::read(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!available_) return {CredentialStatus::unavailable, {}};
  auto it = entries_.find(name);
  if (it == entries_.end()) return {CredentialStatus::not_found, {}};
  return {CredentialStatus::found, SecretString(it->second)};
}

bool MemoryCredentialStore::write(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (!available_ || refuse_writes_) return false;
  entries_.insert_or_assign(std::string(name), std::string(secret));
  return true;
}

CredentialStatus MemoryCredentialStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!available_) return CredentialStatus::unavailable;
  auto it = entries_.find(name);
  if (it == entries_.end()) return CredentialStatus::not_found;
  entries_.erase(it);
  return CredentialStatus::found;
}

void MemoryCredentialStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void MemoryCredentialStore::set_refuse_writes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_writes_ = refuse;
}

std::optional<std::string> MemoryCredentialStore::entry(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set_entry(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), std::string(secret));
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace bv
