// The API object of the runtime module against the real core through the test host:
// every method's command and argument object, the defaults, bare-text rejections and
// every event reaching its subscriber.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, loadRuntime, openWindow, startHost } from "./support/host.mjs";
import { methodTable } from "./support/method_table.mjs";

let host, browser, page;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  // A page of the main window without the application script, so that every call
  // the host sees comes from the test.
  page = await openWindow(browser, host, "main", {
    page: "page-without-app",
    routes: [["**/page-without-app", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><body></body>" })]],
  });
  await loadRuntime(page);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

// The host records secret arguments, also inside records, as "•••".
const secretKeys = new Set(["password", "currentPassword", "newPassword", "passphrase", "totpCode"]);
function asRecorded(value) {
  if (Array.isArray(value)) return value.map(asRecorded);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, secretKeys.has(k) ? "\u2022\u2022\u2022" : asRecorded(v)]));
}

// Calls one method in the page; answers how it settled and the call the host saw.
async function callMethod(method, args) {
  await host.clearCalls();
  const outcome = await page.evaluate(
    ([name, values]) =>
      window.runtime.DesktopApi[name](...values).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error, type: typeof error, isError: error instanceof Error }),
      ),
    [method, args],
  );
  const { calls } = await host.state();
  return { outcome, calls };
}

