// The design studio in the main window against the real core with an IMAP account on
// Dovecot: every control read back with get_settings, the wallpaper picker through a
// scripted dialog, changes that wait for a running save, keys, and both schemes.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: { inboxCount: 0 } });
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

const LABELS = [{ id: "mine", name: "Meins", color: "#123456" }];
const TEMPLATES = [{ id: "t1", name: "Gruß", body: "Viele Grüße" }];

// Stores the settings, then opens a main window in German with the design dialog shown.
async function openStudio(prefs = {}, extra = {}, routes = []) {
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(setup);
  await setup.evaluate(
    async ([p, x]) => {
      const { DesktopApi } = window.runtime;
      const s = await DesktopApi.getSettings();
      await DesktopApi.saveSettings({ ...s, theme: "light", accent: "brivant", language: "de", offlineMode: false, ...x, uiPrefsJson: JSON.stringify(p) });
    },
    [{ customLabels: LABELS, cannedTemplates: TEMPLATES, ...prefs }, extra],
  );
  await setup.context().close();
  const page = await openWindow(env.browser, env.host, "main", { routes });
  await page.waitForFunction(() => document.querySelector("#folderTree")?.children.length > 0);
  await loadRuntime(page);
  await page.click("#btnQuickDesign");
  await page.waitForSelector("#designModalBody .bv-ds");
  return page;
}

const stored = (page) =>
  page.evaluate(async () => {
    const s = await window.runtime.DesktopApi.getSettings();
    return { ...s, prefs: JSON.parse(s.uiPrefsJson) };
  });

// Clicks and waits until the core holds what `check` expects.
async function clickAndRead(page, selector, check) {
  await page.click(`#designModalBody ${selector}`);
  let last;
  await waitFor(async () => check((last = await stored(page))), `the saved change of ${selector}`);
  return last;
}

const toastText = (page) => page.evaluate(() => document.getElementById("toast")?.textContent ?? "");

