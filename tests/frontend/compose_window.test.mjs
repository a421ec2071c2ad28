// The compose window against the real core: an IMAP account on Dovecot that sends
// through the SMTP sink; each request is read from the recorded calls and each sent
// message back from the sink. New mail, replies, forwards, drafts, the subject rules,
// the undo countdown and scheduling on Playwright's clock, and the recovery copy.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";
import { startSmtpSink } from "./support/smtp_sink.mjs";

const env = {};
const BIG = 30 * 1024 * 1024;

const mail = (headers, body) => [...headers, "Date: Mon, 01 Jun 2026 10:00:00 +0000", "", body, ""].join("\r\n");

function withAttachments(headers, text, files) {
  const parts = [`--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${text}\r\n`];
  for (const [name, bytes] of files) {
    const base64 = bytes.toString("base64").replace(/.{76}/g, "$&\r\n");
    parts.push(`--b1\r\nContent-Type: application/octet-stream; name="${name}"\r\nContent-Disposition: attachment; filename="${name}"\r\nContent-Transfer-Encoding: base64\r\n\r\n${base64}\r\n`);
  }
  return mail([...headers, "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b1"'], `${parts.join("")}--b1--`);
}

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    await s.append(
      "INBOX",
      mail(
        [
          'From: "Eve <b>Boss</b>" <eve@example.org>',
          "Reply-To: replies@example.org",
          "To: alice@example.test, Carol <carol@example.test>",
          "Cc: carol@example.test, dave@example.test, eve@example.org",
          "Subject: Plan",
          "Message-ID: <plan-1@example.org>",
          "MIME-Version: 1.0",
          "Content-Type: text/html; charset=utf-8",
        ],
        "<p>Der <i>Plan</i> steht.</p>",
      ),
    );
    await s.append("INBOX", mail(["From: bob@example.test", "To: alice@example.test", "Subject: RE: Status", "Message-ID: <status-2@example.test>"], "Status ok."));
    await s.append("INBOX", mail(["From: bob@example.test", "To: alice@example.test", "Subject: WG: Alt", "Message-ID: <alt-3@example.test>"], "Alt."));
  });
  env.sink = await startSmtpSink({ caFile: env.dovecot.caFile, login: "alice@example.test", password: "alice-secret" });
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  env.account = await env.setup.evaluate(
    (input) => window.runtime.DesktopApi.addAccount(input),
    { ...env.dovecot.accountInput(), smtpPort: env.sink.tlsPort, smtpTls: "tls" },
  );
  await waitFor(async () => (await inbox()).length === 3, "the synced inbox", 60);
  // A message larger than an IMAP answer may be comes in through the core's own import.
  env.dir = await mkdtemp(path.join(tmpdir(), "bv-compose-"));
  const eml = path.join(env.dir, "bericht.eml");
  await writeFile(
    eml,
    withAttachments(["From: bob@example.test", "To: alice@example.test", "Subject: Bericht", "Message-ID: <bericht-4@example.test>"], "Anbei.", [
      ["klein.txt", Buffer.from("kleiner Anhang")],
      ["gross.bin", Buffer.alloc(BIG, 7)],
    ]),
  );
  await env.host.scriptOpenDialog([eml]);
  await api("pickAndImportEmlOrMbox", env.account.id);
  await setPrefs({ undoSendSeconds: 0 });
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.sink?.close();
  await env.dovecot?.close();
  if (env.dir) await rm(env.dir, { recursive: true, force: true });
});

const api = (method, ...args) => env.setup.evaluate(([m, a]) => window.runtime.DesktopApi[m](...a), [method, args]);
const folderId = async (specialUse) => (await api("listFolders", env.account.id)).find((f) => f.specialUse === specialUse)?.id;
const messagesIn = async (specialUse) => api("listMessages", { folderId: await folderId(specialUse), unifiedInbox: false, filter: "all", sort: "date_desc", limit: 50, offset: 0 });
const inbox = () => messagesIn("inbox");
const bySubject = async (subject) => (await api("searchMessages", subject, 50)).find((m) => m.subject === subject);

