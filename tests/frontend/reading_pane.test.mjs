// The reading pane against the real core: messages appended on Dovecot and synced by an
// IMAP account, opened from the list: the sanitised body in its shadow root, blocked
// remote images, the inline picture, the authentication strip, the e-invoice card, the
// invitation, newsletter and first-contact bars, the mark-read delays on a fake clock,
// and the crypto banners from fixture details.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startCollabServer } from "./support/collab_server.mjs";
import { startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";

const env = {};
const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures");
const PIXEL_GIF = "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
const LOGO_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const wire = (lines) => lines.join("\r\n");
const dated = (n) => `Date: ${new Date(Date.UTC(2026, 4, 20) - n * 3_600_000).toUTCString()}`;

// HTML with an https image, a tracking pixel and a cid: picture, an invoice, the
// verdicts of the account's own receiving server and a folded List-Unsubscribe.
const richMessage = (invoiceXml) =>
  wire([
    'From: "Vendor Shop" <shop@vendor.example>',
    "To: alice@example.test",
    "Subject: Ihre Rechnung",
    dated(0),
    "Message-ID: <rich@vendor.example>",
    "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=vendor.example;",
    " dkim=pass header.d=vendor.example; dmarc=pass header.from=vendor.example",
    "List-Unsubscribe: <mailto:unsub@vendor.example?subject=stop>,",
    " <https://vendor.example/unsubscribe>",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="outer"',
    "",
    "--outer",
    'Content-Type: multipart/related; boundary="rel"',
    "",
    "--rel",
    "Content-Type: text/html; charset=utf-8",
    "",
    '<p>Guten Tag</p><img src="https://tracker.example/open.png" alt="t">' +
      `<img src="data:image/gif;base64,${PIXEL_GIF}" width="1" height="1" alt="">` +
      '<img src="cid:logo@vendor.example" width="24" height="24" alt="logo"><a href="https://vendor.example/konto">Konto</a>',
    "--rel",
    "Content-Type: image/png",
    "Content-ID: <logo@vendor.example>",
    "Content-Disposition: inline; filename=logo.png",
    "Content-Transfer-Encoding: base64",
    "",
    LOGO_PNG,
    "--rel--",
    "--outer",
    "Content-Type: application/xml; name=factur-x.xml",
    "Content-Disposition: attachment; filename=factur-x.xml",
    "Content-Transfer-Encoding: base64",
    "",
    Buffer.from(invoiceXml).toString("base64").replace(/.{76}/g, "$&\r\n"),
    "--outer--",
    "",
  ]);

const plainMessage = (n, subject, from = "bob@partner.example", extra = []) =>
  wire([`From: Bob <${from}>`, "To: alice@example.test", `Subject: ${subject}`, dated(n), `Message-ID: <p${n}@partner.example>`, ...extra, "", `Text ${n}.`, ""]);

before(async () => {
  env.dovecot = await startDovecot();
  const invoice = await readFile(path.join(fixtures, "einvoice/cii.xml"), "utf8");
  await env.dovecot.imap(async (s) => {
    await s.append("INBOX", richMessage(invoice));
    // An invitation named only by the message's own content type.
    await s.append("INBOX", plainMessage(1, "Termin", "bob@partner.example", ["MIME-Version: 1.0", "Content-Type: text/calendar; method=REQUEST; charset=utf-8"]));
    for (let i = 2; i <= 6; i++) await s.append("INBOX", plainMessage(i, `Notiz ${i}`));
  });
  env.server = await startCollabServer();
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  env.account = await env.setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), env.dovecot.accountInput());
  await waitFor(async () => (await inboxRows()).length === 7, "the synced inbox");
  env.ids = Object.fromEntries((await inboxRows()).map((m) => [m.subject, m.id]));
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.server?.close();
  await env.dovecot?.close();
});

