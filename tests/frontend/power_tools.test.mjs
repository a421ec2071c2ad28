// The mail power tools against the real core: an IMAP account on Dovecot and a server
// account on the route-table stand-in. The structured search on both roads, the sweep on
// both roads, the server's phishing check, the PDF exports through scripted save dialogs,
// from the main window and from the reader window, with hostile texts kept as text.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "./support/host.mjs";

const env = {};
const PDF = Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.alloc(3000, 0x20)]);
const HOSTILE = "<img src=x onerror=window.__pwned=1>";

const wire = (n, subject, from, day, extra = "") =>
  [`From: ${from}`, `To: ${IMAP_USER.email}`, `Subject: ${subject}`, `Date: ${new Date(Date.UTC(2026, 2, day, 9)).toUTCString()}`, `Message-ID: <pt-${n}@example.org>`, extra, "", `Text ${n}.`, ""]
    .filter((line, i) => i !== 5 || line !== "")
    .join("\r\n");

const SERVER_MAIL = [
  { id: "srv-1", subject: "Q3/Report: final", fromName: "Eve", from: "eve@example.org", to: "anna@example.org", seen: true },
  { id: "srv-2", subject: "Angebot", fromName: `${HOSTILE}Mallory`, from: "mallory@evil.example", to: "anna@example.org", seen: true },
];
// Found by the server's search only: never synchronised.
const ARCHIVED = { id: "srv-9", subject: `${HOSTILE} Archivfund`, fromName: `${HOSTILE}Old`, from: "old@example.org", to: "anna@example.org", snippet: `${HOSTILE}alt`, seen: false, flagged: true };

before(async () => {
  env.dir = await mkdtemp(path.join(tmpdir(), "bv-power-"));
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    for (const day of [1, 2, 3]) await s.append("INBOX", wire(day, `Newsletter ${day}`, "Bulk Sender <Bulk@News.example>", day));
    for (const day of [4, 5, 6]) await s.append("INBOX", wire(day, `Aktion ${day}`, "Promo <promo@shop.example>", day));
    await s.append("INBOX", wire(7, "Vertrag Nordwind", "Carla Berg <carla@kunde.example>", 7));
    await s.append("Sent", wire(8, "Newsletter alt", "Bulk Sender <bulk@news.example>", 8), "\\Seen");
  });
  env.server = await startCollabServer();
  const { server } = env;
  server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }, { id: "f-arch", name: "Archiv", specialUse: "archive" }] });
  server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: SERVER_MAIL.map((m) => ({ id: m.id })) } });
  server.route("GET", "/api/mail/folders/f-arch/messages?limit=50", { json: { items: [] } });
  for (const m of SERVER_MAIL) server.route("GET", `/api/mail/messages/${m.id}`, { json: { ...m, textBody: "Hallo." } });
  server.routeMailSearch([...SERVER_MAIL, ARCHIVED]);
  server.route("POST", "/api/mail/sweep", { json: {} });
  for (const tail of ["pdf", "conversation/pdf", "court-pdf"]) server.route("GET", `/api/mail/messages/srv-1/${tail}`, { bytes: PDF, contentType: "application/pdf" });

  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(env.setup);
  await api("saveSettings", { ...(await api("getSettings")), language: "de", syncIntervalSecs: 900 });
  env.imap = await api("addAccount", env.dovecot.accountInput());
  env.other = await api("addAccount", server.accountInput());
  await waitFor(async () => (await rowsOf(env.imap.id)).length === 8, "the IMAP account's first synchronisation");
  await waitFor(async () => (await rowsOf(env.other.id)).length === 2, "the server account's synchronisation");
});

after(async () => {
  for (const peer of [env.browser, env.host, env.server, env.dovecot]) await peer?.close();
  await rm(env.dir, { recursive: true, force: true });
});

function api(method, ...args) {
  return env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
}
async function rowsOf(accountId) {
  const rows = [];
  for (const f of await api("listFolders", accountId))
    rows.push(...(await api("listMessages", { folderId: f.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 100, offset: 0 })).map((m) => ({ ...m, use: f.specialUse, folderName: f.name })));
  return rows;
}
const rowBy = async (subject, accountId) => (await rowsOf(accountId)).find((m) => m.subject === subject);