async function setPrefs(prefs) {
  const settings = await api("getSettings");
  await api("saveSettings", { ...settings, uiPrefsJson: JSON.stringify(prefs) });
}

const callsOf = async (command, label) => (await env.host.state()).calls.filter((c) => c.command === command && (!label || c.window === label));
const sentRequests = async (label) => (await callsOf("send_or_queue_email", label)).map((c) => c.args.req);
const sinkMessages = () => env.sink.messages();
let windows = 0;

// A compose window for `query`, bound to its `replyTo`, once its editor stands.
async function openCompose(query = {}, options = {}) {
  const label = `compose-${(++windows).toString(16).padStart(4, "0")}`;
  const page = await openWindow(env.browser, env.host, label, {
    page: `compose.html?${new URLSearchParams(query)}`,
    boundMessageId: query.replyTo,
    ...options,
  });
  await page.waitForSelector("#editor");
  // The fake clock stands still from here on; tests move it.
  if (options.clock) await page.clock.pauseAt(Date.now() + 60_000);
  return { page, label };
}

const fields = (page) =>
  page.evaluate(() => {
    const v = (id) => document.getElementById(id).value;
    return { to: v("inpTo"), cc: v("inpCc"), bcc: v("inpBcc"), subject: v("inpSubject"), html: document.getElementById("editor").innerHTML };
  });
const toastText = (page) => page.evaluate(() => document.getElementById("toast").textContent);
const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent.includes(t), text);
const keysOf = (text) => text.split(/[,;]/).map((e) => (/<([^>]*)>/.exec(e)?.[1] ?? e).trim().toLowerCase()).filter(Boolean);
const closed = async (label) => (await env.host.state()).windowActions.includes(`close ${label}`);

test("a new message goes out with its To, CC and BCC entries split as typed; crypto stays null", async () => {
  const { page, label } = await openCompose({ mode: "new" });
  assert.doesNotMatch(await toastText(page), /Adressbuch/, "the address book answers");
  assert.equal(await page.title(), "Neue E-Mail - brivant Desktop");
  assert.equal(await page.locator("#btnCryptoSign, #btnCryptoEncrypt, #selCryptoMethod, #cryptoStatusPill, #cryptoActionBanner").count(), 0);
  await page.fill("#inpTo", 'Bob <bob@example.test>, carol@example.test; dave@example.test');
  await page.click("#btnShowCc");
  await page.fill("#inpCc", '"Muster, Erin" <erin@example.test>');
  await page.click("#btnShowBcc");
  await page.fill("#inpBcc", "frank@example.test");
  await page.fill("#inpSubject", "Hallo");
  await page.click("#editor");
  await page.keyboard.type("Erste Zeile");
  await page.click("#btnSend");
  await waitToast(page, "Nachricht gesendet.");
  const [req] = await sentRequests(label);
  assert.deepEqual(req.to, ["Bob <bob@example.test>", "carol@example.test", "dave@example.test"]);
  assert.deepEqual(req.cc, ['"Muster, Erin" <erin@example.test>']);
  assert.deepEqual(req.bcc, ["frank@example.test"]);
  assert.deepEqual(
    { subject: req.subject, crypto: req.crypto, inReplyTo: req.inReplyTo, fromAlias: req.fromAlias, scheduled: req.scheduledSendUtc, draft: req.draftMessageId, asDraft: req.saveAsDraft },
    { subject: "Hallo", crypto: null, inReplyTo: null, fromAlias: null, scheduled: null, draft: null, asDraft: false },
  );
  await waitFor(() => sinkMessages().some((m) => m.subject === "Hallo"), "the message at the sink");
  const sent = sinkMessages().find((m) => m.subject === "Hallo");
  assert.deepEqual(keysOf(sent.to), ["bob@example.test", "carol@example.test", "dave@example.test"]);
  assert.match(sent.text, /Erste Zeile/);
  await waitFor(() => closed(label), "the window closing after the send");
});

