// The tray and task-bar badge as the headless shell records them: what a change of
// count, lock state or language touches, and that an unchanged state touches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/badge_painter.h"
#include "app/tray.h"
#include "storage/db.h"
#include "support/app_fixture.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::AppFixture;
using Actions = std::vector<std::string>;

RgbaImage blue_icon(std::uint32_t side) {
  RgbaImage icon{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) icon.pixels.insert(icon.pixels.end(), {30, 90, 200, 255});
  return icon;
}

// A shell with the main window, the tray and a 32 × 32 default icon.
struct TrayShell {
  HeadlessShell shell;
  BadgeMemory memory;
  TrayShell() {
    shell.set_default_window_icon(blue_icon(32));
    shell.create_tray(TraySpec{std::string(kMainTrayId), build_tray_menu(false), "brivant Desktop", blue_icon(32), {}});
  }
  // The actions of one call.
  Actions apply(std::int64_t count, bool locked, bool german = false) {
    const auto before = shell.badge_actions().size();
    apply_unread_badge(memory, shell, german, count, locked);
    const auto all = shell.badge_actions();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  RgbaImage tray_icon() { return *shell.tray(kMainTrayId)->icon; }
};

void forget_applied_badge() {
  process_badge_memory().last_count.store(-2);
  process_badge_memory().language.store(0);
}

TEST(TrayMenu, FourEntriesInBothLanguages) {
  const auto german = build_tray_menu(true), english = build_tray_menu(false);
  const std::vector<std::pair<std::string, std::string>> expected_de = {
      {"show", "brivant Desktop öffnen"}, {"compose", "Neue E-Mail schreiben"}, {"lock", "Tresor sperren"}, {"quit", "Beenden"}};
  const std::vector<std::pair<std::string, std::string>> expected_en = {
      {"show", "Open brivant Desktop"}, {"compose", "Compose New Email"}, {"lock", "Lock Vault"}, {"quit", "Quit"}};
  ASSERT_EQ(german.size(), 4u);
  ASSERT_EQ(english.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::make_pair(german[i].id, german[i].text), expected_de[i]);
    EXPECT_EQ(std::make_pair(english[i].id, english[i].text), expected_en[i]);
  }
}

TEST(TrayTooltip, CountLockAndLanguage) {
  struct Case {
    std::int64_t count;
    bool locked, german;
    const char* text;
  } cases[] = {{3, false, true, "brivant Desktop (3 ungelesen)"}, {3, false, false, "brivant Desktop (3 unread)"},
               {0, false, true, "brivant Desktop"},               {-5, false, false, "brivant Desktop"},
               {7, true, true, "brivant Desktop (Gesperrt)"},     {0, true, false, "brivant Desktop (Locked)"}};
  for (const auto& c : cases) EXPECT_EQ(badge_title_text(c.count, c.locked, c.german), c.text) << c.text;
}

TEST(UnreadBadge, FirstCountPaintsEverythingAndTheSameStateTouchesNothing) {
  TrayShell t;
  EXPECT_EQ(t.apply(7, false), (Actions{"tooltip brivant Desktop (7 unread)", "icon 32x32", "badge main 7"}));
  EXPECT_EQ(t.tray_icon(), *tray_badge_image(blue_icon(32), 7));
  EXPECT_EQ(t.shell.window_badge("main")->overlay, overlay_badge_image(7));
  EXPECT_EQ(t.apply(7, false), Actions{});
  EXPECT_EQ(t.memory.last_count.load(), 7);
}

TEST(UnreadBadge, NothingUnreadAndLockedShowThePlainPicture) {
  TrayShell t;
  t.apply(4, false);
  EXPECT_EQ(t.apply(-3, false), (Actions{"tooltip brivant Desktop", "icon 32x32", "unbadge main"}));
  EXPECT_EQ(t.tray_icon(), blue_icon(32));
  EXPECT_EQ(t.memory.last_count.load(), 0);
  EXPECT_EQ(t.apply(0, false), Actions{});

  // Locked wins over any count.
  EXPECT_EQ(t.apply(9, true, true), (Actions{"tooltip brivant Desktop (Gesperrt)", "icon 32x32", "unbadge main"}));
  EXPECT_EQ(t.tray_icon(), blue_icon(32));
  EXPECT_EQ(t.memory.last_count.load(), -1);
  EXPECT_EQ(t.apply(0, true, true), Actions{});
}

TEST(UnreadBadge, ALanguageChangeAloneRewritesOnlyTheTooltip) {
  TrayShell t;
  t.apply(3, false, true);
  EXPECT_EQ(t.apply(3, false, false), (Actions{"tooltip brivant Desktop (3 unread)"}));
  EXPECT_EQ(t.apply(3, false, true), (Actions{"tooltip brivant Desktop (3 ungelesen)"}));
}

TEST(UnreadBadge, MissingPartsAreSkipped) {
  TrayShell t;
  // An icon whose buffer does not match its size keeps the tray picture it has.
  RgbaImage odd = blue_icon(32);
  odd.pixels.resize(10);
  t.shell.set_default_window_icon(odd);
  EXPECT_EQ(t.apply(5, false), (Actions{"tooltip brivant Desktop (5 unread)", "badge main 5"}));
  EXPECT_EQ(t.tray_icon(), blue_icon(32));

  // No default icon: the picture is never touched.
  t.shell.set_default_window_icon(std::nullopt);
  EXPECT_EQ(t.apply(0, false), (Actions{"tooltip brivant Desktop", "unbadge main"}));

  // No tray and no main window: nothing to do, but the state is recorded.
  HeadlessShell bare;
  bare.close_window("main");
  BadgeMemory memory;
  apply_unread_badge(memory, bare, false, 6, false);
  EXPECT_EQ(bare.badge_actions(), Actions{});
  EXPECT_EQ(memory.last_count.load(), 6);
}

