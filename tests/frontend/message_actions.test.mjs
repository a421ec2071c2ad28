// Message actions against the real core: an IMAP account on Dovecot whose messages are
// flagged, archived, trashed, moved and undone through hover buttons, the bulk bar, the
// context menus and the move dialog; server-only rows of the route-table stand-in; the
// snooze times on a fixed clock; the .eml export through a scripted dialog; and the
// offline outbox delivered to the SMTP sink.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";
import { startSmtpSink } from "./support/smtp_sink.mjs";

const env = {};
const SUBJECTS = ["Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Papierkorbtest neu", "Grüße aus Köln – Übersicht für das nächste Quartal 2026"];

const message = (n, subject) =>
  [`From: Sender ${n} <s${n}@partner.example>`, "To: alice@example.test", `Subject: =?utf-8?B?${Buffer.from(subject).toString("base64")}?=`,
    `Date: ${new Date(Date.UTC(2026, 4, 20) - n * 3_600_000).toUTCString()}`, `Message-ID: <a${n}@partner.example>`, "", `Text ${n}.`, ""].join("\r\n");

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    for (const [i, subject] of SUBJECTS.entries()) await s.append("INBOX", message(i, subject));
    await s.append("Trash", message(20, "Papierkorbtest alt"));
  });
  env.sink = await startSmtpSink({ caFile: env.dovecot.caFile, login: IMAP_USER.email, password: IMAP_USER.password });
  env.server = await startCollabServer();
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.dir = await mkdtemp(path.join(tmpdir(), "bv-actions-"));
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  // The background pass flushes the outbox too: after its first round it waits the longest.
  await env.setup.evaluate(async () => {
    const { DesktopApi } = window.runtime;
    await DesktopApi.saveSettings({ ...(await DesktopApi.getSettings()), syncIntervalSecs: 900 });
  });
  env.account = await env.setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), { ...env.dovecot.accountInput(), smtpPort: env.sink.tlsPort, smtpTls: "tls" });
  await waitFor(async () => (await rowsIn("inbox")).length === SUBJECTS.length && (await rowsIn("trash")).length === 1, "the synced folders");
  env.ids = Object.fromEntries([...(await rowsIn("inbox")), ...(await rowsIn("trash"))].map((m) => [m.subject, m.id]));
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.server?.close();
  await env.sink?.close();
  await env.dovecot?.close();
  if (env.dir) await rm(env.dir, { recursive: true, force: true });
});

async function rowsIn(use) {
  return env.setup.evaluate(
    async ([accountId, special]) => {
      const { DesktopApi } = window.runtime;
      const folder = (await DesktopApi.listFolders(accountId)).find((f) => f.specialUse === special);
      return folder ? DesktopApi.listMessages({ folderId: folder.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 50, offset: 0 }) : [];
    },
    [env.account.id, use],
  );
}
const subjectsIn = async (use) => (await rowsIn(use)).map((m) => m.subject).sort();
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
const rowOf = (subject) => `#messageList [data-msg-id="${env.ids[subject]}"]`;

async function mainWindow(options = {}) {
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1340, height: 860 } }, ...options });
  await page.waitForSelector("#messageList [data-msg-id]");
  return page;
}

const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast").firstChild?.textContent === t, text, { timeout: 15_000 }).catch(async () => {
    throw new Error(`toast "${await page.textContent("#toast")}" instead of "${text}"`);
  });
const undoButton = (page) => page.$("#toast .bv-toast-undo");

// The rows' checkboxes add them to the selection (a Ctrl-click would add the open message too).
async function select(page, subjects) {
  for (const s of subjects) {
    await page.hover(rowOf(s));
    await page.click(`${rowOf(s)} .bv-msg-check`);
  }
}

test("hover actions toggle flag and read without opening, archive moves on the server", async () => {
  const page = await mainWindow();
  await page.hover(rowOf("Zeta"));
  const acts = await page.$$eval(`${rowOf("Zeta")} .bv-row-hover-actions [data-hover-act]`, (b) => b.map((x) => x.dataset.hoverAct));
  assert.deepEqual(acts, ["read", "flag", "archive", "trash"]);
  await page.click(`${rowOf("Zeta")} [data-hover-act="flag"]`);
  await waitFor(async () => (await rowsIn("inbox")).find((m) => m.subject === "Zeta").isFlagged, "flagged");
  assert.equal(await page.textContent("#readerPane .bv-reader-subject"), "Alpha", "the click opened nothing");
  await page.hover(rowOf("Zeta"));
  await page.click(`${rowOf("Zeta")} [data-hover-act="read"]`);
  await waitFor(async () => (await rowsIn("inbox")).find((m) => m.subject === "Zeta").isRead, "read");
  await page.hover(rowOf("Zeta"));
  await page.click(`${rowOf("Zeta")} [data-hover-act="archive"]`);
  await toastSays(page, "Nachricht archiviert.");
  await waitFor(async () => (await env.dovecot.imap((s) => s.command('STATUS "Archive" (MESSAGES)')))[0].includes("MESSAGES 1"), "archived on Dovecot");
  await page.context().close();
});

