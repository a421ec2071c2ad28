// The PST explorer in the main window against the real core: an archive written by the
// fixture writer is picked through the scripted dialog, browsed in the sidebar, listed
// page by page and read per kind; unmounting returns to mail and leaves the file as it was.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { headlessBinary, openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

// Two mails in the IMAP inbox: the mail that must stay where it is while PST mode is on.
const inboxMessage = (i) =>
  [`From: Sender ${i} <s${i}@example.org>`, "To: alice@example.test", `Subject: Post ${i}`, `Message-ID: <pstx${i}@example.org>`, "", "Text.", ""].join("\r\n");
const env = useHostAndBrowser({
  imap: {
    inboxCount: 2,
    seed: async (s) => {
      for (let i = 0; i < 2; i++) await s.append("INBOX", inboxMessage(i));
    },
  },
});
const fixtureTool = path.join(path.dirname(path.dirname(headlessBinary)), "tests", "brivant-pst-fixture");
const dir = mkdtempSync(path.join(tmpdir(), "bv-pst-explorer-"));
const pstFile = path.join(dir, "Archiv Müller.pst");
const digest = () => createHash("sha256").update(readFileSync(pstFile)).digest("hex");
let page;

after(() => rmSync(dir, { recursive: true, force: true }));

const toast = () => page.locator("#toast").textContent();
const waitToast = (text) => page.waitForFunction((t) => document.getElementById("toast").textContent.includes(t), text);
// Through the settings view's button, which switches to the mail tab first.
const openPicked = async (paths) => {
  await env.host.scriptOpenDialog(paths);
  await page.locator('#appRail [data-tab="settings"]').click();
  await page.locator("#btnSettingsOpenPst").click();
  await page.waitForFunction(async () => (await import("/assets/main.js")).state.tab === "mail");
};
const findFile = (root, name) => {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      const hit = findFile(full, name);
      if (hit) return hit;
    } else if (entry.name === name) return full;
  }
  return null;
};

test("without an archive no section is drawn and the list is asked once", async () => {
  execFileSync(fixtureTool, [pstFile, "450"]);
  // readpst, an independent reader, finds the 450 mails of the inbox.
  execFileSync("readpst", ["-j", "0", "-q", "-r", "-o", dir, pstFile]);
  const mbox = readFileSync(path.join(dir, "Persönliche Ordner", "Posteingang", "mbox"), "latin1");
  assert.equal(mbox.match(/^From /gm).length, 450);
  page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "mail:updated");
  // A mail is open before the archive is: the one the mail keys would act on.
  await page.locator("[data-msg-id]", { hasText: "Post 1" }).first().click();
  assert.equal(await page.locator("#pstSidebarHost").innerHTML(), "");
  const { calls } = await env.host.state();
  assert.equal(calls.filter((c) => c.command === "pst_list_archives").length, 1);
});

test("a file that is not a PST shows the core's refusal; a cancelled dialog shows nothing", async () => {
  const bogus = path.join(dir, "kein.pst");
  writeFileSync(bogus, Buffer.alloc(8192, 0x41));
  await openPicked([bogus]);
  await waitToast("PST-Datei konnte nicht geöffnet werden: ");
  assert.match(await toast(), /Keine gültige PST\/OST-Datei \(Signatur !BDN fehlt\)\./);
  await page.evaluate(() => document.getElementById("toast").replaceChildren());
  await env.host.scriptOpenDialog([]);
  await page.evaluate(async () => (await import("/assets/main.js")).openPstPickDialog());
  assert.equal(await page.locator("#pstSidebarHost").innerHTML(), "");
  assert.equal(await toast(), "");
});

