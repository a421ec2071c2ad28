// "Dateien" on an attachment against the real core: a server account's message
// synchronised from the fake's REST mail stores its attachment in the personal space,
// from the reading pane and from a reader window; the button is absent offline, for an
// IMAP message on Dovecot, and when the server's modules leave files out; a server
// without spaces gives the core's refusal.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed, waitFor } from "./support/host.mjs";
import { toastSays } from "./support/server_views.mjs";

const env = {};
const REPORT = Buffer.from("Quartalsbericht: alles gut.\n");

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    const body = ["--b", "Content-Type: text/plain", "", "Anbei.", "--b", "Content-Type: text/plain; name=imap.txt", "Content-Disposition: attachment; filename=imap.txt", "", "imap bytes", "--b--"].join("\r\n");
    await s.append("INBOX", [`From: Bob <bob@partner.example>`, `To: ${IMAP_USER.email}`, "Subject: IMAP mit Anhang", `Date: ${new Date(Date.UTC(2026, 4, 2)).toUTCString()}`, "Message-ID: <imap-att@partner.example>", "MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b"', "", body, ""].join("\r\n"));
  });
  env.server = await startCollabServer({ models: true });
  env.server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }] });
  env.server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
  env.server.route("GET", "/api/mail/messages/srv-1", {
    json: {
      subject: "Bericht vom Server",
      fromName: "Eve",
      from: "eve@example.org",
      to: "anna@example.org",
      receivedAtUtc: "2026-05-03T09:00:00Z",
      textBody: "Der Bericht hängt an.",
      attachments: [{ fileName: "bericht.txt", contentType: "text/plain", contentBase64: REPORT.toString("base64") }],
    },
  });
  env.server.route("GET", "/api/mail/modules", { json: { files: true } });
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  env.imap = await api("addAccount", env.dovecot.accountInput());
  env.account = await api("addAccount", env.server.accountInput());
  await waitFor(async () => (await rowsOf(env.account.id)).length === 1, "the server account's synchronisation");
  await waitFor(async () => (await rowsOf(env.imap.id)).length === 1, "the IMAP account's synchronisation");
});

after(async () => {
  for (const peer of [env.browser, env.host, env.server, env.dovecot]) await peer?.close();
});

function api(method, ...args) {
  return env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
}
async function rowsOf(accountId) {
  const rows = [];
  for (const f of await api("listFolders", accountId)) rows.push(...(await api("listMessages", { folderId: f.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 100, offset: 0 })));
  return rows;
}
const setOffline = async (value) => api("saveSettings", { ...(await api("getSettings")), offlineMode: value });

async function paneOf(accountId) {
  const [row] = await rowsOf(accountId);
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await subscribed(env.host, "mail:updated");
  await page.waitForSelector(`#folderTree [data-folder-id="${row.folderId}"] .bv-tree-lbl`);
  await page.click(`#folderTree [data-folder-id="${row.folderId}"] .bv-tree-lbl`);
  await page.click(`#messageList [data-msg-id="${row.id}"]`);
  await page.waitForFunction((s) => document.querySelector("#readerPane .bv-reader-subject")?.textContent === s, row.subject);
  await page.waitForSelector("#readerPane .bv-att-pill");
  return { page, row };
}

const buttonLabels = (page) => page.$$eval(".bv-att-pill .bv-att-btn", (l) => l.map((b) => b.textContent));

test("the reading pane stores a server attachment in the personal space; IMAP mail has no such button", async () => {
  env.server.resetModels();
  const { page } = await paneOf(env.account.id);
  await page.waitForSelector("[data-cloud-att]");
  assert.deepEqual(await buttonLabels(page), ["Vorschau", "Dateien", "Speichern"]);
  await page.click("[data-cloud-att]");
  await toastSays(page, '"bericht.txt" in Ihren brivant Dateien gespeichert.');
  assert.deepEqual(env.server.files.file("sp-personal", "/bericht.txt").bytes, REPORT);
  assert.equal(env.server.requestsTo("PUT", "/api/files/content").at(-1).query, "space=sp-personal&path=%2Fbericht.txt&overwrite=1");
  await page.context().close();

  const imap = await paneOf(env.imap.id);
  assert.deepEqual(await buttonLabels(imap.page), ["Vorschau", "Speichern"]);
  await imap.page.context().close();

  // A server without any space to take the file: the core's refusal inside the frame.
  env.server.route("GET", "/api/files/spaces", { json: { spaces: [] } });
  const again = await paneOf(env.account.id);
  await again.page.click("[data-cloud-att]");
  await toastSays(again.page, "Speichern in Dateien fehlgeschlagen: Kein persönlicher Dateien-Bereich auf dem Server gefunden.");
  env.server.unroute("GET", "/api/files/spaces");
  await again.page.context().close();
});

test("the button is absent offline and when the server's modules leave files out", async () => {
  await setOffline(true);
  try {
    const { page } = await paneOf(env.account.id);
    assert.deepEqual(await buttonLabels(page), ["Vorschau", "Speichern"]);
    await page.context().close();
  } finally {
    await setOffline(false);
  }
  env.server.route("GET", "/api/mail/modules", { json: { files: false } });
  try {
    const { page } = await paneOf(env.account.id);
    await waitFor(() => env.server.requestsTo("GET", "/api/mail/modules").length > 0, "the modules answer");
    await page.waitForFunction(() => document.querySelector("#readerPane .bv-att-pill") && !document.querySelector("[data-cloud-att]"));
    await page.context().close();
  } finally {
    env.server.route("GET", "/api/mail/modules", { json: { files: true } });
  }
});

test("a reader window of a server message stores the attachment too", async () => {
  env.server.resetModels();
  const [row] = await rowsOf(env.account.id);
  const page = await openWindow(env.browser, env.host, "reader-0000cafe", { page: `reader.html?id=${encodeURIComponent(row.id)}`, boundMessageId: row.id });
  await page.waitForSelector("[data-cloud-att]");
  assert.deepEqual(await buttonLabels(page), ["Vorschau", "Dateien", "Speichern"]);
  await page.click("[data-cloud-att]");
  await page.waitForFunction(() => document.getElementById("toast")?.textContent === '"bericht.txt" in Ihren brivant Dateien gespeichert.');
  assert.deepEqual(env.server.files.file("sp-personal", "/bericht.txt").bytes, REPORT);
  await page.context().close();
});