test("a send without recipients is refused with a toast", async () => {
  const { page, label } = await openCompose({ mode: "new" });
  await page.fill("#inpSubject", "Niemand");
  await page.click("#btnSend");
  await waitToast(page, "Bitte mindestens einen Empfänger (An, CC oder BCC) angeben.");
  assert.equal((await sentRequests(label)).length, 0);
  await page.context().close();
});

test("reply: To is the Reply-To, else the sender; the subject gets one Re:; the quote escapes the sender's name", async () => {
  const plan = await bySubject("Plan");
  const { page, label } = await openCompose({ mode: "reply", replyTo: plan.id, accountId: env.account.id });
  const f = await fields(page);
  assert.deepEqual(keysOf(f.to), ["replies@example.org"]);
  assert.equal(f.subject, "Re: Plan");
  const quote = await page.evaluate(() => {
    const q = document.querySelector("#editor blockquote");
    return { style: q.getAttribute("style"), header: q.querySelector("b").textContent, bold: q.querySelectorAll("b").length, html: q.innerHTML };
  });
  assert.equal(quote.style, "border-left: 3px solid #cbd5e1; padding-left: 12px; color: #64748b; margin-top: 16px");
  assert.match(quote.header, /^Am .+ schrieb Eve <b>Boss<\/b>:$/);
  assert.equal(quote.bold, 1, "the name's <b> stays text");
  assert.match(quote.html, /Eve &lt;b&gt;Boss&lt;\/b&gt;:<\/b><br>/, "the header is a line of its own");
  assert.match(quote.html, /Der <i>Plan<\/i> steht\./);
  await page.click("#btnSend");
  await waitToast(page, "Nachricht gesendet.");
  const [req] = await sentRequests(label);
  assert.equal(req.inReplyTo, plan.messageIdHeader);
  assert.match(req.inReplyTo, /plan-1@example\.org/);
  assert.match(req.htmlBody, /Eve &lt;b&gt;Boss&lt;\/b&gt;/);
  await waitFor(() => sinkMessages().some((m) => m.subject === "Re: Plan"), "the reply at the sink");
  const sent = sinkMessages().find((m) => m.subject === "Re: Plan");
  assert.match(sent.headers["in-reply-to"], /plan-1@example\.org/);
  assert.match(sent.html, /Eve &lt;b&gt;Boss&lt;\/b&gt;/);

  const status = await bySubject("RE: Status");
  const second = await openCompose({ mode: "reply", replyTo: status.id });
  const g = await fields(second.page);
  assert.deepEqual({ to: keysOf(g.to), subject: g.subject }, { to: ["bob@example.test"], subject: "RE: Status" });
  await second.page.context().close();
});

test("reply to all: CC without the own address, the reply target or duplicates", async () => {
  const plan = await bySubject("Plan");
  const { page } = await openCompose({ mode: "reply_all", replyTo: plan.id });
  const f = await fields(page);
  assert.deepEqual(keysOf(f.to), ["replies@example.org"]);
  assert.deepEqual(keysOf(f.cc), ["carol@example.test", "dave@example.test", "eve@example.org"]);
  assert.equal(await page.isVisible("#ccRow"), true);
  await page.context().close();
});

