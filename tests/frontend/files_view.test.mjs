// The cloud files tab against the real core and the collaboration server fake's files
// model: the connect page, the drive (spaces, listing, layouts, filter, read-only
// spaces), uploads and drops, every action with its texts, Secure Share, late answers
// after a switch, hostile server texts and the keyboard.
import assert from "node:assert/strict";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { waitFor } from "./support/host.mjs";
import { assertConnectPage, serverViewWindow, toastSays, useServerViewEnv } from "./support/server_views.mjs";

const env = useServerViewEnv({ users: [{ email: "anna.b@example.org", password: "secret" }] });
const MB = 1024 * 1024;
const { api, callsOf } = env;

async function mainWindow(options) {
  const page = await serverViewWindow(env, options);
  env.files = env.server.files;
  return page;
}

async function filesTab(page) {
  await page.click('#appRail [data-tab="files"]');
  await page.waitForSelector("#tabFiles [data-file-space], #tabFiles #btnGoMailSuite");
}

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
  const page = await mainWindow({ account: false });
  await assertConnectPage(page, "files", "Cloud-Dateien & Secure Share", 4);
  await page.context().close();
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
  await mkdir(path.join(folder, "Urlaub"), { recursive: true });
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

test("Secure Share posts the form's body, lists transfers with copy, audit PDF and revoke", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await page.click('[data-files-sub="secureshare"]');
  await page.waitForSelector("text=Noch keine Secure-Share-Transfers vorhanden.");
  await page.selectOption("#ssMode", "Outbound");
  await page.fill("#ssSubject", "Verträge");
  await page.fill("#ssRecipients", " a@example.org; ,b@example.org ,, ");
  await page.fill("#ssExpiry", "");
  await page.setInputFiles("#ssFilesInput", { name: "v.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF v") });
  await page.click('#ssCreateForm button[type="submit"]');
  await toastSays(page, "Secure-Share-Transfer erstellt.");
  const body = env.server.requestsTo("POST", "/api/mail/secureshare/transfers").at(-1).json;
  assert.deepEqual(body, {
    mode: "Outbound",
    subject: "Verträge",
    messageText: "",
    recipients: ["a@example.org", "b@example.org"],
    password: null,
    expiryDays: 7,
    maxDownloadsPerRecipient: 10,
    notifyOnOpen: true,
    notifyOnDownload: true,
    notifyOnUpload: true,
    sendSeparatePasswordMail: false,
    files: [{ fileName: "v.pdf", contentType: "application/pdf", contentBase64: Buffer.from("%PDF v").toString("base64") }],
    linkOnly: false,
  });
  await page.waitForSelector("#filesShareBanner >> text=SS-Gen-7");
  await page.waitForSelector('[data-files-sub="secureshare"] >> text=Secure Share (1)');
  assert.match(await page.textContent(".bv-share-transfer"), /Empfänger: a@example.org, b@example.org\s+Gültig bis: 2026-04-08 0 Downloads/);

  await page.fill("#ssSubject", "Nur Link");
  await page.click('#ssCreateForm button[type="submit"]');
  await toastSays(page, "Secure-Share-Transfer erstellt.");
  const second = env.server.requestsTo("POST", "/api/mail/secureshare/transfers").at(-1).json;
  assert.deepEqual([second.mode, second.recipients, second.linkOnly, second.files, second.expiryDays], ["UploadRequest", [], true, null, 7]);

  await page.click('[data-ss-copy="0"]');
  await toastSays(page, "Transfer-Link kopiert.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), env.files.transfers[0].portalUrl);
  const audit = path.join(env.dir, "audit.pdf");
  await env.host.control("POST", "/_test/dialogs", { save: audit });
  await page.click('[data-ss-audit="0"]');
  await toastSays(page, "Audit-Zertifikat gespeichert.");
  assert.equal((await callsOf("pick_and_download_space_file")).at(-1).args.suggestedName, `secureshare-audit-${env.files.transfers[0].id}.pdf`);
  assert.equal(await readFile(audit, "utf8"), `%PDF-1.4 audit ${env.files.transfers[0].id}`);
  await page.click('[data-ss-revoke="0"]');
  await toastSays(page, "Transfer widerrufen.");
  assert.equal(env.server.requestsTo("DELETE", `/api/mail/secureshare/transfers/${env.files.transfers[0].id}`).at(-1).query, "deleteFiles=true");
  await page.waitForSelector(".bv-share-transfer .bv-tag-danger >> text=Widerrufen");

  // A file the page cannot read: the read error as a toast, the form keeps its fields.
  await page.fill("#ssSubject", "Unlesbar");
  await page.evaluate(() => {
    const input = document.querySelector("#tabFiles #ssFilesInput");
    const data = new DataTransfer();
    data.items.add(new File(["x"], "weg.txt"));
    input.files = data.files;
    FileReader.prototype.readAsDataURL = function () {
      setTimeout(() => this.onerror?.(new ProgressEvent("error")), 0);
    };
  });
  const posts = env.server.requestsTo("POST", "/api/mail/secureshare/transfers").length;
  await page.click('#ssCreateForm button[type="submit"]');
  await toastSays(page, "Datei konnte nicht gelesen werden.");
  assert.equal(await page.inputValue("#ssSubject"), "Unlesbar");
  assert.equal(env.server.requestsTo("POST", "/api/mail/secureshare/transfers").length, posts);
  await page.context().close();
});

