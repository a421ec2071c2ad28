// The cloud files tab against the real core and the collaboration server fake's files
// model: the connect page, the drive (spaces, listing, layouts, filter, read-only
// spaces), uploads and drops, every action with its texts, Secure Share, late answers
// after a switch, hostile server texts and the keyboard.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed, waitFor } from "./support/host.mjs";

const env = {};
const MB = 1024 * 1024;

before(async () => {
  env.dir = await mkdtemp(path.join(tmpdir(), "bv-files-"));
  env.server = await startCollabServer({ cloud: true, users: [{ email: "anna.b@example.org", password: "secret" }] });
  env.host = await startHost();
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
});

after(async () => {
  for (const peer of [env.browser, env.host, env.server]) await peer?.close();
  await rm(env.dir, { recursive: true, force: true });
});

const api = (method, ...args) => env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);

async function mainWindow() {
  env.server.resetFiles();
  env.files = env.server.files;
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.exposeFunction("__bvFlag", () => (env.flagged = true));
  await subscribed(env.host, "mail:updated");
  return page;
}

async function filesTab(page) {
  await page.click('#appRail [data-tab="files"]');
  await page.waitForSelector("#tabFiles [data-file-space], #tabFiles #btnGoMailSuite");
}

const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast")?.firstChild?.textContent === t, text, { timeout: 15_000 }).catch(async () => {
    throw new Error(`toast "${await page.textContent("#toast")}" instead of "${text}"`);
  });

const rowNames = (page) => page.$$eval("#filesRows [data-file-row] .bv-file-label, #filesRows .bv-file-up span", (els) => els.map((e) => e.textContent));
const waitRows = (page, names) =>
  waitFor(async () => JSON.stringify(await rowNames(page)) === JSON.stringify(names), `rows ${names.join(", ")}`).catch(async () => {
    throw new Error(`rows ${JSON.stringify(await rowNames(page))} instead of ${JSON.stringify(names)}`);
  });
const rowButton = (name, act) => `#filesRows tr:has(.bv-file-label[title="${name}"]) [data-file-act="${act}"]`;

async function answerPrompt(page, value) {
  await page.waitForSelector("#bvPromptOverlay input");
  await page.fill("#bvPromptOverlay input", value);
  await page.click('#bvPromptOverlay button[type="submit"]');
}

test("without a server account the connect page shows, and its button goes back to mail", async () => {
  const page = await mainWindow();
  // Without any account the wizard opens first.
  await page.waitForSelector("#accountModal:not(.hidden)");
  await page.keyboard.press("Escape");
  await filesTab(page);
  assert.equal(await page.textContent("#tabFiles h3"), "Cloud-Dateien & Secure Share");
  assert.equal(await page.$$eval("#tabFiles .bv-suite-feature-list li", (l) => l.length), 4);
  await page.click("#btnGoMailSuite");
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "mail");
  await page.context().close();
  env.account = await api("addAccount", env.server.accountInput());
});

