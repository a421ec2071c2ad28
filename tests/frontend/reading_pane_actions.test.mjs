// The reading pane's actions against the real core: an IMAP account on Dovecot that sends
// through the SMTP sink (quick replies with their undo countdown on Playwright's clock, a
// reply from the sent folder, flags, trusted senders, an invitation, a PDF preview), and a
// server account on the route-table stand-in (AI summary, the invitation answered on the
// server, a block the server refuses).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";
import { startSmtpSink } from "./support/smtp_sink.mjs";

const env = {};
const PDF = Buffer.from("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");

const wire = (n, subject, { from = "Bob <bob@partner.example>", to = IMAP_USER.email, type = "text/plain; charset=utf-8", body = `Text ${n}.` } = {}) =>
  [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${new Date(Date.UTC(2026, 4, 20) - n * 3_600_000).toUTCString()}`, `Message-ID: <pane-${n}@partner.example>`, "MIME-Version: 1.0", `Content-Type: ${type}`, "", body, ""].join("\r\n");

const withPdf = (n, subject) =>
  wire(n, subject, {
    type: 'multipart/mixed; boundary="b"',
    body: ["--b", "Content-Type: text/plain", "", "Siehe Anhang.", "--b", "Content-Type: application/pdf; name=plan.pdf", "Content-Disposition: attachment; filename=plan.pdf", "Content-Transfer-Encoding: base64", "", PDF.toString("base64"), "--b--"].join("\r\n"),
  });

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    for (const [n, subject] of ["Abbrechen", "Erste", "Zweite", "Markieren"].entries()) await s.append("INBOX", wire(n, subject));
    await s.append("INBOX", wire(5, "Einladung", { type: "text/calendar; method=REQUEST; charset=utf-8", body: "BEGIN:VCALENDAR\r\nEND:VCALENDAR" }));
    await s.append("INBOX", wire(6, "Bilder", { from: "Shop <News@Shop.Example>", type: "text/html; charset=utf-8", body: '<p>Angebot</p><img src="https://shop.example/a.png" alt="a">' }));
    await s.append("INBOX", withPdf(7, "Mit PDF"));
    await s.append("Sent", wire(8, "RE: x", { from: `Alice <${IMAP_USER.email}>`, to: "a@example.test; b@example.test" }), "\\Seen");
  });
  env.sink = await startSmtpSink({ caFile: env.dovecot.caFile, login: IMAP_USER.email, password: IMAP_USER.password });
  env.server = await startCollabServer();
  const { server } = env;
  server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }, { id: "f-junk", name: "Spam", specialUse: "junk" }] });
  server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
  server.route("GET", "/api/mail/folders/f-junk/messages?limit=50", { json: { items: [] } });
  server.route("GET", "/api/mail/messages/srv-1", {
    json: {
      subject: "Server-Termin",
      fromName: "Eve <b>E.</b>",
      from: "eve@example.org",
      to: "anna@example.org",
      textBody: "Treffen am Montag.",
      attachments: [{ fileName: "einladung.ics", contentType: "text/calendar", contentBase64: Buffer.from("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n").toString("base64") }],
    },
  });
  server.route("GET", "/api/mail/ai-assistant/status", { json: { enabled: true } });
  server.route("POST", "/api/mail/ai-assistant/summarize", { json: { summary: "Ein <i>Treffen</i>.", keyPoints: ["Montag <b>10 Uhr</b>"], actionItems: ["Zusagen"] } });
  server.route("POST", "/api/mail/messages/srv-1/calendar-response", { json: { ok: true } });
  server.route("GET", "/api/mail/shared-mailboxes", {
    json: { mailboxes: [{ ownerId: "o1", displayName: "Team", email: "team@example.org", permissions: ["read", "write"], folders: [{ id: "in", name: "INBOX", specialUse: "inbox" }, { id: "jnk", name: "Spam", specialUse: "junk" }] }] },
  });
  server.route("GET", "/api/mail/folders/in/messages?limit=80", { json: { items: [{ id: "r1", subject: "Geteilt", from: "k@example.org", receivedAtUtc: "2026-05-01T10:00:00Z", seen: true }] } });
  server.route("GET", "/api/mail/messages/r1", { json: { textBody: "Geteilte Nachricht." } });
  server.route("POST", "/api/mail/messages/r1/block-sender", { status: 500, json: { message: "Sperrliste voll" } });
  server.route("POST", "/api/mail/messages/r1/move", { json: {} });

  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  // The background pass would flush the outbox too: after its first round it waits the longest.
  await api("saveSettings", { ...(await api("getSettings")), syncIntervalSecs: 900 });
  env.account = await api("addAccount", { ...env.dovecot.accountInput(), smtpPort: env.sink.tlsPort, smtpTls: "tls" });
  env.other = await api("addAccount", server.accountInput());
  await waitFor(async () => (await rowsOf(env.account.id)).length === 8, "the IMAP account's first synchronisation");
  await waitFor(async () => (await rowsOf(env.other.id)).length === 1, "the server account's synchronisation");
});

after(async () => {
  for (const peer of [env.browser, env.host, env.server, env.sink, env.dovecot]) await peer?.close();
});

function api(method, ...args) {
  return env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
}
async function rowsOf(accountId) {
  const rows = [];
  for (const f of await api("listFolders", accountId)) rows.push(...(await api("listMessages", { folderId: f.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 100, offset: 0 })).map((m) => ({ ...m, use: f.specialUse })));
  return rows;
}
const rowBy = async (subject, accountId = env.account.id) => (await rowsOf(accountId)).find((m) => m.subject === subject);
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
const setPrefs = async (patch) => {
  const settings = await api("getSettings");
  await api("saveSettings", { ...settings, uiPrefsJson: JSON.stringify({ ...JSON.parse(settings.uiPrefsJson || "{}"), ...patch }) });
};

async function mainWindow(options = {}) {
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } }, ...options });
  await page.waitForSelector("#messageList [data-msg-id]");
  return page;
}

// Opens the row from the list (a sent or server row through its folder first).
async function openRow(page, subject, accountId = env.account.id) {
  const row = await rowBy(subject, accountId);
  if (!(await page.$(`#messageList [data-msg-id="${row.id}"]`))) await page.click(`#folderTree [data-folder-id="${row.folderId}"] .bv-tree-lbl`);
  await page.click(`#messageList [data-msg-id="${row.id}"]`);
  await page.waitForFunction((s) => document.querySelector("#readerPane .bv-reader-subject")?.textContent === s, subject);
  return row;
}

