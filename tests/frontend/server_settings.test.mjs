// The server account's own settings pages in the settings tab, against the real core and
// the collaboration fake: the connect card offline, the loading and unavailable cards,
// the account page (profile save with its version, read-only fields, storage, the GDPR
// export through a scripted save dialog), the region page (language, zones, save), the
// account context with two server accounts and the late answer of a switched account.
import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { loadRuntime, openSettingsTab, openWindow, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser();
let serverA, serverB, accountA;

async function addServerAccount(server, email) {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  const account = await page.evaluate((input) => window.runtime.DesktopApi.addAccount(input), { ...server.accountInput(), email, displayName: email });
  await page.context().close();
  return account;
}

// The fake and its account, made once for the file when its first window opens.
let prepared;
const prepare = () =>
  (prepared ??= (async () => {
    serverA = await startCollabServer();
    accountA = await addServerAccount(serverA, "anna@example.org");
  })());
after(async () => {
  await serverA?.close();
  await serverB?.close();
});

async function settingsWindow(category, options = {}) {
  await prepare();
  const page = await openSettingsTab(env.browser, env.host, options);
  await page.click(`#settingsNavList [data-set-cat="${category}"]`);
  await page.waitForSelector(`#settingsNavList [data-set-cat="${category}"].active`);
  return page;
}

const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const requestsTo = (server, method, p) => server.requestsTo(method, p);

async function setOffline(offline) {
  await prepare();
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  await page.evaluate(async (off) => {
    const settings = await window.runtime.DesktopApi.getSettings();
    await window.runtime.DesktopApi.saveSettings({ ...settings, offlineMode: off });
  }, offline);
  await page.context().close();
}

test("offline: the connect card names the page and asks nothing; the region page works locally", async () => {
  await prepare();
  await setOffline(true);
  try {
    serverA.requests.length = 0;
    const page = await settingsWindow("account");
    await page.waitForSelector("#bvServerPageHost .bv-sh-connect");
    assert.equal(
      await page.innerHTML("#bvServerPageHost .bv-sh-connect p"),
      "Verbinden Sie ein brivant Konto im Online-Modus, um <strong>Mein Konto &amp; Speicher</strong> direkt mit dem Server zu verwalten.",
    );
    await page.click('#settingsNavList [data-set-cat="region"]');
    await page.waitForSelector("#shRegionForm");
    assert.equal(await page.$("#shRenameFolders"), null);
    assert.equal(await page.locator("#shRegionLang option").count(), 31);
    await page.click("#shRegionSave");
    await waitToast(page, "Region lokal übernommen.");
    assert.deepEqual(
      serverA.requests.filter((r) => r.path.startsWith("/api/mail/settings")),
      [],
    );
    await page.context().close();
  } finally {
    await setOffline(false);
  }
});

test("account: the loading card while the record is on its way, then the form; a failure shows the page's card", async () => {
  await prepare();
  let release;
  serverA.route("GET", "/api/mail/settings/account", { json: serverA.settings.account, until: new Promise((r) => (release = r)) });
  const page = await settingsWindow("account");
  await page.waitForSelector("#bvServerPageHost .bv-sh-loading");
  assert.equal(await page.textContent("#bvServerPageHost .bv-sh-loading"), "Lade Kontodaten für anna@example.org ...");
  assert.equal(await page.textContent("#shAccountContextHost .bv-sh-account-ctx"), "Konto:anna@example.org");
  release();
  await page.waitForSelector("#shAccForm");

  serverA.route("GET", "/api/mail/settings/account", { status: 500, json: { message: "db down" } });
  await page.click('#settingsNavList [data-set-cat="account"]');
  await page.waitForSelector("#bvServerPageHost .bv-sh-unavailable");
  assert.match(await page.textContent("#bvServerPageHost .bv-sh-unavailable"), /^Kontodaten aktuell nicht erreichbar: db down \(HTTP 500\)$/);
  await page.context().close();
});

test("account: ten trimmed values with the version, a reload after the save, read-only flags and the storage card", async () => {
  await prepare();
  serverA.route("GET", "/api/mail/settings/account", undefined);
  const model = serverA.settings;
  Object.assign(model.account, { usedBytes: 1610612736, quotaBytes: 4294967296, firstName: "<img src=x onerror=window.__hit=1>" });
  const page = await settingsWindow("account");
  await page.waitForSelector("#shAccForm");
  assert.equal(await page.inputValue("#shAcFirst"), "<img src=x onerror=window.__hit=1>");
  assert.equal(await page.inputValue("#shAcTitle"), "Leitung · Vertrieb");
  assert.equal(await page.getAttribute("#shAcEmail", "readonly"), "");
  assert.equal(await page.textContent("#shStoragePct"), "38 %");
  assert.equal(await page.textContent("#shStorageLine"), "1,5 GB von 4 GB belegt");
  assert.equal(await page.$("#shAccManagedNote"), null);

  await page.fill("#shAcFirst", "  Anna ");
  await page.fill("#shAcCity", " Köln  ");
  await page.press("#shAcCity", "Enter");
  await waitToast(page, "Kontoprofil gespeichert.");
  const [put] = requestsTo(serverA, "PUT", "/api/mail/settings/account").slice(-1);
  assert.deepEqual(put.json, {
    firstName: "Anna", lastName: "Berg", displayName: "Anna Berg", initials: "AB", phone: "", mobile: "", homePhone: "", office: "", city: "Köln", postalCode: "", ifMatch: "p1",
  });
  // The page reloads with the new version, so a second save is accepted too.
  await page.waitForFunction(() => document.getElementById("shAcCity")?.value === "Köln");
  const version = model.account.profileVersion;
  assert.notEqual(version, "p1");
  await page.fill("#shAcZip", " 50667");
  await page.click("#shAccSave");
  await page.waitForFunction(() => document.getElementById("shAcZip")?.value === "50667");
  assert.equal(requestsTo(serverA, "PUT", "/api/mail/settings/account").at(-1).json.ifMatch, version);
  assert.equal(model.account.postalCode, "50667");

  // A stale version is refused by the server and said so.
  model.account.profileVersion = "elsewhere";
  await page.click("#shAccSave");
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Profil konnte nicht gespeichert werden: "));
  assert.equal(await page.evaluate(() => window.__hit), undefined);

  const storage = async (used, quota, flags) => {
    Object.assign(model.account, { usedBytes: used, quotaBytes: quota, ...flags });
    await page.evaluate(() => {
      document.getElementById("shAccForm").dataset.stale = "1";
    });
    await page.click('#settingsNavList [data-set-cat="account"]');
    await page.waitForSelector("#shAccForm:not([data-stale])");
    return page.evaluate(() => ({
      pct: document.getElementById("shStoragePct").textContent,
      line: document.getElementById("shStorageLine").textContent,
      bar: document.getElementById("shStorageBar").style.width,
      note: document.getElementById("shAccManagedNote")?.textContent ?? null,
      names: document.getElementById("shAcFirst").disabled,
      contact: document.getElementById("shAcPhone").disabled,
      save: document.getElementById("shAccSave").disabled,
    }));
  };
  assert.deepEqual(await storage(0, 0, { namesEditable: false }), {
    pct: "Unbegrenzt", line: "0 GB belegt", bar: "1%", note: "Einige Profilfelder werden zentral verwaltet und sind hier schreibgeschützt.", names: true, contact: false, save: false,
  });
  const full = await storage(2147483648, 1073741824, { namesEditable: false, contactEditable: false });
  assert.deepEqual([full.pct, full.line, full.bar, full.names, full.contact, full.save], ["100 %", "2 GB von 1 GB belegt", "100%", true, true, true]);
  Object.assign(model.account, { namesEditable: true, contactEditable: true, profileVersion: "p1", firstName: "Anna" });
  await page.context().close();
});

test("account: the GDPR export is saved through the save dialog with its size; a cancelled one says nothing", async () => {
  await prepare();
  const target = path.join(tmpdir(), `bv-gdpr-${process.pid}.zip`);
  const page = await settingsWindow("account");
  await page.waitForSelector("#shGdprBtn");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click("#shGdprBtn");
  await waitToast(page, "DSGVO-Datenexport gespeichert (3 KB).");
  assert.deepEqual(await readFile(target), serverA.settings.gdprExport);
  const calls = (await env.host.state()).calls.filter((c) => c.command === "pick_and_download_space_file");
  assert.deepEqual(calls.at(-1).args, { accountId: accountA.id, apiPath: "/api/mail/gdpr-export", suggestedName: "brivant-dsgvo-export-anna@example.org.zip" });

  // Every toast from now on is recorded: the cancelled export adds none, the next one its own.
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById("toast");
    toast.textContent = "";
    new MutationObserver(() => window.__toasts.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
  });
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click("#shGdprBtn");
  await waitFor(async () => (await env.host.state()).calls.filter((c) => c.command === "pick_and_download_space_file").length === calls.length + 1, "the cancelled export");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click("#shGdprBtn");
  await waitToast(page, "DSGVO-Datenexport gespeichert (3 KB).");
  assert.deepEqual((await page.evaluate(() => window.__toasts)).filter((t) => t !== ""), ["DSGVO-Datenexport gespeichert (3 KB)."]);
  await rm(target, { force: true });
  await page.context().close();
});