test("opening lists the folders, selects the inbox and pages 450 items by 200", async () => {
  const before = digest();
  await openPicked([pstFile]);
  await waitToast('PST-Archiv "Archiv Müller.pst" geöffnet (');
  const active = page.locator(".bv-pst-folder-item.active");
  await active.waitFor();
  assert.equal(await active.locator(".bv-tree-lbl").textContent(), "Posteingang");
  assert.equal(await page.locator("#activeFolderTitle").textContent(), "Posteingang (PST)");
  assert.equal(await page.locator("#activeFolderCount").textContent(), "450");
  const names = await page.locator(".bv-pst-folder-item .bv-tree-lbl").allTextContents();
  for (const name of ["Kontakte", "Kalender", "Aufgaben", "Notizen", "Posteingang"]) assert.ok(names.includes(name), name);
  const head = page.locator(".bv-pst-arch-head");
  assert.match(await head.getAttribute("title"), /^Archiv Müller\.pst · [\d.]+ (KB|MB) · Unicode 64-Bit/);
  // The mail list's own controls step aside.
  assert.ok(await page.locator("#filterPills").evaluate((el) => el.classList.contains("hidden")));

  const more = page.locator("#btnPstLoadMore");
  assert.equal(await more.textContent(), "Weitere Elemente laden (200 von 450)");
  await more.click();
  await page.waitForFunction(() => document.getElementById("btnPstLoadMore")?.textContent === "Weitere Elemente laden (400 von 450)");
  await page.locator("#btnPstLoadMore").click();
  await page.waitForFunction(() => !document.getElementById("btnPstLoadMore"));
  // Only the rows in view are drawn, however many are loaded.
  assert.ok((await page.locator("[data-pst-item-nid]").count()) < 100);

  // Collapsing redraws the section alone.
  await page.locator("[data-pst-toggle]").click();
  await page.waitForFunction(() => document.querySelectorAll(".bv-pst-folder-item").length === 0);
  await page.locator("[data-pst-toggle]").press("Enter");
  await page.locator(".bv-pst-folder-item").first().waitFor();
  assert.equal(digest(), before);
});

test("the filter reloads from the first page and names the empty result", async () => {
  await page.locator("#pstFolderSearchInput").fill("Bericht mit");
  await page.waitForFunction(() => document.getElementById("activeFolderCount").textContent === "1");
  await page.locator("#pstFolderSearchInput").fill("gibt es nicht");
  await page.getByText("Keine Treffer für den aktuellen Filter.").waitFor();
  await page.locator("#pstFolderSearchInput").fill("Bericht mit");
  await page.waitForFunction(() => document.querySelectorAll("[data-pst-item-nid]").length === 1);
});

