// The keyring section of the settings category "crypto" against the real core with an
// IMAP account on Dovecot, gpg and openssl as peers: generation with the copied public key
// read by gpg, the paste imports, the PKCS#12 import through a scripted dialog, the
// default and delete actions, the redraw on "crypto:updated", the WKD refusal, the load
// error card and a start without an account.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { cryptoPeers } from "./support/crypto_peers.mjs";
import { launchBrowser, openWindow, startHost, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
let peers;
before(() => {
  peers = cryptoPeers();
});
after(() => peers?.close());

const CLIPBOARD = { permissions: ["clipboard-read", "clipboard-write"] };

async function cryptoSection(host = env.host, browser = env.browser, { withoutAccount = false } = {}) {
  await host.clearCalls();
  const page = await openWindow(browser, host, "main", { context: CLIPBOARD });
  await subscribed(host, "encryption:changed");
  if (withoutAccount) {
    // Without an account the wizard opens once the start-up is done.
    await page.waitForSelector("#accountModal:not(.hidden)");
    await page.click("#btnCloseAccountModal");
  }
  await page.click('#appRail [data-tab="settings"]');
  await page.click('#settingsNavList [data-set-cat="crypto"]');
  await page.waitForSelector("#cryptoSettingsHost #cryptoKeyringCard");
  return page;
}

const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const toastText = (page) => page.evaluate(() => document.getElementById("toast").textContent);
const clearToast = (page) => page.evaluate(() => (document.getElementById("toast").textContent = ""));
// Marks the drawn section, so that a wait can tell the next draw from it.
const markDrawn = (page) => page.evaluate(() => (document.querySelector("#cryptoSettingsHost > *").dataset.stale = "1"));
const redrawn = (page) => page.waitForSelector("#cryptoSettingsHost > :not([data-stale])");
const rows = (page, list) =>
  page.$$eval(`#${list} .bv-crypto-key-row`, (els) =>
    els.map((el) => ({
      tag: el.querySelector(".bv-tag").textContent,
      accent: el.querySelector(".bv-tag").classList.contains("bv-tag-accent"),
      badge: el.querySelector(".bv-badge")?.textContent ?? "",
      name: el.querySelector("strong").textContent,
      email: el.querySelector(".bv-crypto-key-head .bv-muted-xs").textContent,
      fp: el.querySelector(".bv-crypto-fp").textContent,
      meta: el.querySelector(".bv-crypto-meta")?.textContent ?? "",
      buttons: [...el.querySelectorAll("button")].map((b) => b.textContent),
    })),
  );
const callsOf = async (host, command) => (await host.state()).calls.filter((c) => c.command === command);
const listKeys = (page) => page.evaluate(() => window.__bvHost.invoke("crypto_list_keys", {}));

test("empty keyring, generation for the account, the copied key read by gpg, default and delete", async () => {
  const page = await cryptoSection();
  assert.equal(await page.textContent(".bv-crypto-count"), "0 eigene · 0 Kontakte");
  assert.match(await page.textContent("#cryptoOwnKeys"), /Noch kein eigener OpenPGP- oder S\/MIME-Schlüssel hinterlegt\./);
  assert.match(await page.textContent("#cryptoContactKeys"), /Noch keine öffentlichen Kontaktschlüssel gespeichert \(über WKD suchen oder \.asc\/\.pem importieren\)\./);
  // The account prefills the form.
  assert.equal(await page.$eval("#pgpGenAccount", (el) => el.options[0].textContent), `Alice <${env.imapAccount.email}>`);
  assert.equal(await page.inputValue("#pgpGenName"), "Alice");
  assert.equal(await page.inputValue("#pgpGenEmail"), env.imapAccount.email);

  // An empty address does nothing.
  await page.fill("#pgpGenEmail", "  ");
  await page.click("#btnGenPgp");
  assert.equal((await callsOf(env.host, "crypto_generate_pgp")).length, 0);

  // Enter in the form submits it.
  await page.fill("#pgpGenEmail", env.imapAccount.email);
  await markDrawn(page);
  await page.focus("#pgpGenName");
  await page.keyboard.press("Enter");
  await redrawn(page);
  const [generated] = await listKeys(page);
  assert.equal(await toastText(page), `OpenPGP-Schlüsselpaar für ${env.imapAccount.email} erstellt (${generated.fingerprint.slice(0, 12)}).`);
  const [call] = await callsOf(env.host, "crypto_generate_pgp");
  assert.deepEqual(call.args, { accountId: env.imapAccount.id, displayName: "Alice", email: env.imapAccount.email });
  const [row] = await rows(page, "cryptoOwnKeys");
  assert.deepEqual(row, {
    tag: "OpenPGP",
    accent: false,
    badge: "Standard",
    name: "Alice",
    email: `<${env.imapAccount.email}>`,
    fp: `FP: ${generated.fingerprint.slice(0, 40)}`,
    meta: row.meta,
    buttons: ["Public Key", "Löschen"],
  });
  assert.equal(row.fp.length, 44);
  assert.equal(await page.textContent(".bv-crypto-count"), "1 eigene · 0 Kontakte");

  // The copied public key is the row's key for gpg.
  await page.click(`[data-copy-pub="${generated.id}"]`);
  await waitToast(page, "Öffentlicher Schlüssel in die Zwischenablage kopiert.");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^-----BEGIN PGP PUBLIC KEY BLOCK-----/);
  assert.deepEqual(peers.gpgImportFingerprints(copied), [generated.fingerprint.toUpperCase()]);

  // A second key of the address: the newer one is not the default and offers the switch.
  await markDrawn(page);
  await page.click("#btnGenPgp");
  await redrawn(page);
  const keys = await listKeys(page);
  const other = keys.find((k) => !k.isDefault);
  assert.ok(other, "one of the two own keys is not the default");
  const buttonsOf = async (id) => page.$$eval(`[data-key-id="${id}"] button`, (els) => els.map((b) => b.textContent));
  assert.deepEqual(await buttonsOf(other.id), ["Public Key", "Als Standard", "Löschen"]);
  await markDrawn(page);
  await page.click(`[data-def-key="${other.id}"]`);
  await redrawn(page);
  assert.equal(await toastText(page), "Standard-Schlüssel aktualisiert.");
  assert.equal(await page.$eval(`[data-key-id="${other.id}"] .bv-badge`, (el) => el.textContent), "Standard");
  assert.equal(await page.$(`[data-key-id="${other.id}"] [data-def-key]`), null);

  // Delete asks first: declined keeps the key, accepted removes it.
  const first = keys.find((k) => k.id !== other.id);
  page.once("dialog", (dialog) => dialog.dismiss());
  await page.click(`[data-del-key="${first.id}"]`);
  assert.equal((await callsOf(env.host, "crypto_delete_key")).length, 0);
  page.once("dialog", (dialog) => {
    assert.equal(dialog.message(), "Diesen Schlüssel wirklich dauerhaft aus dem lokalen Schlüsselbund entfernen?");
    dialog.accept();
  });
  await markDrawn(page);
  await page.click(`[data-del-key="${first.id}"]`);
  await redrawn(page);
  assert.equal(await toastText(page), "Schlüssel entfernt.");
  assert.deepEqual((await listKeys(page)).map((k) => k.id), [other.id]);
  await page.context().close();
});