// Where the first words typed go, as a person types them right after the window opened.
test("the typing goes where it belongs: To for a new message, above the quote for a reply or forward, a draft's end", async () => {
  const typedFirst = async (page, text) => {
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
    const focused = await page.evaluate(() => document.activeElement.id);
    await page.keyboard.type(text);
    return focused;
  };
  const editorText = (page) =>
    page.evaluate(() => {
      const editor = document.getElementById("editor");
      const quote = editor.querySelector("blockquote");
      const before = [...editor.childNodes].slice(0, quote ? [...editor.childNodes].indexOf(quote) : undefined);
      return { beforeQuote: before.map((n) => n.textContent).join("|"), all: editor.textContent };
    });

  const fresh = await openCompose({ mode: "new" });
  assert.equal(await typedFirst(fresh.page, "bob@example.test"), "inpTo");
  assert.equal((await fields(fresh.page)).to, "bob@example.test");
  await fresh.page.context().close();
  // A To given by the caller (mailto:): the subject is next, then the editor.
  const addressed = await openCompose({ mode: "new", to: "bob@example.test" });
  assert.equal(await typedFirst(addressed.page, "Betreff"), "inpSubject");
  await addressed.page.context().close();
  const complete = await openCompose({ mode: "new", to: "bob@example.test", subject: "Hallo" });
  assert.equal(await typedFirst(complete.page, "Erste Zeile"), "editor");
  assert.match((await editorText(complete.page)).all, /^Erste Zeile/);
  await complete.page.context().close();

  const plan = await bySubject("Plan");
  for (const mode of ["reply", "reply_all", "forward"]) {
    const { page } = await openCompose({ mode, replyTo: plan.id });
    assert.equal(await typedFirst(page, "Danke!"), "editor", mode);
    const text = await editorText(page);
    assert.match(text.beforeQuote, /^Danke!/, `${mode}: the words stand above the quote`);
    assert.match(text.all, /Der Plan steht\./, mode);
    await page.context().close();
  }

  const first = await openCompose({ mode: "new" });
  await first.page.fill("#inpTo", "bob@example.test");
  await first.page.fill("#inpSubject", "Fokus-Entwurf");
  await first.page.click("#editor");
  await first.page.keyboard.type("Erster Teil");
  await first.page.click("#btnDraft");
  await waitToast(first.page, "Entwurf gespeichert.");
  await first.page.context().close();
  let draft;
  await waitFor(async () => (draft = (await messagesIn("drafts")).find((m) => m.subject === "Fokus-Entwurf")), "the stored draft");
  const again = await openCompose({ mode: "draft", replyTo: draft.id });
  assert.equal(await typedFirst(again.page, " und weiter"), "editor");
  assert.match((await editorText(again.page)).all, /Erster Teil und weiter$/);
  await again.page.context().close();
});

test("forward: Fwd: unless fwd: or wg:; a 30 MB attachment is named and left out, the others come along", async () => {
  const report = await bySubject("Bericht");
  const { page, label } = await openCompose({ mode: "forward", replyTo: report.id });
  assert.equal((await fields(page)).subject, "Fwd: Bericht");
  assert.equal(await toastText(page), "gross.bin überschreitet das Anhang-Limit von 25 MB.");
  assert.deepEqual(await page.locator("#attList .bv-att-name").allTextContents(), ["klein.txt"]);
  await page.fill("#inpTo", "bob@example.test");
  await page.click("#btnSend");
  await waitToast(page, "Nachricht gesendet.");
  const [req] = await sentRequests(label);
  assert.equal(req.inReplyTo, null);
  await waitFor(() => sinkMessages().some((m) => m.subject === "Fwd: Bericht"), "the forward at the sink");
  const sent = sinkMessages().find((m) => m.subject === "Fwd: Bericht");
  assert.deepEqual(sent.attachments.map((a) => [a.name, a.bytes.toString()]), [["klein.txt", "kleiner Anhang"]]);

  const old = await bySubject("WG: Alt");
  const second = await openCompose({ mode: "forward", replyTo: old.id });
  assert.equal((await fields(second.page)).subject, "WG: Alt");
  await second.page.context().close();
});