test("a late spaces or listing answer is not drawn, and a drop goes to the space and path on screen", async () => {
  const page = await mainWindow();
  let release;
  env.server.route("GET", "/api/files/spaces", { wait: new Promise((r) => (release = r)) });
  await page.click('#appRail [data-tab="files"]');
  // The page shows without spaces until the answer comes.
  await page.waitForSelector("#tabFiles .bv-files-sidebar");
  assert.equal(await page.$("[data-file-space]"), null);
  release();
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  env.server.unroute("GET", "/api/files/spaces");

  // The listing of "Archiv" is held back while the user opens "Projekte".
  let releaseArchiv;
  env.server.route("GET", "/api/files/list?space=sp-personal&path=%2FArchiv", { wait: new Promise((r) => (releaseArchiv = r)) });
  await page.click('#filesRows tr:has([title="Archiv"]) .bv-files-cell-size');
  await waitFor(() => env.server.requestsTo("GET", "/api/files/list").some((r) => r.query.endsWith("%2FArchiv")), "the held listing");
  await page.click('.bv-crumb[data-crumb="/"]');
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  await page.click('#filesRows tr:has([title="Projekte"]) .bv-files-cell-size');
  await waitRows(page, ["Eine Ebene höher (..)", "plan.md"]);
  const listings = env.server.requestsTo("GET", "/api/files/list").length;
  releaseArchiv();
  await waitFor(() => env.server.requests.filter((r) => r.path === "/api/files/list").length === listings, "the late answer");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await waitRows(page, ["Eine Ebene höher (..)", "plan.md"]);
  assert.deepEqual(await page.$$eval(".bv-crumb", (c) => c.map((e) => e.textContent)), ["Meine Dateien", "Projekte"]);
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["hier"], "hier.txt"));
    document.getElementById("filesDropZone").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
  });
  await toastSays(page, "1 von 1 Datei(en) hochgeladen.");
  assert.ok(env.files.file("sp-personal", "/Projekte/hier.txt"));
  env.server.unroute("GET", "/api/files/list?space=sp-personal&path=%2FArchiv");

  // A failing listing: the error box under the top bar, the sidebar stays; the next load clears it.
  env.server.route("GET", "/api/files/list", { status: 500, json: { message: "Speicher offline" } });
  await page.click('[data-file-space="sp-team"]');
  await page.waitForSelector("#filesError >> text=Speicher offline (HTTP 500)");
  assert.ok(await page.$('[data-file-space="sp-team"].active'));
  env.server.unroute("GET", "/api/files/list");
  await page.click('[data-file-space="sp-team"]');
  await page.waitForSelector(`text=Dieser Ordner ist leer. Ziehen Sie Dateien per Drag & Drop hierher oder klicken Sie auf "Hochladen".`);
  assert.equal(await page.$("#filesError"), null);
  await page.click("#btnToggleTrash");
  await page.waitForSelector("text=Der Papierkorb ist leer.");
  await page.context().close();
});

