// The PST transfer dialog against the real core and a loopback Dovecot: its options per
// mode, a whole archive into the IMAP account (mail read back from Dovecot, groupware
// from the store), the same again under the duplicate protection, progress events no
// real run gives, and the header button that cancels a running transfer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { headlessBinary, openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
const fixtureTool = path.join(path.dirname(path.dirname(headlessBinary)), "tests", "brivant-pst-fixture");
const dir = mkdtempSync(path.join(tmpdir(), "bv-pst-migration-"));
const pstFile = path.join(dir, "Umzug.pst");
const MAILS = 20;
let page;
after(() => rmSync(dir, { recursive: true, force: true }));

const waitToast = (text) => page.waitForFunction((t) => document.getElementById("toast").textContent.includes(t), text);
const shown = (id) => page.evaluate((i) => !document.getElementById(i)?.classList.contains("hidden"), id);
const text = (id) => page.locator(`#${id}`).textContent();
const closeDialog = () => page.evaluate(() => document.getElementById("pstMigrationModal").classList.add("hidden"));

test("the dialog's options follow its mode", async () => {
  execFileSync(fixtureTool, [pstFile, String(MAILS)]);
  page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "mail:updated");
  await env.host.scriptOpenDialog([pstFile]);
  await page.evaluate(async () => (await import("/assets/main.js")).openPstPickDialog());
  await page.locator(".bv-pst-folder-item.active").waitFor();

  await page.locator("#btnPstMigrateFolder").click();
  await page.locator("#pstMigSetupPane").waitFor();
  assert.equal(await text("pstMigrationTitle"), "Aus PST nach brivant übertragen");
  assert.equal(await page.locator("#pstOptSubfolders").isChecked(), true);
  assert.equal(await page.locator("#pstOptSkipDup").isChecked(), true);
  assert.equal(await page.locator("#pstOptHideAfter").isChecked(), false);
  assert.match(await page.locator("#pstTargetAccount option").first().textContent(), /^alice@example\.test \(IMAP_SMTP\)$/);
  assert.equal(await page.locator("#pstTargetFolder option").first().textContent(), "Auf Stammebene des Zielkontos anlegen");
  // Escape closes the dialog.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("pstMigrationModal").classList.contains("hidden"));

  // The folder's menu: only this folder, without subfolders.
  await page.locator(".bv-pst-folder-item", { hasText: "Posteingang" }).click({ button: "right" });
  assert.deepEqual(await page.locator("#contextMenu [data-menu-act]").allTextContents(), [
    "Ordner + Unterordner nach brivant kopieren ...",
    "Ordner + Unterordner verschieben (in PST ausblenden) ...",
    "Nur diesen Ordner kopieren ...",
  ]);
  await page.locator("#contextMenu", { hasText: "Nur diesen Ordner kopieren ..." }).getByText("Nur diesen Ordner kopieren ...").click();
  assert.equal(await page.locator("#pstOptSubfolders").isChecked(), false);
  assert.match(await page.locator(".pstMigSummary").textContent(), /^Ordner "Posteingang" \(ohne Unterordner\) aus /);
  await closeDialog();

  // The archive's menu: moving preselects hiding; Escape closes the menu, then the dialog.
  await page.locator(".bv-pst-arch-head").click({ button: "right" });
  await page.keyboard.press("Escape");
  assert.equal(await shown("contextMenu"), false);
  await page.locator(".bv-pst-arch-head").click({ button: "right" });
  await page.locator("#contextMenu").getByText("Gesamte PST verschieben (in PST ausblenden) ...").click();
  assert.equal(await text("pstMigrationTitle"), "Aus PST nach brivant verschieben");
  assert.equal(await page.locator("#pstOptHideAfter").isChecked(), true);
  await page.keyboard.press("Escape");
  assert.equal(await shown("pstMigrationModal"), false);

  // Ticked rows: the bulk bar, and the row menu acts on all ticked rows.
  const boxes = page.locator("[data-pst-chk]");
  await boxes.nth(1).focus();
  await page.keyboard.press("Space");
  await boxes.nth(2).check();
  assert.equal(await page.locator("#pstBulkBar span").textContent(), "2 ausgewählt");
  await page.locator("#btnPstBulkCopy").click();
  assert.match(await page.locator(".pstMigSummary").textContent(), /^2 ausgewählte Elemente aus /);
  await closeDialog();
  await page.locator("[data-pst-item-nid]").nth(2).click({ button: "right" });
  await page.locator("#contextMenu").getByText("Nach brivant kopieren ...").click();
  assert.match(await page.locator(".pstMigSummary").textContent(), /^2 Elemente aus /);
  await closeDialog();
  await page.locator("#btnPstBulkClear").click();
  assert.equal(await shown("pstBulkBar"), false);

  await page.locator("[data-pst-item-nid]").first().click();
  await page.locator("#btnPstMoveItem").click();
  assert.equal(await text("pstMigrationTitle"), "Aus PST nach brivant verschieben");
  assert.equal(await page.locator("#pstOptSkipDup").count(), 0);
  assert.equal(await page.locator("#pstOptSubfolders").count(), 0);
  assert.equal(await page.locator("#pstOptHideAfter").isChecked(), true);
  assert.equal(await page.locator("#pstTargetFolder option").first().textContent(), "Standard-Zielordner (Posteingang / Groupware automatisch)");
  await page.locator("#btnPstMigCancelSetup").click();
  assert.equal(await shown("pstMigrationModal"), false);
});

