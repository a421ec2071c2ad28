// The reader window against the real core with an IMAP account synced from Dovecot (and
// a server account on the route-table stand-in that the reader must not reach):
// what it draws, what the core refuses it, the actions that close it, "mail:updated"
// from other windows, drafts, the quick reply's undo countdown on Playwright's clock,
// and a countdown that an archive sends first instead of dropping.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost } from "./support/host.mjs";

const env = {};
const SUBJECTS = ["Lesen", "Archivieren", "Loeschen", "Zurueckstellen", "Woanders geloescht", "Woanders verschoben", "Rueckgaengig", "Antworten und archivieren"];

const wire = (subject, i) =>
  [
    "From: Bob Beispiel <bob@example.org>",
    `To: ${IMAP_USER.email}`,
    "Cc: carol@example.org",
    `Subject: ${subject}`,
    `Date: ${new Date(Date.UTC(2026, 5, 1, 10, i)).toUTCString()}`,
    `Message-ID: <reader-${i}@reader.test>`,
    "Content-Type: text/html; charset=utf-8",
    "",
    `<p>Inhalt von <b>${subject}</b> <a href="https://example.org/x">Link</a></p>`,
    "",
  ].join("\r\n");

async function waitFor(check, what) {
  for (let i = 0; i < 300; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    for (const [i, subject] of SUBJECTS.entries()) await s.append("INBOX", wire(subject, i));
    await s.append("Drafts", wire("Halber Entwurf", 99), "\\Seen \\Draft");
    await s.append("INBOX", wire("Termin", 50).replace("text/html", "text/calendar; method=REQUEST"));
  });
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  env.account = await env.setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), env.dovecot.accountInput());
  env.server = await startCollabServer();
  env.server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }] });
  env.server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
  env.server.route("GET", "/api/mail/messages/srv-1", {
    json: {
      subject: "Server-Termin",
      fromName: "Eve",
      from: "eve@example.org",
      to: "anna@example.org",
      textBody: "Treffen am Montag.",
      attachments: [{ fileName: "einladung.ics", contentType: "text/calendar", contentBase64: Buffer.from("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n").toString("base64") }],
    },
  });
  env.server.route("GET", "/api/mail/modules", { json: { files: true } });
  env.server.route("GET", "/api/mail/ai-assistant/status", { json: { enabled: true } });
  env.server.route("POST", "/api/mail/ai-assistant/summarize", { json: { summary: "Ein Treffen.", keyPoints: ["Montag <b>10 Uhr</b>"], actionItems: ["Zusagen"] } });
  env.server.route("POST", "/api/mail/messages/srv-1/calendar-response", { json: { ok: true } });
  env.other = await env.setup.evaluate(
    (serverUrl) => window.runtime.DesktopApi.addAccount({ kind: "brivant", displayName: "Anna", email: "anna@example.org", password: "secret", serverUrl }),
    env.server.url,
  );
  await waitFor(async () => (await messages()).length === SUBJECTS.length + 2, "the first synchronisation");
  await waitFor(async () => (await messages(env.other.id)).length === 1, "the server account's synchronisation");
  const settings = await env.setup.evaluate(() => window.runtime.DesktopApi.getSettings());
  await env.setup.evaluate((s) => window.runtime.DesktopApi.saveSettings(s), { ...settings, uiPrefsJson: JSON.stringify({ undoSendSeconds: 10 }) });
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.dovecot?.close();
  await env.server?.close();
});

const api = (method, ...args) => env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
async function messages(accountId = env.account.id) {
  const folders = await api("listFolders", accountId);
  const all = [];
  for (const f of folders) all.push(...(await api("listMessages", { folderId: f.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 200, offset: 0 })));
  return all;
}
const idOf = async (subject, accountId) => (await messages(accountId)).find((m) => m.subject === subject).id;
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
let windows = 0;

// A reader window bound to the message with `subject`; resolves once it has drawn.
async function readerFor(subject, options = {}) {
  const id = await idOf(subject, options.accountId);
  const label = `reader-${(++windows).toString(16).padStart(8, "0")}`;
  const page = await openWindow(env.browser, env.host, label, { page: `reader.html?id=${encodeURIComponent(id)}`, boundMessageId: id, clock: options.clock });
  await page.waitForSelector(".bv-reader-subject");
  return { page, id, label };
}
const closed = (label) => waitFor(async () => (await env.host.state()).windowActions.includes(`close ${label}`), `${label} to close`);
const toastSays = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);