async function inboxRows() {
  return env.setup.evaluate(async (accountId) => {
    const { DesktopApi } = window.runtime;
    const inbox = (await DesktopApi.listFolders(accountId)).find((f) => f.specialUse === "inbox");
    return inbox ? DesktopApi.listMessages({ folderId: inbox.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 50, offset: 0 }) : [];
  }, env.account.id);
}

const isRead = async (subject) => (await inboxRows()).find((m) => m.subject === subject).isRead;
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);

const setPrefs = (patch) =>
  env.setup.evaluate(async (p) => {
    const { DesktopApi } = window.runtime;
    const settings = await DesktopApi.getSettings();
    const prefs = { ...JSON.parse(settings.uiPrefsJson || "{}"), ...p };
    await DesktopApi.saveSettings({ ...settings, uiPrefsJson: JSON.stringify(prefs) });
  }, patch);

async function mainWindow(options = {}) {
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1340, height: 860 } }, ...options });
  await page.waitForSelector("#messageList [data-msg-id]");
  return page;
}

async function openRow(page, subject) {
  await page.click(`#messageList [data-msg-id="${env.ids[subject]}"]`);
  await page.waitForFunction((s) => document.querySelector("#readerPane .bv-reader-subject")?.textContent === s, subject);
}

const paneText = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(`#readerPane ${s}`)].map((e) => e.textContent.trim()), selector);

