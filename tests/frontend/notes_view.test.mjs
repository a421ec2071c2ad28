// The notes view against the real core with an IMAP account on Dovecot: the Markdown
// preview (escaping, fences, spacers, links), the welcome page and the empty list's
// text, new notes, the autosave with its flush before a switch, a cleared title, the
// checklist toggle, links through the system handler, the digit key, and typing that a
// lock drops. Timers run on Playwright's clock, so no test waits for wall time.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, redrawnBy, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
const PASSWORD = "Notiz-Tresor-Schluessel-77!";

// Started once its own subscription has reached the core; an earlier page's does not count.
async function notesWindow() {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { clock: true, context: { viewport: { width: 1280, height: 820 } } });
  await subscribed(env.host, "encryption:changed");
  // The account list has come back once the tree shows its folders: a new note needs it.
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  return page;
}

const storedNotes = (page) => page.evaluate(() => window.runtime.DesktopApi.listNotes(null));
const saveNote = (page, note) => page.evaluate((n) => window.runtime.DesktopApi.saveNote(n), note);
const noteFor = (accountId, title, body, category = "") => ({ id: "", accountId, remoteHref: null, title, body, category, updatedAtUtc: new Date().toISOString() });
const openNotesTab = async (page) => {
  await page.keyboard.press("7");
  await page.waitForSelector("#tabNotes .bv-notes-page");
};
// The page's timers stand still until the test moves them on.
const pauseClock = async (page) => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);

test("the Markdown preview escapes first, skips fenced checklists and draws only web links", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  const html = await page.evaluate(async () => {
    const { renderMarkdownPreview } = await import("/assets/notes.js");
    const draw = (text) => {
      const host = document.createElement("div");
      host.innerHTML = renderMarkdownPreview(text);
      return host;
    };
    const checks = draw("- [ ] eins\n```\n- [ ] im Code\n```\n- [x] zwei\n* Punkt\n# Kopf");
    const injected = draw('<img src=x onerror="window.hit=1"> **fett** `<b>`');
    const links = draw("siehe https://example.org/a?b=1&c=2 und javascript:alert(1) und ftp://x.org und HTTP://Example.org/\"x");
    return {
      boxes: [...checks.querySelectorAll("[data-md-check]")].map((b) => [b.dataset.mdCheck, b.checked]),
      code: checks.querySelector("pre.bv-md-pre code").textContent,
      bullets: checks.querySelectorAll("ul.bv-md-checklist li").length,
      heading: checks.querySelector("h1")?.textContent,
      images: injected.querySelectorAll("img").length,
      injectedText: injected.textContent,
      strong: injected.querySelector("strong")?.textContent,
      inlineCode: injected.querySelector("code.bv-inline-code")?.textContent,
      links: [...links.querySelectorAll("a")].map((a) => [a.dataset.extUrl, a.hasAttribute("href"), a.className]),
      spacers: draw("\n\n\n").querySelectorAll(".bv-md-spacer").length,
      empty: draw("").textContent,
    };
  });
  assert.deepEqual(html.boxes, [
    ["0", false],
    ["1", true],
  ]);
  assert.equal(html.code, "- [ ] im Code\n");
  assert.equal(html.bullets, 3, "a bullet line joins the open list");
  assert.equal(html.heading, "Kopf");
  assert.equal(html.images, 0);
  assert.match(html.injectedText, /<img src=x onerror="window.hit=1">/);
  assert.equal(html.strong, "fett");
  assert.equal(html.inlineCode, "<b>");
  assert.deepEqual(html.links, [
    ["https://example.org/a?b=1&c=2", false, "bv-ext-link"],
    ["HTTP://Example.org/", false, "bv-ext-link"],
  ]);
  assert.equal(html.spacers, 4, "a body of blank lines shows spacers, not the start hint");
  assert.match(html.empty, /^Beginnen Sie links mit dem Schreiben/);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  await page.context().close();
});

