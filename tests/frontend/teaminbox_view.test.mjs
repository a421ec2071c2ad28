// The team inbox tab against the real core and the stand-in server's team-inbox model:
// the connect page, the three panes and their empty states, labels, the filter, the
// detail's update and internal notes, the 15 s poll on the fake clock, offline mode and
// late answers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { loadRuntime, openWindow, recordToasts, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser();
let server;
before(async () => {
  server = await startCollabServer();
});
after(() => server?.close());

const inbox = () => server.teamInbox;

async function openInbox(options = {}) {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } }, ...options });
  await subscribed(env.host, "chat:updated");
  await recordToasts(page);
  return page;
}

const showTab = async (page) => {
  await page.click('#appRail [data-tab="teaminbox"]');
  await page.waitForSelector("#tabTeamInbox .bv-ti, #tabTeamInbox .bv-suite-empty-card");
};
const waitToast = (page, pattern) => page.waitForFunction((source) => window.__toasts.some((t) => new RegExp(source).test(t)), pattern.source);
const convTags = (page) => page.$$eval(".bv-ti-conv", (rows) => rows.map((r) => [...r.querySelectorAll(".bv-tag")].map((t) => t.textContent)));

function seed() {
  const model = inbox();
  model.mailboxes = [];
  model.threads = [];
  model.addMailbox({ mailboxId: "mb-support", displayName: "Support", email: "support@example.org", openCount: 3 });
  model.addMailbox({ principalId: "mb-sales", email: "sales@example.org" });
  const at = (n) => new Date(Date.UTC(2026, 4, 1, 8, n)).toISOString();
  model.addThread({ mailboxId: "mb-support", threadKey: "t-1", subject: "Drucker defekt", fromAddress: "kunde@example.net", status: "open", priority: "urgent", assigneeName: "Ben", assigneeEmail: "ben@example.org", slaBreached: true, updatedAtUtc: at(5) });
  model.addThread({ mailboxId: "mb-support", threadKey: "t-2", subject: "Rechnung", fromAddress: "b@example.net", status: "inprogress", priority: "high", updatedAtUtc: at(4) });
  model.addThread({ mailboxId: "mb-support", threadKey: "t-3", subject: "", fromAddress: "c@example.net", status: "resolved", priority: "low", updatedAtUtc: at(3) });
  model.addThread({ mailboxId: "mb-support", threadKey: "t-4", subject: "Sonderfall", status: "eskaliert", priority: "whatever", assigneeEmail: "x@example.org", updatedAtUtc: at(2) });
  model.addThread({ mailboxId: "mb-support", threadKey: "t-5", subject: "Leer", status: "", updatedAtUtc: at(1) });
  model.addThread({ mailboxId: "mb-support", threadKey: "t-6", subject: "Gewartet", status: "waiting", updatedAtUtc: at(0) });
  server.requests.length = 0;
}

test("without a server account the team inbox shows its connect page", async () => {
  const page = await openInbox();
  await page.click("#btnCloseAccountModal");
  await showTab(page);
  assert.equal(await page.textContent("#tabTeamInbox .bv-suite-empty-card h3"), "Team-Inbox (Geteilte Postfächer)");
  assert.equal(await page.$$eval("#tabTeamInbox .bv-suite-feature-list li", (l) => l.length), 4);
  await page.context().close();
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(setup);
  await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  await setup.context().close();
});