test("hostile server texts stay text, and a name with a path is offered to the save dialog bare", async () => {
  const page = await mainWindow();
  const flag = "window.__bvFlag()";
  env.server.route("GET", "/api/files/spaces", {
    json: { spaces: [{ id: 'x" onmouseover="__bvFlag()', name: `<img src=x onerror=${flag}>`, kind: `<b onclick=${flag}>k</b>` }], usage: { usedBytes: 5, quotaBytes: 0 } },
  });
  env.server.route("GET", "/api/files/list", {
    json: {
      path: `/<svg onload=${flag}>`,
      items: [
        { name: `<img src=x onerror=${flag}>.pdf`, path: "/a.pdf", size: 3, modifiedBy: `<img src=x onerror=${flag}>` },
        { name: "../../.profile", path: "/../../.profile", size: 1 },
        { name: 'a\\b.txt"><script>__bvFlag()</script>', size: 1 },
      ],
    },
  });
  await filesTab(page);
  await page.waitForSelector("#filesRows [data-file-row]");
  assert.equal(await page.$$eval("#tabFiles img, #tabFiles script, #tabFiles b, #tabFiles [onerror], #tabFiles [onload], #tabFiles [onmouseover]", (l) => l.length), 0);
  assert.equal(await page.textContent(".bv-files-space-name"), `<img src=x onerror=${flag}>`);
  assert.ok((await rowNames(page)).includes(`<img src=x onerror=${flag}>.pdf`));
  assert.equal(await page.$("#filesStorageBar"), null);
  await page.hover(".bv-files-space");
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click(rowButton("../../.profile", "download"));
  await waitFor(async () => (await callsOf("pick_and_download_space_file")).length > 0, "the download");
  const call = (await callsOf("pick_and_download_space_file")).at(-1).args;
  assert.equal(call.suggestedName, ".profile");
  assert.equal(call.apiPath, "/api/files/download?space=x%22%20onmouseover%3D%22__bvFlag()&path=%2F..%2F..%2F.profile");
  assert.equal(env.flagged, undefined);
  env.server.unroute("GET", "/api/files/spaces");
  env.server.unroute("GET", "/api/files/list");

  // A share URL of javascript: is text in the banner, never a link.
  env.server.route("GET", "/api/files/list", { json: { path: "/", items: [{ name: "a.txt", path: "/a.txt" }] } });
  env.server.route("POST", "/api/files/link", { json: { url: "javascript:__bvFlag()", generatedPassword: `<img src=x onerror=${flag}>` } });
  await page.click(".bv-files-space");
  await page.waitForSelector('[data-file-space="sp-personal"].active');
  await page.click(rowButton("a.txt", "link"));
  await answerPrompt(page, "");
  await page.waitForSelector("#filesShareBanner");
  assert.equal(await page.$$eval("#filesShareBanner a, #filesShareBanner img", (l) => l.length), 0);
  assert.equal(await page.textContent("#filesShareBanner .bv-share-banner-value"), "javascript:__bvFlag()");
  assert.equal(env.flagged, undefined);
  env.server.unroute("GET", "/api/files/list");
  env.server.unroute("POST", "/api/files/link");

  // A transfer whose subject and recipients carry markup.
  env.server.route("GET", "/api/mail/secureshare/transfers", {
    json: { transfers: [{ id: "t/1", subject: `"><svg onload=${flag}>`, recipients: [`<img src=x onerror=${flag}>`], portalUrl: "javascript:__bvFlag()", downloadCount: 1 }] },
  });
  await page.click('[data-files-sub="secureshare"]');
  await page.waitForSelector(".bv-share-transfer");
  assert.equal(await page.textContent(".bv-share-transfer strong"), `"><svg onload=${flag}>`);
  assert.equal(await page.$$eval("#tabFiles [onload], #tabFiles [onerror], #tabFiles img, #tabFiles .bv-share-transfer a", (l) => l.length), 0);
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click('[data-ss-audit="0"]');
  await waitFor(async () => (await callsOf("pick_and_download_space_file")).some((c) => c.args.apiPath.includes("t%2F1")), "the audit download");
  const audit = (await callsOf("pick_and_download_space_file")).at(-1).args;
  assert.deepEqual([audit.apiPath, audit.suggestedName], ["/api/mail/secureshare/transfers/t%2F1/audit-pdf", "1.pdf"]);
  assert.equal(env.flagged, undefined);
  env.server.unroute("GET", "/api/mail/secureshare/transfers");
  await page.context().close();
});