test("an HTML mail shows its inline image, lists the attachment and runs nothing", async () => {
  await page.locator("[data-pst-item-nid]").first().press("Enter");
  await page.locator("#pstMailBodyHost").waitFor();
  await page.waitForFunction(() => document.getElementById("pstMailBodyHost").shadowRoot?.querySelector("img"));
  const src = await page.evaluate(() => document.getElementById("pstMailBodyHost").shadowRoot.querySelector("img").getAttribute("src"));
  assert.match(src, /^data:image\/png;base64,/);
  // The remote picture waits for the banner's button; the script and the handler never ran.
  const remoteShown = () =>
    page.evaluate(() => [...document.getElementById("pstMailBodyHost").shadowRoot.querySelectorAll("img")].some((i) => i.getAttribute("src") === "https://example.org/pixel.png"));
  await page.locator("#pstRemoteImgBanner:not(.hidden)").waitFor();
  assert.equal(await remoteShown(), false);
  await page.locator("#btnPstLoadRemoteImgs").click();
  await page.waitForFunction(() => document.getElementById("pstRemoteImgBanner")?.classList.contains("hidden"));
  assert.equal(await remoteShown(), true);
  assert.equal(await page.evaluate(() => window.__pstRan), undefined);
  const pills = await page.locator("[data-pst-save-att]").allTextContents();
  assert.equal(pills.length, 1);
  assert.match(pills[0], /bericht\.pdf/);
  assert.match(await page.locator(".bv-pst-sender").textContent(), /Anna Beispiel <anna@x\.test>/);

  // Saved through the scripted dialog: the bytes pffexport extracts from the file.
  const target = path.join(dir, "gespeichert.pdf");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.locator("[data-pst-save-att]").click();
  await waitToast('Anhang "bericht.pdf" gespeichert.');
  execFileSync("pffexport", ["-q", "-t", path.join(dir, "pff"), pstFile]);
  assert.deepEqual(readFileSync(target), readFileSync(findFile(path.join(dir, "pff.export"), "2_bericht.pdf")));
  await page.evaluate(() => document.getElementById("toast").replaceChildren());
  await env.host.control("POST", "/_test/dialogs", { save: null });
  // Awaited in the page, so the toast it would show is there when it ends.
  await page.evaluate(async () => {
    const controller = await (await import("/assets/main.js")).loadPstExplorer();
    await controller.saveAttachment(Number(document.querySelector("[data-pst-save-att]").dataset.pstSaveAtt));
  });
  assert.equal(await toast(), "");

  await env.host.clearCalls();
  await page.evaluate(() => document.getElementById("pstMailBodyHost").shadowRoot.querySelector("a").click());
  await (async () => {
    for (;;) {
      const { openedUrls } = await env.host.state();
      if (openedUrls?.includes("https://example.org/info")) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
});

test("contacts, events, tasks and notes draw their own detail", async () => {
  const open = async (folder, title) => {
    await page.locator(".bv-pst-folder-item", { hasText: folder }).click();
    await page.waitForFunction((f) => document.getElementById("activeFolderTitle").textContent === `${f} (PST)`, folder);
    await page.locator("[data-pst-item-nid]", { hasText: title }).first().click();
  };
  await open("Kontakte", "Anna Beispiel");
  await page.locator(".bv-pst-gw-card").waitFor();
  assert.match(await page.locator(".bv-pst-gw-card h2").textContent(), /Anna Beispiel/);
  await page.locator(".bv-pst-gw-card .bv-pst-photo, .bv-pst-gw-card .bv-pst-big-avatar").first().waitFor();
  await open("Kalender", "Serie");
  await page.locator(".bv-pst-badge", { hasText: "Serie" }).waitFor();
  assert.match(await page.locator(".bv-pst-badge", { hasText: "Serie" }).getAttribute("title"), /FREQ=DAILY/);
  await open("Kalender", "Feiertag");
  await page.locator(".bv-pst-badge", { hasText: "Ganztägig" }).waitFor();
  await open("Aufgaben", "Prio 2");
  await page.locator(".bv-pst-badge", { hasText: "Priorität: Hoch" }).waitFor();
  await page.locator(".bv-pst-badge", { hasText: "Fällig: " }).waitFor();
  await open("Notizen", "Gelbe Notiz");
  await page.locator(".bv-pst-note-card").waitFor();
});

test("the mail keys leave every mail message where it was while PST mode is on", async () => {
  await env.host.clearCalls();
  await page.locator("[data-pst-item-nid]").first().focus();
  for (const key of ["Delete", "e", "Control+a", "j"]) await page.keyboard.press(key);
  // A mail key's move would have reached the core by the time a following call answers.
  await page.evaluate(async () => (await import("/assets/themeEngine.js")).DesktopApi.pstListArchives());
  const { calls } = await env.host.state();
  assert.deepEqual(calls.filter((c) => !c.command.startsWith("pst_") && /move|delete|archive|flags/.test(c.command)).map((c) => c.command), []);
});

test("failing calls show their errors, and a late detail answer for another item is dropped", async () => {
  const fail = (text) => (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: text }) });
  await page.route("**/_ipc/invoke/pst_list_items", fail("Lesefehler Ordner"));
  await page.locator(".bv-pst-folder-item", { hasText: "Kalender" }).click();
  const listError = page.locator(".bv-pst-error", { hasText: "PST-Ordner konnte nicht gelesen werden: Lesefehler Ordner" });
  await listError.waitFor();
  const danger = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--danger)";
    document.body.append(probe);
    const color = getComputedStyle(probe).color;
    probe.remove();
    return color;
  });
  assert.equal(await listError.evaluate((el) => getComputedStyle(el).color), danger);
  await page.unroute("**/_ipc/invoke/pst_list_items");

  await page.locator(".bv-pst-folder-item", { hasText: "Aufgaben" }).click();
  await page.route("**/_ipc/invoke/pst_get_item_detail", fail("Lesefehler Element"));
  await page.locator("[data-pst-item-nid]", { hasText: "Prio 1" }).click();
  await page.getByText("PST-Element konnte nicht geladen werden: Lesefehler Element").waitFor();
  await page.unroute("**/_ipc/invoke/pst_get_item_detail");

  // The first item's answer is held until the second one is drawn.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let held = false;
  await page.route("**/_ipc/invoke/pst_get_item_detail", async (route) => {
    if (!held) {
      held = true;
      await gate;
    }
    await route.continue();
  });
  await page.locator("[data-pst-item-nid]", { hasText: "Prio 0" }).click();
  await page.getByText("Lese PST-Element ...").waitFor();
  await page.locator("[data-pst-item-nid]", { hasText: "Prio 2" }).click();
  await page.locator(".bv-pst-gw-card h2", { hasText: "Prio 2" }).waitFor();
  const late = page.waitForResponse("**/_ipc/invoke/pst_get_item_detail");
  release();
  await late;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  assert.equal(await page.locator(".bv-pst-gw-card h2").textContent(), "Prio 2");
  assert.equal(await page.locator("[data-pst-item-nid].selected").count(), 1);
  await page.unroute("**/_ipc/invoke/pst_get_item_detail");
});

