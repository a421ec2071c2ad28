// Crash reporting and support against the real core: crash records planted as files
// in the data directory, the banner and its dialog, the feedback card of the settings,
// the dialog's rules, and tickets sent to a loopback HTTPS stand-in of the public
// endpoint and, when that fails, through a server account to the route-table server.
// Last, a start with the vault locked.
import assert from "node:assert/strict";
import { mkdir, readdir, writeFile } from "node:fs/promises";
import https from "node:https";
import path from "node:path";
import { after, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });

// The public endpoint: answers with `endpoint.answer` ({status, json}) and records bodies.
const endpoint = { answer: { status: 200, json: { reference: "" } }, bodies: [], server: null };
let collab;
// Started by the first window, once the host and its CA are up.
async function startEndpoint() {
  if (endpoint.server) return;
  endpoint.server = https.createServer(env.dovecot.serverTls(), (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      endpoint.bodies.push(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      res.writeHead(endpoint.answer.status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(endpoint.answer.json));
    });
  });
  await new Promise((resolve) => endpoint.server.listen(0, "127.0.0.1", resolve));
  await env.host.dev("support_test_settings", { endpoint: `https://127.0.0.1:${endpoint.server.address().port}/api/support/tickets` });
}
after(async () => {
  await new Promise((resolve) => endpoint.server?.close(resolve) ?? resolve());
  await collab?.close();
});

const crashDir = () => path.join(env.host.dataDir, "crash-reports");

async function plantCrash(stamp, message, location) {
  await mkdir(crashDir(), { recursive: true });
  const id = `crash-${stamp}`;
  const record = { id, timestampUtc: "2026-12-18T05:22:16.250+00:00", appVersion: "1.2.17", os: "linux", arch: "x86_64", thread: "main", location, message, backtrace: "#0 0x1" };
  await writeFile(path.join(crashDir(), `${id}.json`), JSON.stringify(record, null, 2), { mode: 0o600 });
}

async function mainWindow() {
  await startEndpoint();
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "encryption:changed");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
  });
  await page.waitForFunction(() => window.main.state.accounts.length > 0);
  return page;
}

const waitToast = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
const pending = (page) => page.evaluate(() => window.__bvHost.invoke("diag_list_pending_crashes", {}));

async function fillReport(page, subject = "Ordnerbaum springt", description = "Nach dem Sync springt der Ordnerbaum nach oben.") {
  await page.fill("#srSubject", subject);
  await page.fill("#srDesc", description);
}

test("the banner: the newest record, the prefilled crash report, and Verwerfen deleting the files", async () => {
  // Markup in a record's texts stays text.
  await plantCrash("20261218-050000", "older <b>crash</b>", "src/old.cpp:1:1");
  await plantCrash("20261218-060000", `null pointer <img src=x onerror=alert(1)> ${"m".repeat(120)}`, "src/mail/store.cpp:42:7");
  const page = await mainWindow();
  await page.waitForSelector("#bvCrashRecoveryBanner");
  const text = await page.textContent("#bvCrashRecoveryBanner");
  assert.match(text, /brivant Desktop wurde beim letzten Start unerwartet beendet \(2 Absturzberichte\)\./);
  assert.match(text, /null pointer <img src=x onerror=alert\(1\)> m+ \(src\/mail\/store\.cpp:42:7\)/);
  assert.equal(await page.$$eval("#bvCrashRecoveryBanner img", (imgs) => imgs.length), 0);

  await page.click("#btnCrashReviewSend");
  await page.waitForSelector("#srForm");
  assert.equal(await page.$("#bvCrashRecoveryBanner"), null);
  const subject = await page.inputValue("#srSubject");
  assert.equal(subject, `Absturz in v1.2.17: ${`null pointer <img src=x onerror=alert(1)> ${"m".repeat(120)}`.slice(0, 90)}`);
  assert.equal(await page.inputValue("#srDesc"), "brivant Desktop wurde unerwartet beendet.\n\nWas ich gerade getan habe:\n");
  assert.equal(await page.textContent("#srSubjCnt"), `${subject.length} / 150`);
  assert.equal(await page.getAttribute("[data-sr-cat].bv-btn-primary", "data-sr-cat"), "crash");
  assert.equal(await page.isChecked("#srIncCrash"), true);
  assert.match(await page.textContent("#srForm"), /2 erfassten Absturzbericht \(bereinigter Stacktrace\) anhängen/);
  assert.match(await page.textContent("#srForm"), /App v1\.2\.17, linux\/x86_64/);
  await page.click("#srCancel");
  assert.equal(await page.$("#bvSupportReportOverlay"), null);
  await page.context().close();

  const again = await mainWindow();
  await again.waitForSelector("#bvCrashRecoveryBanner");
  await again.click("#btnCrashDismiss");
  await waitToast(again, "Absturzbericht verworfen.");
  assert.deepEqual(await pending(again), []);
  assert.deepEqual(await readdir(crashDir()), []);
  await again.context().close();
});