async function mainWindow(routes = []) {
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } }, routes });
  await page.waitForSelector("#messageList [data-msg-id]");
  await loadRuntime(page);
  return page;
}
const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast").firstChild?.textContent === t, text, { timeout: 15_000 }).catch(async () => {
    throw new Error(`toast "${await page.textContent("#toast")}" instead of "${text}"`);
  });
const head = (page) => page.evaluate(() => [document.getElementById("activeFolderTitle").textContent, document.getElementById("activeFolderCount").textContent]);
const listedIds = (page) => page.evaluate(() => [...document.querySelectorAll("#messageList [data-msg-id]")].map((el) => el.dataset.msgId));
const noScriptRan = async (page) => assert.equal(await page.evaluate(() => window.__pwned), undefined);

async function openSearchDialog(page) {
  await page.click("#btnSearchFilters");
  await page.waitForSelector("#bvGenericOverlay #ssQuery");
}

test("the structured search dialog: prefilled, server choices only online with a server account, fields read from its own overlay", async () => {
  const page = await mainWindow();
  await page.fill("#globalSearchInput", "Vertrag");
  // The list's own search runs first, so that it cannot come after the dialog's.
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === 'FTS5-Suche: "Vertrag"');
  await openSearchDialog(page);
  assert.equal(await page.inputValue("#bvGenericOverlay #ssQuery"), "Vertrag");
  assert.equal(await page.isChecked("#bvGenericOverlay #ssServer"), true);
  assert.equal(await page.isChecked("#bvGenericOverlay #ssArchive"), false);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("bvGenericOverlay"));

  // Another view's element with the same id comes first in the page: the dialog reads its own.
  await page.evaluate(() => document.getElementById("tabFiles").insertAdjacentHTML("afterbegin", '<input id="ssSubject" value="falsch">'));
  await openSearchDialog(page);
  await page.fill("#bvGenericOverlay #ssQuery", "");
  await page.uncheck("#bvGenericOverlay #ssServer");
  await page.fill("#bvGenericOverlay #ssSubject", "nordwind");
  await page.click('#bvGenericOverlay button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === "Gefilterte Suche (1)");
  const vertrag = await rowBy("Vertrag Nordwind", env.imap.id);
  assert.deepEqual(await listedIds(page), [vertrag.id]);

  await page.click("#btnOfflineToggle");
  await page.waitForFunction(() => document.getElementById("btnOfflineToggle").classList.contains("offline-on"));
  await openSearchDialog(page);
  assert.equal(await page.locator("#bvGenericOverlay #ssServer, #bvGenericOverlay #ssArchive").count(), 0);
  await page.keyboard.press("Escape");
  await page.click("#btnOfflineToggle");
  await page.waitForFunction(() => !document.getElementById("btnOfflineToggle").classList.contains("offline-on"));
  await page.context().close();
});