test("empty states, the error box, and full panes with status and priority labels", async () => {
  inbox().mailboxes = [];
  let page = await openInbox();
  await page.keyboard.press("3");
  await page.waitForSelector(".bv-ti .bv-ti-empty");
  assert.equal(await page.textContent(".bv-suite-sidebar .bv-ti-empty"), "Keine geteilten Team-Postfächer für dieses Konto freigeschaltet.");
  await page.context().close();

  seed();
  inbox().threads = [];
  page = await openInbox();
  await showTab(page);
  await page.waitForSelector('[data-ti-mb="mb-support"].active');
  assert.equal(await page.textContent(".bv-suite-list-pane .bv-ti-empty"), "Keine Vorgänge in dieser Ansicht.");
  assert.equal(await page.textContent(".bv-ti-detail .bv-suite-empty"), "Wählen Sie links einen Vorgang aus, um Status, Zuständigkeit und interne Team-Notizen zu verwalten.");
  await page.context().close();

  server.route("GET", "/api/mail/team-inbox/mailboxes", { status: 502, json: { message: "Postfächer nicht erreichbar" } });
  page = await openInbox();
  await showTab(page);
  await page.waitForSelector(".bv-ti .bv-alert-err");
  assert.match(await page.textContent(".bv-ti .bv-alert-err"), /Postfächer nicht erreichbar/);
  server.unroute("GET", "/api/mail/team-inbox/mailboxes");
  await page.context().close();

  seed();
  page = await openInbox();
  await showTab(page);
  await page.waitForSelector('[data-ti-thread="t-1"].active');
  assert.deepEqual(await page.$$eval("[data-ti-mb]", (rows) => rows.map((r) => r.textContent.trim())), ["Support3", "sales@example.org"]);
  assert.deepEqual(await convTags(page), [
    ["Offen", "Dringend", "Ben", "SLA überschritten"],
    ["In Bearbeitung", "Hoch", "Nicht zugewiesen"],
    ["Erledigt", "Niedrig", "Nicht zugewiesen"],
    ["eskaliert", "Normal", "x@example.org"],
    ["Offen", "Normal", "Nicht zugewiesen"],
    ["Wartend", "Normal", "Nicht zugewiesen"],
  ]);
  assert.equal(await page.textContent('[data-ti-thread="t-3"] strong'), "(Kein Betreff)");
  assert.deepEqual(await page.$$eval("#tiFilterBar [data-ti-st]", (c) => c.map((x) => x.textContent)), ["Alle", "Offen", "In Arbeit", "Wartend", "Erledigt"]);
  assert.deepEqual(await page.$$eval("#tiStatusSel option", (o) => o.map((x) => x.textContent)), ["Status: Offen", "Status: In Bearbeitung", "Status: Wartend", "Status: Erledigt"]);
  assert.deepEqual(await page.$$eval("#tiPrioSel option", (o) => o.map((x) => x.textContent)), ["Priorität: Niedrig", "Priorität: Normal", "Priorität: Hoch", "Priorität: Dringend"]);
  assert.equal(await page.inputValue("#tiPrioSel"), "urgent");

  // Both schemes take the sheet's tokens.
  const panes = () => page.$$eval(".bv-three-pane-suite > *", (list) => list.map((p) => getComputedStyle(p).backgroundColor));
  const setTheme = (theme) => page.evaluate(async (t) => (await import("/assets/themeEngine.js")).applyTheme({ theme: t, accent: "brivant", uiPrefsJson: "{}" }), theme);
  await setTheme("light");
  assert.deepEqual(await panes(), ["rgb(248, 250, 252)", "rgb(255, 255, 255)", "rgb(255, 255, 255)"]);
  await setTheme("dark");
  assert.deepEqual(await panes(), ["rgb(37, 37, 38)", "rgb(30, 30, 30)", "rgb(30, 30, 30)"]);
  await page.context().close();
});

test("a filter that drops the selected conversation selects the first listed; clearing the assignee sends null and clearAssignee", async () => {
  seed();
  const page = await openInbox();
  await showTab(page);
  await page.waitForSelector('[data-ti-thread="t-1"].active');
  await page.click('[data-ti-st="waiting"]');
  await page.waitForSelector('[data-ti-thread="t-6"].active');
  assert.equal(server.requests.filter((r) => r.path === "/api/mail/team-inbox/threads").at(-1).query, "mailboxId=mb-support&status=waiting");
  await page.click('[data-ti-st=""]');
  await page.waitForSelector('[data-ti-thread="t-6"].active');
  await page.click('[data-ti-thread="t-1"]');
  await page.waitForFunction(() => document.getElementById("tiAssigneeInput")?.value === "ben@example.org");
  await page.fill("#tiAssigneeInput", "");
  await page.selectOption("#tiStatusSel", "waiting");
  await page.click("#btnTiSaveMeta");
  await waitToast(page, /^Team-Inbox Vorgang aktualisiert\.$/);
  assert.deepEqual(server.requestsTo("PUT", "/api/mail/team-inbox/threads/t-1").at(-1).json, { mailboxId: "mb-support", status: "waiting", priority: "urgent", assigneeEmail: null, clearAssignee: true });
  await page.waitForFunction(() => document.querySelector('[data-ti-thread="t-1"] .bv-ti-status')?.textContent === "Wartend");
  await page.context().close();
});