test("region: the stored preferences, the zone list, the PUT and the rename only when ticked", async () => {
  await prepare();
  Object.assign(serverA.settings.preferences, { timeZone: "Pacific/Auckland", dateFormat: "yyyy-MM-dd", timeFormat: "h:mm a" });
  const page = await settingsWindow("region", { context: { timezoneId: "America/Sao_Paulo" } });
  await page.waitForSelector("#shRegionForm");
  const zones = await page.evaluate(() => [...document.querySelectorAll("#shTimeZone option")].map((o) => `${o.value}|${o.textContent}`));
  assert.deepEqual(zones.slice(0, 4), ["|Systemzeitzone (America/Sao Paulo)", "America/Sao_Paulo|America/Sao Paulo", "Pacific/Auckland|Pacific/Auckland", "Europe/Berlin|Europe/Berlin"]);
  assert.equal(zones.length, 20);
  assert.ok(zones.includes("America/New_York|America/New York"));
  assert.equal(await page.inputValue("#shTimeZone"), "Pacific/Auckland");
  assert.equal(await page.inputValue("#shDateFmt"), "yyyy-MM-dd");
  assert.equal(await page.textContent('#shDateFmt option[value="MM/dd/yyyy"]'), "12/31/2026 (US)");
  assert.equal(await page.inputValue("#shTimeFmt"), "h:mm a");
  assert.equal(await page.textContent("#shRegionDir"), "LTR");

  await page.selectOption("#shTimeZone", "");
  await page.click("#shRegionSave");
  await waitToast(page, "Sprache, Region & Zeitzone mit Server synchronisiert.");
  assert.deepEqual(requestsTo(serverA, "PUT", "/api/mail/settings/preferences").at(-1).json, { language: "de", dateFormat: "yyyy-MM-dd", timeFormat: "h:mm a", timeZone: "" });
  assert.deepEqual(serverA.settings.renamedFolders, []);

  // Ticked, a failing rename is ignored.
  serverA.route("POST", "/api/mail/settings/rename-default-folders", { status: 500, json: { message: "no" } });
  await page.check("#shRenameFolders");
  await page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
  await page.click("#shRegionSave");
  await waitToast(page, "Sprache, Region & Zeitzone mit Server synchronisiert.");
  assert.deepEqual(requestsTo(serverA, "POST", "/api/mail/settings/rename-default-folders").at(-1).json, { language: "de" });
  serverA.route("POST", "/api/mail/settings/rename-default-folders", undefined);

  serverA.route("PUT", "/api/mail/settings/preferences", { status: 503, json: { message: "busy" } });
  await page.click("#shRegionSave");
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Fehler beim Speichern: "));
  serverA.route("PUT", "/api/mail/settings/preferences", undefined);
  await page.context().close();
});