test("the server road: set keys only, loaded rows reused, server-only rows kept apart, and the fall-back to the local road", async () => {
  const page = await mainWindow();
  await openSearchDialog(page);
  await page.fill("#bvGenericOverlay #ssQuery", "a");
  await page.fill("#bvGenericOverlay #ssTo", "anna@example.org");
  await page.check("#bvGenericOverlay #ssArchive");
  await page.click('#bvGenericOverlay button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent.startsWith("Server-Suche"));
  const [request] = env.server.requestsTo("GET", "/api/mail/search").slice(-1);
  assert.equal(request.query, "q=a&to=anna%40example.org&includeArchive=true");
  assert.deepEqual(await head(page), ['Server-Suche: "a"', "3"]);
  const srv1 = await rowBy("Q3/Report: final", env.other.id);
  const srv2 = await rowBy("Angebot", env.other.id);
  assert.deepEqual((await listedIds(page)).sort(), [srv1.id, srv2.id, "remote:search:srv-9"].sort());
  // The server-only row shows its texts as text, with the defaults of a missing date.
  const archived = await page.evaluate(async () => {
    const { state } = await import("/assets/main.js");
    const row = state.messages.find((m) => m.id === "remote:search:srv-9");
    return { more: state.hasMoreMessages, subject: row.subject, special: row.folderSpecialUse, isRead: row.isRead, isFlagged: row.isFlagged, fresh: Date.now() - Date.parse(row.receivedAtUtc) < 600_000 };
  });
  assert.deepEqual(archived, { more: false, subject: `${HOSTILE} Archivfund`, special: "custom", isRead: false, isFlagged: true, fresh: true });
  assert.match(await page.textContent("#messageList"), /Archivfund/);
  assert.equal(await page.locator("#messageList img[src='x']").count(), 0);
  await noScriptRan(page);

  // Without a query the title has no colon part; a flag goes as "true".
  await openSearchDialog(page);
  await page.fill("#bvGenericOverlay #ssQuery", "");
  await page.check("#bvGenericOverlay #ssFlagged");
  await page.click('#bvGenericOverlay button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === "Server-Suche");
  assert.equal(env.server.requestsTo("GET", "/api/mail/search").at(-1).query, "flaggedOnly=true");
  assert.deepEqual(await listedIds(page), ["remote:search:srv-9"]);

  env.server.route("GET", "/api/mail/search", { status: 500, json: { message: "Index kaputt" } });
  await openSearchDialog(page);
  await page.fill("#bvGenericOverlay #ssQuery", "Newsletter");
  await page.click('#bvGenericOverlay button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Server-Suche nicht erreichbar, nutze lokale FTS5-Suche: "));
  await page.waitForFunction(() => document.getElementById("activeFolderTitle").textContent === "Gefilterte Suche (4)");
  env.server.routeMailSearch([...SERVER_MAIL, ARCHIVED]);
  await page.context().close();
});

test("the local filter table: sender name and address, recipient, subject, date bounds, attachments, unread, flagged", async () => {
  const rows = [
    { id: "a", fromName: "Bulk Sender", fromAddr: "bulk@news.example", toAddrs: "x@y.example", subject: "Newsletter März", receivedAtUtc: "2026-03-01T09:00:00Z", hasAttachments: true, isRead: false, isFlagged: false },
    { id: "b", fromName: "Carla", fromAddr: "carla@kunde.example", toAddrs: "Anna <anna@example.org>", subject: "Vertrag", receivedAtUtc: "2026-03-07T23:59:59Z", hasAttachments: false, isRead: true, isFlagged: true },
  ];
  const none = { query: "", from: "", to: "", subject: "", dateFrom: "", dateTo: "", hasAttachments: false, unreadOnly: false, flaggedOnly: false };
  const cases = [
    [{}, ["a", "b"]],
    [{ from: "BULK SENDER" }, ["a"]],
    [{ from: "kunde.example" }, ["b"]],
    [{ to: "anna" }, ["b"]],
    [{ subject: "märz" }, ["a"]],
    [{ dateFrom: "2026-03-07" }, ["b"]],
    [{ dateTo: "2026-03-06" }, ["a"]],
    [{ dateFrom: "2026-03-01", dateTo: "2026-03-07" }, ["a", "b"]],
    [{ hasAttachments: true }, ["a"]],
    [{ unreadOnly: true }, ["a"]],
    [{ flaggedOnly: true }, ["b"]],
  ];
  const seen = await env.setup.evaluate(
    async ([list, base, table]) => {
      const { filterRowsByCriteria } = await import("/assets/mailPowerTools.js");
      return table.map(([c]) => filterRowsByCriteria(list, { ...base, ...c }).map((r) => r.id));
    },
    [rows, none, cases],
  );
  assert.deepEqual(seen, cases.map(([, ids]) => ids));
});

async function sweepFrom(page, subject, accountId, choose) {
  const row = await rowBy(subject, accountId);
  // A reload of the list after the window's first sync may redraw the row under the click:
  // press again until the menu is there.
  await waitFor(async () => {
    await page.click(`#messageList [data-msg-id="${row.id}"]`, { button: "right" });
    return page.locator('#contextMenu [data-menu-act="sweep"]').isVisible();
  }, "the message's context menu");
  await page.click('#contextMenu [data-menu-act="sweep"]');
  await page.waitForSelector("#bvGenericOverlay #swTargetFolder");
  assert.equal(await page.isChecked('#bvGenericOverlay input[name="swAct"][value="delete_all"]'), true);
  await choose?.();
  await page.click('#bvGenericOverlay button[type="submit"]');
  return row;
}

test("the server road's sweep posts the action, the folder's remote id only for moving, and the block flag", async () => {
  const page = await mainWindow();
  const bodies = () => env.server.requestsTo("POST", "/api/mail/sweep").map((r) => r.json);
  await sweepFrom(page, "Angebot", env.other.id, async () => {
    // The sender's name with markup stays text.
    assert.equal(await page.textContent("#bvGenericOverlay .bv-sw-name"), `${HOSTILE}Mallory`);
    assert.equal(await page.locator("#bvGenericOverlay img").count(), 0);
    assert.deepEqual(await page.locator("#bvGenericOverlay #swTargetFolder option").evaluateAll((o) => o.map((x) => x.dataset.rid)), ["f-in", "f-arch"]);
  });
  await toastSays(page, "Sweep für mallory@evil.example auf dem brivant Server ausgeführt.");
  await sweepFrom(page, "Angebot", env.other.id, async () => {
    await page.check('#bvGenericOverlay input[value="keep_latest"]');
    await page.check("#bvGenericOverlay #swBlockFuture");
  });
  await waitFor(() => bodies().length === 2, "the second sweep");
  await sweepFrom(page, "Angebot", env.other.id, async () => {
    await page.check('#bvGenericOverlay input[value="move_all"]');
    await page.selectOption("#bvGenericOverlay #swTargetFolder", { label: "Archiv" });
  });
  await waitFor(() => bodies().length === 3, "the third sweep");
  assert.deepEqual(bodies(), [
    { senderAddress: "mallory@evil.example", action: "delete_all", blockSender: false },
    { senderAddress: "mallory@evil.example", action: "keep_latest", blockSender: true },
    { senderAddress: "mallory@evil.example", action: "move_all", blockSender: false, targetFolderId: "f-arch" },
  ]);
  env.server.route("POST", "/api/mail/sweep", { status: 500, json: { message: "Regel voll" } });
  await sweepFrom(page, "Angebot", env.other.id);
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Sweep fehlgeschlagen: ") && document.getElementById("toast").textContent.includes("Regel voll"));
  env.server.route("POST", "/api/mail/sweep", { json: {} });
  await noScriptRan(page);
  await page.context().close();
});

test("the local sweep: keep the newest of the loaded mail, move the rest, and count only the moves that worked", async () => {
  let failFirst = true;
  const page = await mainWindow([
    [
      "**/_ipc/invoke/move_message_to_folder",
      async (route) => {
        if (!failFirst) return route.continue();
        failFirst = false;
        await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "Ordner gesperrt" }) });
      },
    ],
  ]);
  await sweepFrom(page, "Newsletter 2", env.imap.id, () => page.check('#bvGenericOverlay input[value="keep_latest"]'));
  await toastSays(page, "2 Nachricht(en) von Bulk@News.example aufgeräumt.");
  const byName = async () => Object.fromEntries((await rowsOf(env.imap.id)).map((r) => [r.subject, r.use]));
  await waitFor(async () => (await byName())["Newsletter 1"] === "trash", "the moves to the trash");
  const after = await byName();
  assert.deepEqual([after["Newsletter 1"], after["Newsletter 2"], after["Newsletter 3"], after["Newsletter alt"]], ["trash", "trash", "inbox", "sent"]);

  await sweepFrom(page, "Aktion 4", env.imap.id, async () => {
    await page.check('#bvGenericOverlay input[value="move_all"]');
    await page.selectOption("#bvGenericOverlay #swTargetFolder", { label: await page.evaluate(() => [...document.querySelectorAll("#swTargetFolder option")].find((o) => /Archiv|Archive/.test(o.textContent))?.textContent) });
  });
  await toastSays(page, "2 Nachricht(en) von promo@shop.example aufgeräumt. (1 fehlgeschlagen)");
  await waitFor(async () => Object.values(await byName()).filter((use) => use === "archive").length === 2, "the two moves");
  const moved = await byName();
  // The newest message's move was refused: it stays in the inbox.
  assert.deepEqual([moved["Aktion 6"], moved["Aktion 5"], moved["Aktion 4"]], ["inbox", "archive", "archive"]);
  await page.context().close();
});