test("scheme, accent swatch, colour wheel and hex field save the settings", async () => {
  const page = await openStudio();
  await clickAndRead(page, '[data-ds-seg="theme"][data-ds-val="dark"]', (s) => s.theme === "dark");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  await clickAndRead(page, '[data-ds-accent="teal"]', (s) => s.accent === "teal");
  assert.equal(await page.locator('#designModalBody [data-ds-accent="teal"]').getAttribute("class"), "bv-accent-swatch active");

  await page.evaluate(() => {
    const input = document.getElementById("dsCustomColor");
    input.value = "#00aa11";
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await waitFor(async () => (await stored(page)).accent === "custom:#00AA11", "the wheel's colour");
  assert.equal(await page.locator("#designModalBody .bv-accent-wheel.active").count(), 1);

  await page.fill("#dsCustomHex", "123");
  await page.press("#dsCustomHex", "Enter");
  await waitFor(async () => (await stored(page)).accent === "custom:#112233", "the hex colour");

  await page.fill("#dsCustomHex", "12345");
  await page.press("#dsCustomHex", "Enter");
  await waitFor(async () => (await toastText(page)).includes("Ungültiger Hex-Code (z. B. #2563B0)."), "the invalid-hex toast");

  // Leaving the field: a refused value is ignored, an accepted changed one is saved.
  await page.fill("#dsCustomHex", "zz");
  await page.locator("#dsCustomHex").blur();
  await page.fill("#dsCustomHex", "#abcdef");
  await page.locator("#dsCustomHex").blur();
  const last = await (async () => {
    let s;
    await waitFor(async () => (s = await stored(page)).accent === "custom:#ABCDEF", "the hex colour on leaving");
    return s;
  })();
  assert.equal(last.accent, "custom:#ABCDEF");
  assert.equal(await page.inputValue("#dsCustomHex"), "#ABCDEF");
  await page.context().close();
});

test("every segmented field writes its key with the right type, and the whole record stays normalised", async () => {
  const page = await openStudio();
  const cases = [
    ["bgStyle", "cards", "cards"], ["railStyle", "dock", "dock"], ["bgOpacity", "solid", "solid"],
    ["readingPaneLayout", "bottom", "bottom"], ["bgInk", "dark", "dark"], ["listDensity", "compact", "compact"],
    ["listViewMode", "table", "table"], ["folderDensity", "xcompact", "xcompact"],
    ["markReadDelaySecs", "-1", -1], ["markReadDelaySecs", "3", 3], ["undoSendSeconds", "0", 0], ["undoSendSeconds", "30", 30],
  ];
  for (const [key, value, expected] of cases) {
    const s = await clickAndRead(page, `[data-ds-seg="${key}"][data-ds-val="${value}"]`, (r) => r.prefs[key] === expected);
    assert.equal(typeof s.prefs[key], typeof expected);
    assert.equal(await page.locator(`#designModalBody [data-ds-seg="${key}"].active`).getAttribute("data-ds-val"), value);
  }
  const { prefs, uiPrefsJson } = await stored(page);
  const normalised = await page.evaluate((text) => JSON.stringify(window.runtime.parseUiPrefs(text)), uiPrefsJson);
  assert.equal(uiPrefsJson, normalised);
  assert.deepEqual(prefs.customLabels, LABELS);
  assert.deepEqual(prefs.cannedTemplates, TEMPLATES);
  assert.deepEqual(
    await page.locator('#designModalBody [data-ds-seg="undoSendSeconds"]').allTextContents(),
    ["Aus", "5s", "10s", "20s", "30s"],
  );
  await page.context().close();
});

test("checkboxes, source chips, rail chips and the hover-action limit", async () => {
  const email = env.imapAccount.email.toLowerCase();
  const page = await openStudio({ unifiedInboxExcludedSources: [email.toUpperCase()], hoverActions: ["read", "flag", "archive", "trash"] });
  // The address is excluded, not the key: the chip shows deselected, a click removes all names.
  const chip = page.locator("#designModalBody [data-ds-unified-src]");
  assert.equal(await chip.count(), 1);
  assert.doesNotMatch(await chip.getAttribute("class"), /active/);
  const alts = (await chip.getAttribute("data-ds-unified-alts")).split(",");
  assert.ok(alts.includes(email) && alts.some((a) => a.startsWith("local:")));
  await clickAndRead(page, "[data-ds-unified-src]", (s) => s.prefs.unifiedInboxExcludedSources.length === 0);
  const key = await chip.getAttribute("data-ds-unified-src");
  await clickAndRead(page, "[data-ds-unified-src]", (s) => s.prefs.unifiedInboxExcludedSources.join() === key);

  for (const [id, field] of [["dsGroupByDate", "groupByDate"], ["dsFocusedInbox", "focusedInboxEnabled"], ["dsSyncServer", "syncDesignWithServer"], ["dsUnifiedOnlyMulti", "unifiedInboxOnlyWhenMultiple"]]) {
    const before = (await stored(page)).prefs[field];
    await clickAndRead(page, `#${id}`, (s) => s.prefs[field] === !before);
  }
  await clickAndRead(page, "#dsShowUnifiedInbox", (s) => s.prefs.showUnifiedInbox === false);
  assert.equal(await page.locator("#dsUnifiedOnlyMulti").count(), 0);
  assert.match(await page.locator("#designModalBody").textContent(), /ist in der Ordnerleiste ausgeblendet/);

  await clickAndRead(page, '[data-ds-rail-tab="files"]', (s) => s.prefs.hiddenRailTabs.join() === "files");
  await clickAndRead(page, '[data-ds-rail-tab="chat"]', (s) => s.prefs.hiddenRailTabs.join() === "files,chat");
  await clickAndRead(page, '[data-ds-rail-tab="files"]', (s) => s.prefs.hiddenRailTabs.join() === "chat");
  await clickAndRead(page, "#dsPureMail", (s) => s.prefs.pureMail === true);
  assert.equal(await page.locator("#designModalBody [data-ds-rail-tab]").count(), 0);

  await page.click('#designModalBody [data-ds-hover-act="snooze"]');
  await waitFor(async () => (await toastText(page)).includes("Es können maximal 4 Hover-Schnellaktionen aktiv sein."), "the limit toast");
  assert.deepEqual((await stored(page)).prefs.hoverActions, ["read", "flag", "archive", "trash"]);
  await clickAndRead(page, '[data-ds-hover-act="flag"]', (s) => s.prefs.hoverActions.join() === "read,archive,trash");
  await clickAndRead(page, '[data-ds-hover-act="snooze"]', (s) => s.prefs.hoverActions.join() === "read,archive,trash,snooze");
  await page.context().close();
});

test("wallpaper tiles, the clear button and the photo picker with the core's refusals", async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "bv-design-"));
  try {
    const page = await openStudio({ background: "" });
    assert.equal(await page.locator("#designModalBody .bv-wp-tile").count(), 66);
    assert.equal(await page.locator("#dsClearWallpaper").count(), 0);
    await clickAndRead(page, '[data-ds-wp="preset:night"]', (s) => s.prefs.background === "preset:night");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--bv-bg").startsWith("radial-gradient"));
    await clickAndRead(page, '[data-ds-wp=""]', (s) => s.prefs.background === "");

    const png = path.join(dir, "photo.png");
    await writeFile(png, PNG);
    await env.host.scriptOpenDialog([png]);
    await clickAndRead(page, "#dsPickWallpaper", (s) => s.prefs.background === "custom");
    await waitFor(async () => (await toastText(page)).includes("Eigenes Hintergrundbild aktiviert."), "the wallpaper toast");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-bv-bg") === "custom");

    // Clearing keeps the stored picture.
    await clickAndRead(page, "#dsClearWallpaper", (s) => s.prefs.background === "");
    const kept = await page.evaluate(() => window.runtime.DesktopApi.getCustomWallpaper());
    assert.equal(kept, "data:image/png;base64," + PNG.toString("base64"));

    // Cancelled: nothing saved, nothing shown.
    await page.evaluate(() => document.getElementById("toast")?.replaceChildren());
    await env.host.clearCalls();
    await env.host.scriptOpenDialog([]);
    await page.click("#dsPickWallpaper");
    await waitFor(async () => (await env.host.state()).calls.some((c) => c.command === "pick_custom_wallpaper"), "the picker call");
    await page.evaluate(() => window.runtime.DesktopApi.getSettings());
    assert.equal(await toastText(page), "");
    assert.equal((await env.host.state()).calls.filter((c) => c.command === "save_settings").length, 0);

    const big = path.join(dir, "big.png");
    await writeFile(big, Buffer.concat([PNG, Buffer.alloc(5 * 1024 * 1024)]));
    const gif = path.join(dir, "anim.gif");
    await writeFile(gif, Buffer.from("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "latin1"));
    for (const [file, message] of [[big, "Bild darf maximal 4 MB groß sein."], [gif, "Nur PNG-, JPEG- oder WebP-Bilder werden unterstützt."]]) {
      await env.host.scriptOpenDialog([file]);
      await page.click("#dsPickWallpaper");
      await waitFor(async () => (await toastText(page)).includes(`Hintergrund konnte nicht geladen werden: ${message}`), message);
    }
    assert.equal((await stored(page)).prefs.background, "");
    assert.equal(await page.evaluate(() => window.runtime.DesktopApi.getCustomWallpaper()), "data:image/png;base64," + PNG.toString("base64"));
    await page.context().close();
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test("two quick clicks while the first save runs both stay: each change builds on the one before", async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let saves = 0;
  const page = await openStudio({ hoverActions: ["read", "flag", "archive", "trash"] }, {}, [
    [
      "**/_ipc/invoke/save_settings",
      async (route) => {
        saves += 1;
        if (saves === 1) await held;
        await route.continue();
      },
    ],
  ]);
  await page.click('#designModalBody [data-ds-hover-act="flag"]');
  await waitFor(() => saves === 1, "the first save under way");
  await page.click('#designModalBody [data-ds-hover-act="archive"]');
  // The second change waits for the first: no second save while the first is held.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  assert.equal(saves, 1);
  release();
  await waitFor(async () => (await stored(page)).prefs.hoverActions.join() === "read,trash", "both changes saved");
  assert.equal(saves, 2);
  await page.waitForFunction(() => document.querySelectorAll("#designModalBody [data-ds-hover-act].active").length === 2);
  await page.context().close();
});

test("the studio works by keys, Escape closes it, and it takes the tokens of both schemes", async () => {
  const page = await openStudio({ hiddenRailTabs: [] });
  await page.focus('#designModalBody [data-ds-rail-tab="chat"]');
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.dsRailTab), "teaminbox");
  await page.keyboard.press("Enter");
  await waitFor(async () => (await stored(page)).prefs.hiddenRailTabs.join() === "teaminbox", "Enter on a rail chip");
  // The redraw keeps the focus on the chip, so Space toggles it back.
  assert.equal(await page.evaluate(() => document.activeElement.dataset.dsRailTab), "teaminbox");
  await page.keyboard.press("Space");
  await waitFor(async () => (await stored(page)).prefs.hiddenRailTabs.length === 0, "Space on a rail chip");
  await page.focus('#designModalBody [data-ds-wp="preset:dawn"]');
  await page.keyboard.press("Enter");
  await waitFor(async () => (await stored(page)).prefs.background === "preset:dawn", "Enter on a tile");

  const colours = () =>
    page.evaluate(() => {
      const body = getComputedStyle(document.querySelector("#designModal .bv-modal"));
      const hex = getComputedStyle(document.getElementById("dsCustomHex"));
      return [body.backgroundColor, hex.color];
    });
  const light = await colours();
  await clickAndRead(page, '[data-ds-seg="theme"][data-ds-val="dark"]', (s) => s.theme === "dark");
  const dark = await colours();
  assert.deepEqual(light, ["rgb(255, 255, 255)", "rgb(15, 23, 42)"]);
  assert.deepEqual(dark, ["rgb(30, 30, 30)", "rgb(236, 238, 242)"]);

  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("designModal").classList.contains("hidden"));
  await page.context().close();
});