test("the dialog: rules before any call, one submission for a double click, the thank-you panel, crash files gone", async () => {
  await plantCrash("20261218-070000", "stack overflow", "src/a.cpp:3:4");
  const page = await mainWindow();
  await page.waitForSelector("#bvCrashRecoveryBanner");
  await page.click("#btnSupportReport");
  await page.waitForSelector("#srForm");
  // Opened without a category while a crash record is stored: "crash" is chosen.
  assert.equal(await page.getAttribute("[data-sr-cat].bv-btn-primary", "data-sr-cat"), "crash");
  assert.equal(await page.inputValue("#srEmail"), env.imapAccount.email);
  await page.click('[data-sr-cat="question"]');
  assert.deepEqual(await page.$$eval("[data-sr-cat].bv-btn-primary", (b) => b.map((x) => x.dataset.srCat)), ["question"]);

  await fillReport(page, "a  ", "long enough description");
  await page.click("#srSubmit");
  assert.equal(await page.textContent("#srErr"), "Bitte geben Sie einen Betreff mit mindestens 3 Zeichen ein.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "srSubject");
  await fillReport(page, "Kalender", "  zu kurz  ");
  await page.press("#srSubject", "Enter");
  assert.equal(await page.textContent("#srErr"), "Bitte beschreiben Sie Ihr Anliegen mit mindestens 10 Zeichen.");
  assert.equal(await page.textContent("#srDescCnt"), "7 / 3500");
  assert.equal((await callsOf("diag_submit_support_report")).length, 0);

  // The diagnostics saved from the dialog through the save dialog.
  await env.host.control("POST", "/_test/dialogs", { save: path.join(env.host.dataDir, "..", "dialog-diagnose.txt") });
  await page.click("#srExportLocal");
  await page.waitForFunction(() => /^Diagnose-Bericht lokal gespeichert \(\d+ Bytes\)\.$/.test(document.getElementById("toast").textContent));

  endpoint.answer = { status: 200, json: { reference: "REF-7" } };
  endpoint.bodies = [];
  await fillReport(page);
  await page.dblclick("#srSubmit");
  await page.waitForSelector("#srTicketNumber");
  const calls = await callsOf("diag_submit_support_report");
  assert.equal(calls.length, 1);
  assert.deepEqual(
    { ...calls[0].args.request },
    {
      category: "question",
      subject: "Ordnerbaum springt",
      description: "Nach dem Sync springt der Ordnerbaum nach oben.",
      reporterEmail: env.imapAccount.email,
      reporterName: env.imapAccount.displayName,
      currentView: "mail",
      language: "de",
      includeDiagnostics: true,
      includeCrash: true,
    },
  );
  assert.equal(endpoint.bodies.length, 1);
  const number = await page.textContent("#srTicketNumber");
  assert.equal(number, endpoint.bodies[0].ticketNumber);
  assert.equal(await page.textContent("#srTicketRef"), "(REF-7)");
  assert.match(await page.textContent(".bv-sr-done"), /Übermittelt via 127\.0\.0\.1/);
  await waitToast(page, `Meldung gesendet (${number}).`);
  assert.deepEqual(await pending(page), []);
  await page.click("#srDoneClose");
  assert.equal(await page.$("#bvSupportReportOverlay"), null);
  await page.context().close();
});

test("the public endpoint failing: the ticket goes through the server account; an empty reference shows no parentheses", async () => {
  collab = await startCollabServer({ tls: env.dovecot.serverTls() });
  collab.route("POST", "/api/support/tickets", { status: 200, json: { ticketNumber: "SRV-1001", reference: "" } });
  const page = await mainWindow();
  await page.evaluate((input) => window.__bvHost.invoke("add_account", { input }), collab.accountInput());
  await page.waitForFunction(() => window.main.state.accounts.length > 1);
  endpoint.answer = { status: 503, json: {} };
  await page.click("#btnSupportReport");
  await page.waitForSelector("#srForm");
  assert.equal(await page.$("#srIncCrash"), null, "no crash records, no crash box");
  assert.equal(await page.getAttribute("[data-sr-cat].bv-btn-primary", "data-sr-cat"), "bug");
  await fillReport(page);
  await page.click("#srSubmit");
  await page.waitForSelector("#srTicketNumber");
  assert.equal(await page.textContent("#srTicketNumber"), "SRV-1001");
  assert.equal(await page.$("#srTicketRef"), null);
  assert.match(await page.textContent(".bv-sr-done"), new RegExp(`Übermittelt via ${collab.url.replace(/[.]/g, "\\.")}`));
  assert.equal(collab.requestsTo("POST", "/api/support/tickets").length, 1);
  assert.equal((await callsOf("diag_submit_support_report"))[0].args.request.includeCrash, false);

  // Both roads failing: the core's text and the tip; the values stay for another try.
  collab.route("POST", "/api/support/tickets", { status: 500, json: { message: "down" } });
  await page.click("#srDoneClose");
  await page.click("#btnSupportReport");
  await page.waitForSelector("#srForm");
  await fillReport(page);
  await page.click("#srSubmit");
  await page.waitForSelector("#srErr:not(.hidden)");
  assert.equal(await page.textContent("#srErr"), "Support-Server antwortete mit HTTP 503 (unknown). Tipp: Sie können die Diagnose unten links auch lokal als .txt speichern.");
  assert.equal(await page.inputValue("#srSubject"), "Ordnerbaum springt");
  assert.equal(await page.isEnabled("#srSubmit"), true);
  assert.equal(await page.textContent("#srSubmit"), "Absenden");
  await page.context().close();
});

test("the feedback card: counts, the crash box, export through the save dialog, Löschen", async () => {
  const page = await mainWindow();
  await page.click('#appRail [data-tab="settings"]');
  await page.click('[data-set-cat="feedback"]');
  await page.waitForSelector("#btnSettingsOpenSupport");
  assert.equal(await page.$("#btnSettingsSendCrash"), null);
  assert.match(await page.textContent("#feedbackDiagnosticsHost"), /Offene Absturzberichte: 0/);
  assert.match(await page.textContent("#feedbackDiagnosticsHost"), /Version: v1\.2\.17/);

  await plantCrash("20261218-080000", "late crash", "src/b.cpp:1:1");
  await page.click('[data-set-cat="system"]');
  await page.evaluate(() => window.main.switchTab("settings"));
  await page.click('[data-set-cat="feedback"]');
  await page.waitForSelector("#btnSettingsSendCrash");
  assert.match(await page.textContent("#feedbackDiagnosticsHost"), /1 Absturzbericht\(e\) lokal gespeichert\./);

  const target = path.join(env.host.dataDir, "..", "diagnose.txt");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click("#btnSettingsExportDiag");
  await page.waitForFunction(() => /^Diagnose-Bericht gespeichert \(\d+ Bytes\)\.$/.test(document.getElementById("toast").textContent));

  await page.click("#btnSettingsSendCrash");
  await page.waitForSelector("#srForm");
  assert.equal(await page.getAttribute("[data-sr-cat].bv-btn-primary", "data-sr-cat"), "crash");
  await page.click("#srClose");
  await page.click("#btnSettingsClearCrash");
  await waitToast(page, "Gespeicherte Absturzberichte gelöscht.");
  await page.waitForFunction(() => !document.getElementById("btnSettingsSendCrash"));
  assert.deepEqual(await pending(page), []);
  await page.context().close();
});

test("the card without a preview shows its zero values and the program's version", async () => {
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [[/\/_ipc\/invoke\/diag_get_preview$/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "kaputt" }) })]],
  });
  await subscribed(env.host, "encryption:changed");
  const text = await page.evaluate(async () => {
    const host = document.createElement("div");
    document.body.append(host);
    await (await import("/assets/supportDialogs.js")).renderDiagnosticsSection(host, {});
    return host.textContent;
  });
  assert.match(text, /Erfasste UI-Fehler \(Sitzung\): 0/);
  assert.match(text, /Offene Absturzberichte: 0/);
  assert.match(text, /Version: v1\.2\.17/);
  assert.match(text, /Keine Diagnose-Daten verfügbar\./);
  await page.context().close();
});

