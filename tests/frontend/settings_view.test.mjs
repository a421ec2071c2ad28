// The settings tab against the real core with an IMAP account on Dovecot: the
// searchable navigation and its badges, labels, the system panel's save, the .mbox
// import through a scripted dialog, removing an account, and a page that stays undrawn
// while the system information fails.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { openSettingsTab, openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });

async function settingsWindow(options = {}) {
  await env.host.clearCalls();
  return openSettingsTab(env.browser, env.host, options);
}

const navItems = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#settingsNavList > *")].map((el) =>
      el.classList.contains("bv-settings-nav-btn") ? `${el.dataset.setCat}:${el.querySelector(".bv-tag")?.textContent ?? ""}` : `# ${el.textContent}`,
    ),
  );

const toastText = (page) => page.evaluate(() => document.getElementById("toast").textContent);
const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
// Marks the page drawn now, so that a wait can tell the next build from it.
const markStale = (page) =>
  page.evaluate(() => {
    document.querySelector("#tabSettings > .bv-settings-page").dataset.stale = "1";
  });
const clearToast = (page) =>
  page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
const storedSettings = (page) => page.evaluate(() => window.__bvHost.invoke("get_settings", {}));
const storedPrefs = async (page) => JSON.parse((await storedSettings(page)).uiPrefsJson ?? "{}");

async function search(page, text) {
  await page.fill("#settingsNavSearch", text);
  return navItems(page);
}

test("the navigation: listed categories, the fallback page, search by label, description and group, badges", async () => {
  const page = await settingsWindow();
  // Without a server account "account" falls back to "design", which is not listed yet,
  // and so to the first local panel.
  assert.equal(await page.evaluate(() => window.main.state.settingsCategory), "labels");
  assert.equal(await page.textContent("#shPageTitle"), "Labels & Kategorien");
  assert.deepEqual(await navItems(page), [
    "# Allgemein",
    "account:",
    "region:",
    "security:",
    "sessions:",
    "# E-Mail",
    "# Verfassen & Ansicht",
    "labels:",
    "# Desktop & System",
    "accounts:1",
    "system:",
    "encryption:",
    "updates:",
    "feedback:",
  ]);
  assert.deepEqual(await search(page, "ARGON2ID"), ["# Desktop & System", "encryption:"]);
  assert.deepEqual(await search(page, "desktop"), ["# Desktop & System", "accounts:1", "system:", "encryption:", "updates:", "feedback:"]);
  assert.deepEqual(await search(page, "zzq-nothing"), ["# Keine passende Einstellung gefunden."]);
  await page.fill("#settingsNavSearch", "");

  // Tab reaches the navigation; Enter opens a category.
  await page.focus("#settingsNavSearch");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.setCat), "account");
  for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.main.state.settingsCategory), "accounts");
  assert.equal(await page.isVisible('[data-set-panel="accounts"]'), true);
  assert.equal(await page.isVisible('[data-set-panel="labels"]'), false);
  assert.equal(await page.textContent("#shPageDesc"), "Verbundene JMAP-, brivant- & IMAP-Konten, .eml/.mbox-Import und Outlook .pst/.ost");

  // The remembered category survives a new draw; the update badge follows the cached info.
  await page.evaluate(() => {
    window.main.state.latestUpdate = { updateAvailable: true, latestVersion: "1.3.0" };
    window.main.switchTab("mail");
    window.main.switchTab("settings");
  });
  await page.waitForSelector('[data-set-cat="updates"] .bv-tag');
  assert.equal(await page.textContent('[data-set-cat="updates"] .bv-tag'), "NEU");
  assert.equal(await page.evaluate(() => window.main.state.settingsCategory), "accounts");
  await page.context().close();
});

test("labels: add with Enter, refuse another letter case, recolour, drop the filter of a removed label", async () => {
  const page = await settingsWindow();
  await page.fill("#setNewLabelName", "  Steuer ");
  await page.press("#setNewLabelName", "Enter");
  await waitToast(page, 'Label "Steuer" angelegt.');
  let labels = (await storedPrefs(page)).customLabels;
  const added = labels.find((l) => l.name === "Steuer");
  assert.match(added.id, /^lbl-\d{13}$/);
  assert.equal(added.color, "#2563b0");

  await page.fill("#setNewLabelName", "STEUER");
  await page.click("#btnSettingsAddLabel");
  await waitToast(page, 'Label "STEUER" existiert bereits.');
  labels = (await storedPrefs(page)).customLabels;
  assert.equal(labels.filter((l) => l.name.toLowerCase() === "steuer").length, 1);

  const index = labels.findIndex((l) => l.name === "Steuer");
  await page.locator(`[data-set-lbl-color="${index}"]`).fill("#ff0000");
  await page.waitForFunction(
    async (i) => JSON.parse((await window.__bvHost.invoke("get_settings", {})).uiPrefsJson).customLabels[i].color === "#ff0000",
    index,
  );

  // The list filtered by the label: removing it drops the filter.
  await page.evaluate(() => {
    window.main.state.activeLabelFilter = "Steuer";
  });
  await page.click(`[data-set-lbl-del="${index}"]`);
  await waitToast(page, 'Label "Steuer" entfernt.');
  assert.equal(await page.evaluate(() => window.main.state.activeLabelFilter), null);
  assert.equal((await storedPrefs(page)).customLabels.some((l) => l.name === "Steuer"), false);

  await page.check("#setShowLabelsSidebar");
  await page.waitForFunction(async () => JSON.parse((await window.__bvHost.invoke("get_settings", {})).uiPrefsJson).showLabelsInSidebar === true);
  await page.context().close();
});

