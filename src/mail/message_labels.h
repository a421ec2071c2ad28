// A message's free-text labels: the normalised list in the local store (the JSON
// list on the row and one `message_labels` row per label, changed together), and for
// JMAP and server accounts their mirror as JMAP keywords. The mirror never reports:
// the local labels are the user's truth, whatever the server answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "mail/message_mirror.h"

namespace bv {

struct DatabaseState;

// The keyword that stands for a label on a JMAP server: the label's ASCII letters,
// digits and "$-._" (at most 64 of them), "$label_" in front unless it starts with
// "$". Nothing when no character is kept.
std::optional<std::string> label_keyword(std::string_view label);

// The labels as stored: trimmed, 1 to 64 bytes, the first spelling of labels that
// differ only in ASCII case.
std::vector<std::string> normalize_labels(const std::vector<std::string>& labels);

// The Email/set patch from the labels before to the labels as passed: each former
// label not passed byte for byte as null, then each passed label as true (a key set
// twice keeps its last value). Labels without keyword add nothing.
Json label_keyword_patch(const std::vector<std::string>& before, const std::vector<std::string>& passed);

struct StoredLabels {
  std::vector<std::string> before;  // the labels the row held
  std::optional<std::string> account_id;  // absent when the message row was not found
  std::optional<std::string> remote_id;
  bool offline = false;
};

// Replaces the message's labels in one transaction (the old ones stay when it
// fails). A missing message takes an empty list as a success and refuses any other
// by the label rows' foreign key. Blocking; throws bv::Error.
StoredLabels store_message_labels(DatabaseState& db, std::string_view message_id, const std::vector<std::string>& labels);

// Sends the keyword patch of one message to its JMAP or server account ("lbl0") and
// moves the stored Email state past it. Every failure ends it silently.
Task<void> mirror_message_labels(MirrorServices services, std::string account_id, std::string remote_id,
                                 std::vector<std::string> before, std::vector<std::string> passed);

}  // namespace bv
