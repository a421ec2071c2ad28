#include <gtest/gtest.h>

#include "app/app_config.h"

namespace bv {
namespace {

TEST(AppConfigTest, IdentityAndMainWindow) {
  const auto ctx = build_app_context_on_large_stack(embedded_frontend_files());
  EXPECT_EQ(ctx.product_name, "brivant Desktop");
  EXPECT_EQ(ctx.version, "1.2.17");
  EXPECT_EQ(ctx.identifier.size(), 26u);
  EXPECT_TRUE(ctx.identifier.ends_with(".brivant.desktop"));
  EXPECT_EQ(kUserAgent, "brivant-desktop/1.2.17");
  EXPECT_EQ(ctx.main_window.label, "main");
  EXPECT_EQ(ctx.main_window.url, "index.html");
  EXPECT_EQ(ctx.main_window.title, "brivant Desktop");
  EXPECT_EQ(std::make_pair(ctx.main_window.width, ctx.main_window.height), std::make_pair(1340, 860));
  EXPECT_EQ(std::make_pair(ctx.main_window.min_width, ctx.main_window.min_height), std::make_pair(880, 580));
  EXPECT_EQ(ctx.frontend_files.size(), embedded_frontend_files().size());
}

TEST(AppConfigTest, PolicyDirectivesInOrderWithoutIpcOrigins) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; font-src 'self' data:; frame-src 'self' blob:; connect-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(AppConfigTest, ShellPermissionsByWindowLabel) {
  const auto table = shell_permission_table();
  struct Case {
    std::string_view command;
    std::string_view label;
    bool allowed;
  } cases[] = {
      {kShellAutostartEnable, "main", true},
      {kShellAutostartIsEnabled, "main", true},
      {kShellAutostartDisable, "main", true},
      {kShellAutostartEnable, "compose-0123", false},
      {kShellAutostartIsEnabled, "reader-0123", false},
      {kShellAutostartEnable, "mainwindow", false},  // only exactly "main"
      {kShellAutostartEnable, "Main", false},
      {kShellWindowClose, "compose-0123", true},
      {kShellWindowClose, "compose-", true},  // any label beginning with compose-
      {kShellWindowClose, "reader-x", true},
      {kShellEventListen, "reader-x", true},
      {kShellOpenUrl, "main", true},
      {kShellWindowClose, "meeting-0123", false},  // meeting windows get no shell command
      {kShellEventListen, "meeting-0123", false},
      {kShellWindowClose, "composer", false},
      {"shell:window_maximize", "main", false},  // not in the table: refused everywhere
      {"get_settings", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_command_allowed(table, c.command, c.label), c.allowed) << c.command << " from " << c.label;
  }
}

}  // namespace
}  // namespace bv
