// Updates in the main window against the real core: "Check now" of the settings
// against a loopback HTTPS release server that signs its manifest with the test's own
// Ed25519 key, the offline refusal, and the update dialog fed through the core's
// events where the dialog itself is under test: notes, size, progress, one install for
// a double click, closing only while nothing installs, and nothing while locked.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { writeFile } from "node:fs/promises";
import https from "node:https";
import path from "node:path";
import { after, test } from "node:test";

import { openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });

// The release server: "/downloads/desktop/latest.json" and its raw signature.
const releases = { server: null, files: new Map() };
after(() => new Promise((resolve) => (releases.server ? releases.server.close(resolve) : resolve())));

async function startReleaseServer() {
  if (releases.server) return;
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  releases.server = https.createServer(env.dovecot.serverTls(), (req, res) => {
    const body = releases.files.get(new URL(req.url, "https://127.0.0.1").pathname);
    res.writeHead(body === undefined ? 404 : 200, { "Content-Type": "application/octet-stream" });
    res.end(body ?? "");
  });
  await new Promise((resolve) => releases.server.listen(0, "127.0.0.1", resolve));
  const origin = `https://127.0.0.1:${releases.server.address().port}`;
  const manifest = JSON.stringify({
    version: "1.3.0",
    pubDate: "2026-12-01",
    notesDe: "Schnellere Suche.\nNeue Farben.",
    notesEn: "Faster search.",
    platforms: { "linux-x86_64-portable": { url: `${origin}/downloads/desktop/brivant-1.3.0`, sha256: createHash("sha256").update("pkg").digest("hex"), size: 3 } },
  });
  releases.files.set("/downloads/desktop/latest.json", manifest);
  releases.files.set("/downloads/desktop/latest.json.sig", sign(null, Buffer.from(manifest), privateKey));
  const executablePath = path.join(env.host.dataDir, "..", "brivant-desktop-copy");
  await writeFile(executablePath, "old program");
  const publicHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");
  // The core's background check would announce this release too, at a time of its own:
  // it is switched off first; "Check now" is the user's and asks regardless.
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await setup.evaluate(async () => {
    const settings = await window.__bvHost.invoke("get_settings", {});
    await window.__bvHost.invoke("save_settings", { settings: { ...settings, autoCheckUpdates: false } });
  });
  await setup.context().close();
  await env.host.dev("updater_test_settings", { origin, publicKey: publicHex, executablePath });
}

async function mainWindow() {
  await startReleaseServer();
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "update:progress");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
  });
  await page.waitForFunction(() => window.main.state.accounts.length > 0);
  return page;
}

const setOffline = (page, offline) => page.evaluate((o) => window.main.saveSettings({ ...window.main.state.settings, offlineMode: o }), offline);
const info = (changes = {}) => ({
  currentVersion: "1.2.17",
  latestVersion: "1.4.0",
  updateAvailable: true,
  pubDate: "2026-12-10",
  notesDe: "Deutsche Hinweise",
  notesEn: "English notes",
  platformKey: "linux-x86_64-portable",
  downloadUrl: "https://127.0.0.1/downloads/desktop/x",
  sha256: "ab".repeat(32),
  sizeBytes: 2_621_440,
  signatureVerified: true,
  checkedAtUtc: "2026-12-19T05:00:00+00:00",
  ...changes,
});

async function announce(page, record) {
  await env.host.emit("update:available", record);
  await page.waitForFunction((v) => window.main.state.latestUpdate?.latestVersion === v, record.latestVersion);
}