test("system: nothing is stored before saving; saving stores the boxes, the undo delay and the autostart", async () => {
  const page = await settingsWindow();
  const before = await storedSettings(page);
  await page.click('[data-set-cat="system"]');
  assert.equal(await page.isChecked("#setTray"), before.minimizeToTray);
  assert.deepEqual(await page.$$eval("#setUndoSendSecs option", (o) => o.map((x) => `${x.value}=${x.textContent}`)), [
    "0=Sofort senden (0 Sek.)",
    "5=5 Sekunden (Standard)",
    "10=10 Sekunden",
    "20=20 Sekunden",
    "30=30 Sekunden",
  ]);
  await page.click("#setTray");
  await page.click('[data-set-cat="labels"]');
  await page.click('#appRail [data-tab="mail"]');
  assert.deepEqual(await storedSettings(page), before);

  await markStale(page);
  await page.click('#appRail [data-tab="settings"]');
  await page.waitForSelector("#tabSettings > .bv-settings-page:not([data-stale])");
  await page.click('[data-set-cat="system"]');
  assert.equal(await page.isChecked("#setTray"), before.minimizeToTray, "the page is drawn again from the stored settings");
  await page.click("#setTray");
  await page.click("#setNotif");
  await page.click("#setAutoUpdates");
  await page.check("#setAutostart");
  await page.selectOption("#setUndoSendSecs", "20");
  await page.click("#btnSaveSettings");
  await waitToast(page, "Einstellungen gespeichert.");
  const after = await storedSettings(page);
  assert.equal(after.minimizeToTray, !before.minimizeToTray);
  assert.equal(after.desktopNotifications, !before.desktopNotifications);
  assert.equal(after.autoCheckUpdates, !before.autoCheckUpdates);
  assert.equal(after.blockRemoteImages, before.blockRemoteImages);
  for (const key of ["syncIntervalSecs", "theme", "accent", "language", "autoLockMinutes", "offlineMode"]) assert.equal(after[key], before[key], key);
  assert.equal(JSON.parse(after.uiPrefsJson).undoSendSeconds, 20);
  assert.equal((await env.host.state()).autostart, true);

  await clearToast(page);
  await page.uncheck("#setAutostart");
  await page.click("#btnSaveSettings");
  await waitToast(page, "Einstellungen gespeichert.");
  assert.equal((await env.host.state()).autostart, false);
  await page.context().close();
});

test("accounts: .mbox import through the dialog, a cancelled dialog, removal after the native confirm", async () => {
  const mbox = path.join(tmpdir(), `bv-settings-${process.pid}.mbox`);
  const message = (n) =>
    `From sender@example.org Mon Jan  1 00:00:00 2024\nFrom: Sender <sender@example.org>\nTo: user@example.org\nSubject: Import ${n}\nMessage-ID: <imp-${n}-${process.pid}@example.org>\nDate: Mon, 1 Jan 2024 10:0${n}:00 +0000\n\nBody ${n}\n\n`;
  await writeFile(mbox, message(1) + message(2));
  const page = await settingsWindow();
  await page.click('[data-set-cat="accounts"]');
  const row = await page.textContent(".bv-settings-account");
  assert.match(row, /IMAP \/ SMTP \(Legacy\)/);
  assert.match(row, /Auto-Sync/);
  assert.equal(await page.textContent('[data-set-panel="accounts"] h3'), "Verbundene Konten (1)");

  await env.host.scriptOpenDialog([mbox]);
  await page.click("[data-imp-acc]");
  await waitToast(page, "2 Nachricht(en) in SQLite/FTS5 importiert.");

  // Cancelled: awaited to its end, the import leaves no toast.
  await clearToast(page);
  await env.host.scriptOpenDialog([]);
  await page.evaluate(async (id) => (await import("/assets/settingsView.js")).importInto(id), env.imapAccount.id);
  assert.equal(await toastText(page), "");

  // Declined: nothing happens; accepted: the account is gone and the badge shows 0.
  page.once("dialog", (dialog) => dialog.dismiss());
  await page.click("[data-del-acc]");
  assert.equal((await page.evaluate(() => window.__bvHost.invoke("list_accounts", {}))).length, 1);
  let question = "";
  page.once("dialog", (dialog) => {
    question = dialog.message();
    dialog.accept();
  });
  await page.click("[data-del-acc]");
  await waitToast(page, "Konto lokal entfernt.");
  assert.equal(question, `Konto "${env.imapAccount.email}" wirklich lokal aus brivant Desktop entfernen? (Auf dem Server werden keine E-Mails gelöscht.)`);
  await page.waitForFunction(() => document.querySelector('[data-set-cat="accounts"] .bv-tag')?.textContent === "0");
  assert.equal(await page.$$eval(".bv-settings-account", (rows) => rows.length), 0);
  assert.equal(await page.textContent('[data-set-panel="accounts"] h3'), "Verbundene Konten (0)");
  await page.context().close();
});

test("a failing system information leaves the page undrawn", async () => {
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [[/\/_ipc\/invoke\/get_system_info$/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "kaputt" }) })]],
  });
  await subscribed(env.host, "encryption:changed");
  const drawn = await page.evaluate(async () => {
    const root = document.getElementById("tabSettings");
    await (await import("/assets/settingsView.js")).renderSettingsPage(root);
    return root.childElementCount;
  });
  assert.equal(drawn, 0);
  await page.context().close();
});