test("region: a language change applies at once, tells the server and redraws the page in that language", async () => {
  await prepare();
  const page = await settingsWindow("region");
  await page.waitForSelector("#shRegionLang");
  const before = requestsTo(serverA, "PUT", "/api/mail/settings/preferences").length;
  await page.selectOption("#shRegionLang", "en");
  await waitToast(page, "Language switched to English");
  await page.waitForFunction(() => document.getElementById("shRegionSave")?.textContent === "Save");
  assert.equal(await page.textContent("#shPageTitle"), "Language, Region & Time Zone");
  assert.equal(await page.inputValue("#shRegionLang"), "en");
  assert.equal((await page.evaluate(() => window.__bvHost.invoke("get_settings", {}))).language, "en");
  const puts = requestsTo(serverA, "PUT", "/api/mail/settings/preferences").slice(before).filter((r) => "language" in r.json);
  assert.deepEqual(puts.map((r) => r.json), [{ language: "en" }]);

  await page.selectOption("#shRegionLang", "ar");
  await page.waitForFunction(() => document.getElementById("shRegionDir")?.textContent === "RTL");
  await page.selectOption("#shRegionLang", "de");
  await waitToast(page, "Sprache gewechselt: Deutsch");
  await page.waitForFunction(() => document.getElementById("shRegionSave")?.textContent === "Speichern");
  await page.context().close();
});

test("two server accounts: the select switches the page to the other account, and a late answer of the first is dropped", async () => {
  await prepare();
  serverB = await startCollabServer({ users: [{ email: "ben@example.org", password: "secret" }] });
  serverB.settings.account.firstName = "Ben";
  serverB.settings.account.email = "ben@example.org";
  await addServerAccount(serverB, "ben@example.org");
  let release;
  serverA.route("GET", "/api/mail/settings/account", { json: { ...serverA.settings.account, firstName: "Late-A" }, until: new Promise((r) => (release = r)) });
  const page = await settingsWindow("account");
  await page.waitForSelector("#shAccountSelect");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#shAccountSelect option")].map((o) => o.textContent)), ["anna@example.org", "ben@example.org"]);
  await page.waitForSelector("#bvServerPageHost .bv-sh-loading");
  const ben = await page.evaluate(() => document.querySelector('#shAccountSelect option:nth-child(2)').value);
  await page.selectOption("#shAccountSelect", ben);
  await waitToast(page, "Einstellungen für ben@example.org geladen.");
  await page.waitForFunction(() => document.getElementById("shAcFirst")?.value === "Ben");
  release();
  // A request to A's server after the released one: A's late answer has had its chance to draw.
  await page.evaluate((id) => window.__bvHost.invoke("bv_api_request", { accountId: id, method: "GET", path: "/api/mail/settings/preferences", body: null }), accountA.id);
  assert.equal(await page.inputValue("#shAcFirst"), "Ben");

  await page.fill("#shAcCity", "Bonn");
  await page.click("#shAccSave");
  await waitToast(page, "Kontoprofil gespeichert.");
  assert.equal(serverB.settings.account.city, "Bonn");
  assert.equal(requestsTo(serverA, "PUT", "/api/mail/settings/account").filter((r) => r.json.city === "Bonn").length, 0);
  serverA.route("GET", "/api/mail/settings/account", undefined);
  await page.context().close();
});

