#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "commands/command_table.h"
#include "support/app_fixture.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

using test::AppFixture;

TEST(CommandTableTest, HoldsEveryNameOnceWithinLengthLimits) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 113u);
  std::set<std::string_view> names;
  int synchronous = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 9u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    if (c.synchronous) ++synchronous;
  }
  EXPECT_EQ(synchronous, 4);
  for (auto name : {"record_user_activity", "sync_unread_badge", "get_encryption_status", "focus_main_window"}) {
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_TRUE(find_command(name)->synchronous) << name;
  }
}

TEST(CommandTableTest, GuardCountsMatchTheCallInterface) {
  int main_vault = 0, main_account = 0, main_none = 0, compose_vault = 0, compose_account = 0, own_reader = 0,
      app_windows = 0;
  for (const auto& c : command_table()) {
    switch (c.window) {
      case WindowGuard::main:
        if (c.vault == VaultGuard::after_window) ++main_vault;
        if (c.vault == VaultGuard::in_account_check) ++main_account;
        if (c.vault == VaultGuard::none) ++main_none;
        break;
      case WindowGuard::main_or_compose:
        if (c.vault == VaultGuard::after_window) ++compose_vault;
        if (c.vault == VaultGuard::in_account_check) ++compose_account;
        break;
      case WindowGuard::main_or_reader_of_message:
        EXPECT_EQ(c.vault, VaultGuard::first) << c.name;
        ++own_reader;
        break;
      case WindowGuard::app:
        ++app_windows;
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(main_vault, 65);
  EXPECT_EQ(main_account, 2);
  EXPECT_EQ(main_none, 9);
  EXPECT_EQ(compose_vault, 12);
  EXPECT_EQ(compose_account, 1);
  EXPECT_EQ(own_reader, 8);
  EXPECT_EQ(app_windows, 13);
}

TEST(DispatcherTest, EveryNameIsDispatchedAndAnsweredOnce) {
  AppFixture f;
  for (const auto& c : command_table()) {
    // A meeting window gets a refusal or an argument error from every command; either
    // way the call is taken over and answered.
    auto r = f.call("meeting-1", c.name, Json::object());
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
  }
}

TEST(DispatcherTest, NamesMatchExactly) {
  for (auto name : {"Get_settings", "get_settings ", "get_setting", " get_settings", "GET_SETTINGS", "get_settings\n",
                    "list_contacts_", "sync_account_", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  ASSERT_NE(find_command("list_contacts"), nullptr);
  ASSERT_NE(find_command("list_contacts_light"), nullptr);
  EXPECT_EQ(find_command("list_contacts")->name, "list_contacts");
  EXPECT_EQ(find_command("list_contacts_light")->name, "list_contacts_light");
  AppFixture f;
  EXPECT_FALSE(f.call("main", "Get_settings").has_value());
  EXPECT_EQ(command_not_found_text("get_setting"), "command get_setting not found");
}

TEST(DispatcherTest, CommandsWithoutBuiltWorkSayWhichAfterDecodingAndGuards) {
  AppFixture f;
  // A row of the table as it stood before its work was built.
  CommandSpec unbuilt = *find_command("pst_migrate_items");
  unbuilt.handler = kNotBuilt;
  auto error = [&](std::string_view window, Json payload) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = std::string(unbuilt.name);
    c.payload = std::move(payload);
    c.window_label = std::string(window);
    c.reply = ReplyChannel([promise](CommandReply r) { promise->set_value(std::move(r)); });
    dispatch_command(unbuilt, f.app(), c);
    const CommandReply reply = future.get();
    EXPECT_FALSE(reply.ok);
    return Json::parse(reply.json).get<std::string>();
  };
  const Json args{{"archiveId", "a1"}, {"itemNids", {1}}, {"targetAccountId", "acc"}};
  EXPECT_EQ(error("main", args), "not available yet: pst_migrate_items");
  // Arguments first, then guards, then the missing work.
  EXPECT_NE(error("main", Json::object()).find("missing required key archiveId"), std::string::npos);
  EXPECT_EQ(error("compose-1", args), "Disallowed call from a restricted window.");
}

// The decoding table, run in-process and through brivant-headless.
struct DecodeCase {
  const char* window;
  const char* command;
  const char* payload;  // JSON text, or "raw:" followed by bytes
  bool expect_argument_error;
  const char* error_part;  // part of the error text, when one is expected
};

const DecodeCase kDecodeCases[] = {
    {"main", "sync_unread_badge", R"({"count":5.0})", true, "floating point `5.0`, expected i64"},
    {"main", "sync_unread_badge", R"({"count":5e0})", true, "floating point"},
    {"main", "sync_unread_badge", R"({"count":-3})", false, nullptr},
    {"main", "sync_unread_badge", R"({"count":9223372036854775808})", true, "expected i64"},
    {"main", "sync_unread_badge", R"({"count":"7"})", true, "invalid type: string \"7\""},
    // Missing key reported before a window guard that would refuse.
    {"meeting-x", "sync_unread_badge", R"({})", true, "missing required key count"},
    {"main", "sync_unread_badge", "raw:\x01\x02", true, "raw bytes"},
    {"main", "sync_unread_badge", R"([5])", true, "missing required key count"},
    {"main", "open_reader_window", R"({"messageId":null})", true, "invalid type: null, expected a string"},
    {"main", "open_reader_window", R"({"messageId":"m1","title":null})", false, nullptr},
    {"main", "open_reader_window", R"({"messageId":"m1","title":7})", true, "invalid type: integer `7`"},
    {"main", "open_compose_window", R"("not an object")", false, nullptr},
    {"main", "get_settings", R"({"unused":{"deep":[1,2]},"another":null})", false, nullptr},
    {"main", "list_messages", R"({})", true, "missing required key unifiedInbox"},
    {"main", "list_messages", R"({"unifiedInbox":true,"limit":-5})", false, nullptr},
    {"main", "pst_list_items", R"({"archiveId":"a","folderNid":1,"limit":-1})", true, "expected u64"},
    {"main", "pst_migrate_items", R"({"archiveId":"a","itemNids":[1,4294967296],"targetAccountId":"t"})", true,
     "expected u32"},
    {"main", "pst_migrate_items", R"({"archiveId":"a","itemNids":[1,4294967295],"targetAccountId":"t"})", false,
     nullptr},
    {"main", "pst_get_item_detail", R"({"archiveId":"a","itemNid":1.5})", true, "floating point"},
    {"main", "bv_chat_cache_channels", R"({"accountId":"a","channels":[1,"x",null,{}]})", false, nullptr},
    {"main", "bv_chat_cache_channels", R"({"accountId":"a","channels":{}})", true, "expected a sequence"},
    {"main", "crypto_check_recipients", R"({"fromEmail":"a@b","recipients":["x",3]})", true, "expected a string"},
};

CommandPayload payload_of(const char* text) {
  std::string_view t(text);
  if (t.starts_with("raw:")) return RawBytes(t.begin() + 4, t.end());
  return Json::parse(t);
}

void check_decode_outcome(const DecodeCase& c, bool ok, const std::string& error) {
  const bool argument_error = !ok && error.starts_with("invalid args `");
  EXPECT_EQ(argument_error, c.expect_argument_error) << c.command << " " << c.payload << " -> " << error;
  if (c.expect_argument_error) {
    EXPECT_NE(error.find(std::string("for command `") + c.command + "`"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(DispatcherTest, DecodesArgumentsByTheTypeTable) {
  AppFixture f;
  for (const auto& c : kDecodeCases) {
    auto r = f.invoke(c.window, c.command, payload_of(c.payload));
    check_decode_outcome(c, r.ok, r.ok ? "" : r.error());
  }
}

TEST(DispatcherTest, DecodesArgumentsTheSameThroughTheHeadlessHost) {
  test::TempDir data;
  std::vector<std::string> lines;
  int id = 0;
  for (const auto& c : kDecodeCases) {
    Json req;
    req["id"] = ++id;
    req["window"] = c.window;
    req["cmd"] = c.command;
    std::string_view p(c.payload);
    if (p.starts_with("raw:")) {
      req["rawArgs"] = std::string(p.substr(4));
    } else {
      req["args"] = Json::parse(p);
    }
    lines.push_back(req.dump());
  }
  lines.push_back(R"({"id":999,"window":"main","cmd":"get_settings "})");
  const auto out = test::run_headless(lines, {{"XDG_DATA_HOME", data.path().string()}});
  id = 0;
  for (const auto& c : kDecodeCases) {
    const Json reply = test::reply_with_id(out, ++id);
    const bool ok = reply.contains("ok");
    check_decode_outcome(c, ok, ok ? "" : reply["err"].get<std::string>());
  }
  EXPECT_EQ(test::reply_with_id(out, 999)["err"], "command get_settings  not found");
}

// A line the host cannot read is answered with a fixed text: the parser's own
// description quotes the line, and a line may carry a password.
TEST(DispatcherTest, TheHeadlessHostNeverEchoesAnUnreadableLine) {
  test::TempDir data;
  const std::vector<std::string> lines = {
      R"({"id":1,"cmd":"add_account","args":{"password":"hunter2-secret")",
      R"({"id":2,"cmd":"add_account","args":{"password":hunter2-secret}})",
      "hunter2-secret",
      R"({"id":3,"window":"main","cmd":"get_settings"})",
  };
  const auto out = test::run_headless(lines, {{"XDG_DATA_HOME", data.path().string()}});
  std::size_t refused = 0;
  for (const Json& line : out) {
    EXPECT_EQ(line.dump().find("hunter2"), std::string::npos) << line.dump();
    if (line.contains("id") && line["id"].is_null()) {
      EXPECT_EQ(line["err"], "invalid request line");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(test::reply_with_id(out, 3).contains("ok"));
}

TEST(DispatcherTest, ACallFromNoWindowIsRefusedByTheShell) {
  AppFixture f;
  auto promise = std::make_shared<std::promise<CommandReply>>();
  CommandCall c;
  c.name = "focus_main_window";
  c.reply = ReplyChannel([promise](CommandReply r) { promise->set_value(std::move(r)); });
  ASSERT_TRUE(command_dispatcher(f.app(), c));
  auto reply = promise->get_future().get();
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find("belongs to no window"), std::string::npos);
}

TEST(DispatcherTest, HundredThousandCallsFromEightThreadsAreEachAnsweredOnce) {
  AppFixture f;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12'500;
  std::vector<std::atomic<int>> answers(kThreads * kPerThread);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int slot = t * kPerThread + i;
        CommandCall c;
        // Alternate a synchronous command and spawned ones.
        c.name = (i % 3 == 0) ? "focus_main_window" : (i % 3 == 1 ? "get_settings" : "sync_account");
        c.window_label = (i % 2 == 0) ? "main" : "compose-x";
        c.payload = Json{{"accountId", "a"}};
        c.reply = ReplyChannel([&, slot](CommandReply) {
          answers[slot].fetch_add(1);
          total.fetch_add(1);
        });
        ASSERT_TRUE(command_dispatcher(f.app(), c));
      }
    });
  }
  for (auto& th : threads) th.join();
  while (total.load() < kThreads * kPerThread) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& a : answers) ASSERT_EQ(a.load(), 1);
}

// A blocking task that throws is answered with the runtime's text while others go on.
Task<Json> panicking_handler(CommandContext&) {
  co_return co_await await_task_result("panicky", []() -> Json { throw std::runtime_error("index out of range"); });
}
Task<Json> failing_handler(CommandContext&) {
  co_return co_await await_task_result("failing", []() -> Json { fail_text("Datei nicht gefunden"); });
}
Task<Json> slow_ok_handler(CommandContext&) {
  co_return co_await await_task_result("slow", [] { return Json(42); });
}

TEST(DispatcherTest, BlockingTaskFailuresBecomeReplies) {
  AppFixture f;
  const CommandSpec descs[] = {
      {"test_panicky", false, {}, WindowGuard::main, false, VaultGuard::none, &panicking_handler},
      {"test_failing", false, {}, WindowGuard::main, false, VaultGuard::none, &failing_handler},
      {"test_slow_ok", false, {}, WindowGuard::main, false, VaultGuard::none, &slow_ok_handler},
  };
  std::vector<std::future<CommandReply>> futures;
  for (int round = 0; round < 20; ++round) {
    for (const auto& s : descs) {
      auto promise = std::make_shared<std::promise<CommandReply>>();
      futures.push_back(promise->get_future());
      CommandCall c;
      c.name = std::string(s.name);
      c.window_label = "main";
      c.reply = ReplyChannel([promise](CommandReply r) { promise->set_value(std::move(r)); });
      dispatch_command(s, f.app(), c);
    }
  }
  for (std::size_t i = 0; i < futures.size(); ++i) {
    auto r = futures[i].get();
    switch (i % 3) {
      case 0:
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, R"("task panicky panicked")");
        break;
      case 1:
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, R"("Datei nicht gefunden")");
        break;
      default:
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.json, "42");
    }
  }
}

TEST(DispatcherTest, FocusMainWindowBringsItForwardFromAnyAppWindow) {
  AppFixture f;
  f.shell().set_window_state("main", false, true);
  EXPECT_TRUE(f.invoke("reader-abc", "focus_main_window").ok);
  const auto main = f.shell().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(main->focus_count, 1);
  const auto actions = f.shell().window_actions();
  EXPECT_EQ(actions, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_EQ(f.invoke("meeting-1", "focus_main_window").error(), "Disallowed call from an external window.");
}

TEST(DispatcherTest, RecordUserActivityStampsOnlyWhileOpen) {
  AppFixture f;
  f.state()->last_activity->store(5);
  EXPECT_TRUE(f.invoke("compose-1", "record_user_activity").ok);
  EXPECT_GT(f.state()->last_activity->load(), 5u);
  f.state()->last_activity->store(5);
  EXPECT_FALSE(f.invoke("meeting-1", "record_user_activity").ok);
  EXPECT_EQ(f.state()->last_activity->load(), 5u);
}

}  // namespace
}  // namespace bv