test("light and dark: the drive, grid, trash, Secure Share, the share dialog and the drop overlay take the sheet's tokens", async () => {
  const seen = {};
  // The theme follows the browser's scheme.
  await api("saveSettings", { ...(await api("getSettings")), theme: "system" });
  for (const scheme of ["light", "dark"]) {
    const page = await mainWindow({ colorScheme: scheme });
    await filesTab(page);
    await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    const token = (name) =>
      page.evaluate((name) => {
        const probe = document.createElement("div");
        probe.style.background = `var(${name})`;
        probe.style.borderColor = `var(${name})`;
        document.body.append(probe);
        const color = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return color;
      }, name);
    const style = (selector, prop = "background-color") => page.$eval(selector, (el, prop) => getComputedStyle(el).getPropertyValue(prop), prop);
    // Waits for the look, so a redraw between two reads cannot hand over a detached element.
    const takes = (selector, want, prop = "background-color") =>
      page
        .waitForFunction(([selector, prop, want]) => { const el = document.querySelector(selector); return !!el && getComputedStyle(el).getPropertyValue(prop) === want; }, [selector, prop, want], { timeout: 10_000 })
        .catch(async () => assert.fail(`${selector} ${prop}: ${await style(selector, prop).catch(() => "none")} instead of ${want}`));
    const tokens = { surface: await token("--surface"), surface2: await token("--surface-2"), accent: await token("--accent"), accentSoft: await token("--accent-soft"), text: await token("--text") };
    await takes(".bv-files-main", tokens.surface);
    await takes(".bv-files-sidebar", tokens.surface2);
    await takes(".bv-files-table th", tokens.surface2);
    await takes(".bv-file-label", tokens.text, "color");
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["x"], "x.txt"));
      document.getElementById("filesDropZone").dispatchEvent(new DragEvent("dragenter", { bubbles: true, cancelable: true, dataTransfer: data }));
    });
    await takes("#filesDropOverlay", tokens.accentSoft);
    await takes("#filesDropOverlay", tokens.accent, "border-top-color");
    await page.click('[data-file-layout="grid"]');
    await page.waitForSelector(".bv-file-tile");
    await takes(".bv-file-tile", tokens.surface);
    await page.click('[data-file-layout="list"]');
    await page.click(rowButton("Angebot.pdf", "share"));
    await page.waitForSelector("#bvGenericOverlay .bv-share-grants");
    await takes("#bvGenericOverlay .bv-modal", tokens.surface);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#bvGenericOverlay", { state: "detached" });
    await page.click("#btnToggleTrash");
    await page.waitForSelector(".bv-files-empty");
    await takes(".bv-files-main", tokens.surface);
    await page.click('[data-files-sub="secureshare"]');
    await page.waitForSelector("#ssCreateForm");
    await takes("#ssCreateForm", tokens.surface);
    seen[scheme] = tokens;
    await page.context().close();
  }
  for (const key of ["surface", "surface2", "text"]) assert.notEqual(seen.light[key], seen.dark[key], key);
});