test("a draft saved without a subject comes back empty and is replaced when saved again", async () => {
  const first = await openCompose({ mode: "new" });
  await first.page.fill("#inpTo", "bob@example.test");
  await first.page.click("#editor");
  await first.page.keyboard.type("Entwurfstext");
  await first.page.click("#btnDraft");
  await waitToast(first.page, "Entwurf gespeichert.");
  assert.equal(await first.page.isVisible("#composeUndoBar"), false);
  let drafts = [];
  await waitFor(async () => (drafts = (await messagesIn("drafts")).filter((m) => m.subject === "(Kein Betreff)")).length === 1, "the stored draft");
  const stored = drafts[0];

  const { page, label } = await openCompose({ mode: "draft", replyTo: stored.id });
  const f = await fields(page);
  assert.deepEqual({ to: keysOf(f.to), subject: f.subject }, { to: ["bob@example.test"], subject: "" });
  assert.match(f.html, /Entwurfstext/);
  assert.equal(await page.title(), "Entwurf bearbeiten - brivant Desktop");
  assert.equal((await page.textContent("#btnDraft")).trim(), "Entwurf speichern");
  await page.fill("#inpSubject", "Zweiter Stand");
  await page.click("#btnDraft");
  await waitToast(page, "Entwurf gespeichert.");
  const [req] = await sentRequests(label);
  assert.deepEqual({ draft: req.draftMessageId, asDraft: req.saveAsDraft, scheduled: req.scheduledSendUtc }, { draft: stored.id, asDraft: true, scheduled: null });
  await waitFor(async () => {
    const now = await messagesIn("drafts");
    return now.some((m) => m.subject === "Zweiter Stand") && !now.some((m) => m.id === stored.id);
  }, "the replaced draft");
});

test("an empty subject asks first; high priority and a read receipt mark the message once", async () => {
  const { page, label } = await openCompose({ mode: "new" });
  await page.fill("#inpTo", "bob@example.test");
  await page.click("#btnSend");
  await page.waitForSelector("#bvConfirmOverlay");
  assert.equal(await page.textContent("#bvConfirmOverlay h3"), "Kein Betreff angegeben");
  assert.equal(await page.evaluate(() => document.activeElement.id), "bvCfCancel");
  await page.click("#bvCfCancel");
  assert.equal(await page.evaluate(() => document.activeElement.id), "inpSubject");
  assert.equal((await sentRequests(label)).length, 0);

  await page.click("#btnToggleExtras");
  await page.selectOption("#selPriority", "high");
  await page.check("#chkReadReceipt");
  await page.click("#editor");
  await page.keyboard.type("Bitte bestätigen");
  await page.click("#btnSend");
  await page.click("#bvCfOk");
  await waitToast(page, "Nachricht gesendet.");
  const [req] = await sentRequests(label);
  assert.equal(req.subject, "[Wichtig] (Kein Betreff)");
  assert.equal(req.textBody.split("[Lesebestätigung angefordert]").length, 2);
  assert.match(req.textBody, /Bitte bestätigen\n\n\[Lesebestätigung angefordert\]$/);
  assert.equal(req.crypto, null);
  await waitFor(() => sinkMessages().some((m) => m.subject === "[Wichtig] (Kein Betreff)"), "the message at the sink");
});

test("undo countdown on the fake clock: undo keeps every field and sends nothing; a draft never counts down", async () => {
  await setPrefs({ undoSendSeconds: 5 });
  try {
    const { page, label } = await openCompose({ mode: "new" }, { clock: true });
    await page.fill("#inpTo", "carol@example.test");
    await page.fill("#inpSubject", "Gleich weg");
    await page.click("#editor");
    await page.keyboard.type("Noch nicht");
    await page.click("#btnSend");
    assert.equal(await page.textContent("#composeUndoText"), "Sende E-Mail in 5s ...");
    assert.equal(await page.isDisabled("#btnSend"), true);
    await page.clock.runFor(1_000);
    assert.equal(await page.textContent("#composeUndoText"), "Sende E-Mail in 4s ...");
    const before = await fields(page);
    await page.click("#btnComposeUndoCancel");
    assert.equal(await page.isVisible("#composeUndoBar"), false);
    assert.equal(await toastText(page), "Versand abgebrochen. Sie können weiter bearbeiten.");
    await page.clock.runFor(10_000);
    assert.deepEqual(await fields(page), before);
    assert.equal(await page.isDisabled("#btnSend"), false);
    assert.equal((await sentRequests(label)).length, 0);
    assert.ok(!sinkMessages().some((m) => m.subject === "Gleich weg"));

    await page.click("#btnSend");
    await page.clock.runFor(5_000);
    await waitFor(async () => (await sentRequests(label)).length === 1, "the send after the countdown");
    await waitToast(page, "Nachricht gesendet.");
    assert.equal(await closed(label), false);
    await page.clock.runFor(650);
    await waitFor(() => closed(label), "the close 650 ms after success");
    await waitFor(() => sinkMessages().some((m) => m.subject === "Gleich weg"), "the message at the sink");

    const draft = await openCompose({ mode: "new" }, { clock: true });
    await draft.page.fill("#inpSubject", "Nur Entwurf");
    await draft.page.click("#btnDraft");
    assert.equal(await draft.page.isVisible("#composeUndoBar"), false);
    await waitFor(async () => (await sentRequests(draft.label)).length === 1, "the draft saved at once");
    await draft.page.context().close();
  } finally {
    await setPrefs({ undoSendSeconds: 0 });
  }
});