test("the whole archive goes into the IMAP account, and again all of it is skipped", async () => {
  await page.locator("[data-pst-migrate-arch]").click();
  assert.equal(await page.locator("#pstTargetFolder option").first().textContent(), "Automatisch zuordnen (Posteingang, Gesendet, Kontakte, Kalender ...)");
  await page.locator("#btnPstMigStart").click();
  await waitToast("PST-Übertragung abgeschlossen: ");
  assert.equal(await text("pstProgPct"), "100%");
  assert.equal(await text("pstStatMails"), String(MAILS));
  const counters = await Promise.all(["pstStatMails", "pstStatContacts", "pstStatEvents", "pstStatTasks", "pstStatNotes"].map(text));
  const moved = counters.reduce((sum, n) => sum + Number(n), 0);
  assert.match(await page.locator("#toast").textContent(), new RegExp(`PST-Übertragung abgeschlossen: ${moved} Elemente übertragen\\.`));
  assert.equal(await shown("btnPstMigDone"), true);
  assert.equal(await shown("btnPstMigAbort"), false);

  // Dovecot holds the HTML mail with its attachment.
  const structure = await env.dovecot.imap(async (s) => {
    await s.command("SELECT INBOX");
    const [found] = await s.command('SEARCH SUBJECT "Bericht mit Bild"');
    const n = found.split(" ")[2];
    return (await s.command(`FETCH ${n} BODYSTRUCTURE`)).join(" ");
  });
  assert.match(structure, /bericht\.pdf/i);
  const store = await page.evaluate(async () => {
    const { DesktopApi } = await import("/assets/themeEngine.js");
    const [contacts, events, tasks, notes] = await Promise.all([DesktopApi.listContacts(null), DesktopApi.listEvents(), DesktopApi.listTasks(), DesktopApi.listNotes(null)]);
    return {
      contact: contacts.some((c) => c.displayName === "Anna Beispiel"),
      event: events.some((e) => e.title === "Serie" || e.summary === "Serie"),
      task: tasks.some((t) => t.title === "Prio 2"),
      note: notes.some((n) => n.title === "Gelbe Notiz"),
    };
  });
  assert.deepEqual(store, { contact: true, event: true, task: true, note: true });
  await page.locator("#btnPstMigDone").click();

  await page.evaluate(() => document.getElementById("toast").replaceChildren());
  await page.locator("[data-pst-migrate-arch]").click();
  await page.locator("#btnPstMigStart").click();
  await waitToast("PST-Übertragung abgeschlossen: 0 Elemente übertragen.");
  assert.equal(await text("pstProgPct"), "100%");
  assert.equal(await text("pstProgFolder"), "Übertragung erfolgreich abgeschlossen");
  assert.ok(Number(await text("pstStatSkipped")) >= moved);
  await page.locator("#btnPstMigDone").click();
});

