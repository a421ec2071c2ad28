// The crypto status of received mail as the core's analysis stores it, drawn in the
// reading pane and in reader windows: messages signed or encrypted by gpg and openssl,
// imported through a scripted .eml dialog into an IMAP account on Dovecot.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { after, test } from "node:test";

import { cryptoPeers } from "./support/crypto_peers.mjs";
import { IMAP_USER } from "./support/dovecot.mjs";
import { openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
let peers;
const SIGNER = "signer@example.test";
const STRANGER = "stranger@example.test";
const SENDER = "smime.sender@example.test";
const ME = IMAP_USER.email;

// Subject → [banner text, tone]; the signer line is asserted apart.
const EXPECTED = {
  "PGP signed by a known key": ["OpenPGP-Signatur verifiziert", "ok"],
  "PGP signed by an unknown key": ["OpenPGP signiert (Schlüssel noch nicht im Schlüsselbund)", "warn"],
  "PGP signed then altered": ["OpenPGP-Signatur UNGÜLTIG", "bad"],
  "PGP encrypted to me": ["OpenPGP Ende-zu-Ende entschlüsselt", "ok"],
  "PGP encrypted to someone else": ["OpenPGP verschlüsselt (privater Schlüssel fehlt)", "bad"],
  "S/MIME signed": ["S/MIME-Signatur verifiziert", "ok"],
};

// Made once, by the first test that needs it (the host starts in the file's first hook).
let prepared = null;
const ready = () => (prepared ??= prepare());
async function prepare() {
  peers = cryptoPeers();
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  const invoke = (command, args) => page.evaluate(([c, a]) => window.__bvHost.invoke(c, a), [command, args]);
  // The view's own keys: an OpenPGP key made by the core and a PKCS#12 made by openssl.
  const own = await invoke("crypto_generate_pgp", { accountId: env.imapAccount.id, displayName: "Alice", email: ME });
  const mine = peers.userCert("Alice", ME);
  await env.host.scriptOpenDialog([mine.p12File("p12pass")]);
  await invoke("pick_and_import_smime_p12", { accountId: env.imapAccount.id, passphrase: "p12pass" });
  // Known and unknown signers; a key whose secret the view never had.
  peers.gpgKey("Sam Signer", SIGNER);
  peers.gpgKey("Stranger", STRANGER);
  const elsewhere = cryptoPeers();
  elsewhere.gpgKey("Other Alice", "other@example.test");
  const otherKey = elsewhere.gpgPublic("other@example.test");
  elsewhere.close();
  await invoke("crypto_import_pgp", { accountId: null, armored: peers.gpgPublic(SIGNER), emailOverride: null });
  // The S/MIME signer's certificate from the test CA is in the keyring.
  const sender = peers.userCert("S/MIME Sender", SENDER);
  await invoke("crypto_import_smime_cert", { accountId: null, pemOrBase64: sender.pem });

  const mail = [
    peers.pgpSignedMessage({ from: SIGNER, to: ME, subject: "PGP signed by a known key", body: "Known signer." }),
    peers.pgpSignedMessage({ from: STRANGER, to: ME, subject: "PGP signed by an unknown key", body: "Unknown signer." }),
    peers.pgpSignedMessage({ from: SIGNER, to: ME, subject: "PGP signed then altered", body: "Original text.", tamper: true }),
    peers.pgpEncryptedMessage({ from: SIGNER, to: ME, subject: "PGP encrypted to me", body: "Secret for Alice.", recipientKey: own.publicMaterial }),
    peers.pgpEncryptedMessage({ from: SIGNER, to: "other@example.test", subject: "PGP encrypted to someone else", body: "Not for Alice.", recipientKey: otherKey }),
    peers.smimeMessage({ from: SENDER, to: ME, subject: "S/MIME signed", html: "<p>Signed by openssl.</p>", signer: sender }),
    peers.smimeMessage({
      from: SENDER,
      to: ME,
      subject: "S/MIME enveloped with an image",
      html: '<p>Enveloped.</p><img src="https://tracker.example.test/pixel.png" alt="">',
      recipientCertFile: mine.certFile,
    }),
  ];
  // One .eml a dialog; they land in the account's import folder.
  for (const [i, text] of mail.entries()) {
    const file = path.join(peers.dir, `received-${i}.eml`);
    await writeFile(file, text);
    await env.host.scriptOpenDialog([file]);
    assert.equal(await invoke("pick_and_import_eml_or_mbox", { accountId: env.imapAccount.id }), 1);
  }
  await page.context().close();
}
after(() => peers?.close());

async function mainWindow() {
  await ready();
  const page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "encryption:changed");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
  });
  return page;
}

