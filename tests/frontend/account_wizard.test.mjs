// The account wizard against the real core: what reaches add_account (read from the
// calls log) for each kind, port and discovery, the validation that sends nothing, a
// wrong Dovecot password with the core's own text, the real IMAP account whose inbox
// fills by itself, and the one-time code road on the route-table stand-in server.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER, startDovecot } from "./support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost } from "./support/host.mjs";

const env = {};
const SUBJECT = "Willkommen im neuen Postfach";

before(async () => {
  env.dovecot = await startDovecot();
  await env.dovecot.imap(async (s) => {
    await s.append("INBOX", [`From: Bob <bob@example.org>`, `To: ${IMAP_USER.email}`, `Subject: ${SUBJECT}`, "Message-ID: <welcome@wizard.test>", "", "Hallo Alice.", ""].join("\r\n"));
    // Dovecot lists INBOX last: while the first synchronisation reads this archive, the
    // account has every folder but its inbox.
    const filler = "Alte Unterlagen. ".repeat(6_000);
    for (let i = 0; i < 40; i++)
      await s.append("Archive", [`From: Bob <bob@example.org>`, `To: ${IMAP_USER.email}`, `Subject: Altes ${i}`, `Message-ID: <old${i}@wizard.test>`, "", filler, ""].join("\r\n"), "\\Seen");
  });
  env.server = await startCollabServer({ users: [{ email: "anna@example.org", password: "secret", totpCode: "246810" }] });
  env.host = await startHost({ env: { SSL_CERT_FILE: env.dovecot.caFile } });
  env.browser = await launchBrowser();
  env.page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1340, height: 860 } } });
});

after(async () => {
  await env.browser?.close();
  await env.host?.close();
  await env.server?.close();
  await env.dovecot?.close();
});