const phishingPath = "/api/mail/messages/srv-1/phishing-check";

async function phishingDialog(page, answer) {
  env.server.route("POST", phishingPath, answer);
  await page.evaluate(async () => {
    const { runServerPhishingCheck } = await import("/assets/mailPowerTools.js");
    const { state } = await import("/assets/main.js");
    const summary = state.messages.find((m) => m.remoteUid === "srv-1");
    document.getElementById("bvGenericOverlay")?.remove();
    await runServerPhishingCheck({ summary }, (t) => (document.getElementById("toast").textContent = t));
  });
  return page.evaluate(() => {
    const overlay = document.getElementById("bvGenericOverlay");
    if (!overlay) return null;
    return {
      verdict: [overlay.querySelector(".bv-ph-verdict").textContent, overlay.querySelector(".bv-ph-verdict").className.split(" ")[1], overlay.querySelector(".bv-ph-score").textContent],
      auth: [...overlay.querySelectorAll(".bv-ph-auth .bv-tag")].map((t) => t.textContent),
      findings: [...overlay.querySelectorAll(".bv-ph-finding")].map((f) => f.innerText.replace(/\s+/g, " ").trim()),
      empty: overlay.querySelector(".bv-ph-findings .bv-muted-xs:only-child")?.textContent ?? null,
      domains: [...overlay.querySelectorAll(".bv-ph-domain")].map((d) => d.textContent),
    };
  });
}