test("scheduling on an IMAP account shows the core's refusal and keeps the fields; only Send now clears the time", async () => {
  await setPrefs({ undoSendSeconds: 5 });
  try {
    const { page, label } = await openCompose({ mode: "new" }, { clock: true });
    await page.clock.setFixedTime(new Date(2026, 6, 1, 9, 41, 30));
    await page.click("#btnToggleSchedule");
    assert.equal(await page.inputValue("#inpScheduledSend"), "2026-07-01T11:00");
    await page.fill("#inpScheduledSend", "2026-07-02T08:30");
    await page.click("#btnToggleSchedule");
    assert.equal(await page.isVisible("#scheduleRow"), false);
    await page.fill("#inpTo", "dave@example.test");
    await page.fill("#inpSubject", "Später");
    await page.click("#btnSend");
    assert.equal(await page.isVisible("#composeUndoBar"), false, "a scheduled send does not count down");
    await waitToast(page, "Fehler: Zeitversetzter Versand benötigt eine Online-Verbindung zum brivant Server.");
    const [req] = await sentRequests(label);
    assert.equal(req.scheduledSendUtc, new Date(2026, 6, 2, 8, 30).toISOString());
    assert.deepEqual({ to: (await fields(page)).to, subject: (await fields(page)).subject }, { to: "dave@example.test", subject: "Später" });
    assert.equal(await page.isDisabled("#btnSend"), false);

    await page.click("#btnToggleSchedule");
    assert.equal(await page.inputValue("#inpScheduledSend"), "2026-07-02T08:30");
    await page.click("#btnClearSchedule");
    assert.equal(await page.inputValue("#inpScheduledSend"), "");
    assert.equal(await page.isVisible("#scheduleRow"), false);
    await page.click("#btnSend");
    assert.equal(await page.isVisible("#composeUndoBar"), true);
    await page.click("#btnComposeUndoCancel");
    await page.context().close();
  } finally {
    await setPrefs({ undoSendSeconds: 0 });
  }
});

test("the address book on real data: completion and the picker offer a saved contact; the picture button inserts a picked PNG", async () => {
  const saved = await api("saveContact", { id: "", accountId: env.account.id, remoteHref: null, displayName: "Carla Comp", email: "carla@example.org", phone: "", organization: "Comp AG", department: "", role: "", notes: "" });
  const png = path.join(env.dir, "bild.png");
  await writeFile(png, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
  const { page } = await openCompose();
  assert.ok(await page.evaluate(() => [...document.querySelectorAll("#contactDatalist option")].some((o) => o.value === "carla@example.org")), "offered for completion");
  await page.click('[data-pick-contacts="inpTo"]');
  const row = page.locator("#cpList .bv-compose-pick-row", { hasText: "carla@example.org" });
  assert.match(await row.textContent(), /Carla Comp.*carla@example\.org · Comp AG/);
  await row.click();
  assert.equal(await page.inputValue("#inpTo"), "carla@example.org");
  await page.click("#cpDone");

  await env.host.scriptOpenDialog([png]);
  await page.click("#editor");
  await page.click("#btnInsertInlineImage");
  await page.waitForSelector('#editor img[src^="data:image/png;base64,"]');
  await api("deleteContact", saved.id);
  await page.context().close();
});

test("a failing account list stops the start-up with its error in the window", async () => {
  const routes = [[/\/_ipc\/invoke\/list_accounts$/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "Datenbank weg" }) })]];
  const page = await openWindow(env.browser, env.host, "compose-ff01", { page: "compose.html?mode=new", routes });
  await page.waitForFunction(() => document.getElementById("composeRoot").textContent.includes("Fehler: Datenbank weg"));
  assert.equal(await page.locator("#editor").count(), 0);
  await page.context().close();
});

