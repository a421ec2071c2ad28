// The main window's frame against the real core with an IMAP account on Dovecot: a
// debounced reload on "mail:updated", the locked start that asks for no data, unlocking
// with the core's own error text, Ctrl+L, the lock scrub, the front-end auto-lock on a
// fake clock, the taskbar badge, and no welcome while the account list is on its way.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

// Three unread messages in the inbox: the taskbar badge's first total.
const inboxMessage = (i) =>
  [`From: Sender ${i} <s${i}@example.org>`, "To: alice@example.test", `Subject: Hallo ${i}`, `Message-ID: <frame${i}@example.org>`, "", "Text.", ""].join("\r\n");
const env = useHostAndBrowser({
  imap: {
    inboxCount: 3,
    seed: async (s) => {
      for (let i = 0; i < 3; i++) await s.append("INBOX", inboxMessage(i));
    },
  },
});
const PASSWORD = "Korrekt-Pferd-Batterie-42!";
const DATA_COMMANDS = ["list_accounts", "list_folders", "list_outbox", "list_snoozed_messages", "list_messages", "get_message_detail"];

const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
const overlayShown = (page) => page.evaluate(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
const unlock = async (page) => {
  await page.fill("#unlockPasswordInput", PASSWORD);
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => document.getElementById("lockOverlay").classList.contains("hidden"));
};
// Saved through the core; the page learns of it by its "settings:updated" event, which
// must have arrived before the page's clock is run.
const setAutoLock = async (page, minutes) => {
  await page.evaluate(async (autoLockMinutes) => {
    const { DesktopApi } = window.runtime;
    const settings = await DesktopApi.getSettings();
    await DesktopApi.saveSettings({ ...settings, autoLockMinutes });
  }, minutes);
  await waitFor(
    () => page.evaluate(async (m) => (await import("/assets/main.js")).state.settings.autoLockMinutes === m, minutes),
    "the page's own auto-lock setting",
  );
};
const until = async (check) => {
  for (let i = 0; i < 100 && !(await check()); i++) await new Promise((resolve) => setTimeout(resolve, 50));
};

test("a burst of mail:updated within 150 ms reloads once", async () => {
  const page = await openWindow(env.browser, env.host, "main", { clock: true });
  await subscribed(env.host, "encryption:changed");
  await loadRuntime(page);
  // A second listener of the page counts the events that arrived.
  await page.evaluate(async () => {
    window.heard = 0;
    await window.runtime.DesktopApi.onMailUpdated(() => (window.heard += 1));
  });
  // The page's time stands still while the five events arrive.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
  await env.host.clearCalls();
  for (let i = 0; i < 5; i += 1) await env.host.emit("mail:updated", null);
  await page.waitForFunction(() => window.heard >= 5);
  await page.clock.runFor(149);
  assert.equal((await callsOf("list_accounts")).length, 0, "the debounce is still running");
  await page.clock.runFor(10);
  await until(async () => (await callsOf("list_accounts")).length > 0);
  await page.waitForTimeout(200);
  assert.equal((await callsOf("list_accounts")).length, 1);
  await page.context().close();
});

