#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "app/app_config.h"
#include "app/dispatcher.h"
#include "base/error.h"
#include "commands/command_bridge.h"
#include "support/app_fixture.h"

namespace bv {
namespace {

// Routes one call the way a web view's message arrives and waits for its envelope.
class BridgeTest : public ::testing::Test {
 protected:
  test::AppFixture fixture;
  BridgeHost host{fixture.app(), std::make_shared<EventSubscriptions>(), shell_permission_table()};

  Json call(const std::string& label, const std::string& command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    route_bridge_call(host, label, command, std::move(args),
                      ReplyChannel([promise](CommandReply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    return Json::parse(bridge_reply_envelope(future.get()));
  }
};

TEST(BridgePiecesTest, InvokeKeysAreLongRandomAndComparedExactly) {
  const auto a = new_invoke_key(), b = new_invoke_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(invoke_key_matches(a, a));
  EXPECT_FALSE(invoke_key_matches(a, b));
  EXPECT_FALSE(invoke_key_matches(a, a.substr(0, 63)));
  EXPECT_FALSE(invoke_key_matches(a, ""));
  EXPECT_FALSE(invoke_key_matches("", "")) << "an unset key admits nobody";
}

TEST(BridgePiecesTest, PageMessagesAreReadStrictly) {
  auto m = parse_bridge_message(R"({"key":"k","command":"get_settings","args":{"a":1}})");
  EXPECT_EQ(m.key, "k");
  EXPECT_EQ(m.command, "get_settings");
  EXPECT_EQ(m.args, Json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_bridge_message(R"({"key":"k","command":"x"})").args, Json::object());
  EXPECT_EQ(parse_bridge_message(R"({"key":"k","command":"x","args":[1]})").args, Json::parse("[1]"))
      << "a payload that is no object is handed on for the core to refuse";
  for (const char* bad : {"", "null", "[]", R"({"command":"x"})", R"({"key":1,"command":"x"})",
                          R"({"key":"k","command":null})", "{\"key\":\"k\",\"command\":\"x\""}) {
    EXPECT_THROW(parse_bridge_message(bad), Error) << bad;
  }
}

TEST(BridgePiecesTest, ReplyEnvelopeCarriesValueOrBareText) {
  EXPECT_EQ(bridge_reply_envelope({true, R"({"a":[1,2]})"}), R"({"ok":true,"v":{"a":[1,2]}})");
  EXPECT_EQ(bridge_reply_envelope({true, "null"}), R"({"ok":true,"v":null})");
  EXPECT_EQ(bridge_reply_envelope({false, R"("Tresor ist gesperrt.")"}), R"({"ok":false,"e":"Tresor ist gesperrt."})");
}

// The reply text is Json::dump's to the byte, and the envelope goes around it in the
// same buffer: a large answer is never copied whole on its way to the page.
TEST(BridgePiecesTest, AcceptedRepliesAreTheDumpWrappedInPlace) {
  const Json values[] = {nullptr,
                         false,
                         std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max(),
                         -1.7976931348623157e308,
                         0.1,
                         "",
                         "\" \\ / \b\f\n\r\t \x01\x1f\x7f ä €",
                         Json::array(),
                         Json{{"fileName", "a.pdf"}, {"base64", std::string(100'000, 'A')}, {"", {1, "x", Json::object()}}},
                         Json{{"k\"\\\n\x02", {{"ünï €😀", Json::array({Json::array(), true, -0.0, 1e-7})}}}, {"z", "\x1f\x7f"}}};
  for (const Json& value : values) {
    CommandReply reply;
    CommandCall call;
    call.reply = ReplyChannel([&](CommandReply r) { reply = std::move(r); });
    respond_success(call, value);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, value.dump());
    const char* buffer = reply.json.data();
    const std::string envelope = bridge_reply_envelope(std::move(reply));
    EXPECT_EQ(envelope, R"({"ok":true,"v":)" + value.dump() + "}");
    EXPECT_EQ(envelope.data(), buffer) << value.dump();
  }
  CommandReply refused;
  CommandCall call;
  call.reply = ReplyChannel([&](CommandReply r) { refused = std::move(r); });
  respond_success(call, Json("\xFF"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("invalid UTF-8"), std::string::npos) << refused.json;
  // A surrogate deep inside, in a key as in a value, is refused the same way.
  for (const Json& value : {Json{{"a", {"ok", "\xED\xA0\x80"}}}, Json{{"\xC0\xAF", 1}}}) {
    CommandReply deep;
    CommandCall inner;
    inner.reply = ReplyChannel([&](CommandReply r) { deep = std::move(r); });
    respond_success(inner, value);
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.json.find("invalid UTF-8"), std::string::npos) << deep.json;
  }
}

TEST(BridgePiecesTest, OpenableSchemes) {
  for (const char* url : {"https://example.org/", "HTTP://x", "mailto:a@b", "tel:+49123"}) {
    EXPECT_TRUE(is_openable_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "bv://app/index.html",
                          "smb://host/share", "no-scheme", ""}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
  }
}

TEST_F(BridgeTest, ApplicationCommandsReachTheDispatcherWithTheHostsLabel) {
  // focus_main_window answers null for any application window and brings main forward.
  EXPECT_EQ(call("reader-1", "focus_main_window"), Json::parse(R"({"ok":true,"v":null})"));
  // The dispatcher's own refusals come back as bare texts.
  EXPECT_EQ(call("meeting-1", "record_user_activity"),
            Json::parse(R"({"ok":false,"e":"Disallowed call from an external window."})"));
  EXPECT_EQ(call("main", "get_Settings"), Json({{"ok", false}, {"e", command_not_found_text("get_Settings")}}));
  EXPECT_EQ(call("main", "sync_unread_badge", Json::object())["ok"], false);
}

TEST_F(BridgeTest, ShellCommandsObeyThePermissionTable) {
  EXPECT_EQ(call("compose-1", std::string(kShellAutostartEnable)),
            Json({{"ok", false}, {"e", shell_command_refused_text(kShellAutostartEnable, "compose-1")}}));
  EXPECT_TRUE(fixture.shell().autostart_changes().empty());
  EXPECT_EQ(call("main", std::string(kShellAutostartIsEnabled)), Json::parse(R"({"ok":true,"v":false})"));
  EXPECT_EQ(call("main", std::string(kShellAutostartEnable))["ok"], true);
  EXPECT_EQ(call("main", std::string(kShellAutostartIsEnabled)), Json::parse(R"({"ok":true,"v":true})"));
  EXPECT_EQ(call("main", std::string(kShellAutostartDisable))["ok"], true);
  EXPECT_EQ(fixture.shell().autostart_changes(), (std::vector<std::string>{"enable", "disable"}));

  // Every app window may say its scheme; the argument must be a boolean.
  EXPECT_EQ(call("reader-1", std::string(kShellWindowScheme), {{"dark", true}})["ok"], true);
  EXPECT_EQ(call("main", std::string(kShellWindowScheme), {{"dark", "yes"}})["ok"], false);
  EXPECT_EQ(call("compose-1", std::string(kShellWindowScheme), {{"dark", false}})["ok"], true);
  EXPECT_EQ(fixture.shell().window_schemes(), (std::vector<std::string>{"dark", "light"}));

  EXPECT_EQ(call("main", "shell:window_maximize")["ok"], false);
  EXPECT_EQ(call("meeting-1", std::string(kShellWindowClose))["ok"], false);
}

TEST_F(BridgeTest, OpenUrlAdmitsOnlyTheOpenerSchemes) {
  EXPECT_EQ(call("reader-1", std::string(kShellOpenUrl), {{"url", "mailto:a@example.org"}})["ok"], true);
  EXPECT_EQ(call("main", std::string(kShellOpenUrl), {{"url", "file:///etc/passwd"}})["ok"], false);
  EXPECT_EQ(call("main", std::string(kShellOpenUrl), {{"url", 5}})["ok"], false);
  EXPECT_EQ(call("main", std::string(kShellOpenUrl))["ok"], false);
  EXPECT_EQ(fixture.shell().opened_urls(), (std::vector<std::string>{"mailto:a@example.org"}));
}

TEST_F(BridgeTest, WindowCloseClosesTheCallersOwnWindow) {
  WindowSpec desc;
  desc.label = "compose-abc";
  fixture.shell().create_window(desc);
  EXPECT_EQ(call("compose-abc", std::string(kShellWindowClose), {{"label", "main"}})["ok"], true);
  EXPECT_FALSE(fixture.shell().window_exists("compose-abc"));
  EXPECT_TRUE(fixture.shell().window_exists("main")) << "the page cannot name another window";
}

TEST_F(BridgeTest, EventSubscriptionsBelongToTheirWindow) {
  const auto a = call("main", std::string(kShellEventListen), {{"event", "mail:updated"}});
  const auto b = call("reader-1", std::string(kShellEventListen), {{"event", "mail:updated"}});
  const auto c = call("main", std::string(kShellEventListen), {{"event", "sync:progress"}});
  ASSERT_TRUE(a["ok"] && b["ok"] && c["ok"]);
  EXPECT_EQ(call("main", std::string(kShellEventListen), {{"event", "bad event!"}})["ok"], false);

  auto targets = host.subscriptions->targets("mail:updated");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].label, "main");
  EXPECT_EQ(targets[0].id, a["v"].get<std::uint64_t>());
  EXPECT_EQ(targets[1].label, "reader-1");

  // Another window's id is not ours to end.
  call("reader-1", std::string(kShellEventUnlisten), {{"id", a["v"]}});
  EXPECT_EQ(host.subscriptions->targets("mail:updated").size(), 2u);
  call("main", std::string(kShellEventUnlisten), {{"id", a["v"]}});
  ASSERT_EQ(host.subscriptions->targets("mail:updated").size(), 1u);
  host.subscriptions->forget_window("reader-1");
  EXPECT_TRUE(host.subscriptions->targets("mail:updated").empty());
  EXPECT_EQ(host.subscriptions->targets("sync:progress").size(), 1u);

  EXPECT_EQ(Json::parse(event_record_json("sync:progress", 7, {{"phase", "done"}})),
            Json::parse(R"({"event":"sync:progress","id":7,"payload":{"phase":"done"}})"));
}

}  // namespace
}  // namespace bv

namespace bv {
namespace {

TEST(BridgePiecesTest, AppViewsStayOnTheAppScheme) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool link_click;
    V verdict;
  } cases[] = {
      {"bv://app/reader.html?id=1", false, false, V::load},
      {"bv://app/", false, true, V::load},
      {"blob:bv://app/5f0c", false, false, V::load},
      {"about:blank", false, false, V::load},
      {"bv://other/index.html", false, false, V::ignore},
      {"https://example.org/", false, true, V::open_with_system},
      {"https://example.org/", false, false, V::ignore},  // script navigation away is dropped
      {"mailto:a@example.org", false, true, V::open_with_system},
      {"tel:+4912345", false, true, V::open_with_system},
      {"file:///etc/passwd", false, true, V::ignore},
      {"javascript:alert(1)", false, true, V::ignore},
      {"https://example.org/", true, false, V::open_with_system},
      {"bv://app/index.html", true, false, V::ignore},  // windows open through commands only
      {"ftp://example.org/", true, false, V::ignore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_view_navigation(c.uri, c.new_window, c.link_click), c.verdict) << c.uri;
  }
}

}  // namespace
}  // namespace bv
