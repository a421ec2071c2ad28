#include "pst/migration_state.h"

#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "storage/settings.h"

namespace bv {
namespace {

PstNidSet nid_set(const Json& value) {
  if (!value.is_array()) fail_json_type(value, "a sequence of NIDs");
  PstNidSet out;
  for (const Json& n : value) {
    out.insert(static_cast<std::uint32_t>(json_unsigned_value(n, std::numeric_limits<std::uint32_t>::max())));
  }
  return out;
}

ArchiveMigrationState read_state(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) fail("invalid length {}, expected 2 elements", value.size());
    return {nid_set(value[0]), nid_set(value[1])};
  }
  if (!value.is_object()) fail_json_type(value, "struct ArchiveMigrationState");
  // parse_json_strict has already refused a member named twice.
  const auto migrated = value.find("migrated");
  const auto hidden = value.find("hidden");
  if (migrated == value.end()) fail_text("missing field `migrated`");
  if (hidden == value.end()) fail_text("missing field `hidden`");
  return {nid_set(*migrated), nid_set(*hidden)};
}

}  // namespace

ArchiveMigrationState load_migration_state(DatabaseState& db, std::string_view archive_id) {
  try {
    const auto stored = kv_settings_get(db, "pst_mig_" + std::string(archive_id));
    if (!stored) return {};
    return read_state(parse_json_strict(*stored));
  } catch (const Error&) {
    return {};
  }
}

void save_migration_state(DatabaseState& db, std::string_view archive_id, const ArchiveMigrationState& state) {
  Json value = Json::object();
  value["migrated"] = Json(std::vector<std::uint32_t>(state.migrated.begin(), state.migrated.end()));
  value["hidden"] = Json(std::vector<std::uint32_t>(state.hidden.begin(), state.hidden.end()));
  try {
    kv_settings_set(db, "pst_mig_" + std::string(archive_id), json_to_text(value));
  } catch (const Error&) {
    // Nothing is lost that a later save cannot write.
  }
}

}  // namespace bv
