// The planning tab against the real core and the collaboration server fake's planning
// model: the connect page, meeting polls (presets under a fixed clock, slots, votes,
// finalising, mail), booking pages (profile, event types, cancelling), forms (fields,
// customer checks, CSV export), deletions the server refuses, late answers and
// hostile server texts.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { waitFor } from "./support/host.mjs";
import { assertConnectPage, serverViewWindow, toastSays, useServerViewEnv } from "./support/server_views.mjs";

const env = useServerViewEnv();
const { callsOf } = env;
const NOW = new Date("2026-03-10T08:15:00Z");

async function mainWindow(options) {
  const page = await serverViewWindow(env, { clock: NOW, ...options });
  env.model = env.server.planning;
  return page;
}

async function planningTab(page, sub = "polls") {
  await page.click('#appRail [data-tab="workspace"]');
  await page.waitForSelector("#tabWorkspace [data-ws-sub], #tabWorkspace #btnGoMailSuite");
  if (sub !== "polls") {
    await page.click(`[data-ws-sub="${sub}"]`);
    await page.waitForSelector(`[data-ws-sub="${sub}"].active`);
  }
}

async function fillForm(page, values) {
  await page.waitForSelector("#bvPromptOverlay input");
  for (const [i, value] of values.entries()) if (value !== undefined) await page.fill(`#bvPrField${i}`, value);
  await page.click('#bvPromptOverlay button[type="submit"]');
}

test("without a server account the planning connect page shows three feature lines", async () => {
  const page = await mainWindow({ account: false });
  await assertConnectPage(page, "workspace", "Terminumfragen, Buchungen & Formulare", 3);
  await page.context().close();
});

test("a poll: presets under a fixed clock, two slots sent, votes, finalising, mail and delete", async () => {
  const page = await mainWindow();
  await planningTab(page);
  await page.waitForSelector("text=Noch keine Terminumfragen vorhanden.");
  assert.deepEqual(await page.$$eval("#mpSlot1, #mpSlot2, #mpSlot3", (l) => l.map((i) => i.value)), ["2026-03-11T10:00", "2026-03-11T14:00", "2026-03-12T11:00"]);
  assert.equal(await page.inputValue("#mpDuration"), "45");
  await page.fill("#mpTitle", "Quartalsplanung");
  await page.fill("#mpDuration", "60");
  await page.fill("#mpSlot3", "");
  await page.fill("#mpParticipants", "ben@example.org; carla@example.org,");
  await page.click('#mpCreateForm button[type="submit"]');
  await toastSays(page, "Terminumfrage erstellt.");
  const body = env.server.requestsTo("POST", "/api/mail/meeting-polls").at(-1).json;
  const start = new Date("2026-03-11T10:00").toISOString();
  assert.deepEqual(body.slots[0], { startUtc: start, endUtc: new Date(Date.parse(start) + 3_600_000).toISOString() });
  assert.equal(body.slots.length, 2);
  assert.deepEqual(body.participants, [{ email: "ben@example.org", name: "ben", required: true }, { email: "carla@example.org", name: "carla", required: true }]);
  assert.deepEqual([body.title, body.location, body.durationMinutes, body.allowOpenLink], ["Quartalsplanung", null, 60, true]);
  assert.deepEqual(await page.evaluate(async () => (await import("/assets/workspace.js")).pollSlots(["kein Datum", "", "2026-03-11T10:00"], 30).length), 1);

  // The detail table: vote, then fix the slot; "Festlegen" goes once the poll is no longer open.
  await page.waitForSelector('[data-bv-table="desktop-polls"] tbody tr:nth-child(2)');
  assert.equal(await page.$$eval("[data-finalize]", (l) => l.length), 2);
  await page.click('[data-vote="IfNeeded"][data-slot="1"]');
  await toastSays(page, "Stimme gespeichert.");
  const poll = env.model.polls[0];
  assert.deepEqual(env.server.requestsTo("POST", `/api/mail/meeting-polls/${poll.id}/vote`).at(-1).json, { choices: { [poll.slots[1].id]: "IfNeeded" } });
  await page.waitForSelector('[data-vote="IfNeeded"][data-slot="1"].bv-btn-primary');
  assert.equal(await page.textContent('[data-bv-table="desktop-polls"] tbody tr:nth-child(2) td:nth-child(3)'), "1");
  await page.click('[data-finalize="0"]');
  await toastSays(page, "Termin festgelegt und Kalendereinladung versendet.");
  await waitFor(async () => (await page.$$("[data-finalize]")).length === 0, "no finalize buttons");

  await page.click('[data-poll-mail="0"]');
  await toastSays(page, "Umfrage-Link kopiert (im Editor einfügen).");
  const compose = (await callsOf("open_compose_window")).at(-1).args.request ?? (await callsOf("open_compose_window")).at(-1).args;
  assert.deepEqual([compose.accountId, compose.mode, compose.subject], [env.account.id, "new", "Terminumfrage: Quartalsplanung"]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), poll.openUrl);
  await page.click('[data-poll-delete="0"]');
  await toastSays(page, "Terminumfrage gelöscht.");
  await page.waitForSelector("text=Noch keine Terminumfragen vorhanden.");
  assert.equal(await page.$("#mpDetail"), null);
  await page.context().close();
});

