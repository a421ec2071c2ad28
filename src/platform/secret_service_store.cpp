#include "platform/secret_service_store.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <libsecret/secret.h>

#include "base/log.h"

namespace bv {
namespace {

// Matching by attributes only keeps entries findable by other Secret Service tools.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Cancels a GCancellable when the time limit passes before the call is done.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, std::string_view user)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, g_strdup("user"), g_strndup(user.data(), user.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// GLib would autolaunch a bus (one that outlives us) when none is configured; the
// store answers unavailable instead.
bool session_bus_configured() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

struct SecretServiceStore::Impl {
  SecretServiceOptions options;
  std::mutex mutex;  // one call at a time over the cached connection
  GDBusConnection* bus = nullptr;  // the process' session bus, shared with others
  SecretService* service = nullptr;
  bool warned = false;

  ~Impl() { disconnect(); }

  void disconnect() {
    if (service != nullptr) g_object_unref(std::exchange(service, nullptr));
    if (bus != nullptr) g_object_unref(std::exchange(bus, nullptr));
  }

  // Notes the first failure of this store only (the vault warns about what it does
  // instead); reasons never carry secrets.
  void note_failure(const char* what, GError* error, Deadline& deadline, const char* otherwise = "") {
    if (!warned) {
      warned = true;
      const char* reason = deadline.expired()  ? "no answer within the time limit"
                           : error != nullptr ? error->message
                                              : otherwise;
      logger().info("Secret Service unavailable ({}): {}", what, reason);
    }
    if (error != nullptr) g_error_free(error);
    // A failed or cancelled call may leave the proxy mid-way (a pending prompt, a
    // closed bus): start over on the next call.
    disconnect();
  }

  bool connect(Deadline& deadline) {
    if (service != nullptr && bus != nullptr && !g_dbus_connection_is_closed(bus)) return true;
    disconnect();
    if (!session_bus_configured()) {
      note_failure("connect", nullptr, deadline, "no session bus");
      return false;
    }
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
    if (bus == nullptr) {
      note_failure("connect", error, deadline);
      return false;
    }
    // The shared session connection would otherwise end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (g_dbus_connection_is_closed(bus)) {
      note_failure("connect", nullptr, deadline, "the session bus has gone");
      return false;
    }
    service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.cancellable(),
                                       &error);
    if (service == nullptr) {
      note_failure("connect", error, deadline);
      return false;
    }
    return true;
  }
};

SecretServiceStore::SecretServiceStore(SecretServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

SecretServiceStore::~SecretServiceStore() = default;

CredentialRead SecretServiceStore::read(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  Deadline deadline(impl_->options.time_limit);
  if (!impl_->connect(deadline)) return {CredentialStatus::unavailable, {}};
  Attributes attributes(impl_->options.service, name);
  GError* error = nullptr;
  // A plain lookup answers "nothing" for an entry whose keyring stays locked; the
  // search shows the entry itself, so a locked one is told apart from a missing one.
  GList* items = secret_service_search_sync(
      impl_->service, &kSchema, attributes.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), deadline.cancellable(),
      &error);
  if (error != nullptr) {
    impl_->note_failure("read", error, deadline);
    g_list_free_full(items, g_object_unref);
    return {CredentialStatus::unavailable, {}};
  }
  if (items == nullptr) return {CredentialStatus::not_found, {}};
  CredentialRead result{CredentialStatus::unavailable, {}};
  if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result = {CredentialStatus::found, SecretString(std::string(bytes, length))};
    secret_value_unref(value);
  } else {
    impl_->note_failure("read", nullptr, deadline, "the keyring stays locked");
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

bool SecretServiceStore::write(std::string_view name, std::string_view secret) {
  std::lock_guard lock(impl_->mutex);
  Deadline deadline(impl_->options.time_limit);
  if (!impl_->connect(deadline)) return false;
  Attributes attributes(impl_->options.service, name);
  const std::string label = std::string(name) + "." + impl_->options.service;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(impl_->service, &kSchema, attributes.table,
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    deadline.cancellable(), &error);
  secret_value_unref(value);
  if (!stored || error != nullptr) {
    impl_->note_failure("write", error, deadline, "the entry was not stored");
    return false;
  }
  return true;
}

CredentialStatus SecretServiceStore::remove(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  Deadline deadline(impl_->options.time_limit);
  if (!impl_->connect(deadline)) return CredentialStatus::unavailable;
  Attributes attributes(impl_->options.service, name);
  GError* error = nullptr;
  const gboolean removed =
      secret_service_clear_sync(impl_->service, &kSchema, attributes.table, deadline.cancellable(), &error);
  if (error != nullptr) {
    impl_->note_failure("remove", error, deadline);
    return CredentialStatus::unavailable;
  }
  return removed ? CredentialStatus::found : CredentialStatus::not_found;
}

}  // namespace bv
