// The local-encryption card of the settings against the real core: the strength
// rating, then the whole life of the vault through the card and the lock screen
// (enable, lock, unlock, change the password, disable), the core's refusals in the
// error boxes, and the auto-lock select.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

async function encryptionPage() {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "encryption:changed");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
  });
  // Without an account the wizard opens once the start-up is done.
  await page.waitForSelector("#accountModal:not(.hidden)");
  await page.click("#btnCloseAccountModal");
  await page.click('#appRail [data-tab="settings"]');
  await page.click('[data-set-cat="encryption"]');
  await page.waitForSelector("#encryptionCard form");
  return page;
}

const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);

test("password strength: rules on code points, scores, labels and colours", async () => {
  const page = await openWindow(env.browser, env.host, "main");
  const rate = (text) => page.evaluate(async (t) => (await import("/assets/settingsView.js")).ratePasswordStrength(t), text);
  const cases = [
    // text, valid, score, label
    ["Abcdefgh1!xy", true, 88, "Stark (BSI-konform)"],
    ["Abcdefgh1!xyabcd", true, 96, "Sehr stark"],
    ["", false, 0, "Sehr schwach"],
    ["abcdefgh", false, 16, "Sehr schwach"],
    ["abcdefgh1!", false, 52, "Mittel (Anforderungen noch nicht erfüllt)"],
    // The only upper-case letter an umlaut; the only special character a blank.
    ["Ärgerlich12!", true, 88, "Stark (BSI-konform)"],
    ["Abcdefgh 1xy", true, 88, "Stark (BSI-konform)"],
    // Twelve code points, fifteen UTF-16 units; then eleven code points.
    ["Abcdefg1!😀😀😀", true, 88, "Stark (BSI-konform)"],
    ["Abcdefg1!😀😀", false, 70, "Mittel (Anforderungen noch nicht erfüllt)"],
  ];
  for (const [text, valid, score, label] of cases) {
    const r = await rate(text);
    assert.deepEqual([r.valid, r.score, r.label], [valid, score, label], text);
  }
  const colours = await Promise.all(["Abcdefgh1!xyabcd", "Abcdefgh1!xy", "abcdefgh1!", "abc"].map(async (t) => (await rate(t)).color));
  assert.deepEqual(colours, ["#059669", "#10B981", "#D97706", "#DC2626"]);
  const umlaut = await rate("äbcdefghijklmnÖ");
  assert.equal(umlaut.upperOk, true);
  await page.context().close();
});

