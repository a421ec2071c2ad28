// APPEND against a scripted server: the command line with its flags and synchronizing
// literal, the UID an APPENDUID code names, each refusal's text, and the second
// attempt, which a reused session gets only when it broke before the server's "+":
// once the message bytes went out it is never sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "imap/imap_ops.h"
#include "imap/imap_pool.h"
#include "store/accounts.h"
#include "support/eventually.h"
#include "support/run_task.h"
#include "support/scripted_imap_server.h"

namespace bv {
namespace {

using test::run_task;
using test::ScriptedImapServer;
using test::ScriptedPeer;

constexpr std::string_view kAppendMessage = "Subject: Hallo\r\n\r\nZeile\r\n";

// What the server does with the APPEND of connection n (from 0) and its k-th APPEND.
enum class AppendReply {
  accept_with_uid,   // "+", the literal, "OK [APPENDUID 7 42]"
  accept_plain,      // "+", the literal, "OK"
  refuse_at_once,    // tagged NO instead of "+"
  refuse_after,      // "+", the literal, tagged NO
  close_before_plus, // the connection closes on the command line
  close_after_body,  // "+", the literal, then the connection closes
  untagged_flood,    // 64 untagged lines and never "+"
};

class AppendServer {
 public:
  explicit AppendServer(std::vector<AppendReply> replies)
      : replies_(std::move(replies)), server_([this](ScriptedPeer& p) { serve(p); }, ScriptedImapServer::Tls::implicit) {}

  Account account() const {
    Account a;
    a.id = "append";
    a.email = "user@example.test";
    a.imap_host = "127.0.0.1";
    a.imap_port = server_.port();
    return a;
  }
  // Every APPEND line and the literal that followed it, with the connection's number.
  struct Seen {
    int connection;
    std::string line;
    std::string literal;
  };
  std::vector<Seen> appends() const {
    std::lock_guard lock(mutex_);
    return appends_;
  }

 private:
  void serve(ScriptedPeer& p) {
    const int connection = connections_++;
    p.send("* OK ready\r\n");
    for (;;) {
      const std::string line = p.read_line();
      if (line.empty()) return;
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      if (command.starts_with("CAPABILITY")) {
        p.send("* CAPABILITY IMAP4rev1 UIDPLUS\r\n" + tag + " OK done\r\n");
        continue;
      }
      if (!command.starts_with("APPEND")) {
        p.send(tag + " OK done\r\n");
        continue;
      }
      AppendReply reply;
      {
        std::lock_guard lock(mutex_);
        reply = replies_.at(next_++);
        appends_.push_back({connection, line, {}});
      }
      if (reply == AppendReply::close_before_plus) return;
      if (reply == AppendReply::refuse_at_once) {
        p.send(tag + " NO [TRYCREATE] Mailbox does not exist\r\n");
        continue;
      }
      if (reply == AppendReply::untagged_flood) {
        for (int i = 1; i <= 64; ++i) p.send("* " + std::to_string(i) + " RECENT\r\n");
        p.drain();
        return;
      }
      p.send("+ go ahead\r\n");
      const std::size_t size = std::stoul(line.substr(line.rfind('{') + 1));
      std::string literal;
      while (literal.size() < size + 2) {
        const std::string more = p.read_line();
        if (more.empty()) return;
        literal += more;
      }
      {
        std::lock_guard lock(mutex_);
        appends_.back().literal = literal;
      }
      if (reply == AppendReply::close_after_body) return;
      if (reply == AppendReply::refuse_after) {
        p.send(tag + " NO [OVERQUOTA] Quota exceeded\r\n");
      } else if (reply == AppendReply::accept_with_uid) {
        p.send(tag + " OK [APPENDUID 7 42] Append completed\r\n");
      } else {
        p.send(tag + " OK Append completed\r\n");
      }
    }
  }

  std::vector<AppendReply> replies_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
  std::vector<Seen> appends_;
  ScriptedImapServer server_;  // last: its workers stop before the records go
};

class ImapAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_imap_session_pool();
    ASSERT_TRUE(test::eventually([] { return run_task(imap_pool_entries()).empty(); }));
  }
  void TearDown() override { clear_imap_session_pool(); }

  // The UID, "-" for none, or "error: " and the text.
  std::string append(const AppendServer& server, bool seen = true, bool flagged = true) {
    try {
      const auto uid = run_task(imap_append(server.account(), password_, "INBOX/Proj \"x\"",
                                            kAppendMessage, seen, flagged));
      return uid.value_or("-");
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  }

  SecretString password_{"secret"};
};

TEST_F(ImapAppend, SendsALiteralWithTheFlagsAndAnswersTheAppendedUid) {
  AppendServer server({AppendReply::accept_with_uid, AppendReply::accept_plain});
  EXPECT_EQ(append(server, true, true), "42");
  EXPECT_EQ(append(server, false, false), "-");
  const auto seen = server.appends();
  ASSERT_EQ(seen.size(), 2u);
  const std::string size = std::to_string(kAppendMessage.size());
  EXPECT_EQ(seen[0].line, "A0003 APPEND \"INBOX/Proj \\\"x\\\"\" (\\Seen \\Flagged) {" + size + "}\r\n");
  EXPECT_EQ(seen[0].literal, std::string(kAppendMessage) + "\r\n");
  // The second went out on the pooled session, with no flags at all.
  EXPECT_EQ(seen[1].connection, 0);
  EXPECT_EQ(seen[1].line.substr(seen[1].line.find(' ')), " APPEND \"INBOX/Proj \\\"x\\\"\" () {" + size + "}\r\n");
}

TEST_F(ImapAppend, RefusalsAndBrokenConnectionsOnAFreshSessionAreNotRetried) {
  const std::string lost = "error: IMAP-Verbindung vor APPEND-Fortsetzung abgebrochen";
  const std::vector<std::pair<AppendReply, std::string>> cases = {
      {AppendReply::refuse_at_once, "error: IMAP APPEND abgelehnt: A0003 NO [TRYCREATE] Mailbox does not exist"},
      {AppendReply::refuse_after, "error: IMAP APPEND Fehler: A0003 NO [OVERQUOTA] Quota exceeded"},
      {AppendReply::close_before_plus, lost},
      {AppendReply::close_after_body, "error: IMAP-Verbindung bei APPEND abgebrochen"},
      {AppendReply::untagged_flood, "error: IMAP APPEND abgelehnt: * 64 RECENT"},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(expected);
    clear_imap_session_pool();
    AppendServer server({reply, AppendReply::accept_plain});
    EXPECT_EQ(append(server), expected);
    EXPECT_EQ(server.appends().size(), 1u);
  }
}

TEST_F(ImapAppend, AReusedSessionIsRetriedOnlyWhenItBrokeBeforeTheContinuation) {
  {
    AppendServer server({AppendReply::accept_plain, AppendReply::close_before_plus, AppendReply::accept_with_uid});
    EXPECT_EQ(append(server), "-");
    EXPECT_EQ(append(server), "42");
    const auto seen = server.appends();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].connection, 0);
    EXPECT_EQ(seen[2].connection, 1);
  }
  clear_imap_session_pool();
  {
    // The server may hold the message already: it is never sent a second time.
    AppendServer server({AppendReply::accept_plain, AppendReply::close_after_body, AppendReply::accept_plain});
    EXPECT_EQ(append(server), "-");
    EXPECT_EQ(append(server), "error: IMAP-Verbindung bei APPEND abgebrochen");
    EXPECT_EQ(server.appends().size(), 2u);
  }
}

}  // namespace
}  // namespace bv