test("locking empties the explorer and drops a late answer; unlocking lists the archive again", async () => {
  const password = "Korrekt-Pferd-Batterie-42!";
  await page.evaluate(async (p) => (await import("/assets/themeEngine.js")).DesktopApi.enableLocalEncryption(p), password);
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  await page.route("**/_ipc/invoke/pst_get_item_detail", async (route) => {
    await gate;
    await route.continue();
  });
  await page.locator(".bv-pst-folder-item", { hasText: "Posteingang" }).click();
  await page.locator("[data-pst-item-nid]").first().click();
  await page.getByText("Lese PST-Element ...").waitFor();
  await page.evaluate(async () => (await import("/assets/themeEngine.js")).DesktopApi.lockLocalEncryption());
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  const answered = page.waitForResponse("**/_ipc/invoke/pst_get_item_detail");
  release();
  await answered;
  // The answer's handling runs after its response: one round trip through the page later
  // it would have drawn.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  assert.deepEqual(
    await page.evaluate(() => ({
      section: document.getElementById("pstSidebarHost")?.innerHTML ?? "",
      rows: document.querySelectorAll("[data-pst-item-nid]").length,
      detail: document.querySelectorAll(".bv-pst-detail, #pstMailBodyHost").length,
    })),
    { section: "", rows: 0, detail: 0 },
  );
  await page.unroute("**/_ipc/invoke/pst_get_item_detail");
  await page.fill("#unlockPasswordInput", password);
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => document.getElementById("lockOverlay").classList.contains("hidden"));
  await page.locator(".bv-pst-folder-item", { hasText: "Posteingang" }).click();
  await page.locator("[data-pst-item-nid]").first().waitFor();
});

test("unmounting the shown archive returns to mail and leaves the file unchanged", async () => {
  const before = digest();
  await page.locator("[data-pst-close-arch]").click();
  await waitToast('Archiv "Archiv Müller.pst" ausgehängt (Datei auf Festplatte unverändert).');
  await page.waitForFunction(() => document.getElementById("pstSidebarHost").innerHTML === "");
  assert.equal(await page.locator("[data-pst-item-nid]").count(), 0);
  // Back on mail: the list and the pane show mail again.
  await page.locator("[data-msg-id]", { hasText: "Post 1" }).first().waitFor();
  await page.locator("[data-msg-id]", { hasText: "Post 0" }).first().waitFor();
  assert.ok(!(await page.locator("#filterPills").evaluate((el) => el.classList.contains("hidden"))));
  assert.equal(digest(), before);
});