test("paste imports: gpg public and secret keys, a mixed block, an openssl certificate, other text", async () => {
  const page = await cryptoSection();
  const carol = "carol@example.test";
  const dave = "dave@example.test";
  peers.gpgKey("Carol", carol);
  peers.gpgKey("Dave", dave);
  const cert = peers.userCert("Erin", "erin@example.test");

  const paste = async (material, toast) => {
    await clearToast(page);
    await page.fill("#cryptoPasteMaterial", material);
    await page.click("#btnImportPaste");
    await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
    assert.equal(await toastText(page), toast);
  };
  await paste(peers.gpgPublic(carol), `OpenPGP-Schlüssel (Kontakt) für ${carol} importiert.`);
  await redrawn(page);
  assert.equal(await page.inputValue("#cryptoPasteMaterial"), "");
  // The certificate after the OpenPGP block: the block wins.
  await paste(`${peers.gpgPublic(dave)}\n${cert.pem}`, `OpenPGP-Schlüssel (Kontakt) für ${dave} importiert.`);
  assert.equal((await callsOf(env.host, "crypto_import_smime_cert")).length, 0);
  for (const c of await callsOf(env.host, "crypto_import_pgp")) assert.deepEqual([c.args.accountId, c.args.emailOverride], [env.imapAccount.id, null]);

  const frank = "frank@example.test";
  peers.gpgKey("Frank", frank);
  await paste(peers.gpgSecret(frank), `OpenPGP-Schlüssel (eigener) für ${frank} importiert.`);

  await paste(cert.pem, "S/MIME-Zertifikat für erin@example.test importiert.");
  const [smimeCall] = await callsOf(env.host, "crypto_import_smime_cert");
  assert.equal(smimeCall.args.accountId, null);
  await page.waitForSelector('#cryptoContactKeys .bv-tag-accent');
  const smime = (await rows(page, "cryptoContactKeys")).find((r) => r.tag === "S/MIME");
  assert.equal(smime.accent, true);
  assert.equal(smime.email, "<erin@example.test>");
  assert.match(smime.meta, /Test Mail CA · Gültig bis: \S+/);
  assert.deepEqual(smime.buttons, ["Public Key", "Löschen"]);

  // Text of neither kind: the format message, the text stays, nothing is asked.
  await paste("hello there", "Format nicht erkannt. Bitte OpenPGP (.asc) oder X.509 PEM einfügen.");
  assert.equal(await page.inputValue("#cryptoPasteMaterial"), "hello there");
  assert.equal(await page.isEnabled("#btnImportPaste"), true);
  // A refusal of the core keeps the text for correction.
  await paste("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbroken\n-----END PGP PUBLIC KEY BLOCK-----", (await toastAfterRefusal(page)) ?? "");
  assert.equal(await page.inputValue("#cryptoPasteMaterial"), "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbroken\n-----END PGP PUBLIC KEY BLOCK-----");
  const keys = await listKeys(page);
  const own = keys.filter((k) => k.isOwn).length;
  assert.equal(keys.length - own, 3);
  assert.equal(await page.textContent(".bv-crypto-count"), `${own} eigene · 3 Kontakte`);
  await page.context().close();
});