test("the phishing verdict, score, findings, auth badges and link domains as the server gives them", async () => {
  const page = await mainWindow();
  const verdicts = [
    [{ score: 2.5 }, ["Verdächtig", "bv-auth-none", "(Score: 2.5)"]],
    [{ riskScore: 5 }, ["Phishing-Warnung", "bv-auth-fail", "(Score: 5.0)"]],
    [{ score: 4.9 }, ["Verdächtig", "bv-auth-none", "(Score: 4.9)"]],
    [{}, ["Unauffällig", "bv-auth-pass", "(Score: 0.0)"]],
    [{ verdict: "HIGH", score: 0 }, ["Phishing-Warnung", "bv-auth-fail", "(Score: 0.0)"]],
    [{ level: "warn", score: 9 }, ["Verdächtig", "bv-auth-none", "(Score: 9.0)"]],
    [{ verdict: "clean", score: 9 }, ["Unauffällig", "bv-auth-pass", "(Score: 9.0)"]],
    [{ verdict: "odd", score: 9 }, ["Unauffällig", "bv-auth-pass", "(Score: 9.0)"]],
  ];
  for (const [answer, expected] of verdicts) assert.deepEqual((await phishingDialog(page, { json: answer })).verdict, expected, JSON.stringify(answer));

  const full = await phishingDialog(page, {
    json: {
      verdict: "suspicious",
      score: 3.14,
      auth: { spf: "pass", dkim: "fail" },
      findings: [
        `${HOSTILE}Text-Hinweis`,
        { severity: "high", title: `${HOSTILE}Absender`, detail: "Display-Name weicht ab", points: 2 },
        { severity: "medium", ruleId: "R-17", description: "Link-Ziel neu", scoreDelta: 0.75 },
        { rule: "R-2", reason: "Grund" },
        {},
      ],
      linkDomains: [`evil.example${HOSTILE}`, "ok.example"],
    },
  });
  assert.deepEqual(full.auth, ["SPF: PASS", "DKIM: FAIL", "DMARC: NONE"]);
  assert.deepEqual(full.findings, [`${HOSTILE}Text-Hinweis`, `${HOSTILE}Absender Hoch (+2.0) Display-Name weicht ab`, "R-17 Mittel (+0.8) Link-Ziel neu", "R-2 Info Grund", "Hinweis Info"]);
  assert.deepEqual(full.domains, [`evil.example${HOSTILE}`, "ok.example"]);
  assert.equal(await page.locator("#bvGenericOverlay img").count(), 0);
  const reasons = await phishingDialog(page, { json: { reasons: ["Nur Text"] } });
  assert.deepEqual(reasons.findings, ["Nur Text"]);
  assert.equal((await phishingDialog(page, { json: { verdict: "clean" } })).empty, "Keine Auffälligkeiten durch die Server-Heuristik erkannt.");
  assert.equal(env.server.requestsTo("POST", phishingPath).at(-1).query, "lang=de");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#bvGenericOverlay").count(), 0);

  env.server.route("POST", phishingPath, { status: 503, json: { message: "Heuristik aus" } });
  assert.equal(await phishingDialog(page, { status: 503, json: { message: "Heuristik aus" } }), null);
  assert.match(await page.textContent("#toast"), /^Phishing-Prüfung nicht verfügbar: .*Heuristik aus/);
  await noScriptRan(page);
  await page.context().close();
});