test("the drive lists folders first, then files in locale order, with their type pills and the storage bar", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  const pills = await page.$$eval("#filesRows .bv-file-pill", (els) => els.map((e) => [e.textContent, e.getAttribute("style")]));
  assert.deepEqual(pills.map((p) => p[0]), ["DIR", "DIR", "PDF", "DOC", "TXT"]);
  assert.match(pills[2][1], /color:#DC2626;background:#DC262618;border-color:#DC262638/);
  assert.equal(await page.textContent("#filesStorageBar .bv-quota-share"), "30 %");
  assert.deepEqual(
    await page.$$eval("[data-file-space]", (els) => els.map((e) => e.querySelector(".bv-files-space-badge").textContent)),
    ["Persönlich", "Team-Ordner", "Mit mir geteilt", "S3"],
  );
  assert.equal(await page.textContent('#filesRows tr:has([title="Angebot.pdf"]) .bv-share-tag'), "Geteilt");

  // A click on a row's button does not open the row; a click on a folder row does.
  await page.click('#filesRows tr:has([title="Projekte"]) [data-file-act="link"]');
  await page.waitForSelector("#bvPromptOverlay");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#bvPromptOverlay", { state: "detached" });
  await page.click('#filesRows tr:has([title="Projekte"]) .bv-files-cell-size');
  await waitRows(page, ["Eine Ebene höher (..)", "plan.md"]);
  assert.deepEqual(await page.$$eval(".bv-crumb", (c) => c.map((e) => e.textContent)), ["Meine Dateien", "Projekte"]);
  await page.click('#filesRows [data-file-row="0"]');
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);

  // The filter draws without a request and keeps focus and caret.
  const before = env.server.requests.length;
  await page.click("#filesFilterInput");
  await page.keyboard.type("ot");
  await waitRows(page, ["Angebot.pdf", "notizen.txt"]);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart]), ["filesFilterInput", 2]);
  assert.equal(env.server.requests.length, before);
  await page.fill("#filesFilterInput", "");

  // Grid, then a read-only space: no writing controls, and the office asked for "view".
  await page.click('[data-file-layout="grid"]');
  await page.waitForSelector(".bv-files-grid .bv-file-tile");
  assert.equal(await page.textContent('.bv-file-tile[data-file-row="0"] .bv-file-tile-name'), "Archiv");
  await page.click('[data-file-layout="list"]');
  await page.click('[data-file-space="sp-shared"]');
  await waitRows(page, ["Handbuch.pdf", "Vorlage.docx"]);
  await page.waitForSelector("#filesReadOnlyTag");
  for (const id of ["#btnFileUpload", "#btnFileNewFolder", "#btnFileUploadFolder", "#filesDropOverlay"]) assert.equal(await page.$(id), null, id);
  for (const act of ["versions", "move", "rename", "delete"]) assert.equal(await page.$(`[data-file-act="${act}"]`), null, act);
  await page.click(rowButton("Vorlage.docx", "office"));
  await waitFor(async () => (await callsOf("open_meeting_window")).length === 1, "the office window");
  const office = (await callsOf("open_meeting_window"))[0].args;
  assert.equal(office.title, "Office: Vorlage.docx");
  assert.match(office.url, /mode=view$/);
  assert.ok((await env.host.state()).windows.some((w) => w.startsWith("meeting-")));
  assert.equal(env.server.requestsTo("POST", "/api/mail/wopi/session/file").at(-1).json.mode, "view");
  await page.context().close();
});

