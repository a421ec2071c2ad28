// Which window may make a call, decided by the label of the calling window. Labels
// come from the shell's record of the calling web view, never from the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ui_language.h"

namespace bv {

inline constexpr TextPair kRestrictedWindowText{"Unzulässiger Aufruf aus einem eingeschränkten Fenster.",
                                                "Disallowed call from a restricted window."};
inline constexpr TextPair kExternalWindowText{"Unzulässiger Aufruf aus einem externen Fenster.",
                                              "Disallowed call from an external window."};
inline constexpr TextPair kFoldersOfAnotherAccountText{
    "Zugriff auf Ordner eines anderen Kontos ist in diesem Fenster nicht zulässig.",
    "Access to folders of another account is not allowed in this window."};
inline constexpr TextPair kNotAReaderWindowText{"Kein Lese-Fenster.", "Not a reader window."};

bool is_main_window_label(std::string_view label);
bool is_compose_window_label(std::string_view label);
bool is_reader_window_label(std::string_view label);

// Each answers nothing when the window passes, else the refusal text in the
// language of the cached flag (or the system locale).
std::optional<std::string> require_main_window(std::string_view label);
std::optional<std::string> require_main_or_compose_window(std::string_view label);
std::optional<std::string> require_app_window(std::string_view label);

}  // namespace bv

namespace bv {

struct DatabaseState;
class WindowContextMap;

// Main passes; a reader window passes for its own message; every other window is
// refused. Throws the refusal text.
void require_main_or_reader_of_message(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                       std::string_view message_id);

// list_folders: the account whose folders may be listed (nothing = all accounts).
// Main gets what it asked for; a reader window only its message's account.
std::optional<std::string> folder_list_scope(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                             const std::optional<std::string>& requested_account_id);

// list_snoozed_messages: the one message whose entries may be listed (nothing = all).
std::optional<std::string> snooze_list_scope(std::string_view label, DatabaseState& db, WindowContextMap& contexts);

}  // namespace bv