const recoveryRecord = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("bv_compose_recovery_v1") ?? "null"));
const listening = (label, event) => waitFor(async () => (await callsOf("shell:event_listen", label)).some((c) => c.args.event === event), `${event} heard`);

test("recovery: a blank window within 24 h offers the last text, one opened with to or subject never does", async () => {
  const { page, label } = await openCompose({ mode: "new" }, { clock: true });
  await page.fill("#inpTo", "ruth@example.test");
  await page.fill("#inpSubject", "Unterbrochen");
  await page.click("#editor");
  await page.keyboard.type("Das war noch nicht fertig.");
  await page.clock.runFor(5_000);
  const record = await recoveryRecord(page);
  assert.deepEqual({ to: record.to, subject: record.subject }, { to: "ruth@example.test", subject: "Unterbrochen" });
  assert.match(record.html, /Das war noch nicht fertig\./);

  // Pages of one context share the storage, as the compose windows of the program do.
  const again = async (query) => {
    const next = await page.context().newPage();
    await next.goto(new URL(`compose.html?${new URLSearchParams(query)}`, env.host.url).href);
    await next.waitForSelector("#editor");
    return next;
  };
  for (const query of [{ mode: "new", to: "x@example.test" }, { mode: "new", subject: "Neu" }]) {
    const other = await again(query);
    assert.equal(await other.isVisible("#recoveryBanner"), false, JSON.stringify(query));
    await other.close();
  }
  const blank = await again({ mode: "new" });
  await blank.waitForSelector("#recoveryBanner:not(.hidden)");
  await blank.click("#btnRecoverDraft");
  await waitToast(blank, "Entwurf wiederhergestellt.");
  const f = await fields(blank);
  assert.deepEqual({ to: f.to, subject: f.subject }, { to: "ruth@example.test", subject: "Unterbrochen" });
  assert.match(f.html, /Das war noch nicht fertig\./);
  assert.equal(await blank.isVisible("#ccRow"), true);
  await blank.close();

  await page.evaluate(() => {
    const old = JSON.parse(localStorage.getItem("bv_compose_recovery_v1"));
    localStorage.setItem("bv_compose_recovery_v1", JSON.stringify({ ...old, ts: Date.now() - 86_400_001 }));
  });
  const late = await again({ mode: "new" });
  assert.equal(await late.isVisible("#recoveryBanner"), false, "a record a day old is not offered");
  await late.close();

  // Encryption switched on: the record goes and none is written; locking closes the window.
  await listening(label, "encryption:changed");
  await env.host.emit("encryption:changed", { enabled: true, locked: false });
  await page.waitForFunction(() => localStorage.getItem("bv_compose_recovery_v1") === null);
  await page.fill("#inpSubject", "Geheim");
  await page.clock.runFor(10_000);
  assert.equal(await recoveryRecord(page), null);
  await page.evaluate(() => localStorage.setItem("bv_compose_recovery_v1", "{}"));
  await env.host.emit("encryption:changed", { enabled: true, locked: true });
  await waitFor(() => closed(label), "the window closing on lock");
  assert.equal(await recoveryRecord(page), null);
  assert.equal(await page.evaluate(() => document.getElementById("composeRoot").children.length), 0);
  await page.context().close();
});
