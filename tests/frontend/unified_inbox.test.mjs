// The unified inbox against the real core: two IMAP accounts on Dovecot and a server
// account of the route-table stand-in with a shared mailbox; the merged list with its
// source pills, the source bar's filter and jump, the picker's exclusions stored through
// the core, and the rules that offer or withdraw the unified entry.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, SECOND_IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";

const env = {};
const message = (n, from, subject) =>
  [`From: ${from}`, `To: x@example.test`, `Subject: ${subject}`, `Date: ${new Date(Date.UTC(2026, 4, 20) - n * 3_600_000).toUTCString()}`, `Message-ID: <u${n}@example.test>`, "", "Text.", ""].join("\r\n");

before(async () => {
  env.dovecot = await startDovecot({ users: [IMAP_USER, SECOND_IMAP_USER] });
  await env.dovecot.imap(async (s) => {
    await s.append("INBOX", message(1, "k1@example.org", "Für Alice 1"));
    await s.append("INBOX", message(3, "k3@example.org", "Für Alice 2"));
  }, IMAP_USER);
  await env.dovecot.imap((s) => s.append("INBOX", message(2, "k2@example.org", "Für Bob")), SECOND_IMAP_USER);
  env.server = await startCollabServer();
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  env.alice = await addAccount(env.dovecot.accountInput(IMAP_USER));
  await waitFor(async () => (await inboxOf(env.alice.id))?.totalCount === 2, "alice's inbox");
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.server?.close();
  await env.dovecot?.close();
});

const addAccount = (input) => env.setup.evaluate((i) => window.runtime.DesktopApi.addAccount(i), input);
const inboxOf = (accountId) => env.setup.evaluate(async (id) => (await window.runtime.DesktopApi.listFolders(id)).find((f) => f.specialUse === "inbox"), accountId);
const prefs = () => env.setup.evaluate(async () => JSON.parse((await window.runtime.DesktopApi.getSettings()).uiPrefsJson || "{}"));
const setPrefs = (patch) =>
  env.setup.evaluate(async (p) => {
    const { DesktopApi } = window.runtime;
    const settings = await DesktopApi.getSettings();
    await DesktopApi.saveSettings({ ...settings, uiPrefsJson: JSON.stringify({ ...JSON.parse(settings.uiPrefsJson || "{}"), ...p }) });
  }, patch);

async function mainWindow() {
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await page.waitForSelector("#folderTree [data-folder-id]");
  return page;
}

// The drawn rows as "subject · source label".
const listed = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#messageList [data-msg-id]")].map((r) => `${r.querySelector(".bv-msg-subject").textContent} · ${r.querySelector(".bv-usrc-lbl")?.textContent ?? "-"}`));
const chips = (page) => page.evaluate(() => [...document.querySelectorAll("#unifiedSourceBar .bv-usrc-chip")].map((c) => c.textContent));

test("one account: the entry shows its inbox as Posteingang; only-when-multiple withdraws it", async () => {
  let page = await mainWindow();
  await page.click('#folderTree [data-unified="1"]');
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === "Alle Posteingänge");
  await page.waitForFunction(() => document.querySelectorAll("#messageList .bv-usrc-lbl").length === 2);
  assert.deepEqual(await listed(page), ["Für Alice 1 · Posteingang", "Für Alice 2 · Posteingang"]);
  assert.ok(await page.isHidden("#unifiedSourceBar"), "one source: no bar");
  await page.context().close();

  await setPrefs({ unifiedInboxOnlyWhenMultiple: true });
  page = await mainWindow();
  assert.equal(await page.$('#folderTree [data-unified="1"]'), null);
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === "Posteingang");
  await page.context().close();
  await setPrefs({ unifiedInboxOnlyWhenMultiple: false });
});