async function openInPane(page, subject) {
  const folder = '#folderTree [data-folder-id]:has-text("Importiert")';
  await page.waitForSelector(folder);
  const id = await page.getAttribute(folder, "data-folder-id");
  if ((await page.evaluate(() => window.main.state.selectedFolderId)) !== id) await page.click(folder);
  await page.waitForFunction((s) => [...document.querySelectorAll("#messageList .bv-msg-row")].some((r) => r.textContent.includes(s)), subject);
  await page.evaluate((s) => [...document.querySelectorAll("#messageList .bv-msg-row")].find((r) => r.textContent.includes(s)).click(), subject);
  await page.waitForFunction((s) => document.querySelector("#readerPane")?.textContent.includes(s) && document.querySelector("#readerPane .bv-crypto-banner"), subject);
}

const banner = (page, scope) =>
  page.$eval(`${scope} .bv-crypto-banner`, (b) => ({
    text: b.querySelector(".bv-crypto-text").textContent,
    tone: [...b.classList].find((c) => c.startsWith("bv-crypto-banner-")).slice("bv-crypto-banner-".length),
    signer: b.querySelector(".bv-crypto-signer")?.textContent ?? null,
  }));

const messageId = async (page, subject) => {
  const found = await page.evaluate(async (s) => {
    const { DesktopApi } = await import("/assets/themeEngine.js");
    for (const f of await DesktopApi.listFolders(window.main.state.accounts[0].id))
      for (const m of await DesktopApi.listMessages({ folderId: f.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 200, offset: 0 }))
        if (m.subject === s) return m.id;
    return null;
  }, subject);
  assert.ok(found, subject);
  return found;
};

let readers = 0;
async function readerFor(subject, id) {
  const label = `reader-${(0x7600 + ++readers).toString(16).padStart(8, "0")}`;
  const page = await openWindow(env.browser, env.host, label, { page: `reader.html?id=${encodeURIComponent(id)}`, boundMessageId: id });
  await page.waitForSelector(".bv-reader-subject");
  return page;
}

test("signed and encrypted mail from gpg and openssl: the pane's and the reader's banners", async () => {
  const page = await mainWindow();
  for (const [subject, [text, tone]] of Object.entries(EXPECTED)) {
    await openInPane(page, subject);
    const seen = await banner(page, "#readerPane");
    assert.deepEqual([seen.text, seen.tone], [text, tone], subject);
    const reader = await readerFor(subject, await messageId(page, subject));
    await reader.waitForSelector(".bv-crypto-banner");
    assert.deepEqual(await banner(reader, "body"), seen, `${subject} in the reader window`);
    await reader.context().close();
  }
  // The known signer: name or address, then 16 characters of the fingerprint.
  await openInPane(page, "PGP signed by a known key");
  assert.match((await banner(page, "#readerPane")).signer, /^.+ · FP: [0-9A-F]{16}$/i);
  await openInPane(page, "PGP encrypted to me");
  assert.equal(await page.evaluate(() => document.getElementById("emailBodyHost").shadowRoot.textContent.includes("Secret for Alice.")), true);
  await page.context().close();
});

test("an unsigned AES-CBC S/MIME message: remote images stay blocked in the pane and the reader", async () => {
  const subject = "S/MIME enveloped with an image";
  const page = await mainWindow();
  await openInPane(page, subject);
  const pane = await page.textContent("#readerPane");
  assert.match(pane, /EFAIL-Schutz aktiv:/);
  // No signer: the line holds the fingerprint alone.
  assert.match((await banner(page, "#readerPane")).signer, /^FP: [0-9A-F]{16}$/i);
  assert.doesNotMatch(pane, /Einmal laden|Absender immer vertrauen/);
  // Trusting the sender changes nothing for this message.
  await page.evaluate((s) => window.main.updateUiPrefs?.({ trustedImageSenders: [s] }), SENDER);
  await openInPane(page, "S/MIME signed");
  await openInPane(page, subject);
  assert.match(await page.textContent("#readerPane"), /EFAIL-Schutz aktiv:/);
  const tracker = (p, host) => p.evaluate((id) => document.getElementById(id).shadowRoot.innerHTML.includes('src="https://tracker.example.test'), host);
  assert.equal(await page.evaluate(() => document.getElementById("emailBodyHost").shadowRoot.textContent.includes("Enveloped.")), true);
  assert.equal(await tracker(page, "emailBodyHost"), false);

  const reader = await readerFor(subject, await messageId(page, subject));
  await reader.waitForFunction(() => document.body.textContent.includes("EFAIL-Schutz:"));
  const text = await reader.textContent("body");
  assert.match(text, /unsignierten AES-CBC-S\/MIME-Nachricht/);
  assert.doesNotMatch(text, /Externe Bilder laden/);
  assert.equal(await tracker(reader, "readerEmailBodyHost"), false);
  await reader.context().close();
  await page.context().close();
});