test("new folder, rename, move, copy, delete and the trash change the server's tree", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  await page.click("#btnFileNewFolder");
  await answerPrompt(page, "Neu");
  await toastSays(page, 'Ordner "Neu" angelegt.');
  await waitRows(page, ["Archiv", "Neu", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  await page.click("#btnFileNewFolder");
  await answerPrompt(page, "Neu");
  await toastSays(page, "Existiert bereits (HTTP 409)");

  await page.click(rowButton("notizen.txt", "rename"));
  await answerPrompt(page, "notiz.txt");
  await toastSays(page, "Umbenannt.");
  await page.click(rowButton("notiz.txt", "move"));
  await answerPrompt(page, "Archiv");
  await toastSays(page, "Verschoben.");
  assert.deepEqual(env.server.requestsTo("POST", "/api/files/move").at(-1).json, { space: "sp-personal", from: "/notiz.txt", to: "/Archiv" });
  assert.ok(env.files.file("sp-personal", "/Archiv/notiz.txt"));
  await page.click(rowButton("Angebot.pdf", "move"));
  await answerPrompt(page, "  COPY:/Projekte/kopie.pdf ");
  await toastSays(page, "Kopiert.");
  assert.ok(env.files.file("sp-personal", "/Projekte/kopie.pdf"));
  env.server.route("POST", "/api/files/move", { status: 500, json: { message: "Ziel gesperrt" } });
  await page.click(rowButton("Bericht.docx", "move"));
  await answerPrompt(page, "Archiv/b.docx");
  await toastSays(page, "Vorgang fehlgeschlagen: Ziel gesperrt (HTTP 500)");
  env.server.unroute("POST", "/api/files/move");

  await page.click(rowButton("Bericht.docx", "delete"));
  await toastSays(page, "In den Papierkorb verschoben.");
  await page.click("#btnToggleTrash");
  await page.waitForSelector('[data-bv-table="desktop-files-trash"]');
  assert.equal(await page.textContent('[data-bv-table="desktop-files-trash"] tbody td:nth-child(2)'), "/Bericht.docx");
  await page.click("[data-trash-restore]");
  await toastSays(page, "Wiederhergestellt.");
  await page.waitForSelector("text=Der Papierkorb ist leer.");
  assert.ok(env.files.file("sp-personal", "/Bericht.docx"));

  // A failing purge reaches the window's error capture.
  await page.click("#btnToggleTrash");
  await page.click(rowButton("Bericht.docx", "delete"));
  await toastSays(page, "In den Papierkorb verschoben.");
  await page.click("#btnToggleTrash");
  env.server.route("POST", "/api/files/trash/purge", { status: 500, json: { message: "Papierkorb gesperrt" } });
  await env.host.clearCalls();
  await page.click("[data-trash-purge]");
  await waitFor(async () => (await callsOf("diag_record_frontend_error")).some((c) => JSON.stringify(c.args).includes("Papierkorb gesperrt")), "the error capture");
  env.server.unroute("POST", "/api/files/trash/purge");
  await page.click("[data-trash-purge]");
  await toastSays(page, "Endgültig gelöscht.");
  await page.waitForSelector("text=Der Papierkorb ist leer.");
  await page.context().close();
});

test("uploads: picked files, a drop with a large file, and a folder upload store what they may", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await page.click('#filesRows tr:has([title="Projekte"]) .bv-files-cell-size');
  await waitRows(page, ["Eine Ebene höher (..)", "plan.md"]);

  const picked = [path.join(env.dir, "eins.txt"), path.join(env.dir, "zwei.pdf")];
  await writeFile(picked[0], "eins");
  await writeFile(picked[1], "%PDF-1.4 zwei");
  await env.host.scriptOpenDialog(picked);
  await page.click("#btnFileUpload");
  await toastSays(page, "2 Datei(en) erfolgreich hochgeladen.");
  assert.equal(env.files.file("sp-personal", "/Projekte/eins.txt").bytes.toString(), "eins");
  await waitRows(page, ["Eine Ebene höher (..)", "eins.txt", "plan.md", "zwei.pdf"]);

  // The overlay stays through two enters and one leave.
  const drag = (type, files = []) =>
    page.evaluate(
      ({ type, files }) => {
        const data = new DataTransfer();
        for (const [name, size] of files) data.items.add(new File([new Uint8Array(size).fill(65)], name, { type: "text/plain" }));
        if (files.length === 0) data.items.add(new File(["x"], "x.txt"));
        document.getElementById("filesDropZone").dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
      },
      { type, files },
    );
  await drag("dragenter");
  await drag("dragenter");
  await drag("dragleave");
  assert.equal(await page.isVisible("#filesDropOverlay"), true);
  assert.equal(await page.textContent("#filesDropOverlay span"), "Dateien hier ablegen zum Hochladen nach /Projekte");
  await drag("drop", [["klein.txt", 10], ["gross.bin", 30 * MB], ["auch.txt", 3]]);
  assert.equal(await page.isVisible("#filesDropOverlay"), false);
  await toastSays(page, "2 von 3 Datei(en) hochgeladen.");
  assert.equal(env.files.file("sp-personal", "/Projekte/klein.txt").bytes.length, 10);
  assert.equal(env.files.file("sp-personal", "/Projekte/gross.bin"), undefined);
  assert.equal(env.files.file("sp-personal", "/Projekte/auch.txt").bytes.toString(), "AAA");

  // A folder upload: each missing folder once, the large file skipped without a word.
  const folder = path.join(env.dir, "Bilder");
  await rm(folder, { recursive: true, force: true });
  await import("node:fs/promises").then((fs) => fs.mkdir(path.join(folder, "Urlaub"), { recursive: true }));
  await writeFile(path.join(folder, "a.txt"), "a");
  await writeFile(path.join(folder, "Urlaub", "b.txt"), "bb");
  await writeFile(path.join(folder, "Urlaub", "c.txt"), "ccc");
  await writeFile(path.join(folder, "Urlaub", "riesig.bin"), Buffer.alloc(30 * MB));
  const mkdirsBefore = env.server.requestsTo("POST", "/api/files/mkdir").length;
  await page.setInputFiles("#filesFolderInput", folder);
  await toastSays(page, "3 Datei(en) aus Ordner hochgeladen.");
  const made = env.server.requestsTo("POST", "/api/files/mkdir").slice(mkdirsBefore).map((r) => r.json.path);
  assert.deepEqual(made, ["/Projekte/Bilder", "/Projekte/Bilder/Urlaub"]);
  assert.equal(env.files.file("sp-personal", "/Projekte/Bilder/Urlaub/c.txt").bytes.toString(), "ccc");
  assert.equal(env.files.file("sp-personal", "/Projekte/Bilder/Urlaub/riesig.bin"), undefined);
  await page.context().close();
});