const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast").firstChild?.textContent === t, text, { timeout: 15_000 }).catch(async () => {
    throw new Error(`toast "${await page.textContent("#toast")}" instead of "${text}"`);
  });

const replyTo = async (page, text) => {
  await page.fill("#quickReplyText", text);
  await page.press("#quickReplyText", "Control+Enter");
};

test("a quick reply cancelled at 3 of 10 s is back in the box, and nothing is sent", async () => {
  await setPrefs({ undoSendSeconds: 10, markReadDelaySecs: -1 });
  const page = await mainWindow({ clock: true });
  await openRow(page, "Abbrechen");
  await env.host.clearCalls();
  const text = "Danke,\n  bis morgen!";
  await replyTo(page, text);
  assert.equal(await page.inputValue("#quickReplyText"), "");
  assert.ok(await page.isDisabled("#btnQuickReplySend"));
  assert.equal(await page.textContent("#undoSendText"), "Sende Schnellantwort in 10s ...");
  await page.clock.runFor(3_000);
  assert.equal(await page.textContent("#undoSendText"), "Sende Schnellantwort in 7s ...");
  await page.click("#btnUndoSendCancel");
  await toastSays(page, "Versand rückgängig gemacht.");
  assert.equal(await page.inputValue("#quickReplyText"), text.trim());
  assert.ok(await page.isEnabled("#btnQuickReplySend"));
  assert.ok(await page.isHidden("#undoSendBar"));
  await page.clock.runFor(15_000);
  assert.deepEqual(await callsOf("send_or_queue_email"), []);
  await page.context().close();
});

test("a second reply drops the first, whose text stays with its message; the second reaches the sink", async () => {
  const page = await mainWindow({ clock: true });
  const first = await openRow(page, "Erste");
  await replyTo(page, "Erste Antwort");
  await openRow(page, "Zweite");
  await replyTo(page, "Zweite Antwort");
  await page.clock.runFor(11_000);
  await toastSays(page, "Schnellantwort gesendet.");
  const calls = await callsOf("send_or_queue_email");
  assert.deepEqual(calls.map((c) => c.args.req.textBody), ["Zweite Antwort"]);
  assert.deepEqual(calls[0].args.req, {
    accountId: env.account.id,
    to: ["bob@partner.example"],
    cc: [],
    bcc: [],
    subject: "Re: Zweite",
    textBody: "Zweite Antwort",
    htmlBody: "<div>Zweite Antwort</div>",
    inReplyTo: "<pane-2@partner.example>",
    attachments: [],
    saveAsDraft: false,
  });
  await waitFor(() => env.sink.messages().some((m) => m.subject === "Re: Zweite"), "the reply at the sink");
  assert.ok(!env.sink.messages().some((m) => m.subject === "Re: Erste"));
  await openRow(page, first.subject);
  assert.equal(await page.inputValue("#quickReplyText"), "Erste Antwort");
  await page.context().close();
});