test("ticked rows dropped on the IMAP inbox are copied without the dialog, an unticked row alone", async () => {
  await page.evaluate(() => {
    window.__pstDropTexts = [];
    window.addEventListener("drop", (e) => window.__pstDropTexts.push(e.dataTransfer.getData("text/plain")), true);
  });
  const inbox = page.locator("#folderTree [data-folder-id]", { hasText: "Posteingang" }).first();
  const boxes = page.locator("[data-pst-chk]");
  for (const i of [3, 4, 5]) await boxes.nth(i).check();
  const subjects = await Promise.all([3, 4, 5].map((i) => page.locator("[data-pst-item-nid] .bv-pst-row-subject").nth(i).textContent()));
  await page.locator("[data-pst-item-nid]").nth(4).dragTo(inbox);
  await waitToast('3 Element(e) nach "');
  assert.match(await page.locator("#toast").textContent(), /^3 Element\(e\) nach "[^"]+" übertragen\.$/);
  assert.equal(await shown("pstMigrationModal"), false);
  const [dropText] = await page.evaluate(() => window.__pstDropTexts);
  const archiveId = await page.locator(".bv-pst-arch-head").getAttribute("data-pst-arch-head");
  assert.match(dropText, new RegExp(`^pst-items:${archiveId}:\\d+,\\d+,\\d+$`));
  for (const subject of subjects) {
    const hits = await env.dovecot.imap(async (s) => {
      await s.command("SELECT INBOX");
      return (await s.command(`SEARCH SUBJECT "${subject}"`))[0].split(" ").length - 2;
    });
    assert.ok(hits >= 2, subject);
  }

  // An unticked row carries only itself.
  await page.locator("[data-pst-item-nid]").nth(7).dragTo(inbox);
  await waitToast('1 Element(e) nach "');
  const texts = await page.evaluate(() => window.__pstDropTexts);
  assert.match(texts[1], new RegExp(`^pst-items:${archiveId}:\\d+$`));
});

test("progress events no real run gives, and a transfer cancelled by closing", async () => {
  await page.locator("[data-pst-migrate-arch]").click();
  // A subscription answered before the event is sent.
  await subscribed(env.host, "pst:migration-progress");
  await page.evaluate(() => {
    document.getElementById("pstMigSetupPane").classList.add("hidden");
    document.getElementById("pstMigProgressPane").classList.remove("hidden");
  });
  await env.host.emit("pst:migration-progress", {
    archiveId: "other", phase: "cancelled", currentFolder: "<b>x</b>", doneItems: 0, totalItems: 0,
    emails: 0, contacts: 0, events: 0, tasks: 0, notes: 0, skipped: 0, errors: 2, lastError: "<img src=x onerror=alert(1)>",
  });
  await page.waitForFunction(() => document.getElementById("pstProgFolder").textContent === "Übertragung abgebrochen");
  assert.equal(await text("pstProgPct"), "0%");
  assert.equal(await text("pstProgCount"), "0 / 0 Elemente · 2 Fehler");
  assert.equal(await text("pstProgErrorBox"), "Letzter Hinweis (2 Fehler): <img src=x onerror=alert(1)>");
  assert.equal(await page.locator("#pstProgErrorBox img").count(), 0);
  assert.equal(await shown("btnPstMigDone"), true);
  await closeDialog();

  await env.host.clearCalls();
  await page.locator("[data-pst-migrate-arch]").click();
  await page.evaluate(() => {
    document.getElementById("pstOptSkipDup").checked = false;
    document.getElementById("btnPstMigStart").click();
    document.getElementById("btnClosePstMigrationModal").click();
  });
  assert.equal(await shown("pstMigrationModal"), false);
  // The running transfer's answer is still handled.
  await page.waitForFunction(() => /Übertragung abgebrochen|PST-Übertragung abgeschlossen/.test(document.getElementById("toast").textContent));
  const { calls } = await env.host.state();
  assert.ok(calls.some((c) => c.command === "pst_cancel_migration"));
});