test("a bulk archive with one failing call counts the successes, undo brings back only those", async () => {
  const failing = env.ids.Delta;
  const page = await mainWindow({
    routes: [
      [
        /\/_ipc\/invoke\/move_message_special$/,
        (route) => (route.request().postDataJSON().messageId === failing ? route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "Serverfehler" }) }) : route.continue()),
      ],
    ],
  });
  await select(page, ["Beta", "Gamma", "Delta"]);
  assert.equal(await page.textContent("#bulkCountLabel"), "3 ausgewählt");
  await page.click("#bulkArchive");
  await toastSays(page, "2 Nachricht(en) archiviert. 1 fehlgeschlagen: Serverfehler");
  assert.ok(await page.isHidden("#bulkActionBar"));
  await waitFor(async () => !(await subjectsIn("inbox")).includes("Beta"), "archived");
  assert.ok((await subjectsIn("inbox")).includes("Delta"));
  await (await undoButton(page)).click();
  await toastSays(page, "Aktion rückgängig gemacht.");
  await waitFor(async () => {
    const inbox = await subjectsIn("inbox");
    return ["Beta", "Delta", "Gamma"].every((s) => inbox.includes(s)) && (await subjectsIn("archive")).length === 1;
  }, "moved back");
  await page.context().close();
});

test("trash of a selection with a message in trash asks once and offers no undo", async () => {
  const page = await mainWindow();
  await page.fill("#globalSearchInput", "Papierkorbtest");
  await page.waitForFunction(() => document.querySelectorAll("#messageList [data-msg-id]").length === 2);
  let asked = 0;
  page.on("dialog", (dialog) => {
    asked += 1;
    dialog.accept();
  });
  await select(page, ["Papierkorbtest neu", "Papierkorbtest alt"]);
  await page.click("#bulkTrash");
  await toastSays(page, "2 Nachricht(en) gelöscht.");
  assert.equal(asked, 1);
  assert.equal(await undoButton(page), null);
  await waitFor(async () => (await subjectsIn("trash")).join() === "Papierkorbtest neu", "one deleted, one moved to trash");
  await page.context().close();
});

test("the move dialog: arrows wrap, Enter moves; a move into the current folder reloads nothing", async () => {
  const page = await mainWindow();
  await page.click(`${rowOf("Epsilon")} .bv-msg-subject`);
  await page.waitForSelector("#readerPane .bv-reader-subject");
  await page.keyboard.press("v");
  await page.waitForSelector("#bvGenericOverlay .bv-move-item");
  const items = await page.$$eval(".bv-move-item", (b) => b.map((x) => `${x.textContent}${x.disabled ? " (disabled)" : ""}`));
  assert.deepEqual(items, ["PosteingangAktuell (disabled)", "Entwürfe", "Gesendet", "Archiv", "Spam", "Papierkorb"]);
  await page.waitForFunction(() => document.activeElement?.id === "bvMoveSearch");
  const focused = () => page.textContent(".bv-move-item.kb-focus");
  assert.equal(await focused(), "Entwürfe");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Papierkorb");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Gesendet");
  await page.keyboard.press("Enter");
  await toastSays(page, '1 Nachricht(en) nach "Gesendet" verschoben.');
  await waitFor(async () => (await subjectsIn("sent")).includes("Epsilon"), "moved on the server");
  await page.waitForFunction(() => document.querySelector("#readerPane .bv-reader-subject")?.textContent === "Alpha", null, { timeout: 5_000 });

  await select(page, ["Beta", "Delta"]);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press("v");
  await page.fill("#bvMoveSearch", "post");
  assert.deepEqual(await page.$$eval(".bv-move-item", (b) => b.map((x) => x.textContent)), ["Posteingang"]);
  await env.host.clearCalls();
  await page.keyboard.press("Enter");
  await toastSays(page, 'Nachricht(en) befinden sich bereits in "Posteingang".');
  assert.equal((await callsOf("list_messages")).length, 0);
  await page.context().close();
});