// The toast that a broken block gives: "Import fehlgeschlagen: " and the core's own text.
async function toastAfterRefusal(page) {
  const error = await page.evaluate(() =>
    window.__bvHost.invoke("crypto_import_pgp", { accountId: null, armored: "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbroken\n-----END PGP PUBLIC KEY BLOCK-----", emailOverride: null }).then(
      () => null,
      (e) => String(e?.message ?? e),
    ),
  );
  assert.notEqual(error, null);
  return `Import fehlgeschlagen: ${error}`;
}

test("PKCS#12: a cancelled dialog, a wrong passphrase with the core's text, the right one", async () => {
  const page = await cryptoSection();
  const p12 = peers.userCert("Alice", env.imapAccount.email).p12File("p12pass");

  await page.fill("#smimeP12Pass", "p12pass");
  await env.host.scriptOpenDialog([]);
  await clearToast(page);
  await page.click("#btnPickP12");
  await page.waitForFunction(() => !document.getElementById("btnPickP12").disabled);
  assert.equal(await toastText(page), "");
  assert.equal(await page.inputValue("#smimeP12Pass"), "p12pass");

  await page.fill("#smimeP12Pass", "wrong-pass");
  await env.host.scriptOpenDialog([p12]);
  await page.click("#btnPickP12");
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("S/MIME Import fehlgeschlagen: "));
  assert.ok((await toastText(page)).length > "S/MIME Import fehlgeschlagen: ".length, "the core's text follows");
  assert.equal(await page.isEnabled("#btnPickP12"), true);
  assert.equal(await page.inputValue("#smimeP12Pass"), "wrong-pass");

  await page.fill("#smimeP12Pass", "p12pass");
  await env.host.scriptOpenDialog([p12]);
  await markDrawn(page);
  await page.click("#btnPickP12");
  await redrawn(page);
  assert.equal(await toastText(page), `S/MIME-Zertifikat für ${env.imapAccount.email} importiert.`);
  assert.equal(await page.inputValue("#smimeP12Pass"), "");
  const own = (await rows(page, "cryptoOwnKeys")).find((r) => r.tag === "S/MIME");
  assert.equal(own.email, `<${env.imapAccount.email}>`);
  const calls = await callsOf(env.host, "pick_and_import_smime_p12");
  // The host's call log shows passphrases masked.
  assert.deepEqual(
    calls.map((c) => c.args.accountId),
    [env.imapAccount.id, env.imapAccount.id, env.imapAccount.id],
  );
  await page.context().close();
});