test("booking: profile slug, event types clamped and slugged, cancelling, and a refused deletion", async () => {
  const page = await mainWindow();
  await planningTab(page, "booking");
  await page.waitForSelector("text=Gerd Gast");
  await page.click("#btnEditBookingProfile");
  await fillForm(page, ["Anna Ärztin_01"]);
  await toastSays(page, "Buchungsprofil aktualisiert.");
  assert.deepEqual(env.model.booking.profile, { slug: "anna--rztin-01", displayName: "Anna", enabled: true });

  const created = () => env.server.requestsTo("POST", "/api/mail/booking/event-types").at(-1).json;
  await page.click("#btnNewEventType");
  await fillForm(page, ["Erstgespräch (30 Min.)", "5"]);
  await toastSays(page, 'Terminart "Erstgespräch (30 Min.)" erstellt.');
  assert.deepEqual(created(), { title: "Erstgespräch (30 Min.)", slug: "erstgespr-ch-30-min", durationMinutes: 10, enabled: true });
  await page.click("#btnNewEventType");
  await fillForm(page, ["!!!", "600"]);
  await toastSays(page, 'Terminart "!!!" erstellt.');
  assert.deepEqual([created().slug, created().durationMinutes], [`event-${NOW.getTime()}`, 480]);

  await page.click('[data-booking-cancel="0"]');
  await toastSays(page, "Buchung storniert.");
  assert.equal(env.model.bookings[0].reason, "Durch Gastgeber storniert");

  env.server.route("DELETE", "/api/mail/booking/event-types/et1", { status: 500, json: { message: "Terminart in Benutzung" } });
  await page.click('[data-type-delete="0"]');
  await page.click("#bvCfOk");
  await toastSays(page, "Löschen fehlgeschlagen: Terminart in Benutzung (HTTP 500)");
  env.server.unroute("DELETE", "/api/mail/booking/event-types/et1");
  await page.click('[data-type-delete="0"]');
  await page.click("#bvCfOk");
  await toastSays(page, "Terminart gelöscht.");
  assert.equal(env.model.booking.eventTypes.some((t) => t.id === "et1"), false);

  await page.click("#btnOpenBookingPage");
  await waitFor(async () => (await env.host.state()).openedUrls.includes(env.model.booking.publicUrl), "the booking page in the browser");
  await page.context().close();
});