test("welcome page, new note, autosave flushed before a switch, cleared title, checklist toggle, links", async () => {
  const page = await notesWindow();
  await openNotesTab(page);
  // No notes yet, local encryption off: the empty list makes no encryption claim.
  assert.equal(
    await page.textContent("#notesListBox"),
    "Noch keine Notizen. Markdown-Notizen werden automatisch gespeichert und im 2-Wege-Sync mit brivant abgeglichen.",
  );
  assert.ok(await page.isVisible("#btnNewNoteEmpty"));
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), "BODY", "the digit typed nothing");

  await page.click("#btnNewNoteEmpty");
  await page.waitForSelector("#noteTitleInput");
  assert.equal(await page.evaluate(() => document.activeElement.id), "noteTitleInput");
  const [created] = await storedNotes(page);
  assert.equal(created.title, "Neue Notiz");
  assert.equal(created.body, "## Übersicht\n\n- [ ] Ersten Punkt erledigen\n");
  assert.equal(created.accountId, env.imapAccount.id);

  const body = ["- [ ] a", "```", "- [ ] code", "```", "- [ ] b", "- [ ] c", "- [ ] d", ""].join("\n");
  await saveNote(page, noteFor(env.imapAccount.id, "Zweite", body, "Arbeit"));
  await page.click('#appRail [data-tab="notes"]');
  await page.click('[data-note-cat="Arbeit"]');
  await page.waitForSelector('[data-note-cat="Arbeit"].active');
  await page.click('[data-note-cat=""]');
  await page.waitForFunction(() => document.querySelectorAll("#notesListBox .bv-note-row").length === 2);
  const second = (await storedNotes(page)).find((n) => n.title === "Zweite");

  // Typing, then switching to the other note before the 650 ms are up: the typing is saved first.
  // The category round trip has selected it already, so the click's own drawing is waited for.
  await redrawnBy(page, "#tabNotes .bv-notes-page", () => page.click(`[data-note-id="${second.id}"]`));
  await page.waitForSelector(`[data-note-id="${second.id}"].selected`);
  await pauseClock(page);
  await page.fill("#noteCatInput", "Privat");
  assert.equal(await page.textContent("#noteSaveState"), "Speichere ...");
  await page.clock.runFor(300);
  await page.click(`[data-note-id="${created.id}"]`);
  await page.waitForSelector(`[data-note-id="${created.id}"].selected`);
  // The switch sends the flushed save; its answer may come after the new selection is drawn.
  await waitFor(async () => (await storedNotes(page)).find((n) => n.id === second.id).category === "Privat", "the flushed category");

  // A cleared title saves as the untitled note, 650 ms after the last input.
  await page.fill("#noteTitleInput", "");
  await page.clock.runFor(600);
  assert.equal((await storedNotes(page)).find((n) => n.id === created.id).title, "Neue Notiz");
  await page.clock.runFor(100);
  await waitFor(async () => (await storedNotes(page)).find((n) => n.id === created.id).title === "Unbenannte Notiz", "the untitled save");
  await page.waitForFunction((id) => document.querySelector(`[data-note-id="${id}"] .bv-note-title`).textContent === "Unbenannte Notiz", created.id);

  // The third box in the preview is the third checklist line outside the code block.
  await page.click(`[data-note-id="${second.id}"]`);
  await page.waitForSelector('#notePreviewPane [data-md-check="2"]');
  assert.equal(await page.locator("#notePreviewPane [data-md-check]").count(), 4);
  await page.check('#notePreviewPane [data-md-check="2"]');
  await page.clock.runFor(700);
  await waitFor(async () => (await storedNotes(page)).find((n) => n.id === second.id).body.includes("- [x] c"), "the ticked line saved");
  assert.equal((await storedNotes(page)).find((n) => n.id === second.id).body, ["- [ ] a", "```", "- [ ] code", "```", "- [ ] b", "- [x] c", "- [ ] d", ""].join("\n"));

  // A link in the preview goes to the system handler; the page stays where it is.
  await page.fill("#noteBodyInput", "Mehr unter https://example.org/notiz");
  await page.clock.runFor(200);
  const address = page.url();
  await page.click("#notePreviewPane a.bv-ext-link");
  await waitFor(async () => (await env.host.state()).openedUrls.includes("https://example.org/notiz"), "the opened link");
  assert.equal(page.url(), address);

  // Delete asks nothing and leaves the other note selected.
  await page.click("#btnDeleteNote");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Notiz gelöscht.");
  assert.deepEqual(
    (await storedNotes(page)).map((n) => n.id),
    [created.id],
  );
  await page.context().close();
});

test("a lock within 650 ms of typing drops it; the empty list then names the encryption", async () => {
  const page = await notesWindow();
  await page.evaluate((password) => window.runtime.DesktopApi.enableLocalEncryption(password), PASSWORD);
  // The reloaded page's own subscription, not the first load's, says it has started.
  await env.host.clearCalls();
  await page.reload();
  await subscribed(env.host, "encryption:changed");
  await loadRuntime(page);
  await openNotesTab(page);
  await page.waitForSelector("#noteBodyInput");
  const before = await storedNotes(page);
  await pauseClock(page);
  await page.fill("#noteBodyInput", "nicht gespeichert");
  await page.keyboard.press("Control+l");
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal(await page.evaluate(() => document.getElementById("tabNotes").childElementCount), 0);
  await page.clock.runFor(2_000);
  await page.clock.resume();
  await page.fill("#unlockPasswordInput", PASSWORD);
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.deepEqual(await storedNotes(page), before);

  await page.evaluate(async (ids) => {
    for (const id of ids) await window.runtime.DesktopApi.deleteNote(id);
  }, before.map((n) => n.id));
  await page.click('#appRail [data-tab="mail"]');
  await openNotesTab(page);
  await page.waitForSelector("#btnNewNoteEmpty");
  assert.match(await page.textContent("#notesListBox"), /lokal mit AES-256-GCM verschlüsselt/);
  await page.context().close();
});