test("the card: enable, lock now, unlock, change the password, disable; rule and core refusals keep the inputs", async () => {
  const first = "Abcdefgh1!xy";
  const second = "Zyxwvuts9?ab";
  const page = await encryptionPage();
  assert.equal(await page.textContent("#encEnableLabel"), "Noch nicht eingegeben");
  await page.fill("#encNewPw", first);
  assert.equal(await page.textContent("#encEnableLabel"), "Stark (BSI-konform)");
  assert.equal(await page.$$eval("#encryptionCard .bv-pw-req.ok", (chips) => chips.length), 5);
  assert.equal(await page.evaluate(() => document.getElementById("encEnableFill").style.width), "88%");

  // Front-end rules first: no command is sent.
  await page.fill("#encNewPwConfirm", "something else");
  await page.press("#encNewPwConfirm", "Enter");
  assert.equal(await page.textContent("#encEnableErr"), "Die beiden eingegebenen Passwörter stimmen nicht überein.");
  assert.equal((await callsOf("enable_local_encryption")).length, 0);

  await page.fill("#encNewPwConfirm", first);
  await page.press("#encNewPwConfirm", "Enter");
  await waitToast(page, "Lokale Datenverschlüsselung erfolgreich aktiviert.");
  await page.waitForSelector("#changeEncPwForm");
  assert.match(await page.textContent("#encryptionCard .bv-enc-pill"), /^Aktiv: AES-256-GCM Page-VFS/);
  assert.equal(await page.textContent('[data-set-cat="encryption"] .bv-tag'), "AES");
  assert.equal(await page.isVisible("#btnLockVault"), true);

  // The auto-lock select: a stored 10 is no option (the first shows), "Aus" stores 0.
  await page.evaluate(() => window.main.saveSettings({ ...window.main.state.settings, autoLockMinutes: 10 }));
  await page.click('[data-set-cat="system"]');
  await page.evaluate(() => window.main.switchTab("settings"));
  await page.click('[data-set-cat="encryption"]');
  await page.waitForFunction(() => document.getElementById("setAutoLock")?.selectedIndex === 0);
  assert.equal(await page.inputValue("#setAutoLock"), "5");
  await page.selectOption("#setAutoLock", "0");
  await waitToast(page, "Automatische Sperre deaktiviert.");
  assert.equal((await page.evaluate(() => window.__bvHost.invoke("get_settings", {}))).autoLockMinutes, 0);
  await page.selectOption("#setAutoLock", "30");
  await waitToast(page, "Auto-Sperre auf 30 Minuten gesetzt.");

  // Lock now, unlock at the lock screen; then Ctrl+L locks as well.
  assert.equal(await page.textContent("#btnLockNowSettings"), "Jetzt sperren (Strg+L)");
  await page.click("#btnLockNowSettings");
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  assert.equal(await page.evaluate(() => document.getElementById("tabSettings").childElementCount), 0);
  await page.fill("#unlockPasswordInput", first);
  await page.press("#unlockPasswordInput", "Enter");
  await page.waitForSelector("#changeEncPwForm");
  await page.keyboard.press("Control+l");
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  await page.fill("#unlockPasswordInput", first);
  await page.press("#unlockPasswordInput", "Enter");
  await page.waitForSelector("#changeEncPwForm");

  // A wrong current password: the core's text, the inputs kept, the button back.
  await page.fill("#chgCurPw", "Wrong-password-1");
  await page.fill("#chgNewPw", second);
  await page.fill("#chgNewPwConfirm", second);
  await page.click("#btnChangeEncPw");
  await page.waitForSelector("#encChgErr:not(.hidden)");
  const refusal = await page.textContent("#encChgErr");
  assert.ok(refusal.length > 0 && !refusal.includes("Sicherheitsanforderungen"), refusal);
  assert.deepEqual(await Promise.all(["#chgCurPw", "#chgNewPw", "#chgNewPwConfirm"].map((id) => page.inputValue(id))), ["Wrong-password-1", second, second]);
  assert.equal(await page.textContent("#btnChangeEncPw"), "Master-Passwort ändern");
  assert.equal(await page.isEnabled("#btnChangeEncPw"), true);

  await page.fill("#chgCurPw", first);
  // The success draws the card again: its forms are used once the new build is there.
  await page.evaluate(() => {
    document.querySelector("#tabSettings > .bv-settings-page").dataset.stale = "1";
  });
  await page.press("#chgNewPwConfirm", "Enter");
  await waitToast(page, "Master-Passwort erfolgreich geändert.");
  await page.waitForSelector("#tabSettings > .bv-settings-page:not([data-stale]) #disableEncForm");
  await page.fill("#disCurPw", first);
  await page.press("#disCurPw", "Enter");
  await page.waitForSelector("#encDisErr:not(.hidden)");
  assert.equal(await page.inputValue("#disCurPw"), first);
  await page.fill("#disCurPw", second);
  await page.press("#disCurPw", "Enter");
  await waitToast(page, "Lokale Verschlüsselung deaktiviert.");
  await page.waitForSelector("#enableEncForm");
  assert.equal(await page.isVisible("#btnLockVault"), false);
  assert.equal(await page.$$eval('[data-set-cat="encryption"] .bv-tag', (tags) => tags.length), 0);
  await page.context().close();
});