test("a locked start: the banner still shows; its dialog falls back and the submission shows the vault text and the tip", async () => {
  const setup = await mainWindow();
  const password = "Abcdefgh1!xy";
  await setup.evaluate((p) => window.__bvHost.invoke("enable_local_encryption", { password: p }), password);
  await setup.evaluate(() => window.__bvHost.invoke("lock_local_encryption", {}));
  await setup.context().close();
  await plantCrash("20261218-090000", "locked crash", "src/c.cpp:9:9");

  // The settings cannot be read while locked: the browser's language serves.
  const page = await openWindow(env.browser, env.host, "main", { locale: "de-DE" });
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  await page.waitForSelector("#bvCrashRecoveryBanner");
  await page.click("#btnCrashReviewSend");
  await page.waitForSelector("#srForm");
  assert.match(await page.textContent("#srForm"), /App v1\.2\.17, unknown\/unknown, 0 Fehlerereignisse/);
  await page.fill("#srDesc", "Beim Entsperren ist es passiert.");
  await page.click("#srSubmit");
  await page.waitForSelector("#srErr:not(.hidden)");
  assert.equal(await page.textContent("#srErr"), "Tresor ist gesperrt. Bitte zuerst entsperren. Tipp: Sie können die Diagnose unten links auch lokal als .txt speichern.");
  await page.click("#srExportLocal");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Speichern fehlgeschlagen: Tresor ist gesperrt. Bitte zuerst entsperren.");
  await page.context().close();
});