test('in the sent folder "a; b" is answered to "a", "RE: x" keeps its subject, the lines are escaped', async () => {
  await setPrefs({ undoSendSeconds: 0 });
  const page = await mainWindow();
  const row = await openRow(page, "RE: x");
  assert.match(await page.textContent("#quickReplyForm strong"), /^Schnellantwort an a@example\.test/);
  assert.match(await page.textContent("#quickReplyForm"), /Strg\+Enter sendet sofort/);
  await replyTo(page, "Zeile <1>\nZeile & 2");
  await toastSays(page, "Schnellantwort gesendet.");
  const [call] = (await callsOf("send_or_queue_email")).filter((c) => c.args.req.subject === "RE: x");
  assert.deepEqual([call.args.req.to, call.args.req.htmlBody, call.args.req.inReplyTo], [["a@example.test"], "<div>Zeile &lt;1&gt;<br />Zeile &amp; 2</div>", row.messageIdHeader]);
  await waitFor(() => env.sink.messages().some((m) => m.subject === "RE: x"), "the reply at the sink");
  const sent = env.sink.messages().find((m) => m.subject === "RE: x");
  assert.equal(sent.headers["in-reply-to"], "<pane-8@partner.example>");
  assert.match(sent.to, /a@example\.test/);
  assert.doesNotMatch(sent.to, /b@example\.test/);
  assert.match(sent.text, /Zeile <1>\r?\nZeile & 2/);
  await page.context().close();
});

test("flagging a message marked unread leaves it unread", async () => {
  await setPrefs({ markReadDelaySecs: 0 });
  const page = await mainWindow();
  const row = await openRow(page, "Markieren");
  await waitFor(async () => (await rowBy("Markieren")).isRead, "read on opening");
  await page.click("#rdUnread");
  await toastSays(page, "Als ungelesen markiert.");
  await waitFor(async () => !(await rowBy("Markieren")).isRead, "unread again");
  await page.click("#rdFlag");
  await page.waitForSelector("#rdFlag.flagged");
  await page.waitForFunction((id) => document.querySelector(`#messageList [data-msg-id="${id}"]`)?.classList.contains("unread"), row.id);
  const after = await rowBy("Markieren");
  assert.deepEqual([after.isFlagged, after.isRead], [true, false]);
  await page.context().close();
});

test("trusting a sender twice stores the address once, lower-cased, and loads the images; the sender is saved as a contact", async () => {
  await setPrefs({ markReadDelaySecs: -1, trustedImageSenders: ["other@example.test"] });
  const page = await mainWindow();
  await openRow(page, "Bilder");
  await page.click("#rdSaveFirstContact");
  await toastSays(page, "Absender als Kontakt gespeichert.");
  assert.equal(await page.$("#rdFirstContactBar"), null);
  assert.ok((await api("listContacts", null)).some((c) => c.email.toLowerCase() === "news@shop.example"), "the sender is in the address book");
  await page.waitForSelector("#rdTrustSenderImgs");
  await page.dblclick("#rdTrustSenderImgs");
  await toastSays(page, "Bilder von news@shop.example werden künftig automatisch geladen.");
  await page.waitForFunction(() => document.getElementById("emailBodyHost").shadowRoot?.querySelector('img[src^="https://shop.example/"]'));
  assert.equal(await page.$("#rdTrustSenderImgs"), null);
  const prefs = JSON.parse((await api("getSettings")).uiPrefsJson);
  assert.deepEqual(prefs.trustedImageSenders, ["other@example.test", "news@shop.example"]);
  await page.context().close();
});