test("forms: field types, customer checks, the CSV name rule and a refused deletion", async () => {
  const page = await mainWindow();
  await planningTab(page, "forms");
  await page.waitForSelector("text=Kundenfeedback 2026");
  await page.click("#btnNewForm");
  await fillForm(page, ["Anmeldung", "Name, E-Mail, Notizen, , Firma"]);
  await toastSays(page, 'Formular "Anmeldung" erstellt.');
  assert.deepEqual(env.server.requestsTo("POST", "/api/mail/forms").at(-1).json, {
    title: "Anmeldung",
    status: "published",
    fields: [
      { id: "f_1", label: "Name", type: "text", required: true },
      { id: "f_2", label: "E-Mail", type: "email", required: true },
      { id: "f_3", label: "Notizen", type: "checkbox", required: false },
      { id: "f_4", label: "Firma", type: "text", required: false },
    ],
  });

  await page.click('[data-form-check="0"]');
  await fillForm(page, ["kunde@example.net", "Kunde"]);
  await toastSays(page, "1:1 Check gesendet an kunde@example.net (Link kopiert).");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `https://127.0.0.1:${new URL(env.server.url).port}/f/fo1/c/1`);
  env.server.route("POST", "/api/mail/forms/fo1/checks", { json: { ok: true } });
  await page.click('[data-form-check="0"]');
  await fillForm(page, ["b@example.net"]);
  await toastSays(page, "1:1 Check gesendet an b@example.net.");
  env.server.unroute("POST", "/api/mail/forms/fo1/checks");

  const target = path.join(env.dir, "feedback.csv");
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click('[data-form-csv="0"]');
  await toastSays(page, "CSV-Export gespeichert.");
  assert.equal((await callsOf("pick_and_download_space_file")).at(-1).args.suggestedName, "Kundenfeedback_2026.csv");
  assert.equal(await readFile(target, "utf8"), "id;name\n1;Kundenfeedback 2026\n");

  env.server.route("DELETE", "/api/mail/forms/fo1", { status: 403, json: { message: "Nicht erlaubt" } });
  await page.click('[data-form-delete="0"]');
  await page.click("#bvCfOk");
  await toastSays(page, "Löschen fehlgeschlagen: Nicht erlaubt (HTTP 403)");
  assert.ok(env.model.forms.some((f) => f.id === "fo1"));
  env.server.unroute("DELETE", "/api/mail/forms/fo1");

  await page.click("#btnOpenFormsWeb");
  await waitFor(async () => (await env.host.state()).openedUrls.includes(`${env.server.url}/mail/`), "the web forms");
  await page.context().close();
});

test("a late poll answer is not drawn, and hostile planning texts stay text", async () => {
  const page = await mainWindow();
  const flag = "window.__bvFlag()";
  env.model.addPoll({ title: `<img src=x onerror=${flag}>`, location: `<svg onload=${flag}>`, durationMinutes: 30, slots: [{ startUtc: "kaputt" }] });
  env.model.addPoll({ title: "Zweite", durationMinutes: 30, slots: [{ startUtc: "2026-03-11T09:00:00Z" }] });
  env.model.booking.eventTypes.push({ id: "evil", title: `<b onclick=${flag}>T</b>`, publicUrl: "javascript:__bvFlag()" });
  env.model.bookings.push({ id: "b2", guestName: `<img src=x onerror=${flag}>`, status: `<i>x</i>` });
  // The digit 9 opens the tab; Enter on a poll card selects it.
  await page.waitForSelector('#appRail [data-tab="workspace"]');
  await page.keyboard.press("9");
  await page.waitForSelector("#mpDetail");
  assert.equal(await page.textContent("#mpDetail h3"), `<img src=x onerror=${flag}>`);
  assert.equal(await page.textContent('[data-bv-table="desktop-polls"] tbody td'), "kaputt");

  // The second poll's detail is held back while the user goes back to the first.
  let release;
  env.server.route("GET", `/api/mail/meeting-polls/${env.model.polls[1].id}`, { wait: new Promise((r) => (release = r)) });
  await page.click('[data-poll-open="1"] .bv-muted-xs');
  await waitFor(() => env.server.requestsTo("GET", `/api/mail/meeting-polls/${env.model.polls[1].id}`).length > 0, "the held detail");
  await page.click('[data-poll-open="0"] .bv-muted-xs');
  await page.waitForSelector('[data-poll-open="0"].active');
  const seen = env.server.requests.length;
  release();
  await waitFor(() => env.server.requests.length >= seen, "the late answer");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.textContent("#mpDetail h3"), `<img src=x onerror=${flag}>`);
  env.server.unroute("GET", `/api/mail/meeting-polls/${env.model.polls[1].id}`);

  await page.click('[data-ws-sub="booking"]');
  await page.waitForSelector("text=Gerd Gast");
  await page.click('[data-type-open="1"]');
  await toastSays(page, "Unsicheres URL-Schema abgelehnt: javascript:");
  assert.equal(await page.$$eval("#tabWorkspace img, #tabWorkspace svg:not(.bv-ico svg):not([data-icon]) b, #tabWorkspace b, #tabWorkspace i, #tabWorkspace [onerror], #tabWorkspace [onload], #tabWorkspace [onclick]", (l) => l.length), 0);
  assert.equal(env.flagged, undefined);
  await page.context().close();
});
