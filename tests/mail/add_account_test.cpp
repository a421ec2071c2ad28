#include <gtest/gtest.h>

#include <tuple>

#include "app/app_state.h"
#include "app/http_session_pool.h"
#include "app/ui_language.h"
#include "mail/add_account.h"
#include "platform/headless_shell.h"
#include "server_api/api_request.h"
#include "storage/vault.h"
#include "support/brivant_server_fake.h"
#include "support/dovecot_peer.h"
#include "support/run_task.h"
#include "support/test_database.h"
#include "sync/imap_client.h"

namespace bv {
namespace {

AccountInput imap_input(std::string password) {
  AccountInput in;
  in.kind = AccountKind::imap_smtp;
  in.display_name = "  ";
  in.email = " alice@example.test ";
  in.password = SecretString(std::move(password));
  in.imap_host = "localhost";
  return in;
}

class AddAccountTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ui_language_cache("en"); }

  AddAccountServices services() {
    AddAccountServices s;
    s.app = app_;
    s.db = db_;
    s.vault = vault_;
    s.http_pool = pool_;
    s.start_sync = [this](const std::string& id) { synced_.push_back(id); };
    // The check asks for the standard port; the test's Dovecot listens elsewhere.
    s.imap_connect = [this](std::string host, std::string tls, std::uint16_t port) -> Task<ImapSession> {
      connects_.emplace_back(host, tls, port);
      co_return co_await imap_connect(host, tls, test::dovecot_peer().imaps_port);
    };
    return s;
  }

  Account add(AccountInput input) { return test::run_task(add_account(services(), std::move(input))); }