test("Check now: the verified release opens the dialog and the pill; offline, the core's refusal and the button back", async () => {
  const page = await mainWindow();
  await page.click('#appRail [data-tab="settings"]');
  await page.click('[data-set-cat="updates"]');
  await page.waitForSelector("#btnCheckUpdateNow");
  assert.match(await page.textContent('[data-set-panel="updates"]'), /Unverschlüsselte SQLite-WAL Datenbank/);
  assert.match(await page.textContent('[data-set-panel="updates"]'), /brivant Desktop v1\.2\.17/);

  // The core's "update:available" toasts as well, before or after the check's answer:
  // every text the toast shows is recorded.
  await page.evaluate(() => {
    window.toasts = [];
    const toast = document.getElementById("toast");
    new MutationObserver(() => window.toasts.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
  });
  await page.click("#btnCheckUpdateNow");
  await page.waitForFunction(() => window.toasts.includes("Update v1.3.0 (Ed25519 verifiziert) verfügbar!"));
  await page.waitForSelector("#updateModal:not(.hidden)");
  assert.match(await page.textContent("#updateModalBody"), /brivant Desktop v1\.3\.0 verfügbar/);
  assert.equal(await page.textContent(".bv-upd-notes"), "Schnellere Suche.\nNeue Farben.");
  assert.equal(await page.isVisible("#btnUpdateAvailable"), true);
  assert.equal(await page.textContent("#updatePillText"), "Update v1.3.0");
  await page.click("#btnUpdLater");
  assert.equal(await page.isVisible("#updateModal"), false);
  await page.waitForSelector("#btnOpenUpdateFromSettings");
  assert.equal(await page.textContent("#settingsUpdateStatus"), "Update v1.3.0 verifiziert verfügbar (Ed25519 + SHA-256).");
  assert.equal(await page.textContent('[data-set-cat="updates"] .bv-tag'), "NEU");
  await page.click("#btnOpenUpdateFromSettings");
  await page.waitForSelector("#updateModal:not(.hidden)");
  await page.click("#btnUpdLater");

  await setOffline(page, true);
  await page.click("#btnCheckUpdateNow");
  await page.waitForFunction(() => document.getElementById("settingsUpdateStatus").textContent.startsWith("Prüfung fehlgeschlagen: "));
  const status = await page.textContent("#settingsUpdateStatus");
  const refusal = status.slice("Prüfung fehlgeschlagen: ".length);
  assert.ok(refusal.length > 0);
  assert.equal(await page.textContent("#toast"), `Update-Prüfung fehlgeschlagen: ${refusal}`);
  assert.equal(await page.isEnabled("#btnCheckUpdateNow"), true);
  await setOffline(page, false);
  await page.context().close();
});

test("the dialog: notes fallbacks, 0 B, progress events, one install for a double click, closing rules", async () => {
  const page = await mainWindow();
  // German UI, no German notes: the English ones; none at all: the fixed German text.
  await announce(page, info({ latestVersion: "1.4.0", notesDe: "", sizeBytes: 0 }));
  await page.click("#btnUpdateAvailable");
  await page.waitForSelector("#updateModal:not(.hidden)");
  assert.equal(await page.textContent(".bv-upd-notes"), "English notes");
  assert.match(await page.textContent("#updateModalBody"), /Installiert: v1\.2\.17 · Paketgröße: 0 B · Plattform: linux-x86_64-portable/);
  assert.match(await page.textContent("#updateModalBody"), /Ed25519 \+ SHA-256 verifiziert/);
  // The install button has the focus; Shift+Tab reaches "Später", Enter activates it.
  assert.equal(await page.evaluate(() => document.activeElement.id), "btnUpdInstallNow");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "btnUpdLater");
  await page.keyboard.press("Enter");
  assert.equal(await page.isVisible("#updateModal"), false);
  await page.click("#btnUpdateAvailable");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#updateModal"), false);
  await announce(page, info({ latestVersion: "1.4.1", notesDe: "", notesEn: "" }));
  await page.click("#btnUpdateAvailable");
  assert.equal(await page.textContent(".bv-upd-notes"), "Sicherheits- und Leistungsaktualisierung für brivant Desktop.");
  assert.match(await page.textContent("#updateModalBody"), /Paketgröße: 2\.50 MB/);

  for (const [percent, message] of [
    [0, "Lade Update herunter ..."],
    [12, "Lade Update herunter (12%) ..."],
    [57, "Lade Update herunter (57%) ..."],
    [100, "Prüfe SHA-256 ..."],
    [100, "Installiere ..."],
  ]) {
    await env.host.emit("update:progress", { phase: percent < 100 ? "downloading" : message.startsWith("Prüfe") ? "verifying" : "installing", percent, message });
    await page.waitForFunction(([p, m]) => document.getElementById("updProgressLabel").textContent === m && document.getElementById("updProgressPct").textContent === `${p}%`, [percent, message]);
    assert.equal(await page.evaluate(() => document.getElementById("updProgressFill").style.width), `${percent}%`);
  }
  assert.equal(await page.isVisible("#updProgressWrap"), true);

  // The install call is held until the test lets it through to the core (offline: refused).
  await setOffline(page, true);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let hits = 0;
  await page.route(/\/_ipc\/invoke\/download_and_install_update$/, async (route) => {
    hits += 1;
    await held;
    await route.continue();
  });
  await page.dblclick("#btnUpdInstallNow");
  await page.waitForFunction(() => window.main.state.updateInstalling === true);
  assert.equal(await page.isDisabled("#btnUpdInstallNow"), true);
  assert.equal(await page.isDisabled("#btnUpdLater"), true);
  await page.click("#btnCloseUpdateModal");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#updateModal"), true, "no closing while installing");
  release();
  await page.waitForSelector("#updModalErr:not(.hidden)");
  const refusal = await page.textContent("#updModalErr");
  assert.equal(hits, 1);
  assert.equal((await (await env.host.state()).calls.filter((c) => c.command === "download_and_install_update")).length, 1);
  assert.equal(refusal, (await page.evaluate(() => window.__bvHost.invoke("download_and_install_update", {}).catch((e) => e))).toString());
  assert.equal(await page.isEnabled("#btnUpdInstallNow"), true);
  assert.equal(await page.evaluate(() => window.main.state.updateInstalling), false);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#updateModal"), false);
  await page.click("#btnUpdateAvailable");
  await page.click("#btnCloseUpdateModal");
  assert.equal(await page.isVisible("#updateModal"), false);
  await setOffline(page, false);
  await page.context().close();
});

test("a locked vault opens no dialog", async () => {
  const page = await mainWindow();
  await announce(page, info({ latestVersion: "1.5.0" }));
  await page.evaluate(() => window.__bvHost.invoke("enable_local_encryption", { password: "Abcdefgh1!xy" }));
  await page.evaluate(() => window.__bvHost.invoke("lock_local_encryption", {}));
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  assert.equal(await page.isVisible("#btnUpdateAvailable"), false);
  await page.evaluate(async () => (await import("/assets/updateDialog.js")).openUpdateModal(window.main.state.latestUpdate));
  assert.equal(await page.isVisible("#updateModal"), false);
  assert.equal(await page.evaluate(() => document.getElementById("updateModalBody").childElementCount), 0);
  await page.context().close();
});