test("light and dark: the cards, the fields and the storage bar take the scheme's tokens", async () => {
  await prepare();
  const colours = async (theme) => {
    const page = await settingsWindow("account");
    await page.evaluate(async (t) => {
      window.main.state.settings = { ...window.main.state.settings, theme: t };
      await window.main.applySettings();
    }, theme);
    await page.waitForSelector("#shAccForm");
    const found = await page.evaluate(() => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const token = (name) => {
        probe.style.color = `var(${name})`;
        return getComputedStyle(probe).color;
      };
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        theme: document.documentElement.dataset.theme,
        card: style("#shAccForm").backgroundColor,
        surface: token("--surface"),
        text: style("#shAccForm h3").color,
        textToken: token("--text"),
        bar: style("#shStorageBar").backgroundColor,
        accent: token("--accent"),
      };
    });
    await page.context().close();
    return found;
  };
  const light = await colours("light");
  const dark = await colours("dark");
  assert.deepEqual([light.theme, dark.theme], ["light", "dark"]);
  for (const c of [light, dark]) {
    assert.equal(c.card, c.surface);
    assert.equal(c.text, c.textToken);
    assert.equal(c.bar, c.accent);
  }
  assert.notEqual(light.card, dark.card);
  assert.notEqual(light.text, dark.text);
});

test("security: the QR code filter keeps shapes only", async () => {
  await prepare();
  const page = await settingsWindow("account");
  const cases = {
    script: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><script>window.__hit=1</script><rect width="1" height="1"/></svg>',
    onload: '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__hit=1"><path d="M0 0h1"/></svg>',
    style: '<svg xmlns="http://www.w3.org/2000/svg"><rect style="fill:red" width="1"/></svg>',
    href: '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><a href="javascript:alert(1)"><rect width="1"/></a><rect xlink:href="#x" width="2"/></svg>',
    foreignObject: '<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject><g/></svg>',
    use: '<svg xmlns="http://www.w3.org/2000/svg"><use href="#x"/><image href="x.png"/><circle r="1"/></svg>',
    urlFill: '<svg xmlns="http://www.w3.org/2000/svg"><rect fill="url(#x)" width="1"/><rect fill="URL (#y)" stroke="#000" width="1"/></svg>',
    unparsable: '<svg xmlns="http://www.w3.org/2000/svg"><rect></svg>',
    notSvg: "<div>no picture</div>",
  };
  const out = await page.evaluate(async (all) => {
    const { cleanQrSvg } = await import("/assets/serverSettings.js");
    return Object.fromEntries(Object.entries(all).map(([k, v]) => [k, cleanQrSvg(v)?.outerHTML ?? null]));
  }, cases);
  const svg = (inner, attrs = "") => `<svg xmlns="http://www.w3.org/2000/svg"${attrs}>${inner}</svg>`;
  assert.deepEqual(out, {
    script: svg('<rect width="1" height="1"></rect>', ' viewBox="0 0 4 4"'),
    onload: svg('<path d="M0 0h1"></path>'),
    style: svg('<rect width="1"></rect>'),
    href: svg('<rect width="2"></rect>'),
    foreignObject: svg("<g></g>"),
    use: svg('<circle r="1"></circle>'),
    urlFill: svg('<rect width="1"></rect><rect stroke="#000" width="1"></rect>'),
    unparsable: null,
    notSvg: null,
  });
  await page.context().close();
});

