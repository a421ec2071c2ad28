#include "app/ui_language.h"

#include <atomic>
#include <cstdlib>

#include "app/app_state.h"
#include "app/settings.h"
#include "base/text.h"
#include "storage/db.h"

namespace bv {
namespace {

std::atomic<std::uint8_t> g_flag{0};

}  // namespace

bool language_text_is_german(std::string_view text) {
  const std::string t = ascii_lowercase(trim_unicode_whitespace(text));
  return t == "de" || t.starts_with("de-") || t.starts_with("de_");
}

bool system_locale_is_german() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) continue;
    const std::string v = ascii_lowercase(trim_unicode_whitespace(raw));
    if (v.empty() || v == "c" || v == "posix") continue;
    return v == "de" || v.starts_with("de_") || v.starts_with("de-");
  }
  return false;
}

bool cached_ui_is_german() {
  switch (g_flag.load(std::memory_order_relaxed)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return system_locale_is_german();
  }
}

void set_ui_language_cache(std::string_view language) {
  g_flag.store(language_text_is_german(language) ? 1 : 2, std::memory_order_relaxed);
}

std::uint8_t ui_language_flag() { return g_flag.load(std::memory_order_relaxed); }
bool ui_is_german(DatabaseState& db) {
  switch (g_flag.load(std::memory_order_relaxed)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      break;
  }
  if (db.locked.load()) return system_locale_is_german();
  std::string language;
  try {
    language = load_app_settings(db).language;
  } catch (const std::exception&) {
    // No settings to read (no connection, poisoned lock): the flag stays unknown.
    return system_locale_is_german();
  }
  set_ui_language_cache(language);
  return language_text_is_german(language);
}

bool app_ui_is_german(AppHandle& app) {
  auto state = app.state();
  return state ? ui_is_german(*state->db) : cached_ui_is_german();
}

}  // namespace bv
