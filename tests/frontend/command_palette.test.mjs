// The command palette in the main window against the real core with an IMAP account on
// Dovecot: Ctrl+K, the rows a query gives (mail found by the core's full-text search,
// contact and note searches that fail), keys and mouse, running rows, answers that come
// back out of order, hostile subjects, and the lock.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser, waitFor } from "./support/host.mjs";

const mail = (i, subject, date) =>
  [`From: Absender ${i} <a${i}@example.org>`, "To: alice@example.test", `Subject: ${subject}`, `Date: ${date}`, `Message-ID: <pal${i}@example.org>`, "", "Text.", ""].join("\r\n");
const HOSTILE = "<img src=x onerror=window.__pwned=1> Quartalsbericht";
const SUBJECTS = ["Quartalsbericht Alpha", "Quartalsbericht Beta", HOSTILE, "Zahlenwerk Gamma"];
const env = useHostAndBrowser({
  imap: {
    inboxCount: SUBJECTS.length,
    seed: async (s) => {
      for (const [i, subject] of SUBJECTS.entries()) await s.append("INBOX", mail(i, subject, `Mon, ${10 + i} Nov 2025 10:00:00 +0000`));
    },
  },
});
const PASSWORD = "Korrekt-Pferd-Batterie-42!";

async function openMain(routes = []) {
  const page = await openWindow(env.browser, env.host, "main", { locale: "de-DE", routes });
  await page.waitForFunction(() => document.querySelectorAll("#messageList [data-id], #messageList [data-msg-id]").length > 0 || document.querySelector("#folderTree")?.children.length > 0);
  await loadRuntime(page);
  return page;
}

const isOpen = (page) => page.evaluate(() => !document.getElementById("commandPaletteOverlay").classList.contains("hidden"));
// The drawn rows: [group of the run, title, subtitle, key cap], and the active index.
const drawn = (page) =>
  page.evaluate(() => {
    let group = null;
    const rows = [];
    for (const el of document.querySelectorAll("#cmdPaletteResults > *")) {
      if (el.classList.contains("bv-cmd-group")) group = el.textContent;
      else if (el.classList.contains("bv-cmd-item"))
        rows.push([group, el.querySelector(".bv-cmd-title").textContent, el.querySelector(".bv-cmd-sub")?.textContent ?? "", el.querySelector(".bv-cmd-key")?.textContent ?? ""]);
    }
    const active = document.querySelector("#cmdPaletteResults .bv-cmd-item.active")?.dataset.cmdIdx;
    return { rows, active: active === undefined ? null : Number(active), empty: document.querySelector(".bv-cmd-empty")?.textContent ?? null };
  });
// Types `text` and waits for the list the query draws.
async function query(page, text, check) {
  await page.fill("#cmdPaletteInput", text);
  let seen;
  await waitFor(async () => check((seen = await drawn(page))), `the rows for "${text}"`);
  return seen;
}
const groups = (rows) => [...new Set(rows.map((r) => r[0]))];

test("Ctrl+K toggles the palette, a click beside the card and Escape close it", async () => {
  const page = await openMain();
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#cmdPaletteInput");
  assert.equal(await page.evaluate(() => document.activeElement.id), "cmdPaletteInput");
  assert.equal(await page.locator(".bv-cmd-card").getAttribute("aria-label"), "Schnellbefehle");
  assert.deepEqual(await page.locator(".bv-cmd-foot .bv-kbd").allTextContents(), ["↑", "↓", "↵", "Strg+K"]);
  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => document.getElementById("commandPaletteOverlay").childElementCount === 0);
  assert.equal(await isOpen(page), false);

  await page.click("#btnCommandPalette");
  await page.waitForSelector("#cmdPaletteInput");
  await page.mouse.click(10, 10);
  assert.equal(await isOpen(page), false);
  await page.click("#btnCommandPalette");
  await page.waitForSelector("#cmdPaletteInput");
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page), false);
  await page.context().close();
});