test("security: the badge, TOTP setup and confirmation, the password change and its step-up", async () => {
  await prepare();
  const model = serverA.settings;
  model.totp.qrSvg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4" onload="window.__hit=1"><rect width="4" height="4"/><script>window.__hit=2</script></svg>';
  const page = await settingsWindow("security");
  await page.waitForSelector("#shSecBadge");
  assert.equal(await page.textContent("#shSecBadge"), "Noch keine 2FA aktivTOTP: Aus · Passkeys: 0");
  assert.equal(await page.textContent("#shStartTotp"), "Einrichten");

  await page.click("#shStartTotp");
  await page.waitForSelector("#shTotpSetupBox:not(.hidden)");
  assert.equal(await page.evaluate(() => document.activeElement.id), "shTotpCode");
  assert.equal(await page.textContent("#shTotpSecret"), "JBSWY3DPEHPK3PXP");
  assert.equal(await page.innerHTML("#shTotpQr"), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4"></rect></svg>');
  assert.equal(await page.getAttribute("#shTotpCode", "maxlength"), "6");
  await page.fill("#shTotpCode", "999999");
  await page.press("#shTotpCode", "Enter");
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Code ungültig: "));
  await page.fill("#shTotpCode", "123456");
  await page.click("#shConfirmTotp");
  await waitToast(page, "2FA (TOTP) erfolgreich aktiviert.");
  // The record is asked again after the confirmation: the badge reads the new state.
  await page.waitForFunction(() => document.getElementById("shSecBadge")?.textContent.startsWith("Starke 2FA aktiv"));
  assert.equal(await page.textContent("#shStartTotp"), "Erneuern");
  assert.equal(await page.evaluate(() => window.__hit), undefined);

  serverA.route("POST", "/api/auth/totp/setup", { json: { qrSvg: "<svg/>" } });
  await page.click("#shStartTotp");
  await waitToast(page, "Server lieferte kein 2FA-Geheimnis zurück.");
  serverA.route("POST", "/api/auth/totp/setup", undefined);

  const before = serverA.requests.length;
  await page.fill("#shCurPw", "secret");
  await page.fill("#shNewPw", "elf-Zeichen");
  await page.press("#shNewPw", "Enter");
  await waitToast(page, "Passwort muss mindestens 12 Zeichen lang sein.");
  assert.equal(serverA.requests.length, before);
  await page.fill("#shNewPw", "zwoelf-Zeichen!");
  await page.click("#shPwSave");
  await waitToast(page, "Konto-Passwort geändert.");
  const [stepUp] = requestsTo(serverA, "POST", "/api/auth/step-up/password").slice(-1);
  assert.deepEqual(stepUp.json, { password: "secret", purpose: "manage-security-factors" });
  const [change] = requestsTo(serverA, "POST", "/api/auth/change-password").slice(-1);
  assert.deepEqual(Object.keys(change.json), ["newPassword", "stepUpToken"]);
  assert.equal(change.json.newPassword, "zwoelf-Zeichen!");
  assert.match(change.json.stepUpToken, /^step-\d+$/);
  assert.deepEqual([await page.inputValue("#shCurPw"), await page.inputValue("#shNewPw")], ["", ""]);
  model.record = { mfa: { hasTotp: false, hasStrongMfa: false } };
  await page.context().close();
});

test("security: app passwords are made with the step-up of the MFA state, shown once, listed and revoked", async () => {
  await prepare();
  const model = serverA.settings;
  model.record = { mfa: { hasTotp: false, hasStrongMfa: true } };
  model.passkeys = [{ id: "pk 1", label: "YubiKey" }];
  model.appPasswords = [
    { id: "1234abcd-ef56-7890", label: '<img src=x onerror="window.__hit=1">', createdAtUtc: "2026-03-04T05:06:00Z", lastUsedAtUtc: new Date().toISOString(), lastUsedIp: "10.1.2.3", lastUsedProtocol: "IMAP", useCount: 1, allowedCidrs: ["10.0.0.0/8"] },
    { id: "zz", shortId: "K9", name: "Alt", expiresAtUtc: "2020-01-02T00:00:00Z", useCount: 7 },
  ];
  const page = await settingsWindow("security", { context: { permissions: ["clipboard-read", "clipboard-write"] } });
  await page.waitForSelector(".bv-sh-apppw");
  assert.equal(await page.textContent("#shSecBadge"), "Starke 2FA aktivTOTP: Aus · Passkeys: 1");
  const rows = await page.evaluate(() => [...document.querySelectorAll(".bv-sh-apppw .bv-settings-row-main")].map((r) => [...r.children].map((c) => c.textContent)));
  assert.equal(rows[0][0], '<img src=x onerror="window.__hit=1">#1234abcdAktivIMAP');
  assert.match(rows[0][1], /^Erstellt: 04\.03\.2026, \d\d:06 · Zuletzt genutzt: .+ \(10\.1\.2\.3\)$/);
  assert.equal(rows[0][2], "Unbegrenzt gültig · IP-Filter: 10.0.0.0/8 · 1 Anmeldung seit Serverstart");
  assert.deepEqual(rows[1], ["Alt#K9Abgelaufen", "Noch nie genutzt", "Abgelaufen am 2.1.2020 · 7 Anmeldungen seit Serverstart"]);

  const open = async () => {
    await page.click("#shNewAppPw");
    await page.waitForSelector("#bvPrForm");
  };
  const fill = async (label, expires, cidrs, confirm) => {
    await open();
    await page.fill("#bvPrField0", label);
    await page.fill("#bvPrField1", expires);
    await page.fill("#bvPrField2", cidrs);
    await page.fill("#bvPrField3", confirm);
    await page.press("#bvPrField3", "Enter");
  };
  const before = serverA.requests.length;
  for (const expiry of ["0", "abc"]) {
    await page.evaluate(() => {
      document.getElementById("toast").textContent = "";
    });
    await fill("Phone", expiry, "", "secret");
    await waitToast(page, "Ablauf in Tagen muss eine positive Zahl sein.");
  }
  // An empty label cancels; Escape closes the form.
  await fill("  ", "", "", "secret");
  await open();
  await page.keyboard.press("Escape");
  await page.waitForSelector("#bvPrForm", { state: "detached" });
  assert.equal(serverA.requests.length, before);

  await fill("Thunderbird", "", " 10.0.0.0/8 , ,192.168.1.0/24 ", "secret");
  await page.waitForSelector("#shAppPwBanner");
  assert.equal(await page.innerHTML("#shAppPwBanner > div"), "Neues App-Passwort für <strong>Thunderbird</strong> (nur einmal sichtbar):");
  assert.equal(await page.textContent("#shAppPwValue"), "abcd-efgh-ijkl-mnop");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "abcd-efgh-ijkl-mnop");
  assert.deepEqual(requestsTo(serverA, "POST", "/api/auth/step-up/password").at(-1).json, { password: "secret", purpose: "manage-security-factors" });
  const created = requestsTo(serverA, "POST", "/api/auth/app-passwords").at(-1).json;
  assert.deepEqual({ ...created, stepUpToken: "…" }, { label: "Thunderbird", expiresInDays: null, allowedCidrs: ["10.0.0.0/8", "192.168.1.0/24"], stepUpToken: "…" });
  // The banner belongs to that one draw.
  await page.click('#settingsNavList [data-set-cat="security"]');
  await page.waitForFunction(() => document.querySelectorAll(".bv-sh-apppw").length === 3 && !document.getElementById("shAppPwBanner"));

  // With TOTP on, the code is the confirmation.
  model.record = { mfa: { hasTotp: true } };
  await page.evaluate(async () => (await import("/assets/serverSettings.js")).invalidateServerSettingsCache());
  await page.click('#settingsNavList [data-set-cat="security"]');
  await page.waitForFunction(() => document.getElementById("shStartTotp")?.textContent === "Erneuern");
  await fill("iPhone", "30", "", "123456");
  await page.waitForSelector("#shAppPwBanner");
  assert.deepEqual(requestsTo(serverA, "POST", "/api/auth/step-up/totp").at(-1).json, { code: "123456", purpose: "manage-security-factors" });
  assert.equal(requestsTo(serverA, "POST", "/api/auth/app-passwords").at(-1).json.expiresInDays, 30);

  // Revoking asks first, with the cancel button focused.
  const revoke = async () => {
    await page.click('[data-apppw-revoke="0"]');
    await page.waitForSelector("#bvCfOk");
  };
  await revoke();
  assert.equal(await page.evaluate(() => document.activeElement.id), "bvCfCancel");
  assert.equal(await page.textContent(".bv-dialog-message"), "Möchten Sie das App-Passwort „<img src=x onerror=\"window.__hit=1\">“ wirklich widerrufen? Verbundene Geräte verlieren sofort den Zugriff.");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#bvCfOk", { state: "detached" });
  assert.equal(requestsTo(serverA, "DELETE", "/api/auth/app-passwords/1234abcd-ef56-7890").length, 0);
  await revoke();
  await page.click("#bvCfOk");
  await waitToast(page, "App-Passwort widerrufen.");
  assert.equal(requestsTo(serverA, "DELETE", "/api/auth/app-passwords/1234abcd-ef56-7890").length, 1);
  await page.waitForFunction(() => document.querySelectorAll(".bv-sh-apppw").length === 3);

  await page.click('[data-passkey-del="0"]');
  await waitToast(page, "Passkey entfernt.");
  assert.equal(requestsTo(serverA, "DELETE", "/api/auth/passkeys/pk%201").length, 1);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  Object.assign(model, { record: { mfa: { hasTotp: false, hasStrongMfa: false } }, passkeys: [], appPasswords: [] });
  await page.context().close();
});