test("a rich message: shadow body, blocked image and pixel, inline picture, strip, invoice and bars", async () => {
  await setPrefs({ markReadDelaySecs: -1 });
  const page = await mainWindow();
  await openRow(page, "Ihre Rechnung");
  // The inline picture arrives after the drawing.
  await page.waitForFunction(() => document.getElementById("emailBodyHost").shadowRoot?.querySelector('img[alt="logo"]')?.src.startsWith("data:image/png;base64,"));
  const body = await page.evaluate(() => {
    const root = document.getElementById("emailBodyHost").shadowRoot;
    const pixel = [...root.querySelectorAll("img")].find((i) => i.getAttribute("width") === "1");
    return {
      text: root.textContent.includes("Guten Tag"),
      tracker: root.querySelectorAll('img[src^="https:"]').length,
      pixelShown: pixel ? getComputedStyle(pixel).display !== "none" : null,
      inLightDom: document.getElementById("emailBodyHost").children.length,
    };
  });
  assert.deepEqual(body, { text: true, tracker: 0, pixelShown: false, inLightDom: 0 });
  assert.deepEqual(await paneText(page, ".bv-banner-warn > span"), ["1 externe(s) Bild(er) / Tracking-Pixel wurden zum Datenschutz blockiert."]);
  assert.deepEqual(await paneText(page, ".bv-banner-warn button"), ["Einmal laden", "Absender immer vertrauen"]);
  assert.deepEqual(await paneText(page, ".bv-auth-badge"), ["SPF: PASS", "DKIM: PASS (vendor.example)", "DMARC: PASS"]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#readerPane .bv-auth-badge")].map((b) => b.classList.contains("bv-auth-pass"))), [true, true, true]);
  // The inline picture with its content id is not listed; the invoice is.
  assert.deepEqual(await paneText(page, ".bv-att-pill .bv-att-name"), ["factur-x.xml"]);
  assert.deepEqual(await paneText(page, ".bv-zf-total"), ["1095.40 CHF"]);
  assert.deepEqual(await paneText(page, ".bv-zf-lines tbody tr"), ["Beratung & Planung8800.00 CHF", "Reisekosten1120.50 CHF"]);
  assert.ok((await paneText(page, ".bv-zf-card"))[0].includes("DE02120300000000202051"));
  assert.equal((await paneText(page, ".bv-unsub-bar"))[0], "Newsletter / Mailingliste erkannt (List-Unsubscribe) Abmelden");
  assert.ok((await paneText(page, "#rdFirstContactBar"))[0].startsWith("Erstkontakt:"));
  assert.deepEqual(await paneText(page, "#rdRsvpBar"), []);

  // A mailto: link of the body composes; others go to the system browser.
  await openRow(page, "Termin");
  assert.ok((await paneText(page, "#rdRsvpBar"))[0].startsWith("Termin-Einladung (.ics)"));
  assert.deepEqual(await paneText(page, "#rdFirstContactBar"), [], "a sender with other mail is no first contact");
  assert.deepEqual(await paneText(page, ".bv-auth-badge"), ["SPF: NONE", "DKIM: NONE", "DMARC: NONE"]);
  await page.context().close();
});

test("mark read: 5 s cancelled by another opening, -1 never, 0 at once with the row's mark", async () => {
  await setPrefs({ markReadDelaySecs: 5 });
  let page = await mainWindow({ clock: true });
  await openRow(page, "Notiz 2");
  await openRow(page, "Notiz 3");
  await page.clock.runFor(6_000);
  await waitFor(async () => (await isRead("Notiz 3")) === true, "the second message read");
  assert.equal(await isRead("Notiz 2"), false, "the first stayed unread");
  await page.context().close();

  await setPrefs({ markReadDelaySecs: -1 });
  page = await mainWindow({ clock: true });
  await env.host.clearCalls();
  await openRow(page, "Notiz 4");
  await page.clock.runFor(20_000);
  assert.equal((await callsOf("set_message_flags")).length, 0);
  await page.context().close();

  // Set in the open window: with the layout "off" a window opens onto its first message.
  page = await mainWindow();
  await page.evaluate(() => import("/assets/main.js").then((m) => m.updateUiPrefs({ markReadDelaySecs: 0, readingPaneLayout: "off" })));
  const row = `#messageList [data-msg-id="${env.ids["Notiz 5"]}"]`;
  assert.ok(await page.$eval(row, (r) => r.classList.contains("unread")));
  await openRow(page, "Notiz 5");
  await page.waitForFunction((s) => !document.querySelector(s).classList.contains("unread"), row);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-bv-reader-open")), "1");
  await page.click("#rdBackToList");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-bv-reader-open")), null);
  await waitFor(async () => (await isRead("Notiz 5")) === true, "marked at once");
  await setPrefs({ readingPaneLayout: "right" });
  await page.context().close();
});

// A stored message answered with fixture crypto states; mail security comes later.
test("crypto banners: ok, warn and bad, EFAIL without buttons, the fingerprint cut to 16", async () => {
  const detail = JSON.parse(JSON.stringify(await env.setup.evaluate((id) => window.runtime.DesktopApi.getMessageDetail(id), env.ids["Ihre Rechnung"])));
  const states = [
    [{ protocol: "openpgp", signed: true, signatureStatus: "valid", encrypted: true, decrypted: true, signerName: "Vendor", fingerprint: "0123456789ABCDEF0123456789ABCDEF", blockRemoteImages: false }, "bv-crypto-banner-ok", "OpenPGP Ende-zu-Ende entschlüsselt · OpenPGP-Signatur verifiziert", "Vendor · FP: 0123456789ABCDEF"],
    [{ protocol: "smime", signed: true, signatureStatus: "unknown", encrypted: false, decrypted: false, signerEmail: "shop@vendor.example", blockRemoteImages: false }, "bv-crypto-banner-warn", "S/MIME signiert (Schlüssel noch nicht im Schlüsselbund)", "shop@vendor.example"],
    [{ protocol: "openpgp", signed: true, signatureStatus: "invalid", encrypted: true, decrypted: true, blockRemoteImages: true, detail: "<b>kaputt</b>" }, "bv-crypto-banner-bad", "OpenPGP Ende-zu-Ende entschlüsselt · OpenPGP-Signatur UNGÜLTIG", null],
  ];
  for (const [crypto, kind, text, signer] of states) {
    const page = await mainWindow({
      routes: [[/\/_ipc\/invoke\/get_message_detail$/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, v: { ...detail, crypto } }) })]],
    });
    await openRow(page, "Ihre Rechnung");
    const banner = await page.evaluate(() => {
      const b = document.querySelector("#readerPane .bv-crypto-banner");
      return { classes: [...b.classList], text: b.querySelector(".bv-crypto-text").textContent, signer: b.querySelector(".bv-crypto-signer")?.textContent ?? null, detail: b.querySelector(".bv-crypto-detail")?.innerHTML ?? null };
    });
    assert.ok(banner.classes.includes(kind), `${kind}: ${banner.classes}`);
    assert.equal(banner.text, text);
    assert.equal(banner.signer, signer);
    if (crypto.blockRemoteImages) {
      assert.equal(banner.detail, "&lt;b&gt;kaputt&lt;/b&gt;");
      const warn = await paneText(page, ".bv-banner-warn");
      assert.deepEqual(warn, ["EFAIL-Schutz aktiv: 1 externe(s) Bild(er) wurden dauerhaft blockiert, da diese verschlüsselte Nachricht nicht authentifiziert bzw. ohne gültige Signatur vorliegt."]);
      assert.equal(await page.$$eval("#readerPane .bv-banner-warn button", (b) => b.length), 0);
    }
    await page.context().close();
  }
});