test("notes: posted and deleted, markup as text, an https link opened and a javascript: link not", async () => {
  seed();
  const t1 = inbox().threads[0];
  t1.subject = "<img src=x onerror=window.__pwned=1>";
  t1.notes.push({ id: "n-evil", authorName: "<b>Mallory</b>", body: "<script>window.__pwned=1</script> javascript:alert(1) https://example.org/akte" });
  const page = await openInbox();
  await showTab(page);
  await page.waitForSelector(".bv-ti-note-card");
  const found = await page.evaluate(() => {
    const view = document.getElementById("tabTeamInbox");
    return {
      elements: view.querySelectorAll("img, script, b, [onerror]").length,
      subject: view.querySelector(".bv-ti-subject").textContent,
      author: view.querySelector(".bv-ti-note-head strong").textContent,
      links: [...view.querySelectorAll(".bv-ti-note-body [data-ext-url]")].map((a) => a.dataset.extUrl),
      pwned: window.__pwned ?? null,
    };
  });
  assert.deepEqual(found, { elements: 0, subject: "<img src=x onerror=window.__pwned=1>", author: "<b>Mallory</b>", links: ["https://example.org/akte"], pwned: null });
  await page.click(".bv-ti-note-body [data-ext-url]");
  await waitFor(async () => (await env.host.state()).openedUrls.includes("https://example.org/akte"), "the link opened");
  // A link the page never drew is still refused: only http and https open.
  const opened = (await env.host.state()).openedUrls.length;
  await page.evaluate(() => {
    const link = document.querySelector(".bv-ti-note-body [data-ext-url]");
    link.dataset.extUrl = "javascript:alert(1)";
    link.click();
  });
  await page.fill("#tiNoteBody", "  Rückruf um **14 Uhr**  ");
  await page.click("#tiNoteForm [type=submit]");
  await waitToast(page, /^Interne Team-Notiz gespeichert\.$/);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/team-inbox/threads/t-1/notes")[0].json, { mailboxId: "mb-support", body: "Rückruf um **14 Uhr**", subject: t1.subject, fromAddress: "kunde@example.net" });
  await page.waitForFunction(() => document.querySelectorAll(".bv-ti-note-card").length === 2);
  assert.equal((await env.host.state()).openedUrls.length, opened, "the javascript: link was not opened");
  await page.click('[data-ti-del-note="n-evil"]');
  await waitToast(page, /^Notiz gelöscht\.$/);
  assert.equal(server.requestsTo("DELETE", "/api/mail/team-inbox/threads/t-1/notes/n-evil")[0].query, "mailboxId=mb-support");
  await page.waitForFunction(() => document.querySelectorAll(".bv-ti-note-card").length === 1);
  await page.context().close();
});

test("the 15 s poll on the fake clock: a pass per period, none while the note field holds text, which stays", async () => {
  seed();
  const page = await openInbox({ clock: true });
  await showTab(page);
  await page.waitForSelector('[data-ti-thread="t-1"].active');
  await page.clock.pauseAt(Date.now() + 60_000);
  const calls = [];
  page.on("request", (r) => r.url().endsWith("/_ipc/invoke/bv_api_request") && calls.push(r));
  const mailboxGets = () => server.requestsTo("GET", "/api/mail/team-inbox/mailboxes").length;
  const before = mailboxGets();
  await waitFor(async () => {
    if (mailboxGets() > before) return true;
    await page.clock.runFor(15_000);
    return false;
  }, "a poll pass");
  await page.waitForSelector('[data-ti-thread="t-1"].active');
  await page.fill("#tiNoteBody", "Entwurf");
  await page.$eval("#tiNoteBody", (el) => el.blur());
  const n = calls.length;
  await page.clock.runFor(15_000);
  assert.equal(calls.length, n, "no pass while the note holds text");
  assert.equal(await page.inputValue("#tiNoteBody"), "Entwurf");
  await page.context().close();
});

test("offline mode shows the core's offline refusal in the error box; a late detail after another choice is not drawn", async () => {
  seed();
  let page = await openInbox();
  const setOffline = (value) =>
    page.evaluate(async (v) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      await DesktopApi.saveSettings({ ...(await DesktopApi.getSettings()), offlineMode: v });
    }, value);
  await setOffline(true);
  await page.context().close();
  page = await openInbox();
  await showTab(page);
  await page.waitForSelector(".bv-ti .bv-alert-err");
  assert.equal(await page.textContent(".bv-ti .bv-alert-err"), "Offline-Modus aktiv. Bitte zuerst wieder online gehen.");
  await setOffline(false);
  await page.context().close();

  let release;
  server.route("GET", "/api/mail/team-inbox/threads/t-2", { until: new Promise((r) => (release = r)), json: { thread: { threadKey: "t-2", subject: "SPÄT" } } });
  page = await openInbox();
  await showTab(page);
  await page.waitForSelector('[data-ti-thread="t-1"].active');
  const late = page.waitForResponse((r) => r.url().endsWith("/_ipc/invoke/bv_api_request") && JSON.parse(r.request().postData()).path.startsWith("/api/mail/team-inbox/threads/t-2"));
  await page.click('[data-ti-thread="t-2"]');
  await waitFor(() => server.requestsTo("GET", "/api/mail/team-inbox/threads/t-2").length > 0, "the delayed detail");
  await page.click('[data-ti-thread="t-4"]');
  await page.waitForFunction(() => document.querySelector(".bv-ti-subject")?.textContent === "Sonderfall");
  release();
  await (await late).finished();
  // One more task of the page, after the late answer's own.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
  assert.equal(await page.textContent(".bv-ti-subject"), "Sonderfall");
  assert.ok(await page.$('[data-ti-thread="t-4"].active'));
  server.unroute("GET", "/api/mail/team-inbox/threads/t-2");
  await page.context().close();
});