test("locked start, unlock with the core's error text, Ctrl+L", async () => {
  const setup = await openWindow(env.browser, env.host, "main");
  await loadRuntime(setup);
  await setup.evaluate(async (password) => {
    const { DesktopApi } = window.runtime;
    await DesktopApi.enableLocalEncryption(password);
    await DesktopApi.lockLocalEncryption();
  }, PASSWORD);
  await setup.context().close();

  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { locale: "en-US" });
  await page.waitForFunction(() => document.getElementById("lockHeading").textContent === "Local Vault Locked");
  assert.equal(await overlayShown(page), true);
  assert.equal(await page.evaluate(() => document.getElementById("app").inert), true);
  const asked = (await env.host.state()).calls.map((c) => c.command);
  assert.deepEqual(asked.filter((c) => DATA_COMMANDS.includes(c)), [], "no mail data is asked for while locked");

  await loadRuntime(page);
  const coreText = await page.evaluate(() => window.runtime.DesktopApi.unlockLocalEncryption("wrong password 1!").then(() => null, (e) => String(e)));
  assert.ok(coreText);
  await page.fill("#unlockPasswordInput", "wrong password 1!");
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => !document.getElementById("unlockError").classList.contains("hidden"));
  assert.equal(await page.textContent("#unlockError"), coreText);
  assert.equal(await overlayShown(page), true);

  await page.fill("#unlockPasswordInput", PASSWORD);
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => document.getElementById("lockOverlay").classList.contains("hidden"));
  // Unlocked, the settings' language (German here) takes over from the detected one.
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Tresor entsperrt.");
  assert.equal(await page.evaluate(() => document.getElementById("app").inert), false);
  assert.equal(await page.textContent("#btnUnlockSubmit"), "Tresor entsperren");
  // The reload drew the IMAP account's folders.
  await page.waitForFunction(() => document.querySelectorAll("#folderTree [data-folder-id]").length > 0);

  await page.keyboard.press("Control+l");
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal((await callsOf("lock_local_encryption")).length >= 1, true);
  assert.equal(await page.textContent("#syncStatusText"), "Gesperrt");
  await page.context().close();
});

test("the front-end auto-lock: one idle minute locks by the next check, activity postpones, 0 never locks", async () => {
  // Encryption is on and the vault locked from the test before.
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { clock: true });
  await subscribed(env.host, "encryption:changed");
  await loadRuntime(page);
  await unlock(page);
  await setAutoLock(page, 1);
  await env.host.clearCalls();

  // Idle from the unlock: not before 60 s, at the latest at the check 15 s after.
  await page.clock.runFor(59_000);
  assert.equal((await callsOf("lock_local_encryption")).length, 0);
  await page.clock.runFor(16_000);
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal((await callsOf("lock_local_encryption")).length, 1);

  await unlock(page);
  await env.host.clearCalls();
  await page.clock.runFor(45_000);
  await page.mouse.click(5, 5); // activity at 45 s
  await page.clock.runFor(45_000);
  assert.equal((await callsOf("lock_local_encryption")).length, 0, "activity postponed the lock");
  await page.clock.runFor(45_000);
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal((await callsOf("lock_local_encryption")).length, 1);

  await unlock(page);
  await setAutoLock(page, 0);
  await env.host.clearCalls();
  await page.clock.runFor(10 * 60_000);
  assert.equal((await callsOf("lock_local_encryption")).length, 0);
  await page.context().close();
});

test("with an account present, nothing greets a new user while the account list is on its way", async () => {
  // The vault is open from the tests before. Loading the language catalogue redraws the
  // panes before the accounts have answered.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [
      [
        /\/_ipc\/invoke\/list_accounts$/,
        async (route) => {
          const response = await route.fetch();
          await gate;
          await route.fulfill({ response });
        },
      ],
    ],
  });
  await subscribed(env.host, "encryption:changed");
  const waiting = await page.evaluate(() => ({
    welcome: document.querySelector(".bv-welcome") !== null,
    list: document.getElementById("messageList").textContent,
  }));
  assert.equal(waiting.welcome, false);
  assert.doesNotMatch(waiting.list, /Noch kein Postfach verbunden/);
  release();
  await page.waitForSelector("#messageList .bv-msg-row");
  assert.equal(await page.evaluate(() => document.querySelector(".bv-welcome")), null);
  await page.context().close();
});