test("a key made in a compose window redraws the open section; the WKD refusal is the core's text", async () => {
  const page = await cryptoSection();
  const before = await page.textContent(".bv-crypto-count");
  const compose = await openWindow(env.browser, env.host, "compose-76a1", { page: "compose.html" });
  await markDrawn(page);
  await compose.evaluate(() => window.__bvHost.invoke("crypto_generate_pgp", { accountId: null, displayName: "Grace", email: "grace@example.test" }));
  await redrawn(page);
  assert.notEqual(await page.textContent(".bv-crypto-count"), before);
  assert.match(await page.textContent("#cryptoOwnKeys"), /grace@example\.test/);
  await compose.context().close();

  await page.fill("#wkdEmailInput", "not-an-address");
  await clearToast(page);
  await page.press("#wkdEmailInput", "Enter");
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.match(await toastText(page), /^Ungültige E-Mail-Adresse/);
  assert.equal(await page.textContent("#btnWkdLookup"), "Suchen");
  assert.equal(await page.isEnabled("#btnWkdLookup"), true);
  await page.context().close();
});

test("a failing key list draws the error card", async () => {
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [[/\/_ipc\/invoke\/crypto_list_keys$/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, e: "Datenbank gesperrt" }) })]],
  });
  await subscribed(env.host, "encryption:changed");
  await page.click('#appRail [data-tab="settings"]');
  await page.click('#settingsNavList [data-set-cat="crypto"]');
  await page.waitForSelector("#cryptoKeyringCard .bv-alert-err");
  assert.match(await page.textContent("#cryptoKeyringCard"), /^Schlüsselbund konnte nicht geladen werden: /);
  assert.equal(await page.$("#formGenPgp"), null);
  await page.context().close();
});

test("without an account: no account select, empty fields, null as account", async () => {
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await cryptoSection(host, browser, { withoutAccount: true });
    assert.equal(await page.$("#pgpGenAccount"), null);
    assert.deepEqual([await page.inputValue("#pgpGenName"), await page.inputValue("#pgpGenEmail")], ["", ""]);
    await page.fill("#pgpGenName", "Heidi");
    await page.fill("#pgpGenEmail", "heidi@example.test");
    await markDrawn(page);
    await page.click("#btnGenPgp");
    await redrawn(page);
    peers.gpgKey("Ivan", "ivan@example.test");
    await page.fill("#cryptoPasteMaterial", peers.gpgPublic("ivan@example.test"));
    await page.click("#btnImportPaste");
    await waitToast(page, "OpenPGP-Schlüssel (Kontakt) für ivan@example.test importiert.");
    await host.scriptOpenDialog([]);
    await page.click("#btnPickP12");
    await page.waitForFunction(() => !document.getElementById("btnPickP12").disabled);
    const state = await host.state();
    const accountsOf = (command) => state.calls.filter((c) => c.command === command).map((c) => c.args.accountId);
    assert.deepEqual(accountsOf("crypto_generate_pgp"), [null]);
    assert.deepEqual(accountsOf("crypto_import_pgp"), [null]);
    assert.deepEqual(accountsOf("pick_and_import_smime_p12"), [null]);
    await page.context().close();
  } finally {
    await browser.close();
    await host.close();
  }
});

// Last: it leaves the vault locked.
test("a key list answering after a lock is never drawn", async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let asked;
  const requested = new Promise((resolve) => (asked = resolve));
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [
      [
        /\/_ipc\/invoke\/crypto_list_keys$/,
        async (route) => {
          const response = await route.fetch();
          asked();
          await gate;
          await route.fulfill({ response });
        },
      ],
    ],
  });
  await subscribed(env.host, "encryption:changed");
  await page.evaluate(async () => {
    const { DesktopApi } = await import("/assets/themeEngine.js");
    await DesktopApi.enableLocalEncryption("Krypto-Schluesselbund-2026!");
    const { renderCryptoSettingsSection } = await import("/assets/cryptoSettings.js");
    window.cryptoHost = document.createElement("div");
    window.drawing = renderCryptoSettingsSection(window.cryptoHost);
  });
  await requested;
  await page.evaluate(async () => (await import("/assets/themeEngine.js")).DesktopApi.lockLocalEncryption());
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  release();
  await page.evaluate(() => window.drawing);
  assert.equal(await page.evaluate(() => window.cryptoHost.innerHTML), "");
  await page.context().close();
});