  std::string add_error(AccountInput input) {
    try {
      add(std::move(input));
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the add succeeded";
    return {};
  }

  test::TempDir dir_;
  std::shared_ptr<DatabaseState> db_ = test::open_test_database(dir_);
  std::shared_ptr<VaultStore> vault_ = std::make_shared<VaultStore>(dir_.path(), nullptr, false);
  std::vector<std::string> events_;
  HeadlessShell shell_{[this](std::string_view event, const Json&) { events_.emplace_back(event); }};
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(shell_);
  std::shared_ptr<HttpSessionPool> pool_ = std::make_shared<HttpSessionPool>();
  std::vector<std::string> synced_;
  std::vector<std::tuple<std::string, std::string, std::uint16_t>> connects_;
};

TEST_F(AddAccountTest, ImapAccountAgainstDovecot) {
  const Account a = add(imap_input(test::dovecot_peer().alice.password));
  EXPECT_EQ(connects_, (decltype(connects_){{"localhost", "tls", 993}}));
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_EQ(a.kind, AccountKind::imap_smtp);
  EXPECT_EQ(a.email, "alice@example.test");
  EXPECT_EQ(a.display_name, "alice@example.test");
  EXPECT_EQ(a.imap_port, std::nullopt);
  EXPECT_EQ(a.imap_tls, std::nullopt);
  EXPECT_EQ(a.username, std::nullopt);
  EXPECT_EQ(a.color, "#2563EB");
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(load_accounts(*db_), std::vector<Account>{a});
  const Json j = account_to_json(a);
  EXPECT_TRUE(j["imapPort"].is_null());
  EXPECT_TRUE(j["lastSyncUtc"].is_null());
  EXPECT_EQ(j["unreadCount"], 0);
  EXPECT_EQ(read_vault_secret(*vault_, a.id)->view(), test::dovecot_peer().alice.password);
  EXPECT_EQ(events_, std::vector<std::string>{"accounts:changed"});
  EXPECT_EQ(synced_, std::vector<std::string>{a.id});
}

TEST_F(AddAccountTest, ARefusedLoginStoresNothing) {
  const std::string error = add_error(imap_input("wrong-secret"));
  EXPECT_NE(error.find("IMAP error (LOGIN)"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-secret"), std::string::npos) << error;
  EXPECT_TRUE(load_accounts(*db_).empty());
  EXPECT_TRUE(load_vault_file(vault_->vault_file).empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(synced_.empty());
}

TEST_F(AddAccountTest, ColoursGoRoundThePaletteUnlessOneIsGiven) {
  const auto& peer = test::dovecot_peer();
  add(imap_input(peer.alice.password));
  auto with_colour = imap_input(peer.alice.password);
  with_colour.color = " #abc ";
  EXPECT_EQ(add(std::move(with_colour)).color, " #abc ");
  EXPECT_EQ(add(imap_input(peer.alice.password)).color, "#7C3AED");
  EXPECT_EQ(account_palette_colour(6), "#2563EB");
  EXPECT_EQ(account_palette_colour(5), "#0D9488");
}

TEST_F(AddAccountTest, PresenceTextsFollowTheLanguage) {
  auto server = imap_input("x");
  server.kind = AccountKind::brivant;
  server.server_url = "   ";
  auto jmap = imap_input("x");
  jmap.kind = AccountKind::jmap;
  auto imap = imap_input("x");
  imap.imap_host = "";
  const std::tuple<AccountInput, std::string, std::string> cases[] = {
      {server, "Server-URL fehlt", "Server URL is missing"},
      {jmap, "JMAP Server-URL fehlt", "JMAP server URL is missing"},
      {imap, "IMAP-Host fehlt", "IMAP host is missing"},
  };
  for (const auto& [input, de, en] : cases) {
    set_ui_language_cache("de");
    EXPECT_EQ(add_error(input), de);
    set_ui_language_cache("en");
    EXPECT_EQ(add_error(input), en);
  }
  EXPECT_TRUE(connects_.empty());
  EXPECT_TRUE(load_accounts(*db_).empty());
}

AccountInput server_input(std::string server_url, std::optional<std::string> code) {
  AccountInput in;
  in.kind = AccountKind::brivant;
  in.display_name = "Alice";
  in.email = " alice@example.test ";
  in.password = SecretString(" alice secret ");
  in.server_url = std::move(server_url);
  if (code) in.totp_code = SecretString(*code);
  return in;
}

TEST_F(AddAccountTest, ServerAccountStoresTheOriginAndSeedsItsToken) {
  test::BrivantServerFake fake;
  fake.add_user("alice@example.test", " alice secret ", "123456");
  const std::string entered = fmt::format("  http://127.0.0.1:{}/portal/login?next=/mail/  ", fake.port());

  EXPECT_EQ(add_error(server_input(entered, "   ")), "TOTP_REQUIRED: 6-stelliger 2FA-Code erforderlich.");
  EXPECT_TRUE(load_accounts(*db_).empty());
  EXPECT_TRUE(load_vault_file(vault_->vault_file).empty());
  EXPECT_TRUE(pool_->api_sessions.lock()->empty());
  EXPECT_TRUE(events_.empty());

  const Account a = add(server_input(entered, " 123456 "));
  EXPECT_EQ(a.server_url, fake.base_url());
  EXPECT_EQ(a.email, "alice@example.test");
  EXPECT_EQ(load_accounts(*db_), std::vector<Account>{a});
  EXPECT_EQ(read_vault_secret(*vault_, a.id)->view(), " alice secret ");
  EXPECT_EQ(events_, std::vector<std::string>{"accounts:changed"});
  EXPECT_EQ(fake.login_count(), 2u);
  EXPECT_EQ(fake.requests().back().body,
            R"({"email":"alice@example.test","password":" alice secret ","staySignedIn":true,"totpCode":"123456"})");

  // The seeded token serves the first request: no second login.
  fake.route("GET", "/api/me", test::json_response(200, R"({"me":true})"));
  const SecretString password(" alice secret ");
  const std::optional<Json> no_body;
  EXPECT_EQ(test::run_task(api_request(*pool_, a, password, "GET", "/api/me", no_body)), Json({{"me", true}}));
  EXPECT_EQ(fake.login_count(), 2u);
}

TEST_F(AddAccountTest, ServerUrlTextsEndTheCheck) {
  EXPECT_EQ(add_error(server_input("http://mail.example.org", std::nullopt)),
            "Unverschlüsseltes HTTP ist für externe Server nicht zulässig (HTTPS erforderlich).");
  EXPECT_EQ(add_error(server_input("ftp://mail.example.org", std::nullopt)), "Ungültiges URL-Schema: ftp");
  EXPECT_TRUE(load_accounts(*db_).empty());
}

TEST_F(AddAccountTest, AFailedWriteTakesTheSecretBackOut) {
  test::execute(*db_, "CREATE TRIGGER refuse_accounts BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_NE(add_error(imap_input(test::dovecot_peer().alice.password)).find("refused"), std::string::npos);
  EXPECT_TRUE(load_vault_file(vault_->vault_file).empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(synced_.empty());
}

}  // namespace
}  // namespace bv