test("snooze times on a fixed clock, and the .eml export name through a scripted dialog", async () => {
  const page = await mainWindow({ clock: true });
  const at = async (local, choice) => {
    await page.clock.setFixedTime(new Date(local));
    return page.evaluate(async (c) => {
      const d = new Date((await import("/assets/messageView.js")).snoozeUntil(c));
      return `${["So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"][d.getDay()]} ${d.getDate()}. ${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
    }, choice);
  };
  assert.equal(await at("2026-05-23T10:30:00", "weekend"), "Sa 30. 9:00"); // a Saturday
  assert.equal(await at("2026-05-25T10:30:00", "next_week"), "Mo 1. 8:00"); // a Monday
  assert.equal(await at("2026-05-21T10:30:00", "weekend"), "Sa 23. 9:00");
  assert.equal(await at("2026-05-21T22:30:00", "later_today"), "Fr 22. 1:00");
  assert.equal(await at("2026-05-21T22:30:00", "tomorrow"), "Fr 22. 8:00");
  await page.context().close();

  const target = path.join(env.dir, "export.eml");
  const main = await mainWindow();
  await env.host.control("POST", "/_test/dialogs", { save: target });
  const subject = SUBJECTS.at(-1);
  await main.click(rowOf(subject), { button: "right" });
  await main.click('#contextMenu [data-menu-act="export"]');
  await toastSays(main, "Nachricht als .eml exportiert.");
  const [call] = await callsOf("pick_and_export_eml");
  assert.equal(call.args.suggestedName, "Gr__e_aus_K_ln____bersicht_f_r_das_n_chste.eml");
  assert.ok((await readFile(target, "utf8")).startsWith("From: Sender 7 <s7@partner.example>"));
  await main.context().close();
});

test("server-only rows: a bulk archive without undo, and a failed block still moves to junk", async () => {
  const { server } = env;
  const added = await env.setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  const folders = [{ id: "in", name: "INBOX", specialUse: "inbox" }, { id: "arc", name: "Archiv", specialUse: "archive" }, { id: "jnk", name: "Spam", specialUse: "junk" }];
  server.route("GET", "/api/mail/shared-mailboxes", { json: { mailboxes: [{ ownerId: "o1", displayName: "Team", email: "team@example.org", permissions: ["read", "write"], folders }] } });
  const rows = ["r1", "r?2", "r3"].map((id, i) => ({ id, subject: `Geteilt ${i}`, from: `k${i}@example.org`, receivedAtUtc: `2026-05-0${i + 1}T10:00:00Z`, seen: true }));
  server.route("GET", "/api/mail/folders/in/messages?limit=80", { json: { items: rows } });
  for (const id of ["r1", "r%3F2", "r3"]) server.route("POST", `/api/mail/messages/${id}/move`, { json: {} });
  server.route("POST", "/api/mail/messages/r3/block-sender", { status: 500, json: { message: "kaputt" } });
  const page = await mainWindow();
  await page.click('[data-extra-folder-id="shared:o1:in"] .bv-tree-lbl');
  await page.waitForFunction(() => document.getElementById("activeFolderCount").textContent === "3");
  for (const id of ["r1", "r?2"]) {
    await page.hover(`#messageList [data-msg-id="remote:shared:o1:in:${id}"]`);
    await page.click(`#messageList [data-msg-id="remote:shared:o1:in:${id}"] .bv-msg-check`);
  }
  await page.click("#bulkArchive");
  await toastSays(page, "2 Nachricht(en) archiviert.");
  assert.equal(await undoButton(page), null, "server-only rows cannot be undone");
  const moves = server.requests.filter((r) => r.method === "POST" && r.path.endsWith("/move"));
  assert.deepEqual(moves.map((r) => [r.path, r.json.targetMailboxId]), [["/api/mail/messages/r%3F2/move", "arc"], ["/api/mail/messages/r1/move", "arc"]]);

  await page.click('#messageList [data-msg-id="remote:shared:o1:in:r3"]', { button: "right" });
  await page.click('#contextMenu [data-menu-act="block"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Blockieren auf dem Server fehlgeschlagen: "));
  assert.equal(server.requestsTo("POST", "/api/mail/messages/r3/move").at(-1)?.json.targetMailboxId, "jnk");
  await page.context().close();
  await env.setup.evaluate((id) => window.runtime.DesktopApi.deleteAccount(id), added.id);
});

test("the offline outbox: a queued message is delivered to the sink by Send now", async () => {
  const setOffline = (on) =>
    env.setup.evaluate(async (value) => {
      const { DesktopApi } = window.runtime;
      await DesktopApi.saveSettings({ ...(await DesktopApi.getSettings()), offlineMode: value });
    }, on);
  await setOffline(true);
  await env.setup.evaluate(
    (accountId) =>
      window.runtime.DesktopApi.sendOrQueueEmail({ accountId, to: ["bob@example.test"], cc: [], bcc: [], subject: "Aus dem Postausgang", htmlBody: "", textBody: "Hallo", attachments: [], saveAsDraft: false }),
    env.account.id,
  );
  const queued = await env.setup.evaluate(() => window.runtime.DesktopApi.listOutbox());
  assert.deepEqual(queued.map((q) => [q.subject, q.attempts]), [["Aus dem Postausgang", 0]], JSON.stringify(queued));
  // Opened offline: an online start would flush the outbox with its first sync.
  const page = await mainWindow();
  await page.click("#folderTree [data-outbox]");
  await page.waitForSelector("#btnFlushOutbox");
  await setOffline(false);
  await page.waitForFunction(async () => (await import("/assets/main.js")).state.settings.offlineMode === false);
  assert.equal(await page.textContent("#activeFolderTitle"), "Offline-Postausgang");
  assert.ok((await page.textContent("#messageList .bv-outbox-row")).includes("(Versuche: 0)"));
  await page.click("#btnFlushOutbox");
  await toastSays(page, "Postausgang: 1 gesendet, 0 ausstehend.");
  assert.deepEqual(env.sink.envelopes().map((e) => e.rcpt_tos), [["bob@example.test"]]);
  await page.waitForFunction(() => document.querySelector("#messageList .bv-empty-state")?.textContent === "Keine ausstehenden Nachrichten im Offline-Postausgang.");
  await page.context().close();
});