test("a contact's photo from the address book is its sender's avatar in the message list", async () => {
  const photo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const saved = await api("saveContact", { id: "", accountId: env.account.id, remoteHref: null, displayName: "Bob Partner", email: "Bob@Partner.example", phone: "", organization: "", department: "", role: "", notes: "", photoDataUrl: photo });
  const page = await mainWindow();
  const row = await rowBy("Markieren");
  await page.waitForSelector(`#messageList [data-msg-id="${row.id}"] img.bv-avatar-img`);
  assert.equal(await page.getAttribute(`#messageList [data-msg-id="${row.id}"] img.bv-avatar-img`, "src"), photo);
  await api("deleteContact", saved.id);
  await page.context().close();
});

test('an IMAP invitation composes "Zugesagt: <subject>" and the bar says the reply is prepared', async () => {
  const page = await mainWindow();
  const row = await openRow(page, "Einladung");
  await env.host.clearCalls();
  await page.click('#rdRsvpBar [data-rsvp="ACCEPTED"]');
  await page.waitForFunction(() => document.getElementById("rdRsvpBar").textContent.includes("Antwort vorbereitet: Zugesagt"));
  assert.equal(await page.$('#rdRsvpBar [data-rsvp]'), null);
  const [call] = await callsOf("open_compose_window");
  assert.deepEqual(call.args, { accountId: env.account.id, replyToMessageId: row.id, mode: "reply", to: null, subject: "Zugesagt: Einladung" });
  assert.deepEqual(await callsOf("bv_api_request"), []);
  await page.context().close();
});

test("a PDF attachment previews in the file preview", async () => {
  const page = await mainWindow();
  await openRow(page, "Mit PDF");
  await page.click('#readerPane [data-preview-att][data-att-name="plan.pdf"]');
  await page.waitForSelector("#filePreviewOverlay:not(.hidden) iframe.bv-preview-pdf");
  assert.equal(await page.textContent("#filePreviewOverlay .bv-preview-name"), "plan.pdf");
  const [call] = await callsOf("get_attachment_base64");
  assert.ok(call.args.attachmentId);
  await page.context().close();
});

test("server messages: the AI card, the invitation answered on the server, a refused block still files it as junk", async () => {
  const { server } = env;
  const page = await mainWindow();
  await openRow(page, "Server-Termin", env.other.id);
  assert.equal(await page.textContent("#readerPane .bv-reader-from strong"), "Eve <b>E.</b>");
  await page.waitForSelector("#rdAiSummarize");
  await page.click("#rdAiSummarize");
  await page.waitForSelector("#readerPane .bv-ai-card");
  assert.equal(await page.textContent("#readerPane .bv-ai-card p"), "Ein <i>Treffen</i>.");
  assert.deepEqual(await page.$$eval("#readerPane .bv-ai-card li", (items) => items.map((i) => i.textContent)), ["Montag <b>10 Uhr</b>", "Zusagen"]);
  assert.match(await page.textContent("#readerPane .bv-ai-card"), /Aktionspunkte:/);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/ai-assistant/summarize").map((r) => r.json), [{ messageId: "srv-1", subject: "Server-Termin", body: "Treffen am Montag." }]);

  await page.click('#rdRsvpBar [data-rsvp="ACCEPTED"]');
  await toastSays(page, "Einladung beantwortet: Zugesagt.");
  assert.match(await page.textContent("#rdRsvpBar"), /Antwort gesendet: Zugesagt/);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/messages/srv-1/calendar-response").map((r) => r.json), [{ partStat: "ACCEPTED", sendReply: true }]);

  // A shared mailbox's message lives on the server only: its block and its move go there.
  await page.click('[data-extra-folder-id="shared:o1:in"] .bv-tree-lbl');
  await page.click('#messageList [data-msg-id="remote:shared:o1:in:r1"]');
  await page.waitForFunction(() => document.querySelector("#readerPane .bv-reader-subject")?.textContent === "Geteilt");
  await page.click("#rdSpamMenu");
  const menu = await page.$$eval("#contextMenu button", (items) => items.map((i) => i.textContent));
  assert.deepEqual(menu, ["Als Spam melden", "Absender blockieren", "Domain dauerhaft verwerfen (@example.org)"]);
  await page.click('#contextMenu [data-menu-act="block"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Blockieren auf dem Server fehlgeschlagen: "));
  assert.match(await page.textContent("#toast"), /Sperrliste voll/);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/messages/r1/block-sender").map((r) => r.json), [{}]);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/messages/r1/move").map((r) => r.json), [{ targetMailboxId: "jnk" }]);
  await page.context().close();
});
