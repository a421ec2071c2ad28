/*
 * Runs IMAP sessions over TLS: it connects, logs in, sends tagged commands, gathers their answers
 * and turns folder lists into typed folders. Connecting builds one shared state (stream, read
 * buffer, pending output, tag counter, deadline) and secures it by STARTTLS or immediate TLS
 * before the session is handed out. Commands pass through a block buffer that must be flushed
 * before the answer is awaited; answers come back through a single line reader, while bulk
 * literals are read straight into their own buffer. A time-out or stream error sets a sticky
 * broken flag, after which reads and writes refuse to run.
 */
#include "imap/imap_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <asio/write.hpp>
#include <openssl/crypto.h>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/word_match.h"
#include "imap/imap_parser.h"
#include "net/tls_connect.h"

namespace bv {

using tcp = asio::ip::tcp;

// Owned through a unique_ptr, so its address stays the same when the session object moves; the
// watchdog callbacks and coroutines here hold references to it across suspensions.
struct ImapSession::Impl {
  Impl(tcp::socket socket, asio::ssl::context& tls, ImapLimits l) : stream(std::move(socket), tls), limits(l) {}
  ~Impl() { scrub_output(); }

  // Wipes what was written: command lines may have carried a password.
  void scrub_output() {
    // The wipe must come before clear(), because the length to overwrite is taken from size().
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  // Run by the watchdogs to end a pending read, write or handshake: the operation then completes
  // with an error code. That is why callers ask for both an error and fired() before they report a
  // time-out.
  void cancel_io() {
    std::error_code ignored;
    stream.lowest_layer().cancel(ignored);
  }

  TlsTcpStream stream;
  bool tls_active = false;  // before the STARTTLS handshake the plain socket is read and written
  std::array<char, kImapReadBufferBytes> in{};
  // The unread bytes are those from in_begin up to in_end; equal values mean the buffer is empty
  // and the next line needs a socket read. Both the line reader and the literal reader consume
  // from here, so neither may skip it.
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  // Output not yet sent. It stays below kWriteBlockBytes between calls, which the size arithmetic
  // in imap_write_with_timeout relies on.
  std::string out;
  // Number of the last tag given out; next_tag raises it first, so a fresh session starts with 1.
  std::uint32_t tag_counter = 0;
  bool preauth = false;
  // Set once and not reset here: after a failure it is unknown how much of a command or answer has
  // passed, so the next line could belong to anything.
  bool broken = false;
  bool ended = false;  // the peer closed; TLS must not be read again after that
  ImapLimits limits;
  // When the response now being read must be complete.
  std::chrono::steady_clock::time_point response_deadline = std::chrono::steady_clock::time_point::max();
  // Gives the whole response one time budget, however many lines it takes. Until the first call
  // the deadline is time_point::max(), and only the wait per read applies.
  void start_response() { response_deadline = std::chrono::steady_clock::now() + limits.response; }
};

// The special members are defined here because Impl must be complete for its unique_ptr to destroy
// it. A moved-from session holds a null pointer, and the accessors below dereference it without a
// check, so such a session may only be assigned to or destroyed.
ImapSession::ImapSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;
std::uint32_t ImapSession::tag_counter() const { return impl_->tag_counter; }
std::string ImapSession::next_tag() { return imap_tag(++impl_->tag_counter); }
bool ImapSession::preauthenticated() const { return impl_->preauth; }
bool ImapSession::usable() const { return !impl_->broken; }
// For callers that drive the line and literal functions themselves and lose track of where the
// stream stands.
void ImapSession::mark_unusable() { impl_->broken = true; }

ImapSession::Impl& session_impl(ImapSession& session) { return *session.impl_; }
ImapSession make_imap_session(std::unique_ptr<ImapSession::Impl> impl) { return ImapSession(std::move(impl)); }

namespace {

constexpr std::string_view kUnusable = "IMAP-Sitzung nach einem Fehler unbrauchbar";
// Output goes to the stream in blocks of this size; the rest waits for the flush.
constexpr std::size_t kWriteBlockBytes = 8'192;

// One raw line (line end included), at most kImapMaxLineBytes; empty when the stream
// has ended before any byte.
Task<std::string> read_raw_line(ImapSession::Impl& s) {
  // Refuses before touching the buffer, since leftover bytes after an error could be mistaken for
  // the start of an answer.
  if (s.broken) fail_text(std::string(kUnusable));
  auto ex = co_await asio::this_coro::executor;
  std::string line;
  for (;;) {
    if (s.in_begin == s.in_end) {
      // A last line without its line end is still returned; the call after it then returns an
      // empty string. A blank line from the server is not confused with that, because its line end
      // is kept.
      if (s.ended) co_return line;
      // The wait ends at the response's deadline when that comes first.
      const auto left = s.response_deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        s.broken = true;
        fail("IMAP Zeitüberschreitung: Antwort nach {} s nicht vollständig",
             std::chrono::duration_cast<std::chrono::seconds>(s.limits.response).count());
      }
      // The shorter of the two waits arms the watchdog, and this flag remembers which one it was
      // for the error text. With 10 s left and a read wait of 30 s, the read is cut off after 10 s
      // and reported as an incomplete response.
      const bool response_limited = left < s.limits.read_wait;
      std::error_code ec;
      std::size_t n = 0;
      bool timed_out = false;
      {
        Watchdog watchdog(ex, response_limited ? std::chrono::duration_cast<std::chrono::milliseconds>(left)
                                               : s.limits.read_wait,
                          [&s] { s.cancel_io(); });
        // Before the handshake the bytes must come from the plain socket beneath the TLS stream;
        // reading the TLS layer then would fail.
        if (s.tls_active) {
          n = co_await s.stream.async_read_some(asio::buffer(s.in), with_code(ec));
        } else {
          n = co_await s.stream.next_layer().async_read_some(asio::buffer(s.in), with_code(ec));
        }
        // Read while the watchdog still exists. Without the test of ec, a timer that fires just as
        // the data arrives would turn a good read into a time-out.
        timed_out = ec && watchdog.fired();
      }
      if (timed_out) {
        s.broken = true;
        if (response_limited) {
          fail("IMAP Zeitüberschreitung: Antwort nach {} s nicht vollständig",
               std::chrono::duration_cast<std::chrono::seconds>(s.limits.response).count());
        }
        fail_text("IMAP Zeitüberschreitung beim Lesen");
      }
      if (is_end_of_stream(ec)) {
        s.ended = true;
        co_return line;
      }
      if (ec) {
        s.broken = true;
        fail_text(ec.message());
      }
      s.in_begin = 0;
      s.in_end = n;
    }
    const char* begin = s.in.data() + s.in_begin;
    const std::size_t available = s.in_end - s.in_begin;
    const void* lf = std::memchr(begin, '\n', available);
    // Takes up to and including the line feed, or the whole buffer if there is none, and then
    // loops for more. With "* OK\r\nA0" buffered, 6 bytes are taken and "A0" stays for the next
    // call.
    const std::size_t take = lf ? static_cast<const char*>(lf) - begin + 1 : available;
    // Checked before the append, so a server that sends no line feed cannot make the line grow
    // past the limit.
    if (line.size() + take > kImapMaxLineBytes) {
      s.broken = true;
      fail_text("IMAP Antwortzeile überschreitet Maximalgröße");
    }
    line.append(begin, take);
    s.in_begin += take;
    if (lf) co_return line;
  }
}

// A template because the flush passes one buffer and the block writer an array of two. The buffers
// only refer to their bytes, so the caller must keep those unchanged until this completes.
template <typename Buffers>
Task<ImapIoResult> send_all(ImapSession::Impl& s, const Buffers& buffers, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  bool timed_out = false;
  {
    Watchdog watchdog(ex, limit, [&s] { s.cancel_io(); });
    if (s.tls_active) {
      co_await asio::async_write(s.stream, buffers, with_code(ec));
    } else {
      co_await asio::async_write(s.stream.next_layer(), buffers, with_code(ec));
    }
    timed_out = ec && watchdog.fired();
  }
  if (!ec) co_return ImapIoResult{};
  // Any failure may have left part of a command on the wire, so nothing further can be sent in
  // step with the server.
  s.broken = true;
  if (timed_out) co_return ImapIoResult{ImapIoResult::Status::timed_out, {}};
  co_return ImapIoResult{ImapIoResult::Status::failed, ec.message()};
}

ImapIoResult unusable_result() { return {ImapIoResult::Status::failed, std::string(kUnusable)}; }

// Writes and flushes, failing with the given texts for time-outs.
Task<void> write_and_flush(ImapSession& session, std::span<const std::string_view> pieces, std::string_view write_timeout,
                           std::string_view flush_timeout) {
  auto check = [](const ImapIoResult& r, std::string_view timeout_text) {
    if (r.status == ImapIoResult::Status::timed_out) fail_text(std::string(timeout_text));
    if (r.status == ImapIoResult::Status::failed) fail_text(r.error);
  };
  // Each piece may go out or merely be buffered; only the final flush ensures that the server sees
  // the whole command.
  for (std::string_view piece : pieces) check(co_await imap_write_with_timeout(session, piece), write_timeout);
  check(co_await imap_flush_with_timeout(session), flush_timeout);
}

bool has_control_bytes(std::string_view text) {
  // The length is given explicitly because the set begins with a NUL, which would otherwise end
  // the literal and leave nothing to search for.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The bytes of a literal and the command text that follows it.
struct LiteralPart {
  std::string bytes;
  std::string after;
};

// Used for error texts, so that a refused LOGIN is reported as "LOGIN" without the values that
// followed it on the command line.
std::string_view first_word(std::string_view command) {
  command = trim_ascii(command);
  std::size_t n = 0;
  while (n < command.size() && command[n] != ' ' && command[n] != '\t') ++n;
  return command.substr(0, n);
}

// Sends one tagged command (literals, if any, each after the server's continuation
// request) and collects the response lines up to the tagged completion.
Task<std::vector<std::string>> exchange(ImapSession& session, std::string_view command,
                                        std::span<const LiteralPart> literals, std::string* completion = nullptr) {
  auto& s = session_impl(session);
  // Tested before next_tag, so a refused call uses up no tag.
  if (s.broken) fail_text(std::string(kUnusable));
  const std::string tag = session.next_tag();
  co_await imap_write_command(session, tag, command);

  // The trailing space keeps a tag from matching a longer one that begins with the same
  // characters.
  const std::string tagged = tag + " ";
  const std::string tagged_ok = tag + " OK";
  std::size_t next_literal = 0;
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  ImapResponseFramer framer;
  for (;;) {
    std::string raw = co_await read_raw_line(s);
    // The stream ended before the tagged completion, so the lines gathered so far are dropped
    // instead of being passed off as a full answer.
    if (raw.empty()) {
      s.broken = true;
      fail_text("IMAP connection closed unexpectedly");
    }
    // Only the start of a response may complete the command: literal contents
    // (message text) can never be taken for the server's answer.
    if (framer.starts_response(raw)) {
      if (raw.starts_with(tagged)) {
        if (raw.starts_with(tagged_ok)) {
          if (completion != nullptr) *completion = utf8_lossy(std::move(raw));
          co_return lines;
        }
        // A refusal by the server (NO or BAD) raises an error but leaves the session usable,
        // because the answer was read to its end. Literals not yet requested are then not sent.
        fail("IMAP error ({}): {}", first_word(command), trim_ascii(utf8_lossy(std::move(raw))));
      }
      // A line starting with '+' counts as a request only while literals remain; later ones are
      // collected like other lines. Each request releases one literal with the command text after
      // it, and the closing line end either finishes the command or ends the line that announces
      // the next literal.
      if (next_literal < literals.size() && raw.starts_with('+')) {
        const LiteralPart& part = literals[next_literal++];
        const std::string_view pieces[] = {part.bytes, part.after, "\r\n"};
        co_await write_and_flush(session, pieces, "IMAP Schreib-Timeout", "IMAP Flush-Timeout");
        continue;
      }
    }
    total += raw.size();  // lines are bounded, so the sum stays far from overflowing before the cap
    if (lines.size() >= kImapMaxResponseLines || total > kImapMaxResponseBytes) {
      s.broken = true;
      fail_text("IMAP Antwort überschreitet Sicherheitslimit");
    }
    lines.push_back(utf8_lossy(std::move(raw)));
  }
}

bool is_greeting(std::string_view line) { return line.starts_with("* OK") || line.starts_with("* PREAUTH"); }

// Runs the clear-text part of the connection. Its failures need not set the broken flag, since
// imap_connect then drops the session without handing it out.
Task<void> upgrade_with_starttls(ImapSession& session) {
  auto& s = session_impl(session);
  auto ex = co_await asio::this_coro::executor;
  s.start_response();
  std::string greeting = co_await read_raw_line(s);
  if (!is_greeting(greeting)) {
    fail("Ungültige IMAP-Begrüßung vor STARTTLS: {}", trim_ascii(utf8_lossy(std::move(greeting))));
  }
  // A PREAUTH seen in the clear is not trusted: the login happens inside TLS.
  const std::string_view starttls[] = {"A0001 STARTTLS\r\n"};
  co_await write_and_flush(session, starttls, "IMAP STARTTLS Timeout", "IMAP STARTTLS Timeout");
  // This command is written without imap_write_command, which would normally restart the deadline,
  // so it is done here.
  s.start_response();
  for (std::size_t count = 0;; ++count) {
    // Untagged lines before the reply are skipped, but only up to this count, so a talkative
    // server cannot hold the connection in this loop.
    if (count == kImapMaxLinesBeforeStarttls) fail_text("Zu viele Antworten vor IMAP STARTTLS");
    std::string line = co_await read_raw_line(s);
    if (line.empty()) fail_text("IMAP Verbindung während STARTTLS geschlossen");
    if (line.starts_with("A0001 OK")) break;
    if (line.starts_with("A0001 NO") || line.starts_with("A0001 BAD")) {
      fail("IMAP STARTTLS rejected: {}", trim_ascii(utf8_lossy(std::move(line))));
    }
  }
  // Whatever the server sent after its reply was sent in the clear: drop it.
  s.in_begin = s.in_end = 0;
  std::error_code ec;
  bool timed_out = false;
  {
    Watchdog watchdog(ex, s.limits.tls_handshake, [&s] { s.cancel_io(); });
    co_await s.stream.async_handshake(asio::ssl::stream_base::client, with_code(ec));
    timed_out = ec && watchdog.fired();
  }
  if (timed_out) fail_text("IMAP TLS-Handshake Timeout");
  if (ec) fail_text(describe_tls_error(ec, s.stream.native_handle()));
  // Switched only after the handshake has succeeded; from here on reads and writes use the TLS
  // layer. No second greeting is awaited, as the one before STARTTLS was the only one.
  s.tls_active = true;
  // The tag A0001 was written by hand above, so the next generated tag is number 2.
  s.tag_counter = 1;
}

Task<void> start_implicit_tls(ImapSession& session, std::string_view host, std::uint16_t port) {
  auto& s = session_impl(session);
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  bool timed_out = false;
  {
    Watchdog watchdog(ex, s.limits.tls_handshake, [&s] { s.cancel_io(); });
    co_await s.stream.async_handshake(asio::ssl::stream_base::client, with_code(ec));
    timed_out = ec && watchdog.fired();
  }
  if (timed_out) fail("IMAP TLS-Handshake Timeout ({}:{})", host, port);
  if (ec) {
    throw Error(describe_tls_error(ec, s.stream.native_handle()))
        .with_context(fmt::format("IMAP TLS handshake failed ({}:{})", host, port));
  }
  s.tls_active = true;
  // Started after the handshake, which has its own limit, so that a slow handshake does not eat
  // into the time for the greeting.
  s.start_response();
  ImapLine greeting = co_await imap_read_line(session);
  if (greeting.bytes == 0 || !is_greeting(greeting.text)) {
    fail("Unexpected IMAP greeting: {}", trim_ascii(greeting.text));
  }
  // Set only on this path, where the greeting came through TLS; imap_login then sends nothing.
  s.preauth = greeting.text.starts_with("* PREAUTH");
}

// The pieces of a LOGIN command, wiped when it goes, however the login ends.
struct LoginCommand {
  LoginCommand() = default;
  // Copies are barred so that the values have one owner, whose destructor also runs when exchange
  // throws.
  LoginCommand(const LoginCommand&) = delete;
  LoginCommand& operator=(const LoginCommand&) = delete;
  ~LoginCommand() {
    for (std::string* s : {&user, &pass, &text}) OPENSSL_cleanse(s->data(), s->size());
    for (auto& part : literals) {
      OPENSSL_cleanse(part.bytes.data(), part.bytes.size());
      OPENSSL_cleanse(part.after.data(), part.after.size());
    }
  }
  // Where the next piece of command text goes: after the last literal, if any.
  std::string& tail() { return literals.empty() ? text : literals.back().after; }

  std::string user;  // quoted forms
  std::string pass;
  std::string text;
  std::vector<LiteralPart> literals;
};

// An exact comparison: the callers pass lower-case names, so the flags must already be in lower
// case to match.
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

}  // namespace

ImapConnectSettings imap_connect_settings(const std::optional<std::string>& imap_host,
                                          const std::optional<std::string>& imap_tls,
                                          std::optional<std::uint16_t> imap_port,
                                          const std::optional<std::string>& username, const std::string& email) {
  ImapConnectSettings settings;
  // A host of nothing but white space counts as missing. The same trimming applies to the user
  // name, which falls back to the e-mail address when nothing is left.
  settings.host = imap_host ? std::string(trim_unicode_whitespace(*imap_host)) : std::string();
  if (settings.host.empty()) fail_text("IMAP-Host fehlt");
  settings.tls_mode = imap_tls.value_or("tls");
  // The default does not depend on tls_mode: a STARTTLS account on another port must have that
  // port set.
  settings.port = imap_port.value_or(993);
  const std::string_view user = username ? trim_unicode_whitespace(*username) : std::string_view();
  settings.username = user.empty() ? email : std::string(user);
  return settings;
}

// The strings are taken by value so that they live in the coroutine's frame across its
// suspensions, even if the caller's own strings are gone.
Task<ImapSession> imap_connect(std::string host, std::string tls_mode, std::uint16_t port, ImapLimits limits) {
  tcp::socket socket = co_await connect_tcp("IMAP", host, port, limits.connect);
  const auto name = tls_server_name(host);
  if (!name) fail("Invalid IMAP TLS hostname: {}", host);
  ImapSession session = make_imap_session(std::make_unique<ImapSession::Impl>(std::move(socket), mail_tls_context(), limits));
  // Must precede both handshakes, as the name the peer has to prove is set on the stream before
  // its certificate arrives.
  if (!require_tls_peer_name(session_impl(session).stream, *name)) fail("Invalid IMAP TLS hostname: {}", host);
  // Only "starttls", in any letter case, takes the upgrade path. Any other value, an empty or
  // misspelt one included, gets immediate TLS, so no setting leads to an unencrypted login.
  if (tls_mode.size() == 8 && ascii_iequals(tls_mode, "starttls")) {
    co_await upgrade_with_starttls(session);
  } else {
    co_await start_implicit_tls(session, host, port);
  }
  co_return session;
}

Task<void> imap_login(ImapSession& session, std::string_view username, std::string_view password) {
  if (session_impl(session).preauth) co_return;
  LoginCommand login;
  login.user = quote_imap_string(username);
  login.pass = quote_imap_string(password);
  // Reserved up front so that no reallocation leaves copies of the secret behind.
  login.text.reserve(16 + login.user.size() + login.pass.size());
  // Two is the maximum, one for the user name and one for the password, so adding the second does
  // not move the first.
  login.literals.reserve(2);
  // Quoted strings may not carry 8-bit bytes: such values go as literals.
  auto append_value = [&](std::string_view raw, const std::string& quoted) {
    if (imap_value_needs_literal(raw)) {
      // Writes the length in bytes, which the server needs before it asks for the value. User "a"
      // with a 5-byte password that needs a literal gives the text LOGIN "a" {5}, and the password
      // itself waits in literals until the server's '+'.
      login.tail() += fmt::format("{{{}}}", raw.size());
      login.literals.push_back({std::string(raw), {}});
      // Room for what can follow a literal user name: a space and the quoted password.
      login.literals.back().after.reserve(16 + login.pass.size());
    } else {
      login.tail() += '"';
      login.tail() += quoted;
      login.tail() += '"';
    }
  };
  login.text += "LOGIN ";
  append_value(username, login.user);
  login.tail() += ' ';
  append_value(password, login.pass);
  co_await exchange(session, login.text, login.literals);
}

Task<std::vector<std::string>> imap_command(ImapSession& session, std::string_view command) {
  co_return co_await exchange(session, command, {});
}

Task<ImapReply> imap_command_reply(ImapSession& session, std::string_view command) {
  ImapReply reply;
  reply.lines = co_await exchange(session, command, {}, &reply.completion);
  co_return reply;
}

Task<ImapSelected> imap_select_mailbox(ImapSession& session, std::string_view mailbox) {
  // The name is quoted but not encoded, so callers pass the server's own form (a folder's
  // remote_id), not the decoded display name.
  const std::string command = "SELECT \"" + quote_imap_string(mailbox) + "\"";
  ImapSelected selected;
  for (const std::string& line : co_await imap_command(session, command)) {
    // Fields keep their defaults if the server sends no such line; if it sends several, the last
    // one counts.
    if (auto n = parse_imap_exists(line)) selected.exists = *n;
    if (auto v = parse_imap_uidvalidity(line)) selected.uid_validity = *v;
  }
  co_return selected;
}

Task<std::uint64_t> imap_select_folder(ImapSession& session, std::string_view mailbox) {
  const ImapSelected selected = co_await imap_select_mailbox(session, mailbox);
  co_return selected.exists;
}

Task<void> imap_write_command(ImapSession& session, std::string_view tag, std::string_view command) {
  // A line end inside the command would let the rest be read as a second command. Literal bytes do
  // not pass through here, so they may hold such characters.
  if (has_control_bytes(command)) fail_text("Ungültige Steuerzeichen im IMAP-Befehl abgelehnt");
  const std::string_view pieces[] = {tag, " ", command, "\r\n"};
  co_await write_and_flush(session, pieces, "IMAP Schreib-Timeout", "IMAP Flush-Timeout");
  // Started after the flush, so the time spent sending is not taken from the server's time to
  // answer.
  session_impl(session).start_response();
}

void imap_begin_response(ImapSession& session) { session_impl(session).start_response(); }

Task<ImapLine> imap_read_line(ImapSession& session) {
  std::string raw = co_await read_raw_line(session_impl(session));
  // Counted before the conversion, which may change the length. Zero bytes is the sign that the
  // stream has ended, so callers test this and not the text.
  const std::size_t bytes = raw.size();
  co_return ImapLine{bytes, utf8_lossy(std::move(raw))};
}

// Reports time-out, end and failure through the status instead of throwing, and hands back the
// bytes that did arrive. Any outcome but done marks the session broken, because the rest of the
// literal would otherwise be read as response lines.
Task<ImapLiteral> imap_read_literal(ImapSession& session, std::size_t size) {
  auto& s = session_impl(session);
  ImapLiteral result;
  if (s.broken) co_return ImapLiteral{ImapLiteral::Status::failed, {}, std::string(kUnusable)};
  // Sized once and filled front to back: growing it per read would clear the rest of
  // the literal again each time, which makes a large message cost quadratic time.
  result.bytes.resize(size);
  // The line reader may already have fetched the start of the literal. With a size of 10000 and
  // 300 bytes buffered, 300 are copied and the remaining 9700 are read from the stream; with more
  // buffered than needed, the surplus stays for the next line.
  std::size_t filled = std::min(size, s.in_end - s.in_begin);
  std::memcpy(result.bytes.data(), s.in.data() + s.in_begin, filled);
  s.in_begin += filled;
  auto ex = co_await asio::this_coro::executor;
  const auto literal_start = std::chrono::steady_clock::now();
  // One timer for the whole literal, not one per read, so a slow trickle of bytes cannot prolong
  // it.
  Watchdog watchdog(ex, s.limits.literal, [&s] { s.cancel_io(); });
  // The literal's time is its own: the response's lines keep the time they had left.
  struct DeadlineShift {
    ImapSession::Impl& s;
    std::chrono::steady_clock::time_point start;
    ~DeadlineShift() {
      // An unset deadline is time_point::max(), and adding to that would overflow. Otherwise a
      // response with 5 s left before an 8 s literal still has 5 s afterwards, on every way out of
      // the function.
      if (s.response_deadline != std::chrono::steady_clock::time_point::max()) {
        s.response_deadline += std::chrono::steady_clock::now() - start;
      }
    }
  } shift{s, literal_start};
  while (filled < size) {
    // The timer can also fire between two reads, when there is nothing to cancel, so it is checked
    // before another read is started.
    if (watchdog.fired()) {
      result.status = ImapLiteral::Status::timed_out;
      break;
    }
    if (s.ended) {
      result.status = ImapLiteral::Status::ended;
      break;
    }
    // Straight into the message buffer: the literal is not copied through the line buffer.
    auto target = asio::buffer(result.bytes.data() + filled, size - filled);
    std::error_code ec;
    std::size_t n = 0;
    if (s.tls_active) {
      n = co_await s.stream.async_read_some(target, with_code(ec));
    } else {
      n = co_await s.stream.next_layer().async_read_some(target, with_code(ec));
    }
    // Added before the error is examined, so bytes delivered along with an error are kept.
    filled += n;
    if (!ec) continue;
    if (watchdog.fired()) {
      result.status = ImapLiteral::Status::timed_out;
    } else if (is_end_of_stream(ec)) {
      s.ended = true;
      result.status = ImapLiteral::Status::ended;
    } else {
      result.status = ImapLiteral::Status::failed;
      result.error = ec.message();
    }
    break;
  }
  result.bytes.resize(filled);
  if (result.status != ImapLiteral::Status::done) s.broken = true;
  co_return result;
}

Task<ImapIoResult> imap_write_with_timeout(ImapSession& session, std::string_view bytes) {
  auto& s = session_impl(session);
  if (s.broken) co_return unusable_result();
  const std::size_t pending = s.out.size() + bytes.size();
  if (pending < kWriteBlockBytes) {
    s.out.append(bytes);
    co_return ImapIoResult{};
  }
  // Whole blocks go out now, straight from the caller's bytes; the rest waits for
  // the next write or the flush.
  const std::size_t whole = pending - pending % kWriteBlockBytes;
  // Cannot underflow: the buffered part is smaller than one block, and whole is at least one. With
  // 100 bytes buffered and 20000 new ones, pending is 20100, whole is 16384, 16284 of the new
  // bytes go out and 3716 are kept.
  const std::size_t from_bytes = whole - s.out.size();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(s.out), asio::buffer(bytes.data(), from_bytes)};
  ImapIoResult result = co_await send_all(s, buffers, s.limits.write);
  // Only after the send, because the first buffer points into this string; it is wiped on failure
  // too.
  s.scrub_output();
  if (result.status == ImapIoResult::Status::done) s.out.append(bytes.substr(from_bytes));
  co_return result;
}

Task<ImapIoResult> imap_flush_with_timeout(ImapSession& session) {
  auto& s = session_impl(session);
  if (s.broken) co_return unusable_result();
  if (s.out.empty()) co_return ImapIoResult{};
  ImapIoResult result = co_await send_all(s, asio::buffer(s.out), s.limits.flush);
  s.scrub_output();
  co_return result;
}

ImapSpecialUse special_use_for_folder(std::string_view decoded_name, const std::vector<std::string>& flags,
                                      ImapNameRules names) {
  // The tests run in a fixed order and the first match wins, so an unflagged "Draft archive"
  // becomes drafts, not archive. The inbox is recognised by its full name whatever the rules say;
  // for the other uses a false rule turns off the name test and leaves the flag.
  const std::string lower = utf8_to_lower(decoded_name);
  if (lower == "inbox") return {"inbox", 1};
  if (has_flag(flags, "\\drafts") ||
      (names.drafts && (has_word_start(lower, "draft") || has_word_start(lower, "entwurf") || has_word_start(lower, "entwürf")))) {
    return {"drafts", 2};
  }
  // "sent" begins too many unrelated words (sentence, sentinel): it must stand alone.
  if (has_flag(flags, "\\sent") || (names.sent && (has_word_start(lower, "sent", true) || has_word_start(lower, "gesendet")))) {
    return {"sent", 3};
  }
  if (has_flag(flags, "\\archive") || (names.archive && has_word_start(lower, "archiv"))) return {"archive", 4};
  if (has_flag(flags, "\\junk") || (names.junk && (has_word_start(lower, "spam") || has_word_start(lower, "junk")))) {
    return {"junk", 5};
  }
  if (has_flag(flags, "\\trash") ||
      (names.trash && (has_word_start(lower, "trash") || has_word_start(lower, "papierkorb") || has_word_start(lower, "deleted") ||
                       has_word_start(lower, "gelöscht")))) {
    return {"trash", 6};
  }
  // Sorts after the known uses, which take 1 to 6.
  return {"custom", 50};
}

std::vector<ImapFolder> imap_folders_from_list(const std::vector<std::string>& lines) {
  std::vector<ImapListEntry> entries;
  // A name sent as a literal spreads one LIST answer over several lines, so the joined responses
  // are parsed, not the raw lines.
  for (const std::string& response : imap_join_responses(lines)) {
    if (!response.starts_with("* LIST ")) continue;  // exactly this case
    auto entry = parse_imap_list_response(response);
    if (!entry || entry->mailbox.empty()) continue;
    if (has_flag(entry->flags, "\\noselect") || has_flag(entry->flags, "\\nonexistent")) continue;
    entries.push_back(std::move(*entry));
  }
  // A use that the server marks with a flag anywhere is left to the flags.
  ImapNameRules top_level;
  // Needs a pass of its own, since a flag on the last entry affects how the first is classed. If
  // "Sent" has no flag but "Gesendete Objekte" carries \sent, only the latter becomes the sent
  // folder.
  for (const auto& entry : entries) {
    if (has_flag(entry.flags, "\\drafts")) top_level.drafts = false;
    if (has_flag(entry.flags, "\\sent")) top_level.sent = false;
    if (has_flag(entry.flags, "\\archive")) top_level.archive = false;
    if (has_flag(entry.flags, "\\junk")) top_level.junk = false;
    if (has_flag(entry.flags, "\\trash")) top_level.trash = false;
  }
  constexpr ImapNameRules flags_only{false, false, false, false, false};

  std::vector<ImapFolder> folders;
  for (auto& entry : entries) {
    ImapFolder folder;
    folder.remote_id = std::move(entry.mailbox);
    // Only for matching and display; remote_id keeps the server's encoding, as it is what later
    // commands must send back.
    const std::string decoded = decode_imap_utf7(folder.remote_id);
    if (entry.delimiter) {
      const std::size_t at = folder.remote_id.rfind(*entry.delimiter);
      // A delimiter in first place yields no parent, since the parent's id would be empty.
      if (at != std::string::npos && at > 0) folder.parent_remote_id = folder.remote_id.substr(0, at);
    }
    ImapSpecialUse use =
        special_use_for_folder(decoded, entry.flags, folder.parent_remote_id ? flags_only : top_level);
    folder.special_use = std::move(use.special_use);
    folder.sort_order = use.sort_order;
    if (folder.special_use == "inbox" && ascii_iequals(decoded, "inbox")) {
      folder.name = "Posteingang";
    } else if (entry.delimiter) {
      const std::size_t at = decoded.rfind(*entry.delimiter);
      folder.name = at == std::string::npos ? decoded : decoded.substr(at + entry.delimiter->size());
    } else {
      folder.name = decoded;
    }
    folders.push_back(std::move(folder));
  }
  // The result is never empty: if no selectable folder could be read, INBOX stands in, as IMAP
  // reserves that name for the user's main mailbox.
  if (folders.empty()) folders.push_back({"INBOX", "Posteingang", "inbox", std::nullopt, 1});
  return folders;
}

Task<std::vector<ImapFolder>> imap_list_folders(ImapSession& session) {
  co_return imap_folders_from_list(co_await imap_command(session, "LIST \"\" \"*\""));
}

}  // namespace bv
