// The IMAP client at the wire: connection settings of an account, TLS-protected
// connections (implicit TLS or STARTTLS, never plain), login, tagged commands with
// bounded responses, SELECT and the folder listing. A session that saw anything but
// a tagged NO/BAD fail is never used for another command, and nothing here logs a
// command line, a credential or a server response. The operations run on the caller's
// strand (as every task of the runtime does); their time limits share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"

namespace bv {

// How to reach an account's IMAP server; derived from the account row.
struct ImapConnectSettings {
  std::string host;      // trimmed, never empty
  std::string tls_mode;  // as stored; "tls" when the account has none
  std::uint16_t port = 993;
  std::string username;  // trimmed user name, or the e-mail address when there is none
};

// Fails with "IMAP-Host fehlt" when `imap_host` is absent or only white space.
ImapConnectSettings imap_connect_settings(const std::optional<std::string>& imap_host,
                                          const std::optional<std::string>& imap_tls,
                                          std::optional<std::uint16_t> imap_port,
                                          const std::optional<std::string>& username,
                                          const std::string& email);

// Time limits of one session. Every wait has its own limit, and the lines of one
// response share one more, so that a server trickling lines cannot hold a command
// open for longer; the defaults are the production values, tests pass shorter ones.
struct ImapLimits {
  std::chrono::milliseconds connect{25'000};        // resolving and TCP connect, all addresses
  std::chrono::milliseconds tls_handshake{25'000};
  std::chrono::milliseconds read_wait{25'000};      // each wait for data, not a whole line
  std::chrono::milliseconds write{25'000};
  std::chrono::milliseconds flush{25'000};
  std::chrono::milliseconds literal{25'000};  // one deadline for all bytes of a literal
  // From the command (or the connection's start) to the end of its response; the time
  // spent in literals, which have their own deadline, is not counted.
  std::chrono::milliseconds response{120'000};
};

inline constexpr std::size_t kImapReadBufferBytes = 8'192;
inline constexpr std::size_t kImapMaxLineBytes = 262'144;  // line end included
inline constexpr std::uint64_t kImapMaxResponseBytes = 33'554'432;
inline constexpr std::size_t kImapMaxResponseLines = 50'000;
inline constexpr std::size_t kImapMaxLinesBeforeStarttls = 64;

// One open TLS-protected IMAP connection, owned by one task at a time. Dropping it
// closes TLS and TCP without sending anything.
class ImapSession {
 public:
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // Number of the last tag used: 0 after implicit TLS, 1 after STARTTLS.
  std::uint32_t tag_counter() const;
  // Counts up and gives the tag of the next command, for commands written by hand
  // (an APPEND whose literal follows the server's continuation request).
  std::string next_tag();
  // The server greeted with PREAUTH over TLS: there is nothing to log in to.
  bool preauthenticated() const;
  // False after a failure that left the response stream at an unknown position.
  bool usable() const;
  // For callers that read a response by hand and leave it unfinished.
  void mark_unusable();

  struct Impl;

 private:
  explicit ImapSession(std::unique_ptr<Impl> impl);
  friend Impl& session_impl(ImapSession& session);
  friend ImapSession make_imap_session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A line as read: `bytes` is 0 when the stream has ended; `text` is the line decoded
// as UTF-8 (invalid sequences as U+FFFD), line end included.
struct ImapLine {
  std::size_t bytes = 0;
  std::string text;
};

// Outcome of a write or flush; the caller picks the text for a time-out.
struct ImapIoResult {
  enum class Status { done, failed, timed_out };
  Status status = Status::done;
  std::string error;  // the stream's error when failed
};

// Opens the connection: TCP, then implicit TLS, or STARTTLS when `tls_mode` is
// "starttls" in any ASCII case. The peer's certificate chain is verified against the
// system trust store and the host name. The session has read the greeting.
Task<ImapSession> imap_connect(std::string host, std::string tls_mode, std::uint16_t port, ImapLimits limits = {});

// LOGIN with both values quoted (values with bytes above 127 go as literals). After a
// PREAUTH greeting it sends nothing. Fails with the quoting or the command's error.
Task<void> imap_login(ImapSession& session, std::string_view username, std::string_view password);

// Sends one tagged command; gives the untagged and continuation lines before the
// tagged OK, in arrival order, each with its line end.
Task<std::vector<std::string>> imap_command(ImapSession& session, std::string_view command);

// The same, with the tagged OK line too: response codes such as COPYUID may travel there.
struct ImapReply {
  std::vector<std::string> lines;
  std::string completion;  // "<tag> OK ...", line end included
};
Task<ImapReply> imap_command_reply(ImapSession& session, std::string_view command);

// What a SELECT reported of the mailbox.
struct ImapSelected {
  std::uint64_t exists = 0;                  // 0 when the server sent no EXISTS
  std::optional<std::uint32_t> uid_validity;  // absent when the server sent none
};

// SELECT of a mailbox named as its remote id (modified UTF-7).
Task<ImapSelected> imap_select_mailbox(ImapSession& session, std::string_view mailbox);
// The same, giving the EXISTS count only.
Task<std::uint64_t> imap_select_folder(ImapSession& session, std::string_view mailbox);

// Writes "<tag> <command>\r\n" and flushes, each under its own limit; the response
// deadline starts.
Task<void> imap_write_command(ImapSession& session, std::string_view tag, std::string_view command);

// Starts the response deadline of a command written by hand with the writes below.
void imap_begin_response(ImapSession& session);

// Reads one line under the per-wait limit and the line-length limit.
Task<ImapLine> imap_read_line(ImapSession& session);

// Exactly `size` bytes of a literal: the buffered ones first, then the stream, all
// under the session's one literal deadline. Anything but `done` leaves the session
// unusable.
struct ImapLiteral {
  enum class Status { done, timed_out, ended, failed };
  Status status = Status::done;
  std::string bytes;
  std::string error;  // the stream's error when failed
};
Task<ImapLiteral> imap_read_literal(ImapSession& session, std::size_t size);

// Hands bytes to the session's output (sending whole 8 KiB blocks at once) within the
// write limit; flush sends the rest within the flush limit. A failure or time-out
// leaves the session unusable.
Task<ImapIoResult> imap_write_with_timeout(ImapSession& session, std::string_view bytes);
Task<ImapIoResult> imap_flush_with_timeout(ImapSession& session);

// One selectable mailbox as listed.
struct ImapFolder {
  std::string remote_id;  // the listed name, modified UTF-7, quoting undone
  std::string name;       // display name: last segment of the decoded name; "Posteingang" for the inbox
  std::string special_use;  // "inbox", "drafts", "sent", "archive", "junk", "trash" or "custom"
  std::optional<std::string> parent_remote_id;
  std::int32_t sort_order = 50;
};

// LIST "" "*": the selectable mailboxes in the server's order; INBOX alone when
// none is listed.
Task<std::vector<ImapFolder>> imap_list_folders(ImapSession& session);

// The folders of a LIST command's response lines, as imap_list_folders gives them.
std::vector<ImapFolder> imap_folders_from_list(const std::vector<std::string>& lines);

struct ImapSpecialUse {
  std::string special_use;
  std::int32_t sort_order = 50;
};

// Which uses the name may still decide. A use that some listed mailbox claims with a
// flag is decided by flags alone, and sub-folders are classified by flags only.
struct ImapNameRules {
  bool drafts = true;
  bool sent = true;
  bool archive = true;
  bool junk = true;
  bool trash = true;
};

// Special use and sort order from a decoded name and the flags (ASCII lower case).
// Name words count only at the start of a word.
ImapSpecialUse special_use_for_folder(std::string_view decoded_name, const std::vector<std::string>& flags,
                                      ImapNameRules names = {});

}  // namespace bv