test("a lock from the core while list_folders is slowed: the late answer is never drawn", async () => {
  // The vault is open from the test before.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let asked;
  const requested = new Promise((resolve) => (asked = resolve));
  let delivered;
  const answered = new Promise((resolve) => (delivered = resolve));
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [
      [
        /\/_ipc\/invoke\/list_folders$/,
        async (route) => {
          const response = await route.fetch();
          asked();
          await gate;
          await route.fulfill({ response });
          delivered();
        },
      ],
    ],
  });
  await requested;
  // The lock's event must find the page listening, or nothing would draw the overlay.
  await subscribed(env.host, "encryption:changed");
  const REGIONS = ["folderTree", "messageList", "readerPane", "accountModalBody", "updateModalBody", "designModalBody", "pstMigrationBody"];
  REGIONS.push(...["Chat", "TeamInbox", "Calendar", "Contacts", "Tasks", "Notes", "Files", "Workspace", "Settings"].map((tab) => `tab${tab}`));
  const OVERLAYS = ["bvConfirmOverlay", "bvPromptOverlay", "bvRuleModalOverlay", "bvUnifiedPickerOverlay", "bvGenericOverlay", "bvSupportReportOverlay"];
  await page.evaluate(async ([regions, overlays]) => {
    const main = await import("/assets/main.js");
    // What the folder tree's module will do: draw the folders it was given.
    main.workspaceHooks.folderTree.render = () => {
      document.getElementById("folderTree").textContent = `drawn ${main.state.folders.length}`;
    };
    for (const id of regions) document.getElementById(id).textContent = "stale";
    for (const id of overlays) {
      const overlay = document.createElement("div");
      overlay.id = id;
      document.body.append(overlay);
    }
    document.getElementById("undoSendBar").classList.remove("hidden");
    window.runtime = await import("/assets/themeEngine.js");
    await window.runtime.DesktopApi.lockLocalEncryption();
  }, [REGIONS, OVERLAYS]);
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  release();
  await answered;
  await page.waitForTimeout(150);
  const after = await page.evaluate(
    ([regions, overlays]) => ({
      filled: regions.filter((id) => document.getElementById(id).textContent !== ""),
      overlays: overlays.filter((id) => document.getElementById(id)),
      undoBar: document.getElementById("undoSendBar").classList.contains("hidden"),
    }),
    [REGIONS, OVERLAYS],
  );
  assert.deepEqual(after, { filled: [], overlays: [], undoBar: true });
  await page.context().close();
});

test("a compose window's activity postpones the auto-lock; the badge goes on change and again after unlocking", async () => {
  // The vault is locked from the test before.
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { clock: true });
  await subscribed(env.host, "encryption:changed");
  await loadRuntime(page);
  await env.host.clearCalls();
  await unlock(page);
  const badges = async () => (await callsOf("sync_unread_badge")).map((c) => c.args.count);
  await until(async () => (await badges()).length > 0);
  assert.deepEqual(await badges(), [3]);
  await setAutoLock(page, 1);

  // The same total again: nothing is sent; a new unread message: sent once.
  const reload = () => page.evaluate(async () => (await import("/assets/main.js")).reloadMailWorkspace());
  await reload();
  assert.deepEqual(await badges(), [3]);
  await env.dovecot.imap((s) => s.append("INBOX", inboxMessage(3)));
  await page.evaluate(() => window.runtime.DesktopApi.syncAllAccounts());
  await reload();
  await reload();
  assert.deepEqual(await badges(), [3, 4]);

  // A compose page of the same browser reports activity through storage, from a clock
  // that runs ahead: it counts as now.
  const compose = await page.context().newPage();
  // Only the storage write counts here: the compose window's own script stays out.
  await compose.route(/\/assets\/compose\.js$/, (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
  await compose.goto(new URL("compose.html", env.host.url).href);
  await page.clock.runFor(45_000);
  await compose.evaluate(() => localStorage.setItem("bv_last_activity", String(Date.now() + 3_600_000)));
  await page.waitForTimeout(100);
  await page.clock.runFor(45_000);
  assert.equal((await callsOf("lock_local_encryption")).length, 0, "the compose window's activity postponed the lock");
  await page.clock.runFor(45_000);
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal((await callsOf("lock_local_encryption")).length, 1);

  await unlock(page);
  await until(async () => (await badges()).length > 2);
  assert.deepEqual(await badges(), [3, 4, 4]);
  await setAutoLock(page, 0);
  await page.context().close();
});