test("the settings record: shared while in flight, kept for a second page, not kept when it failed or was overtaken", async () => {
  await prepare();
  const page = await settingsWindow("account");
  const gets = () => requestsTo(serverA, "GET", "/api/mail/settings").length;
  const open = (id) =>
    page.evaluate(async (pageId) => {
      const { renderServerSettingsPage } = await import("/assets/serverSettings.js");
      const host = document.createElement("div");
      await renderServerSettingsPage(pageId, host, window.main.viewContext, {});
      return host.querySelector("#shSecBadge") ? "drawn" : host.textContent;
    }, id);
  const invalidate = () => page.evaluate(async () => (await import("/assets/serverSettings.js")).invalidateServerSettingsCache());
  await invalidate();
  let count = gets();
  // Two draws together share the request; the newer one owns the page and draws.
  assert.equal((await Promise.all([open("security"), open("security")]))[1], "drawn");
  assert.equal(gets(), count + 1);
  assert.equal(await open("security"), "drawn");
  assert.equal(gets(), count + 1);

  // A failure is not kept.
  await invalidate();
  serverA.route("GET", "/api/mail/settings", { status: 500, json: { message: "down" } });
  assert.match(await open("security"), /^Sicherheitseinstellungen nicht erreichbar: down/);
  serverA.route("GET", "/api/mail/settings", undefined);
  count = gets();
  assert.equal(await open("security"), "drawn");
  assert.equal(gets(), count + 1);

  // An answer whose request was running when the cache was invalidated is not kept.
  await invalidate();
  let release;
  serverA.route("GET", "/api/mail/settings", { json: { mfa: { hasTotp: false } }, until: new Promise((r) => (release = r)) });
  const slow = open("security");
  await waitFor(() => gets() === count + 2, "the slow record request");
  await invalidate();
  serverA.route("GET", "/api/mail/settings", undefined);
  release();
  assert.equal(await slow, "drawn");
  assert.equal(await open("security"), "drawn");
  assert.equal(gets(), count + 3);
  await page.context().close();
});