describe("DesktopApi", () => {
  test("has one method per command, twelve subscribers, openExternalUrl and autostart", async () => {
    const keys = await page.evaluate(() => Object.keys(window.runtime.DesktopApi));
    assert.equal(keys.length, 112 + 12 + 2);
    assert.deepEqual(new Set(methodTable.map((row) => row.method)).size, 112);
    for (const row of methodTable) assert.ok(keys.includes(row.method), row.method);
    assert.ok(keys.includes("openExternalUrl") && keys.includes("autostart"));
  });

  test("every method sends its command with its argument object to the core", async () => {
    for (const row of methodTable) {
      const { outcome, calls } = await callMethod(row.method, row.args);
      assert.equal(calls.length, 1, row.method);
      assert.deepEqual(calls[0], { window: "main", command: row.command, args: asRecorded(row.sent) }, row.method);
      if (!outcome.ok) {
        assert.equal(outcome.type, "string", `${row.method} rejects with a bare text`);
        assert.equal(outcome.isError, false, row.method);
        assert.ok(outcome.error.length > 0, row.method);
      }
    }
  });

  test("optional arguments and their defaults", async () => {
    const cases = [
      ["listFolders", [], "list_folders", { accountId: null }],
      ["listFolders", ["acc"], "list_folders", { accountId: "acc" }],
      ["searchMessages", ["x"], "search_messages", { query: "x", limit: 150 }],
      ["searchMessages", ["x", null], "search_messages", { query: "x", limit: null }],
      ["searchMessages", ["x", 20], "search_messages", { query: "x", limit: 20 }],
      ["setMessageFlags", ["m", true], "set_message_flags", { messageId: "m", isRead: true, isFlagged: null }],
      ["pstListItems", ["a", 5], "pst_list_items",
        { archiveId: "a", folderNid: 5, query: null, limit: 200, offset: 0, showHidden: false }],
      ["pstListItems", ["a", 5, null, null], "pst_list_items",
        { archiveId: "a", folderNid: 5, query: null, limit: 200, offset: 0, showHidden: false }],
      ["pstMigrateFolderTree", ["a", 1, "t"], "pst_migrate_folder_tree",
        { archiveId: "a", rootFolderNid: 1, targetAccountId: "t", targetParentFolderId: null,
          includeSubfolders: true, skipAlreadyMigrated: true, hideAfterTransfer: false }],
      ["pstMigrateItems", ["a", [1], "t"], "pst_migrate_items",
        { archiveId: "a", itemNids: [1], targetAccountId: "t", targetFolderId: null, hideAfterTransfer: false }],
      ["bvApiRequest", ["acc", "GET", "/api/x"], "bv_api_request",
        { accountId: "acc", method: "GET", path: "/api/x", body: null }],
      ["bvApiRequest", ["acc", "POST", "/api/x", null], "bv_api_request",
        { accountId: "acc", method: "POST", path: "/api/x", body: null }],
      ["diagGetPreview", [], "diag_get_preview", { includeCrashes: true }],
      ["diagGetPreview", [null], "diag_get_preview", { includeCrashes: null }],
      ["diagGetPreview", [false], "diag_get_preview", { includeCrashes: false }],
      ["diagRecordFrontendError", ["s", "m"], "diag_record_frontend_error", { source: "s", message: "m", detail: null }],
      ["openReaderWindow", ["m"], "open_reader_window", { messageId: "m", title: null }],
      ["pickAndSaveAttachment", ["a"], "pick_and_save_attachment", { attachmentId: "a", suggestedName: null }],
      ["listContacts", [], "list_contacts", { query: null }],
      ["listMessages", [undefined], "list_messages", {}],
      ["openComposeWindow", [{ mode: "new", to: "a@b" }], "open_compose_window", { mode: "new", to: "a@b" }],
      ["saveSettings", [{ theme: "dark" }], "save_settings", { settings: { theme: "dark" } }],
    ];
    for (const [method, args, command, sent] of cases) {
      const { calls } = await callMethod(method, args);
      assert.deepEqual(calls[0], { window: "main", command, args: sent }, `${method}(${JSON.stringify(args)})`);
    }
  });

  test("a missing required argument is refused by the core with a text naming it", async () => {
    const { outcome } = await callMethod("syncUnreadBadge", []);
    assert.equal(outcome.ok, false);
    assert.equal(outcome.type, "string");
    assert.match(outcome.error, /count/);
    assert.match(outcome.error, /sync_unread_badge/);
  });

  test("each event reaches its subscriber, and unsubscribing ends it", async () => {
    const events = [
      ["onSyncProgress", "sync:progress", { accountId: "a", phase: "done", message: "ok", newMessages: 2 }, true],
      ["onJmapPushStatus", "jmap:push-status", { connected: true, activeAccounts: 1, label: "x" }, true],
      ["onMailUpdated", "mail:updated", null, false],
      ["onOutboxUpdated", "outbox:updated", { id: "o" }, true],
      ["onCryptoUpdated", "crypto:updated", null, false],
      ["onChatUpdated", "chat:updated", null, false],
      ["onAccountsChanged", "accounts:changed", null, false],
      ["onSettingsUpdated", "settings:updated", { theme: "dark" }, true],
      ["onEncryptionChanged", "encryption:changed", { enabled: true, locked: false }, true],
      ["onUpdateAvailable", "update:available", { version: "1.2.18" }, true],
      ["onUpdateProgress", "update:progress", { downloaded: 1, total: 2 }, true],
      ["onPstMigrationProgress", "pst:migration-progress", { done: 1 }, true],
    ];
    await page.evaluate(async (names) => {
      window.received = [];
      window.unsubscribe = {};
      for (const name of names) {
        window.unsubscribe[name] = await window.runtime.DesktopApi[name]((...values) =>
          window.received.push({ name, values }),
        );
      }
    }, events.map((e) => e[0]));
    for (const [, event, payload] of events) await host.emit(event, payload);
    await page.waitForFunction(() => window.received.some((r) => r.name === "onPstMigrationProgress"));
    // The core's own work may announce "mail:updated" before the first event sent here.
    const all = await page.evaluate(() => window.received);
    const received = all.slice(all.findIndex((r) => r.name === "onSyncProgress"));
    assert.deepEqual(
      received,
      events.map(([name, , payload, carries]) => ({ name, values: carries ? [payload] : [] })),
    );

    await page.evaluate(() => window.unsubscribe.onMailUpdated());
    await host.emit("mail:updated", null);
    await host.emit("chat:updated", null);
    await page.waitForFunction((n) => window.received.length >= n, all.length + 1);
    const tail = await page.evaluate(() => window.received.slice(-1));
    assert.deepEqual(tail, [{ name: "onChatUpdated", values: [] }]);
  });
});

describe("openExternalUrl", () => {
  const open = (url) =>
    page.evaluate((u) => window.runtime.DesktopApi.openExternalUrl(u).then(() => "opened", (e) => e), url);

  test("refuses blank, malformed and unsafe URLs with the German texts", async () => {
    assert.equal(await open("   "), "Leere URL abgelehnt.");
    assert.equal(await open("not a url"), "Ungültiges URL-Format abgelehnt.");
    assert.equal(await open("data:text/plain,hi"), "Unsicheres URL-Schema abgelehnt: data:");
    assert.equal(await open("file:///etc/passwd"), "Unsicheres URL-Schema abgelehnt: file:");
    assert.equal(await open("tel:+4912345"), "Unsicheres URL-Schema abgelehnt: tel:");
    assert.deepEqual((await host.state()).openedUrls, []);
  });

  test("hands mailto and https links to the system opener in normalised form", async () => {
    assert.equal(await open(" mailto:a@example.org "), "opened");
    assert.equal(await open("HTTPS://Example.org/a b"), "opened");
    assert.deepEqual((await host.state()).openedUrls, ["mailto:a@example.org", "https://example.org/a%20b"]);
  });
});
