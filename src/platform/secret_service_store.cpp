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

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kObjectPath = "/org/freedesktop/secrets";
constexpr const char* kInterface = "org.freedesktop.Secret.Service";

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

std::optional<std::string> session_bus_address(const std::optional<std::string>& configured) {
  if (configured) return configured;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  // The per-user bus of a systemd session; without it GLib would try to autolaunch a
  // bus that outlives us, which we never want.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace

struct SecretServiceStore::Impl {
  SecretServiceOptions options;
  std::mutex mutex;  // one call at a time over the cached connection
  GDBusConnection* connection = nullptr;
  SecretService* service = nullptr;
  bool warned = false;

  ~Impl() { disconnect(); }

  void disconnect() {
    if (service != nullptr) g_object_unref(std::exchange(service, nullptr));
    if (connection != nullptr) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(std::exchange(connection, nullptr));
    }
  }

  // Logs the first failure of this store only; reasons never carry secrets.
  void note_failure(const char* what, GError* error, Deadline& deadline) {
    if (!warned) {
      warned = true;
      const char* reason = deadline.expired() ? "no answer within the time limit"
                                              : (error != nullptr ? error->message : "unknown error");
      logger().warn("Secret Service unavailable ({}): {}", what, reason);
    }
    if (error != nullptr) g_error_free(error);
    // A failed or cancelled call may leave the proxy mid-way (a pending prompt, a
    // closed bus): start over on the next call.
    disconnect();
  }

  bool connect(Deadline& deadline) {
    if (service != nullptr && connection != nullptr && !g_dbus_connection_is_closed(connection)) return true;
    disconnect();
    const auto address = session_bus_address(options.bus_address);
    if (!address) {
      note_failure("connect", nullptr, deadline);
      return false;
    }
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), &error);
    if (connection == nullptr) {
      note_failure("connect", error, deadline);
      return false;
    }
    service = static_cast<SecretService*>(g_initable_new(
        SECRET_TYPE_SERVICE, deadline.cancellable(), &error, "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-connection",
        connection, "g-name", kBusName, "g-object-path", kObjectPath, "g-interface-name", kInterface, "flags",
        SECRET_SERVICE_NONE, nullptr));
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
  SecretValue* value =
      secret_service_lookup_sync(impl_->service, &kSchema, attributes.table, deadline.cancellable(), &error);
  if (error != nullptr) {
    impl_->note_failure("read", error, deadline);
    if (value != nullptr) secret_value_unref(value);
    return {CredentialStatus::unavailable, {}};
  }
  if (value == nullptr) return {CredentialStatus::not_found, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  CredentialRead result{CredentialStatus::found, SecretString(std::string(bytes, length))};
  secret_value_unref(value);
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
    impl_->note_failure("write", error, deadline);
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