test("sessions: the client names read from user agents", async () => {
  await prepare();
  const page = await settingsWindow("account");
  const long = "X".repeat(70);
  const agents = [
    ["", "Unbekanntes Gerät"],
    ["brivant-desktop/1.2.17", "brivant Desktop 1.2.17"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "Edge auf Windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 OPR/106.0", "Opera auf macOS"],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox auf Linux"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36", "Chrome auf Android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 Version/17.2 Mobile/15E148 Safari/604.1", "Safari auf iOS"],
    ["Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 Safari/604.1", "Safari auf iOS"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chromium/120.0 Chrome/120.0 Safari/537.36", "Safari auf Linux"],
    ["Dalvik/2.1.0 (Linux; U; Android 14)", "Client auf Android"],
    ["curl/8.5", "curl/8.5"],
    [long, "X".repeat(61) + "..."],
  ];
  const names = await page.evaluate(async (all) => {
    const { clientName } = await import("/assets/serverSettings.js");
    return [...all.map(([ua]) => clientName(undefined, ua)), clientName("Mein Laptop", "curl/8.5")];
  }, agents);
  assert.deepEqual(names, [...agents.map(([, name]) => name), "Mein Laptop"]);
  await page.context().close();
});

test("sessions: the lists, ending sessions, device states and their actions, and the ActiveSync option only saved when saved", async () => {
  await prepare();
  const model = serverA.settings;
  model.sessions = [
    { id: "s1", current: true, userAgent: "brivant-desktop/1.2.17", ip: "127.0.0.1", lastSeenUtc: new Date().toISOString() },
    { id: "s 2", userAgent: '<img src=x onerror="window.__hit=1">', ipAddress: "10.0.0.9", lastWebmailUtc: "2026-12-01T00:00:00Z" },
    { id: "s3" },
  ];
  model.devices = [
    { deviceId: "d 1", friendlyName: '<b onmouseover="window.__hit=2">Annas iPhone</b>', os: "iOS 17", protocolVersion: "16.1", state: "allowed", accountOnlyWipeSupported: true },
    { deviceId: "d2", model: "Pixel 8", state: "blocked" },
    { deviceId: "d3", deviceType: "SamsungDevice", state: "wipePending" },
  ];
  const page = await settingsWindow("sessions");
  await page.waitForSelector(".bv-sh-session");
  const texts = (sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((el) => el.textContent), sel);
  assert.deepEqual(await texts(".bv-sh-session .bv-settings-row-main"), [
    `brivant Desktop 1.2.17Dieses Gerät127.0.0.1 · Zuletzt aktiv: ${await page.evaluate(async (t) => (await import("/assets/themeEngine.js")).formatListTime(t), model.sessions[0].lastSeenUtc)}`,
    '<img src=x onerror="window.__hit=1">10.0.0.9 · Webmail',
    "Unbekanntes GerätKeine weiteren Metadaten",
  ]);
  assert.equal(await page.getAttribute(".bv-sh-session:nth-child(3) strong", "title"), model.sessions[1].userAgent);
  assert.deepEqual(await texts(".bv-sh-device .bv-settings-row-main"), [
    '<b onmouseover="window.__hit=2">Annas iPhone</b>SynchronisiertiOS 17 · EAS 16.1',
    "Pixel 8Gesperrt",
    "SamsungDeviceLöschung",
  ]);
  assert.deepEqual(await texts(".bv-sh-device button.bv-btn"), ["Sperren", "Fernlöschen", "Freigeben", "Fernlöschen", "Freigeben"]);

  // Wipe asks first; the body carries whether only the account is wiped.
  await page.click('.bv-sh-device [data-device-act="wipe"][data-device="0"]');
  await page.waitForSelector("#bvCfOk");
  assert.equal(await page.evaluate(() => document.activeElement.id), "bvCfCancel");
  await page.click("#bvCfOk");
  await waitToast(page, "Fernlöschung angefordert.");
  assert.deepEqual(requestsTo(serverA, "POST", "/api/mail/devices/d%201/wipe").at(-1).json, { accountOnly: true });
  await page.waitForFunction(() => document.querySelector(".bv-sh-device .bv-tag")?.textContent === "Löschung");
  await page.click('.bv-sh-device [data-device-act="allow"][data-device="1"]');
  await waitToast(page, "Gerät freigegeben.");
  await page.waitForFunction(() => document.querySelectorAll('.bv-sh-device [data-device-act="block"]').length === 1);
  await page.click('.bv-sh-device [data-device-act="remove"][data-device="2"]');
  await page.click("#bvCfOk");
  await waitToast(page, "Gerät entfernt.");
  await page.waitForFunction(() => document.querySelectorAll(".bv-sh-device").length === 2);
  // A refused action says so and reloads.
  serverA.route("POST", "/api/mail/devices/d2/block", { status: 500, json: { message: "eas down" } });
  await page.click('.bv-sh-device [data-device-act="block"][data-device="1"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Aktion fehlgeschlagen: eas down"));
  serverA.route("POST", "/api/mail/devices/d2/block", undefined);

  await page.click('[data-session-end="1"]');
  await waitToast(page, "Sitzung beendet.");
  assert.equal(requestsTo(serverA, "POST", "/api/me/sessions/s%202/revoke").length, 1);
  await page.waitForFunction(() => document.querySelectorAll(".bv-sh-session").length === 2);
  await page.click("#shRevokeOthers");
  await waitToast(page, "Alle anderen Sitzungen beendet.");
  await page.waitForFunction(() => document.querySelectorAll(".bv-sh-session").length === 1 && !document.getElementById("shRevokeOthers"));

  // The ActiveSync option: refused, the box returns and the error is shown; then saved.
  serverA.route("PUT", "/api/mail/settings/preferences", { status: 500, json: { message: "nope" } });
  await page.click("#shEasNoReceipts");
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("ActiveSync-Option nicht gespeichert: nope"));
  assert.equal(await page.isChecked("#shEasNoReceipts"), false);
  serverA.route("PUT", "/api/mail/settings/preferences", undefined);
  await page.click("#shEasNoReceipts");
  await waitToast(page, "ActiveSync-Option gespeichert.");
  assert.equal(model.preferences.easSuppressReadReceipts, true);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  model.sessions = [];
  model.devices = [];
  await page.context().close();
});