// Every text the toast shows from now on, so that a short-lived one is not missed.
const recordToasts = () =>
  env.page.evaluate(() => {
    window.toasts = [];
    const toast = document.getElementById("toast");
    new MutationObserver(() => window.toasts.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
  });
const toastShown = (text) => env.page.waitForFunction((t) => window.toasts.includes(t), text, { timeout: 60_000 });
const addCalls = async () => (await env.host.state()).calls.filter((c) => c.command === "add_account");
const note = () => env.page.textContent("#wizNote");
const modalShown = () => env.page.evaluate(() => !document.getElementById("accountModal").classList.contains("hidden"));

// Closes an open dialog, opens a fresh form through the sidebar button and fills `fields` (id → value; a
// select is chosen, the rest typed).
async function freshForm(fields) {
  if (await modalShown()) await env.page.click("#btnCloseAccountModal");
  await env.page.click("#btnAddAccountSidebar");
  for (const [id, value] of Object.entries(fields)) {
    if (id === "wizKind") await env.page.selectOption("#wizKind", value);
    else await env.page.fill(`#${id}`, value);
  }
}

// Submits and waits until the attempt is over (the button reads its label again).
async function submit() {
  await env.page.click("#btnWizConnect");
  await env.page.waitForFunction(() => {
    const b = document.getElementById("btnWizConnect");
    return !b || (!b.disabled && b.textContent === "Prüfen & Verbinden");
  });
}

async function inputOf(fields) {
  await env.host.clearCalls();
  await freshForm(fields);
  await submit();
  const calls = await addCalls();
  assert.equal(calls.length, 1, JSON.stringify(fields));
  return calls[0].args.input;
}

test("start-up without an account opens the wizard with the server kind", async () => {
  await env.page.waitForSelector("#wizAccountForm");
  assert.equal(await modalShown(), true);
  assert.equal(await env.page.inputValue("#wizKind"), "brivant");
  assert.equal(await env.page.isVisible("#wizServerBox"), true);
  assert.equal(await env.page.isVisible("#wizImapBox"), false);
  assert.equal(await env.page.isVisible("#wizLoginUserField"), false);
  assert.equal(await env.page.isVisible("#btnAddAccountSidebar"), true);
  await env.page.click("#btnWizCancel");
  assert.equal(await modalShown(), false);
});

test("what add_account receives, by kind, port and login name", async () => {
  const base = { wizEmail: "carl@example.test", wizPass: "pw 1" };
  const imap = await inputOf({ ...base, wizKind: "imap_smtp", wizImapHost: "127.0.0.1", wizImapPort: "143", wizSmtpPort: "465" });
  assert.deepEqual(imap, {
    kind: "imap_smtp",
    displayName: "carl@example.test",
    email: "carl@example.test",
    password: "•••",
    totpCode: "•••",
    serverUrl: null,
    imapHost: "127.0.0.1",
    imapPort: 143,
    imapTls: "starttls",
    smtpHost: "127.0.0.1",
    smtpPort: 465,
    smtpTls: "tls",
    username: "carl@example.test",
    caldavUrl: null,
    carddavUrl: null,
  });
  assert.match(await note(), /^Fehler: ./);

  // Empty and 0 ports fall back to 993 and 587.
  const defaults = await inputOf({ ...base, wizKind: "imap_smtp", wizName: "  Carl  ", wizImapHost: "127.0.0.1", wizImapPort: "", wizSmtpPort: "0", wizSmtpHost: "smtp.invalid" });
  assert.deepEqual([defaults.displayName, defaults.imapPort, defaults.imapTls, defaults.smtpPort, defaults.smtpTls, defaults.smtpHost], ["Carl", 993, "tls", 587, "starttls", "smtp.invalid"]);

  const jmap = await inputOf({ ...base, wizKind: "jmap", wizServerUrl: "http://127.0.0.1:1", wizLoginUser: "carl-login" });
  assert.deepEqual([jmap.kind, jmap.serverUrl, jmap.imapHost, jmap.smtpHost, jmap.username], ["jmap", "http://127.0.0.1:1", null, null, "carl-login"]);

  // A login name typed before switching to the server kind is not sent.
  await env.host.clearCalls();
  await freshForm({ ...base, wizKind: "jmap", wizLoginUser: "carl-login", wizServerUrl: "http://127.0.0.1:1" });
  await env.page.selectOption("#wizKind", "brivant");
  await submit();
  const [server] = await addCalls();
  assert.deepEqual([server.args.input.kind, server.args.input.username], ["brivant", "carl@example.test"]);
});

test("validation stops before any command, in its order, and leaves the fields", async () => {
  const cases = [
    [{ wizEmail: "carl.example.test", wizPass: "" }, "Bitte eine gültige E-Mail-Adresse eingeben."],
    [{ wizEmail: "carl@example.test", wizPass: "" }, "Bitte Passwort oder API-Token eingeben."],
    [{ wizEmail: "carl@example.test", wizPass: " ", wizKind: "jmap" }, "Bitte eine Server-URL eingeben oder auf Automatisch erkennen klicken."],
    [{ wizEmail: "carl@example.test", wizPass: " ", wizKind: "imap_smtp" }, "Bitte einen IMAP-Host angeben."],
  ];
  await env.host.clearCalls();
  for (const [fields, text] of cases) {
    await freshForm(fields);
    await env.page.click("#btnWizConnect");
    assert.equal(await note(), text);
    assert.equal(await env.page.inputValue("#wizEmail"), fields.wizEmail);
  }
  assert.deepEqual(await addCalls(), []);
});

test("discovery fills the fields, and its TLS modes and DAV addresses survive edited ports", async () => {
  await freshForm({ wizEmail: "dora@gmx.net", wizPass: "pw" });
  await env.page.click("#btnDiscover");
  await env.page.waitForFunction(() => document.getElementById("wizNote").textContent.startsWith("GMX Mail: "));
  assert.equal(await env.page.inputValue("#wizKind"), "imap_smtp");
  assert.deepEqual(
    await Promise.all(["#wizImapHost", "#wizImapPort", "#wizSmtpHost", "#wizSmtpPort"].map((s) => env.page.inputValue(s))),
    ["imap.gmx.net", "993", "mail.gmx.net", "587"],
  );
  await env.host.clearCalls();
  await env.page.fill("#wizImapHost", "127.0.0.1");
  await env.page.fill("#wizImapPort", "143");
  await env.page.fill("#wizSmtpPort", "465");
  await submit();
  const [call] = await addCalls();
  const input = call.args.input;
  assert.deepEqual([input.imapPort, input.imapTls, input.smtpPort, input.smtpTls, input.caldavUrl, input.carddavUrl], [143, "tls", 465, "starttls", "https://caldav.gmx.net/", "https://carddav.gmx.net/"]);

  // A new opening forgets the result: port 143 means STARTTLS again.
  const fresh = await inputOf({ wizEmail: "dora@gmx.net", wizPass: "pw", wizKind: "imap_smtp", wizImapHost: "127.0.0.1", wizImapPort: "143" });
  assert.deepEqual([fresh.imapTls, fresh.caldavUrl], ["starttls", null]);
});

test("a wrong Dovecot password shows the core's text; the right one connects and the inbox fills by itself", async () => {
  const fields = { wizKind: "imap_smtp", wizEmail: IMAP_USER.email, wizName: "Alice", wizImapHost: "127.0.0.1", wizImapPort: String(env.dovecot.port), wizSmtpHost: "127.0.0.1", wizSmtpPort: "1" };
  await freshForm({ ...fields, wizPass: "wrong-password" });
  await submit();
  await loadRuntime(env.page);
  const coreText = await env.page.evaluate(
    (input) => window.runtime.DesktopApi.addAccount(input).then(() => null, (e) => String(e)),
    { ...env.dovecot.accountInput(), password: "wrong-password", smtpPort: 1 },
  );
  assert.ok(coreText);
  assert.equal(await note(), `Fehler: ${coreText}`);
  assert.equal(await modalShown(), true);

  await env.page.fill("#wizPass", IMAP_USER.password);
  await recordToasts();
  await env.page.click("#btnWizConnect");
  // A refresh while the first synchronisation has stored every folder but the inbox must
  // not settle on one of them.
  const partial = await env.page.evaluate(async () => {
    for (let i = 0; i < 1_500; i++) {
      const uses = (await window.runtime.DesktopApi.listFolders(null)).map((f) => f.specialUse);
      if (uses.includes("inbox")) return false;
      if (uses.includes("archive")) return true;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return false;
  });
  if (partial) await env.host.emit("accounts:changed", null);
  await toastShown(`Konto ${IMAP_USER.email} (IMAP/SMTP) verbunden. Synchronisation läuft ...`);
  assert.equal(await modalShown(), false);
  assert.equal(await env.page.inputValue("#wizPass").catch(() => ""), "");
  await env.page.waitForFunction((subject) => document.getElementById("messageList").textContent.includes(subject), SUBJECT, { timeout: 60_000 });
  // The first account's mail shows as an inbox view, not as an unnamed list of every folder
  // nor as the first folder that the first synchronisation happened to store.
  assert.ok(["Alle Posteingänge", "Posteingang"].includes(await env.page.textContent("#activeFolderTitle")));
});

test("a server account asks for the one-time code, then connects with it", async () => {
  await env.host.clearCalls();
  await freshForm({ wizEmail: "anna@example.org", wizPass: "secret", wizServerUrl: env.server.url });
  assert.equal(await env.page.isVisible("#wizTotpField"), false);
  await submit();
  assert.equal(await note(), "Für dieses Konto ist 2FA aktiv. Bitte geben Sie Ihren 6-stelligen TOTP-Code ein und klicken Sie erneut auf Verbinden.");
  assert.equal(await env.page.isVisible("#wizTotpField"), true);
  assert.equal(await env.page.evaluate(() => document.activeElement?.id), "wizTotp");
  assert.deepEqual(await env.page.evaluate(() => [document.getElementById("wizTotp").inputMode, document.getElementById("wizTotp").maxLength]), ["numeric", 8]);

  await env.page.fill("#wizTotp", " 246810 ");
  await recordToasts();
  await submit();
  await toastShown("Konto anna@example.org über JMAP + Echtzeit-Push verbunden!");
  assert.equal((await addCalls()).length, 2);
  // The calls log hides the code: the server's own log shows what was sent.
  const logins = env.server.requestsTo("POST", "/api/auth/login");
  assert.equal(logins[0].json.totpCode ?? null, null);
  assert.ok(logins.some((r) => r.json?.totpCode === "246810"));
  assert.ok((await env.page.evaluate(() => window.runtime.DesktopApi.listAccounts())).some((a) => a.email === "anna@example.org" && a.kind === "brivant"));
});