test("versions, internal shares, share links, preview, download, the office and WebDAV", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);

  await page.click(rowButton("Angebot.pdf", "versions"));
  await page.waitForSelector("text=Noch keine älteren Versionen gespeichert.");
  await page.click(rowButton("notizen.txt", "versions"));
  await page.waitForSelector("#filesVersionPanel >> text=Versionsverlauf: notizen.txt");
  await page.click("[data-version-restore]");
  await toastSays(page, "Dateiversion wiederhergestellt.");
  assert.equal(env.files.file("sp-personal", "/notizen.txt").bytes.toString(), "alte Notiz\n");

  // Internal share: PUT, then the grant listed with its role label and revoked.
  await page.click(rowButton("Bericht.docx", "share"));
  await page.waitForSelector("#bvGenericOverlay >> text=Aktuell mit niemandem intern geteilt.");
  await page.fill("#shareEmailInput", "ben@example.org");
  await page.selectOption("#shareRoleSelect", "write");
  await page.click("#btnShareSubmit");
  await toastSays(page, "Freigegeben für ben@example.org (Bearbeiten).");
  assert.deepEqual(env.server.requestsTo("PUT", "/api/files/shares").at(-1).json, { space: "sp-personal", path: "/Bericht.docx", granteeEmail: "ben@example.org", access: "write" });
  await page.click(rowButton("Bericht.docx", "share"));
  await page.waitForSelector("#bvGenericOverlay .bv-share-grant >> text=Bearbeiten");
  env.server.route("DELETE", `/api/files/shares/${env.files.shares[0].id}`, { status: 500, json: { message: "Recht bleibt" } });
  await page.click("[data-share-revoke]");
  await toastSays(page, "Widerruf fehlgeschlagen: Recht bleibt (HTTP 500)");
  assert.equal(await page.$("#bvGenericOverlay"), null);
  env.server.unroute("DELETE", `/api/files/shares/${env.files.shares[0].id}`);
  await page.click(rowButton("Bericht.docx", "share"));
  await page.click("[data-share-revoke]");
  await toastSays(page, "Freigabe widerrufen.");
  assert.equal(env.files.shares.length, 0);

  // Share link: an empty password goes out as null; the banner shows the generated one.
  await page.click(rowButton("Angebot.pdf", "link"));
  await answerPrompt(page, "   ");
  await toastSays(page, "Teilen-Link erstellt und kopiert.");
  assert.deepEqual(env.server.requestsTo("POST", "/api/files/link").at(-1).json, { space: "sp-personal", paths: ["/Angebot.pdf"], password: null, expiryDays: 7 });
  await page.waitForSelector("#filesShareBanner >> text=Gen-Pass-42");
  const url = await page.textContent("#filesShareBanner .bv-share-banner-value");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await page.click("#btnCopyShareUrl");
  await toastSays(page, "Teilen-Link kopiert.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${url}\nPasswort: Gen-Pass-42`);
  await page.click(rowButton("Angebot.pdf", "link"));
  await answerPrompt(page, " geheim ");
  await page.waitForSelector("#filesShareBanner >> text=geheim");
  await page.click("#btnDismissShareBanner");
  await page.waitForSelector("#filesShareBanner", { state: "detached" });

  // Preview through the inline download, then saving from it; a plain download to a picked path.
  await page.click(rowButton("notizen.txt", "preview"));
  await page.waitForSelector("#filePreviewOverlay:not(.hidden) >> text=alte Notiz");
  assert.equal(env.server.requestsTo("GET", "/api/files/download").at(-1).query, "space=sp-personal&path=%2Fnotizen.txt&inline=1");
  const saved = path.join(env.dir, "aus-vorschau.txt");
  await env.host.control("POST", "/_test/dialogs", { save: saved });
  await page.click("#btnPreviewDownload");
  await toastSays(page, "Gespeichert: notizen.txt");
  assert.equal(await readFile(saved, "utf8"), "alte Notiz\n");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#filePreviewOverlay.hidden", { state: "attached" });
  const target = path.join(env.dir, "angebot.pdf");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click(rowButton("Angebot.pdf", "download"));
  await toastSays(page, "Gespeichert: Angebot.pdf");
  assert.deepEqual(await readFile(target), env.files.file("sp-personal", "/Angebot.pdf").bytes);

  // The office: "edit" in a writable space; an http editor URL is refused by the core.
  await page.click(rowButton("Bericht.docx", "office"));
  await waitFor(async () => env.server.requestsTo("POST", "/api/mail/wopi/session/file").some((r) => r.json.path === "/Bericht.docx" && r.json.mode === "edit"), "the edit session");
  env.server.route("POST", "/api/mail/wopi/session/file", { json: { url: "http://127.0.0.1/office" } });
  await page.click(rowButton("Bericht.docx", "office"));
  await toastSays(page, "Online Office Fehler: Nur verschlüsselte HTTPS Meeting-URLs auf zulässigen Hosts sind erlaubt.");
  env.server.route("POST", "/api/mail/wopi/session/file", { json: {} });
  await page.click(rowButton("Bericht.docx", "office"));
  await toastSays(page, "WOPI-Server lieferte keine Editor-URL zurück.");
  env.server.unroute("POST", "/api/mail/wopi/session/file");

  await page.click("#btnWebDavMountInfo");
  await toastSays(page, `WebDAV-URL kopiert: ${env.server.url}/dav/files/anna.b/`);
  await page.context().close();
});