test("the reader draws the message and the core keeps it to its own message and account", async () => {
  await env.host.clearCalls();
  const { page } = await readerFor("Lesen");
  assert.equal(await page.title(), "Lesen - brivant Desktop");
  assert.equal(await page.textContent(".bv-reader-subject"), "Lesen");
  const header = await page.textContent(".bv-reader-header-card");
  for (const part of ["Bob Beispiel", "<bob@example.org>", `An: ${IMAP_USER.email} · CC: carol@example.org`, "SPF: NONE", "DKIM: NONE", "DMARC: NONE"]) assert.ok(header.includes(part), part);
  assert.equal(await page.evaluate(() => document.getElementById("readerEmailBodyHost").shadowRoot.textContent.includes("Inhalt von Lesen")), true);
  assert.equal(await page.textContent("#btnLinkShield"), "Links (1)");
  assert.match(await page.textContent("#quickReplyForm"), /Schnellantwort an Bob Beispiel/);
  assert.match(await page.textContent("#quickReplyForm"), /Strg\+Enter sendet \(10s Rückgängig-Puffer\)/);

  await loadRuntime(page);
  const other = await idOf("Archivieren");
  const refusals = await page.evaluate(
    async ({ other, foreign }) => {
      const { DesktopApi } = window.runtime;
      const text = (p) => p.then(() => "accepted", (e) => String(e));
      return [await text(DesktopApi.getMessageDetail(other)), await text(DesktopApi.listFolders(foreign))];
    },
    { other, foreign: env.other.id },
  );
  assert.deepEqual(refusals, [
    "Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.",
    "Zugriff auf Ordner eines anderen Kontos ist in diesem Fenster nicht zulässig.",
  ]);
  // An IMAP message never reaches for the collaboration server.
  assert.deepEqual(await callsOf("bv_api_request"), []);
  assert.equal(await page.isVisible("#btnAiSummarize"), false);
  await page.context().close();
});

test("flag keeps the read state; move dialog marks the current folder", async () => {
  const { page, id } = await readerFor("Lesen");
  await page.click("#btnFlag");
  await page.waitForSelector("#btnFlag.flagged");
  const [row] = (await messages()).filter((m) => m.id === id);
  assert.deepEqual([row.isFlagged, row.isRead], [true, false]);
  await page.keyboard.press("v");
  await page.waitForSelector("#mvList [data-move-to]");
  assert.match(await page.textContent("#mvList [disabled]"), /Posteingang \(aktuell\)/);
  await page.fill("#mvFilter", "zzz");
  assert.equal(await page.textContent("#mvList"), "Kein passender Ordner gefunden.");
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#bvGenericOverlay"), null);
  await page.context().close();
});

test("archive, delete and snooze close the window", async () => {
  const archived = await readerFor("Archivieren");
  await archived.page.click("#btnArchive");
  await closed(archived.label);

  const deleted = await readerFor("Loeschen");
  await deleted.page.keyboard.press("Delete");
  await closed(deleted.label);

  const snoozed = await readerFor("Zurueckstellen");
  await snoozed.page.click("#btnSnooze");
  await snoozed.page.click('#contextMenu [data-pick="tomorrow"]');
  await closed(snoozed.label);

  const folders = await api("listFolders", env.account.id);
  const rows = await messages();
  const useOf = (id) => folders.find((f) => f.id === rows.find((m) => m.id === id)?.folderId)?.specialUse;
  assert.equal(useOf(archived.id), "archive");
  assert.equal(useOf(deleted.id), "trash");
  assert.ok((await api("listSnoozedMessages")).some((s) => s.messageId === snoozed.id));
});

test("mail:updated: a deletion elsewhere closes the window, a move elsewhere redraws it", async () => {
  const gone = await readerFor("Woanders geloescht");
  await api("deleteMessage", gone.id);
  await closed(gone.label);

  const moved = await readerFor("Woanders verschoben");
  assert.equal(await moved.page.getAttribute("#btnTrash", "title"), "Löschen");
  await api("moveMessageSpecial", moved.id, "trash");
  await moved.page.waitForFunction(() => document.getElementById("btnTrash").title === "Endgültig löschen");
  assert.ok(!(await env.host.state()).windowActions.includes(`close ${moved.label}`));
  await moved.page.context().close();
});

test("a draft offers its editor and no quick reply", async () => {
  const { page } = await readerFor("Halber Entwurf");
  assert.equal(await page.textContent("#btnEditDraft"), "Entwurf bearbeiten");
  assert.equal(await page.$("#quickReplyForm"), null);
  assert.equal(await page.$("#btnReply"), null);
  assert.match(await page.textContent(".bv-reader-header-card"), /Entwurf/);
  await page.context().close();
});

