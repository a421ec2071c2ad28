// German or not German: the one language choice of the back end's texts. A process-
// wide flag (0 unknown, 1 German, 2 not German) is set only from the settings'
// `language`; until then the locale environment decides. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bv {

class AppHandle;
struct DatabaseState;

// The German rule: trim Unicode white space, lower-case ASCII; German when the result
// is "de" or starts with "de-" or "de_".
bool language_text_is_german(std::string_view text);

// LC_ALL, LC_MESSAGES, LANG in this order; unset, non-UTF-8, empty, "c" and "posix"
// values are skipped; the first other one decides alone. None deciding: not German.
bool system_locale_is_german();

// The deciding locale value of the same rule as a language tag for the web views:
// "de_DE.UTF-8" gives "de-DE", "sr_RS@latin" "sr-RS"; "C", "POSIX" and none give "".
std::string system_locale_language_tag();

bool cached_ui_is_german();
void set_ui_language_cache(std::string_view language);
std::uint8_t ui_language_flag();

// A German/English pair of one user-visible text.
struct TextPair {
  std::string_view de;
  std::string_view en;
};

inline std::string pick_text(bool german, const TextPair& pair) { return std::string(german ? pair.de : pair.en); }

// The cached flag; else, while the vault is open, the stored settings' language
// (which then sets the flag); else the system locale. Do not hold the database lock.
bool ui_is_german(DatabaseState& db);
// ui_is_german once the state is managed; before that the cached flag.
bool app_ui_is_german(AppHandle& app);

}  // namespace bv