TEST(UnreadBadge, RefreshingTheTrayKeepsThePicture) {
  TrayShell t;
  // Before anything was applied: the plain tooltip.
  refresh_tray_and_title(t.memory, t.shell, true);
  EXPECT_EQ(t.shell.tray(kMainTrayId)->tooltip, "brivant Desktop");
  t.apply(3, false, true);
  const auto before = t.shell.badge_actions().size();
  refresh_tray_and_title(t.memory, t.shell, false);
  const auto all = t.shell.badge_actions();
  EXPECT_EQ(Actions(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (Actions{"menu show,compose,lock,quit", "tooltip brivant Desktop (3 unread)"}));
  EXPECT_EQ(t.shell.tray(kMainTrayId)->menu[0].text, "Open brivant Desktop");
  // The language was recorded: applying the same count in it again changes nothing.
  EXPECT_EQ(t.apply(3, false, false), Actions{});

  t.apply(0, true, false);
  refresh_tray_and_title(t.memory, t.shell, true);
  EXPECT_EQ(t.shell.tray(kMainTrayId)->tooltip, "brivant Desktop (Gesperrt)");
}

TEST(UnreadBadge, SetUpBuildsTheTrayWithItsHandler) {
  AppFixture f;
  f.shell().set_default_window_icon(blue_icon(16));
  build_tray(f.app(), false);
  auto tray = f.shell().tray(kMainTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "brivant Desktop");
  EXPECT_EQ(tray->icon, blue_icon(16));
  EXPECT_EQ(tray->menu.size(), 4u);
  f.shell().set_window_state("main", false, true);
  f.shell().choose_tray_item(kMainTrayId, "show");
  EXPECT_EQ(f.shell().window_actions(), (Actions{"show main", "unminimize main", "focus main"}));
  f.shell().choose_tray_item(kMainTrayId, "no-such-item");
  EXPECT_EQ(f.shell().window_actions().size(), 3u);

  AppFixture locked;
  locked.state()->db->locked.store(true);
  build_tray(locked.app(), true);
  EXPECT_EQ(locked.shell().tray(kMainTrayId)->tooltip, "brivant Desktop (Gesperrt)");
}

TEST(UnreadBadge, SyncCommandAppliesTheCountOrTheLockedLook) {
  forget_applied_badge();
  AppFixture f;
  build_tray(f.app(), false);
  auto call = [&](Json args) { return f.invoke("main", "sync_unread_badge", std::move(args)); };
  ASSERT_TRUE(call(Json{{"count", 7}}).ok);
  EXPECT_EQ(f.shell().tray(kMainTrayId)->tooltip, "brivant Desktop (7 unread)");
  EXPECT_EQ(f.shell().window_badge("main")->count, 7);
  ASSERT_TRUE(call(Json{{"count", -3}}).ok);
  EXPECT_EQ(f.shell().tray(kMainTrayId)->tooltip, "brivant Desktop");
  EXPECT_FALSE(f.shell().window_badge("main"));
  EXPECT_FALSE(call(Json{{"count", 5.0}}).ok);
  EXPECT_FALSE(call(Json::object()).ok);
  EXPECT_FALSE(f.invoke("compose-0123", "sync_unread_badge", Json{{"count", 2}}).ok);

  f.state()->db->locked.store(true);
  ASSERT_TRUE(call(Json{{"count", 7}}).ok);
  EXPECT_EQ(f.shell().tray(kMainTrayId)->tooltip, "brivant Desktop (Locked)");
  EXPECT_FALSE(f.shell().window_badge("main"));
}

TEST(UnreadBadge, SavingTheSettingsRebuildsTheMenuInTheNewLanguage) {
  forget_applied_badge();
  AppFixture f;
  build_tray(f.app(), false);
  ASSERT_TRUE(f.invoke("main", "sync_unread_badge", Json{{"count", 3}}).ok);
  auto settings = f.invoke("main", "get_settings");
  ASSERT_TRUE(settings.ok);
  settings.value["language"] = "de";
  ASSERT_TRUE(f.invoke("main", "save_settings", Json{{"settings", settings.value}}).ok);
  const auto tray = *f.shell().tray(kMainTrayId);
  EXPECT_EQ(tray.menu[3].text, "Beenden");
  EXPECT_EQ(tray.tooltip, "brivant Desktop (3 ungelesen)");
  set_ui_language_cache("en");
}

TEST(UnreadBadge, RefreshCountsInboxAndChatOffTheCaller) {
  forget_applied_badge();
  AppFixture f;
  build_tray(f.app(), false);
  f.seed_message("acc", "m1");
  f.seed_message("acc", "m2");
  test::execute(*f.state()->db,
                "INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, updated_at_utc) "
                "VALUES ('acc', 'c1', 4, '{}', '2026-01-01T00:00:00+00:00')");
  refresh_unread_badge(f.app(), f.state()->db);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f.shell().window_badge("main") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(f.shell().window_badge("main"));
  EXPECT_EQ(f.shell().window_badge("main")->count, 6);
  EXPECT_EQ(f.shell().tray(kMainTrayId)->tooltip, "brivant Desktop (6 unread)");

  // While locked the locked look is applied at once, without counting.
  f.state()->db->locked.store(true);
  refresh_unread_badge(f.app(), f.state()->db);
  EXPECT_EQ(f.shell().tray(kMainTrayId)->tooltip, "brivant Desktop (Locked)");
}

}  // namespace
}  // namespace bv