test("one letter filters the fixed rows; a longer query adds mail from the full-text search and asks contacts and notes too", async () => {
  const page = await openMain();
  await page.keyboard.press("Control+k");
  const start = await query(page, "", (d) => d.rows.length > 0);
  // Without a vault there is no lock row; navigation offers only the tabs the rail offers.
  const offered = await page.evaluate(() => [...document.querySelectorAll("#appRail [data-tab]")].filter((b) => !b.classList.contains("hidden")).map((b) => b.dataset.tab));
  const NAVIGATION = [
    ["mail", "E-Mail"],
    ["chat", "Team-Chat & Video-Meetings"],
    ["teaminbox", "Team-Inbox"],
    ["calendar", "Kalender"],
    ["contacts", "Kontakte"],
    ["tasks", "Aufgaben"],
    ["notes", "Notizen"],
    ["files", "Dateien & Secure Share"],
    ["workspace", "Planung & Formulare"],
    ["settings", "Einstellungen & Sicherheit"],
  ];
  assert.deepEqual(
    start.rows.map((r) => r[1]),
    ["Neue E-Mail schreiben", "Konto verbinden", "Outlook .pst / .ost Archiv öffnen ...", "Design, Farben & Wallpapers anpassen", "Hell / Dunkel umschalten", "Offline-Modus aktivieren"].concat(
      NAVIGATION.filter(([tab]) => offered.includes(tab)).map(([, label]) => label),
    ),
  );
  assert.deepEqual(start.rows[0], ["Aktionen", "Neue E-Mail schreiben", "Eigenes Verfassen-Fenster öffnen", "Strg+N"]);
  assert.equal(start.active, 0);

  const one = await query(page, "q", (d) => d.rows.length !== start.rows.length);
  assert.deepEqual(groups(one.rows), []);
  assert.equal(one.empty, "Keine passenden Treffer gefunden.");
  assert.ok(!(await env.host.state()).calls.some((c) => c.command === "search_messages" && c.args.query === "q"));
  const design = await query(page, "wallp", (d) => d.rows.length === 1);
  assert.equal(design.rows[0][1], "Design, Farben & Wallpapers anpassen");

  const found = await query(page, "Quartalsbericht", (d) => d.rows.some((r) => r[0] === "E-Mails (FTS5)"));
  const mails = found.rows.filter((r) => r[0] === "E-Mails (FTS5)");
  assert.equal(mails.length, 3);
  assert.ok(mails.every((r) => /^Absender \d · \d\d\.\d\d\.\d\d$/.test(r[2])), JSON.stringify(mails));
  assert.ok(mails.some((r) => r[1] === HOSTILE));
  assert.equal(await page.locator("#cmdPaletteResults img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(groups(found.rows), ["E-Mails (FTS5)"]);
  const calls = (await env.host.state()).calls;
  assert.ok(calls.some((c) => c.command === "search_messages" && c.args.query === "Quartalsbericht" && c.args.limit === 6));
  assert.ok(calls.some((c) => c.command === "list_contacts_light" && c.args.query === "Quartalsbericht"));
  assert.ok(calls.some((c) => c.command === "list_notes" && c.args.query === "Quartalsbericht"));
  await page.context().close();
});

test("arrow keys wrap, hovering makes a row active, Enter and a click run a row and close", async () => {
  const page = await openMain();
  await page.keyboard.press("Control+k");
  const start = await query(page, "", (d) => d.rows.length > 0);
  const last = start.rows.length - 1;
  await page.keyboard.press("ArrowUp");
  assert.equal((await drawn(page)).active, last);
  await page.keyboard.press("ArrowDown");
  assert.equal((await drawn(page)).active, 0);
  await page.keyboard.press("ArrowDown");
  assert.equal((await drawn(page)).active, 1);
  await page.hover('#cmdPaletteResults [data-cmd-idx="4"]');
  assert.equal((await drawn(page)).active, 4);

  // Row 4 toggles the scheme: Enter runs it and closes.
  const scheme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const before = await scheme();
  await page.keyboard.press("Enter");
  assert.equal(await isOpen(page), false);
  await page.waitForFunction((b) => document.documentElement.getAttribute("data-theme") !== b, before);
  await page.keyboard.press("Control+k");
  await query(page, "", (d) => d.rows.length > 0);
  await page.click('#cmdPaletteResults [data-cmd-idx="4"]');
  assert.equal(await isOpen(page), false);
  await page.waitForFunction((b) => document.documentElement.getAttribute("data-theme") === b, before);

  // The design row opens the design dialog.
  await page.keyboard.press("Control+k");
  await query(page, "wallp", (d) => d.rows.length === 1);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#designModalBody .bv-ds");
  await page.keyboard.press("Escape");
  await page.context().close();
});

test("running a mail row leaves the outbox view, shows mail and opens the message", async () => {
  const page = await openMain();
  await page.evaluate(async () => {
    const main = await import("/assets/main.js");
    main.state.viewingOutbox = true;
  });
  await page.keyboard.press("Control+k");
  await query(page, "Zahlenwerk", (d) => d.rows[0]?.[0] === "E-Mails (FTS5)");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("readerPane")?.textContent.includes("Zahlenwerk Gamma"));
  assert.deepEqual(
    await page.evaluate(async () => {
      const main = await import("/assets/main.js");
      return [main.state.viewingOutbox, main.state.tab, document.documentElement.getAttribute("data-bv-active-tab")];
    }),
    [false, "mail", "mail"],
  );
  await page.context().close();
});

test("an older answer that arrives after a newer one is not drawn", async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let first = true;
  const page = await openMain([
    [
      "**/_ipc/invoke/search_messages",
      async (route) => {
        const body = route.request().postDataJSON();
        if (first && body.query === "Quartalsbericht") {
          first = false;
          await held;
        }
        await route.continue();
      },
    ],
  ]);
  await page.keyboard.press("Control+k");
  await query(page, "", (d) => d.rows.length > 0);
  await page.fill("#cmdPaletteInput", "Quartalsbericht");
  await waitFor(() => !first, "the held search");
  const newer = await query(page, "Zahlenwerk", (d) => d.rows[0]?.[1] === "Zahlenwerk Gamma");
  release();
  // The held answer comes back and is dropped: a later query still finds the list as drawn.
  await waitFor(async () => (await env.host.state()).calls.filter((c) => c.command === "search_messages" && c.args.query === "Quartalsbericht").length > 0, "the held answer");
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  assert.deepEqual(await drawn(page), newer);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("readerPane")?.textContent.includes("Zahlenwerk Gamma"));
  await page.context().close();
});