test("a quick reply cancelled at 3 of 10 s is back in the box and nothing was sent", async () => {
  await env.host.clearCalls();
  const { page } = await readerFor("Rueckgaengig", { clock: true });
  const text = "Danke,\n  bis morgen!";
  await page.fill("#quickReplyText", text);
  await page.press("#quickReplyText", "Control+Enter");
  assert.equal(await page.inputValue("#quickReplyText"), "");
  assert.equal(await page.textContent("#undoSendText"), "Sende Schnellantwort in 10s ...");
  await page.clock.runFor(3_000);
  assert.equal(await page.textContent("#undoSendText"), "Sende Schnellantwort in 7s ...");
  await page.click("#btnUndoSendCancel");
  assert.equal(await page.inputValue("#quickReplyText"), text);
  assert.equal(await page.isDisabled("#btnQuickReplySend"), false);
  await toastSays(page, "Versand rückgängig gemacht.");
  await page.clock.runFor(15_000);
  assert.deepEqual(await callsOf("send_reader_quick_reply"), []);
  await page.context().close();
});

test("E during a reply countdown sends the reply first, then archives", async () => {
  await env.host.clearCalls();
  const { page, id, label } = await readerFor("Antworten und archivieren", { clock: true });
  await page.fill("#quickReplyText", "Erledigt.");
  await page.click("#btnQuickReplySend");
  await page.click(".bv-reader-subject");
  await page.keyboard.press("e");
  await closed(label);
  const calls = (await env.host.state()).calls.filter((c) => c.command === "send_reader_quick_reply" || c.command === "move_message_special");
  assert.deepEqual(
    calls.map((c) => [c.command, c.args.messageId, c.args.textBody ?? c.args.specialUse]),
    [
      ["send_reader_quick_reply", id, "Erledigt."],
      ["move_message_special", id, "archive"],
    ],
  );
});

test("snooze times in local time: a weekday choice made on that weekday means a week later", async () => {
  const times = await env.setup.evaluate(async () => {
    const { snoozeUntil } = await import("/assets/messageView.js");
    const local = (iso) => {
      const d = new Date(iso);
      return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
    };
    const saturday = new Date(2026, 5, 6, 14, 25);
    const monday = new Date(2026, 5, 8, 7, 10);
    return [
      local(snoozeUntil("weekend", saturday)),
      local(snoozeUntil("next_week", saturday)),
      local(snoozeUntil("next_week", monday)),
      local(snoozeUntil("tomorrow", saturday)),
      local(snoozeUntil("later_today", saturday)),
    ];
  });
  assert.deepEqual(times, ["2026-6-13 9:00", "2026-6-8 8:00", "2026-6-15 8:00", "2026-6-7 8:00", "2026-6-6 17:00"]);
});

test("an invitation without the server road prepares the reply in a compose window", async () => {
  await env.host.clearCalls();
  const { page, id } = await readerFor("Termin");
  await page.click('#rdRsvpBar [data-rsvp="ACCEPTED"]');
  await page.waitForFunction(() => document.getElementById("rdRsvpBar").textContent.includes("Antwort vorbereitet: Zugesagt"));
  const [call] = await callsOf("open_compose_window");
  assert.deepEqual(call.args, { accountId: env.account.id, replyToMessageId: id, mode: "reply", to: null, subject: "Zugesagt: Termin" });
  await page.context().close();
});

test("a server message: AI summary card, invitation answered on the server, no foreign requests", async () => {
  const { page } = await readerFor("Server-Termin", { accountId: env.other.id });
  await page.waitForSelector("#btnAiSummarize");
  await page.waitForSelector("[data-cloud-att]");
  await page.click("#btnAiSummarize");
  await page.waitForSelector(".bv-ai-card");
  assert.equal(await page.textContent(".bv-ai-card p"), "Ein Treffen.");
  assert.deepEqual(await page.$$eval(".bv-ai-card li", (items) => items.map((i) => i.textContent)), ["Montag <b>10 Uhr</b>", "Zusagen"]);
  const [summarize] = env.server.requestsTo("POST", "/api/mail/ai-assistant/summarize");
  assert.deepEqual(summarize.json, { messageId: "srv-1", subject: "Server-Termin", body: "Treffen am Montag." });

  await page.click('#rdRsvpBar [data-rsvp="ACCEPTED"]');
  await toastSays(page, "Einladung beantwortet: Zugesagt.");
  assert.match(await page.textContent("#rdRsvpBar"), /Antwort gesendet: Zugesagt/);
  assert.deepEqual(env.server.requestsTo("POST", "/api/mail/messages/srv-1/calendar-response").map((r) => r.json), [{ partStat: "ACCEPTED", sendReply: true }]);
  await page.context().close();
});