test("two accounts and a shared mailbox: merged once, filter, picker through the core, jump", async () => {
  const { server } = env;
  env.bob = await addAccount(env.dovecot.accountInput(SECOND_IMAP_USER));
  await waitFor(async () => (await inboxOf(env.bob.id))?.totalCount === 1, "bob's inbox");
  const shared = { id: "mb1", isShared: true, label: "Team Vertrieb", accountEmail: "vertrieb@example.org", color: "#nothex", unseenCount: 1 };
  const item = { id: "s1", sourceIsShared: true, sourceId: "mb1", sourceAccount: "vertrieb@example.org", sourceLabel: "Team Vertrieb", subject: "Geteilt <b>1</b>", from: "t@example.org", receivedAtUtc: "2026-05-19T23:30:00Z", seen: false };
  server.route("GET", "/api/mail/unified-inbox?limit=150&includeExcluded=true&filter=all", { json: { items: [item, { ...item }], availableSources: [shared] } });
  env.anna = await addAccount(server.accountInput());

  let page = await mainWindow();
  await page.waitForFunction(() => document.querySelectorAll("#messageList .bv-usrc-lbl").length === 4);
  assert.deepEqual(await listed(page), [
    "Geteilt <b>1</b> · Team Vertrieb",
    "Für Alice 1 · alice@example.test",
    "Für Bob · bob@example.test",
    "Für Alice 2 · alice@example.test",
  ]);
  const dot = await page.$eval('#unifiedSourceBar [data-usrc-id="remote:' + env.anna.id + ':mb1"] .bv-usrc-dot', (d) => d.getAttribute("style"));
  assert.ok(/^background:#[0-9A-F]{6}$/i.test(dot), `a palette colour, not the server's text: ${dot}`);
  assert.deepEqual(await chips(page), ["Alle Eingänge4", "alice@example.test2", "bob@example.test1", "Team Vertrieb1", "Konten"]);

  // The filter keeps one source; excluding it in the picker clears the filter.
  await page.click(`#unifiedSourceBar [data-usrc-id="local:${(await inboxOf(env.bob.id)).id}"]`);
  assert.deepEqual(await listed(page), ["Für Bob · bob@example.test"]);
  await page.click("#btnConfigUnifiedSources");
  await page.uncheck('#bvUnifiedPickerOverlay [data-up-key="bob@example.test"]');
  await page.waitForFunction(() => document.querySelectorAll("#messageList [data-msg-id]").length === 3);
  assert.deepEqual((await prefs()).unifiedInboxExcludedSources, ["bob@example.test"]);
  assert.equal(await page.textContent("#btnConfigUnifiedSources"), "Konten (2/3)");
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#bvUnifiedPickerOverlay"), null);

  // Every source excluded: empty, still selectable.
  await setPrefs({ unifiedInboxExcludedSources: ["alice@example.test", "bob@example.test", "vertrieb@example.org", "anna@example.org"] });
  await page.context().close();
  page = await mainWindow();
  await page.waitForFunction(() => document.querySelector("#messageList .bv-empty-state"));
  assert.ok(await page.$('#folderTree [data-unified="1"].active'));
  await page.context().close();
  await setPrefs({ unifiedInboxExcludedSources: [] });

  // A jump selects the account's folder.
  page = await mainWindow();
  const aliceInbox = (await inboxOf(env.alice.id)).id;
  await page.waitForSelector(`#unifiedSourceBar [data-usrc-jump="local:${aliceInbox}"]`);
  await page.click(`#unifiedSourceBar .bv-usrc-jump[data-usrc-jump="local:${aliceInbox}"]`);
  await page.waitForFunction((id) => document.querySelector(`#folderTree [data-folder-id="${id}"]`)?.classList.contains("active"), aliceInbox);
  await page.waitForFunction(() => document.querySelectorAll("#messageList [data-msg-id]").length === 2);
  assert.deepEqual(await listed(page), ["Für Alice 1 · -", "Für Alice 2 · -"]);
  assert.ok(await page.isHidden("#unifiedSourceBar"));
  await page.context().close();
});

// The server's shared rows come anew with every first page: a reload must ask the store
// for as many rows as it gave, or each reload would lengthen the list by the shared ones.
test("a reload of the unified inbox asks the store for its own rows, not for the shared ones too", async () => {
  const page = await mainWindow();
  await page.click('#folderTree [data-unified="1"]');
  await page.waitForFunction(() => document.querySelectorAll("#messageList .bv-usrc-lbl").length === 4);
  await page.evaluate(async () => {
    const { state } = await import("/assets/main.js");
    for (let i = 0; i < 300; i++) state.unifiedAllMessages.push({ id: `remote:shared:x:${i}`, sourceIsShared: true });
  });
  await env.host.clearCalls();
  await env.host.emit("mail:updated", null);
  const unifiedCall = async () => (await env.host.state()).calls.find((c) => c.command === "list_messages" && c.args.unifiedInbox);
  await waitFor(unifiedCall, "the reload's unified list call");
  const { limit, offset } = (await unifiedCall()).args;
  assert.deepEqual({ limit, offset }, { limit: 200, offset: 0 });
  await page.context().close();
});

// 0x811C9DC5 and 0xE40C292C are FNV-1a's published values for "" and "a".
test("sourceColor: FNV-1a over UTF-16 units into the palette", async () => {
  const page = await openWindow(env.browser, env.host, "main");
  const colours = await page.evaluate(async () => {
    const { sourceColor } = await import("/assets/main.js");
    return ["", "a", "Ä😀"].map(sourceColor);
  });
  assert.deepEqual(colours, ["#7C3AED", "#DB2777", "#EA580C"]);
  await page.context().close();
});