test("server-only rows: the detail at the folder's prefix with the id encoded; a failed one shows the snippet", async () => {
  const { server } = env;
  const added = await env.setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  server.route("GET", "/api/mail/shared-mailboxes", {
    json: { mailboxes: [{ ownerId: "o1", displayName: "Team", email: "team@example.org", permissions: ["read", "write"], folders: [{ id: "in", name: "INBOX", specialUse: "inbox" }] }] },
  });
  const rows = [
    { id: "a?1", subject: "Vom Server", from: "k@example.org", snippet: "Kurz", receivedAtUtc: "2026-05-01T10:00:00Z", seen: true },
    { id: "b#2", subject: "Kaputt", from: "k@example.org", snippet: "<i>Vorschau</i>", receivedAtUtc: "2026-05-01T09:00:00Z", seen: true },
  ];
  server.route("GET", "/api/mail/folders/in/messages?limit=80", { json: { items: rows } });
  server.route("GET", "/api/mail/messages/a%3F1", { json: { htmlBody: "<p>Voller Text</p>", cc: "c@example.org", spfResult: "PASS", dkimResult: "Fail", dkimDomain: "example.org" } });
  server.route("GET", "/api/mail/messages/b%232", { status: 500, json: { message: "kaputt" } });
  const page = await mainWindow();
  await page.click('[data-extra-folder-id="shared:o1:in"] .bv-tree-lbl');
  await page.waitForFunction(() => document.getElementById("activeFolderCount").textContent === "2");
  env.ids["Vom Server"] = "remote:shared:o1:in:a?1";
  env.ids.Kaputt = "remote:shared:o1:in:b#2";
  await openRow(page, "Vom Server");
  await page.waitForFunction(() => document.getElementById("emailBodyHost").shadowRoot?.textContent.includes("Voller Text"));
  assert.deepEqual(await paneText(page, ".bv-auth-badge"), ["SPF: PASS", "DKIM: FAIL (example.org)", "DMARC: NONE"]);
  assert.ok((await paneText(page, ".bv-reader-to"))[0].endsWith(" · CC: c@example.org"));
  await openRow(page, "Kaputt");
  await page.waitForFunction(() => document.getElementById("emailBodyHost").shadowRoot?.querySelector("pre")?.textContent === "<i>Vorschau</i>");
  assert.deepEqual(await paneText(page, ".bv-auth-badge"), ["SPF: NONE", "DKIM: NONE", "DMARC: NONE"]);
  assert.equal(server.requestsTo("GET", "/api/mail/messages/b%232").length, 1);
  await page.context().close();
  await env.setup.evaluate((id) => window.runtime.DesktopApi.deleteAccount(id), added.id);
});