test("the reading pane offers the check and the PDF menu for a server message; the PDFs save under a safe name", async () => {
  const page = await mainWindow();
  const srv1 = await rowBy("Q3/Report: final", env.other.id);
  const imapRow = await rowBy("Vertrag Nordwind", env.imap.id);
  await page.click(`#messageList [data-msg-id="${imapRow.id}"]`);
  await page.waitForFunction(() => document.querySelector("#readerPane .bv-reader-subject")?.textContent === "Vertrag Nordwind");
  assert.equal(await page.locator("#rdPhishingCheck, #rdPdfMenu").count(), 0);
  await page.click(`#messageList [data-msg-id="${srv1.id}"]`);
  await page.waitForFunction(() => document.querySelector("#readerPane .bv-reader-subject")?.textContent === "Q3/Report: final");

  env.server.route("POST", phishingPath, { json: { verdict: "phishing", score: 7 } });
  await page.click("#rdPhishingCheck");
  await page.waitForSelector("#bvGenericOverlay .bv-ph-verdict");
  assert.equal(await page.textContent("#bvGenericOverlay .bv-ph-verdict"), "Phishing-Warnung");
  await page.click("#bvGenericOverlay [data-pt-cancel]");

  const names = await page.evaluate(async () => {
    const { pdfExportName } = await import("/assets/mailPowerTools.js");
    return [pdfExportName("Q3/Report: final", "pdf"), pdfExportName("x".repeat(60), "court"), pdfExportName("", "conversation"), pdfExportName("../../etc/passwd", "pdf")];
  });
  assert.deepEqual(names, ["Q3_Report__final_pdf.pdf", `${"x".repeat(40)}_court.pdf`, "mail_conversation.pdf", "______etc_passwd_pdf.pdf"]);

  for (const [kind, tail] of [["pdf", "/pdf"], ["conversation", "/conversation/pdf"], ["court", "/court-pdf"]]) {
    const target = path.join(env.dir, `${kind}.pdf`);
    await env.host.control("POST", "/_test/dialogs", { save: target });
    await page.click("#rdPdfMenu");
    await page.click(`#contextMenu [data-pdf-kind="${kind}"]`);
    await toastSays(page, `Q3_Report__final_${kind}.pdf gespeichert (3 KB).`);
    assert.deepEqual(await readFile(target), PDF);
    const call = (await env.host.state()).calls.filter((c) => c.command === "pick_and_download_space_file").at(-1);
    assert.deepEqual(call.args, { accountId: env.other.id, apiPath: `/api/mail/messages/srv-1${tail}`, suggestedName: `Q3_Report__final_${kind}.pdf` });
  }
  // The menu sits at the pointer within the window.
  await page.mouse.click(...(await page.locator("#rdPdfMenu").boundingBox().then((b) => [b.x + 5, b.y + 5])));
  const placed = await page.evaluate(() => {
    const menu = document.getElementById("contextMenu");
    return [parseFloat(menu.style.left), parseFloat(menu.style.top), menu.querySelectorAll("[data-pdf-kind]").length];
  });
  const box = await page.locator("#rdPdfMenu").boundingBox();
  const wanted = [Math.max(8, Math.min(box.x + 5 - 180, 1400 - 240)), Math.max(8, Math.min(box.y + 5 + 10, 900 - 150))];
  assert.equal(placed[2], 3);
  // The pointer's position arrives in whole pixels.
  assert.ok(Math.abs(placed[0] - wanted[0]) < 1 && Math.abs(placed[1] - wanted[1]) < 1, JSON.stringify([placed, wanted]));
  await page.keyboard.press("Escape");

  // Cancelled: nothing shown. A failing server: the failure text.
  await page.evaluate(() => document.getElementById("toast").replaceChildren());
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click("#rdPdfMenu");
  await page.click('#contextMenu [data-pdf-kind="pdf"]');
  await waitFor(async () => (await env.host.state()).calls.filter((c) => c.command === "pick_and_download_space_file").length === 4, "the cancelled export");
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  assert.equal(await page.textContent("#toast"), "");
  env.server.route("GET", "/api/mail/messages/srv-1/pdf", { status: 500, json: { message: "Renderer aus" } });
  await env.host.control("POST", "/_test/dialogs", { save: path.join(env.dir, "fail.pdf") });
  await page.click("#rdPdfMenu");
  await page.click('#contextMenu [data-pdf-kind="pdf"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("PDF-Export fehlgeschlagen: "));
  env.server.route("GET", "/api/mail/messages/srv-1/pdf", { bytes: PDF, contentType: "application/pdf" });
  await page.context().close();
});

test("the reader window checks and exports its own message and is refused another message's PDF", async () => {
  const srv1 = await rowBy("Q3/Report: final", env.other.id);
  const label = "reader-0000pt01";
  const page = await openWindow(env.browser, env.host, label, { page: `reader.html?id=${encodeURIComponent(srv1.id)}`, boundMessageId: srv1.id });
  await page.waitForSelector("#btnPdfMenu");
  await loadRuntime(page);
  env.server.route("POST", phishingPath, { json: { score: 2.5 } });
  await page.click("#btnPhishingCheck");
  await page.waitForSelector("#bvGenericOverlay .bv-ph-verdict");
  assert.equal(await page.textContent("#bvGenericOverlay .bv-ph-verdict"), "Verdächtig");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("bvGenericOverlay"));

  const target = path.join(env.dir, "reader.pdf");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click("#btnPdfMenu");
  const box = await page.locator("#btnPdfMenu").boundingBox();
  const menu = await page.evaluate(() => [parseFloat(document.getElementById("contextMenu").style.left), document.querySelectorAll("#contextMenu [data-pdf-kind]").length]);
  assert.equal(menu[1], 3);
  assert.ok(Math.abs(menu[0] - Math.max(8, Math.min(box.x - 160, (await page.evaluate(() => window.innerWidth)) - 240))) < 0.01);
  await page.click('#contextMenu [data-pdf-kind="court"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Q3_Report__final_court.pdf gespeichert (3 KB).");
  assert.deepEqual(await readFile(target), PDF);

  const refused = await page.evaluate(
    (accountId) => window.runtime.DesktopApi.pickAndDownloadSpaceFile(accountId, "/api/mail/messages/srv-2/pdf", "x.pdf").then(() => "saved", (e) => String(e)),
    env.other.id,
  );
  assert.equal(refused, "Dieser Download-Endpunkt ist aus dem Lese-Fenster nicht zulässig.");
  await page.context().close();
});