test("the palette and the power tools' dialogs take the tokens of both schemes", async () => {
  const page = await openMain();
  const looks = async () => {
    await page.keyboard.press("Control+k");
    await query(page, "", (d) => d.rows.length > 0);
    const palette = await page.evaluate(() => {
      const card = getComputedStyle(document.querySelector(".bv-cmd-card"));
      const active = getComputedStyle(document.querySelector(".bv-cmd-item.active .bv-cmd-title"));
      return [card.backgroundColor, card.color, active.color];
    });
    await page.keyboard.press("Escape");
    await page.click("#btnSearchFilters");
    await page.waitForSelector("#bvGenericOverlay #ssQuery");
    const dialog = await page.evaluate(() => {
      const modal = getComputedStyle(document.querySelector("#bvGenericOverlay .bv-modal"));
      const field = getComputedStyle(document.querySelector("#bvGenericOverlay #ssQuery"));
      return [modal.backgroundColor, modal.color, field.color];
    });
    await page.keyboard.press("Escape");
    return { palette, dialog };
  };
  const scheme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const first = await scheme();
  const a = await looks();
  await page.click("#btnThemeToggle");
  await page.waitForFunction((f) => document.documentElement.getAttribute("data-theme") !== f, first);
  const b = await looks();
  const [light, dark] = first === "light" ? [a, b] : [b, a];
  assert.deepEqual(light, { palette: ["rgb(255, 255, 255)", "rgb(15, 23, 42)", "rgb(15, 23, 42)"], dialog: ["rgb(255, 255, 255)", "rgb(15, 23, 42)", "rgb(15, 23, 42)"] });
  assert.deepEqual(dark, { palette: ["rgb(30, 30, 30)", "rgb(236, 238, 242)", "rgb(236, 238, 242)"], dialog: ["rgb(30, 30, 30)", "rgb(236, 238, 242)", "rgb(236, 238, 242)"] });
  await page.click("#btnThemeToggle");
  await page.waitForFunction((f) => document.documentElement.getAttribute("data-theme") === f, first);
  await page.context().close();
});

test("the offline row follows the mode, the lock row needs the vault, and locking closes the palette", async () => {
  const page = await openMain();
  const rowTitles = async () => {
    await page.keyboard.press("Control+k");
    const seen = await query(page, "", (d) => d.rows.length > 0);
    await page.keyboard.press("Escape");
    return seen.rows.map((r) => r[1]);
  };
  await page.click("#btnOfflineToggle");
  await page.waitForFunction(() => document.getElementById("btnOfflineToggle").classList.contains("offline-on"));
  assert.ok((await rowTitles()).includes("Wieder online gehen"));
  await page.click("#btnOfflineToggle");
  await page.waitForFunction(() => !document.getElementById("btnOfflineToggle").classList.contains("offline-on"));
  assert.ok((await rowTitles()).includes("Offline-Modus aktivieren"));
  assert.ok(!(await rowTitles()).includes("Lokalen Tresor jetzt sperren"));

  await page.evaluate((password) => window.runtime.DesktopApi.enableLocalEncryption(password), PASSWORD);
  await page.reload();
  await page.waitForFunction(() => !document.getElementById("btnLockVault").classList.contains("hidden"));
  await page.waitForFunction(() => document.querySelector("#folderTree")?.children.length > 0);
  await page.keyboard.press("Control+k");
  const secured = await query(page, "tresor", (d) => d.rows.length === 1);
  assert.deepEqual(secured.rows[0], ["Sicherheit", "Lokalen Tresor jetzt sperren", "Argon2id + AES-256-GCM Sperre aktivieren", "Strg+L"]);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  assert.equal(await isOpen(page), false);
  await page.keyboard.press("Control+k");
  await page.click("#btnCommandPalette", { force: true }).catch(() => {});
  assert.equal(await isOpen(page), false);
  assert.equal(await page.locator("#cmdPaletteInput").count(), 0);
  await page.context().close();
});