test("the account picker starts the other account at its first space, and drops the first one's late listing", async () => {
  const second = await startCollabServer({ models: true, users: [{ email: "carl@example.org", password: "pw" }] });
  try {
    const other = await api("addAccount", second.accountInput());
    const page = await mainWindow();
    second.files.removeSpace("personal");
    await filesTab(page);
    await page.selectOption("#filesAccountPicker", env.account.id);
    await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
    await page.click('#filesRows tr:has([title="Projekte"]) .bv-files-cell-size');
    await waitRows(page, ["Eine Ebene höher (..)", "plan.md"]);
    let release;
    env.server.route("GET", "/api/files/list?space=sp-personal&path=%2FProjekte", { wait: new Promise((r) => (release = r)) });
    await page.click('.bv-crumb[data-crumb="/Projekte"]');
    await waitFor(() => env.server.requestsTo("GET", "/api/files/list").some((r) => r.query.endsWith("%2FProjekte")), "the held listing");
    await page.selectOption("#filesAccountPicker", other.id);
    await page.waitForSelector('[data-file-space="sp-team"].active');
    assert.deepEqual(await page.$$eval(".bv-crumb", (c) => c.map((e) => e.textContent)), ["Marketing"]);
    const seen = env.server.requests.length;
    release();
    await waitFor(() => env.server.requests.length >= seen, "the late answer");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.$$eval(".bv-crumb", (c) => c.map((e) => e.textContent)), ["Marketing"]);
    await page.waitForSelector(".bv-files-empty");
    assert.equal(await page.$('[data-file-space="sp-personal"]'), null);
    env.server.unroute("GET", "/api/files/list?space=sp-personal&path=%2FProjekte");
    await page.selectOption("#filesAccountPicker", env.account.id);
    await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
    await page.context().close();
    await api("deleteAccount", other.id);
  } finally {
    await second.close();
  }
});

test("the keyboard: digit 8 opens the tab, Enter opens rows, arrows walk a 10,000-file folder drawn near the viewport", async () => {
  const page = await mainWindow();
  env.files.seedFolder("sp-personal", "/Viele", 10_000);
  await page.waitForSelector('#appRail [data-tab="files"]');
  await page.keyboard.press("8");
  await waitRows(page, ["Archiv", "Projekte", "Viele", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  await page.focus('#filesRows [data-file-row="2"]');
  await page.keyboard.press("Enter");
  await waitFor(async () => (await page.$$("#filesRows [data-file-row]")).length > 10, "the large folder");
  const drawn = await page.$$eval("#filesRows [data-file-row]", (l) => l.length);
  assert.ok(drawn < 80, `${drawn} rows in the page`);
  await page.focus('#filesRows [data-file-row="1"]');
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fileRow), "2");
  await page.keyboard.press("End");
  await page.waitForFunction(() => document.activeElement?.dataset.fileRow === "10000");
  assert.equal(await page.evaluate(() => document.activeElement.querySelector(".bv-file-label").textContent), "datei-09999.txt");
  assert.ok((await page.$$eval("#filesRows [data-file-row]", (l) => l.length)) < 80);
  await page.click('[data-file-layout="grid"]');
  await page.waitForSelector(".bv-file-tile");
  assert.ok((await page.$$eval(".bv-file-tile", (l) => l.length)) < 200);
  await page.click('[data-file-layout="list"]');

  // Tab walks from the sub-view switch through the spaces to the crumbs.
  await page.focus('[data-files-sub="drive"]');
  const stops = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    stops.push(await page.evaluate(() => document.activeElement.dataset.fileSpace ?? document.activeElement.dataset.crumb ?? document.activeElement.id));
  }
  for (const stop of ["sp-personal", "sp-team", "btnToggleTrash", "/", "/Viele", "filesFilterInput"]) assert.ok(stops.includes(stop), `${stop} in ${stops}`);
  await page.context().close();
});

// Last in this file: it leaves the vault encrypted.
test("locking the vault drops the share banner with its password", async () => {
  const page = await mainWindow();
  await filesTab(page);
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  await page.click(rowButton("Angebot.pdf", "link"));
  await answerPrompt(page, "Tresor-Test-1");
  await page.waitForSelector("#filesShareBanner >> text=Tresor-Test-1");
  const password = "Dateien-Tresor-2026!";
  await api("enableLocalEncryption", password);
  await api("lockLocalEncryption");
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  assert.equal(await page.$("#filesShareBanner"), null);
  assert.equal(await page.textContent("#tabFiles"), "");
  await api("unlockLocalEncryption", password);
  await page.waitForSelector("#lockOverlay.hidden", { state: "attached" });
  await filesTab(page);
  await waitRows(page, ["Archiv", "Projekte", "Angebot.pdf", "Bericht.docx", "notizen.txt"]);
  assert.equal(await page.$("#filesShareBanner"), null);
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes("Tresor-Test-1")), false);
  await page.context().close();
});