test("the settings record is asked again once 15 seconds have passed", async () => {
  await prepare();
  const page = await settingsWindow("security", { clock: true });
  await page.waitForSelector("#shSecBadge");
  const gets = () => requestsTo(serverA, "GET", "/api/mail/settings").length;
  const redraw = async () => {
    await page.evaluate(() => {
      document.getElementById("shSecBadge").dataset.stale = "1";
    });
    await page.click('#settingsNavList [data-set-cat="security"]');
    await page.waitForSelector("#shSecBadge:not([data-stale])");
  };
  const count = gets();
  await page.clock.fastForward(14000);
  await redraw();
  assert.equal(gets(), count);
  await page.clock.fastForward(1500);
  await redraw();
  assert.equal(gets(), count + 1);
  await page.context().close();
});

test("keyboard: Tab walks the account and security pages in order", async () => {
  await prepare();
  const walk = async (page, first, steps) => {
    await page.focus(`#${first}`);
    const seen = [first];
    for (let i = 0; i < steps; i++) {
      await page.keyboard.press("Tab");
      seen.push(await page.evaluate(() => document.activeElement.id));
    }
    return seen;
  };
  let page = await settingsWindow("account");
  await page.waitForSelector("#shAccForm");
  assert.deepEqual(await walk(page, "shAcFirst", 14), [
    "shAcFirst", "shAcLast", "shAcDisplay", "shAcInit", "shAcEmail", "shAcTitle", "shAcPhone", "shAcMobile", "shAcHome", "shAcOffice", "shAcCity", "shAcZip",
    "shAccSave", "shGoSec", "shGdprBtn",
  ]);
  await page.click("#shGoSec");
  await page.waitForSelector("#shSecBadge");
  assert.equal(await page.evaluate(() => window.main.state.settingsCategory), "security");
  assert.deepEqual(await walk(page, "shStartTotp", 4), ["shStartTotp", "shCurPw", "shNewPw", "shPwSave", "shNewAppPw"]);
  await page.context().close();
});
