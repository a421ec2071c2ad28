// The calendar view against the real core with an IMAP account on Dovecot: the series
// walk, all-day events west and east of UTC, rules the editor must keep, drop and resize
// on the time grid, .ics files through scripted dialogs, the reminder loop on a fake
// clock, the scheduling button of the contacts view, and a server account's calendars,
// subscriptions and free/busy from the collaboration-server fake.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { answerAfterLock, listGate } from "./support/lock_race.mjs";
import { loadRuntime, openWindow, redrawnBy as redrawn, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
let dir;
let collab;
before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bv-calendar-"));
});
after(async () => {
  await collab?.close();
  await rm(dir, { recursive: true, force: true });
});

// Monday 10 May 2027, 10:00 in New York.
const MONDAY = new Date("2027-05-10T14:00:00Z");

// Started once its own subscription has reached the core and the account list is back.
async function mainWindow({ timezoneId = "America/New_York", time = MONDAY, ...options } = {}) {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { clock: { time }, context: { viewport: { width: 1400, height: 900 }, timezoneId }, ...options });
  await subscribed(env.host, "encryption:changed");
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  return page;
}

const api = (page, name, ...args) => page.evaluate(([n, a]) => window.runtime.DesktopApi[n](...a), [name, args]);
const event = (fields) => ({ id: "", accountId: env.imapAccount.id, remoteHref: null, title: "", description: "", location: "", allDay: false, color: "#2563B0", calendarSlug: "default", rrule: null, attendeesJson: null, reminderMinutes: null, showAs: "busy", ...fields });
const storedEvent = async (page, id) => (await api(page, "listEvents")).find((e) => e.id === id);
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
const recordToasts = (page) =>
  page.evaluate(() => {
    window.toasts = [];
    new MutationObserver(() => window.toasts.push(document.getElementById("toast").textContent)).observe(document.getElementById("toast"), { childList: true, subtree: true, characterData: true });
  });
const toastShown = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
// Runs `action` and waits for the calendar drawn anew.
const redrawnBy = (page, action) => redrawn(page, "#tabCalendar .bv-cal-page", action);
async function openCalendar(page) {
  await page.keyboard.press("4");
  await page.waitForSelector("#tabCalendar #calEvForm");
}

test("the series walk: weekdays, the end of an UNTIL day, the count cap, open series begun long ago, rules the editor keeps", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false, context: { timezoneId: "Europe/Berlin" } });
  const out = await page.evaluate(async () => {
    const { expandOccurrences, rulePreset } = await import("/assets/calendar.js");
    const iso = (local) => new Date(local).toISOString();
    const walk = (fields, from, to) =>
      expandOccurrences([{ id: "e", title: "t", allDay: false, calendarSlug: "default", ...fields, startUtc: iso(fields.startUtc), endUtc: iso(fields.endUtc) }], new Date(from), new Date(to), new Set());
    const keys = (...args) => walk(...args).map((o) => o.key);
    return {
      byDay: keys({ startUtc: "2026-01-07T09:00", endUtc: "2026-01-07T10:00", rrule: "FREQ=WEEKLY;BYDAY=MO,WE" }, "2026-01-05T00:00", "2026-01-18T23:59:59"),
      until: keys({ startUtc: "2026-01-29T22:30", endUtc: "2026-01-29T23:00", rrule: "RRULE:FREQ=DAILY;UNTIL=20260131T000000Z" }, "2026-01-25T00:00", "2026-02-05T23:59:59"),
      capped: walk({ startUtc: "2026-01-01T08:00", endUtc: "2026-01-01T09:00", rrule: "FREQ=DAILY;COUNT=500" }, "2026-01-01T00:00", "2028-12-31T23:59:59").length,
      counted: walk({ startUtc: "2026-01-01T08:00", endUtc: "2026-01-01T09:00", rrule: "FREQ=DAILY;COUNT=3" }, "2026-01-01T00:00", "2026-12-31T23:59:59").length,
      longAgo: keys({ startUtc: "2024-12-01T08:00", endUtc: "2024-12-01T08:30", rrule: "FREQ=DAILY" }, "2026-12-14T00:00", "2026-12-20T23:59:59"),
      everyThird: keys({ startUtc: "2024-12-01T08:00", endUtc: "2024-12-01T08:30", rrule: "FREQ=DAILY;INTERVAL=3" }, "2026-12-14T00:00", "2026-12-20T23:59:59"),
      // Over midnight: the one begun the evening before the range still shows.
      overnight: keys({ startUtc: "2024-12-01T23:00", endUtc: "2024-12-02T01:00", rrule: "FREQ=DAILY" }, "2026-12-14T00:00", "2026-12-15T23:59:59"),
      fortnight: keys({ startUtc: "2024-12-03T08:00", endUtc: "2024-12-03T09:00", rrule: "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH" }, "2026-12-07T00:00", "2026-12-20T23:59:59"),
      monthly: keys({ startUtc: "2023-03-15T08:00", endUtc: "2023-03-15T09:00", rrule: "FREQ=MONTHLY" }, "2026-11-30T00:00", "2027-01-10T23:59:59"),
      yearly: keys({ startUtc: "2019-12-16T08:00", endUtc: "2019-12-16T09:00", rrule: "FREQ=YEARLY" }, "2026-12-14T00:00", "2026-12-20T23:59:59"),
      backwards: walk({ startUtc: "2026-03-02T10:00", endUtc: "2026-03-02T09:00" }, "2026-03-02T00:00", "2026-03-02T23:59:59").map((o) => (o.end - o.start) / 60000),
      hidden: expandOccurrences([{ id: "h", startUtc: iso("2026-03-02T10:00"), endUtc: iso("2026-03-02T11:00"), calendarSlug: "team" }], new Date("2026-03-02T00:00"), new Date("2026-03-03T00:00"), new Set(["team"])).length,
      presets: ["FREQ=DAILY;INTERVAL=2", "FREQ=WEEKLY;BYDAY=TU;UNTIL=20261231T000000Z", " rrule:freq=daily ", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "FREQ=YEARLY", "", null].map(rulePreset),
    };
  });
  assert.deepEqual(out.byDay, ["e|2026-01-07", "e|2026-01-12", "e|2026-01-14"], "no Monday before the start");
  assert.deepEqual(out.until, ["e|2026-01-29", "e|2026-01-30", "e|2026-01-31"], "the UNTIL day ends at 23:59:59 local");
  assert.equal(out.capped, 400);
  assert.equal(out.counted, 3);
  assert.deepEqual(out.longAgo, ["e|2026-12-14", "e|2026-12-15", "e|2026-12-16", "e|2026-12-17", "e|2026-12-18", "e|2026-12-19", "e|2026-12-20"]);
  // 1 December 2024 plus multiples of three days.
  assert.deepEqual(out.everyThird, ["e|2026-12-15", "e|2026-12-18"]);
  assert.deepEqual(out.overnight, ["e|2026-12-13", "e|2026-12-14", "e|2026-12-15"]);
  // Weeks of 3 December 2024 plus multiples of two weeks.
  assert.deepEqual(out.fortnight, ["e|2026-12-15", "e|2026-12-17"]);
  assert.deepEqual(out.monthly, ["e|2026-12-15"]);
  assert.deepEqual(out.yearly, ["e|2026-12-16"]);
  assert.deepEqual(out.backwards, [15], "an event ending before its start lasts 15 minutes");
  assert.equal(out.hidden, 0);
  assert.deepEqual(out.presets, ["CUSTOM", "CUSTOM", "FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "FREQ=YEARLY", "", ""]);
  await page.context().close();
});

test("all-day events keep their date west and east of UTC; a custom rule survives a title edit; slots, drop, resize, delete", async () => {
  const page = await mainWindow();
  await openCalendar(page);
  await page.click('[data-cal-mode="agenda"]');
  await page.waitForSelector("text=Keine Termine im gewählten Zeitraum.");
  await page.click('[data-cal-mode="week"]');
  await page.waitForSelector('[data-tg-day="2027-05-10"]');

  // The digit keys type into a focused field instead of switching.
  await page.focus("#evTitle");
  await page.keyboard.type("5Feiertag");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.bvActiveTab), "calendar");
  await page.fill("#evTitle", "Feiertag");
  await page.fill("#evDate", "2027-05-12");
  await page.check("#evAllDay");
  assert.ok(await page.isHidden("#evTimeRow"));
  await page.focus("#evTitle");
  await redrawnBy(page, () => page.keyboard.press("Enter"));
  await toastShown(page, "Termin gespeichert.");
  const [holiday] = await api(page, "listEvents");
  assert.deepEqual([holiday.title, holiday.startUtc, holiday.endUtc, holiday.allDay, holiday.calendarSlug, holiday.showAs], ["Feiertag", "2027-05-12T00:00:00Z", "2027-05-12T23:59:59Z", true, "default", "busy"]);

  await redrawnBy(page, () => page.click('[data-cal-mode="month"]'));
  const pillDays = () => page.evaluate(() => [...document.querySelectorAll("[data-cal-day] .bv-cal-pill")].map((p) => p.closest("[data-cal-day]").dataset.calDay));
  assert.deepEqual(await pillDays(), ["2027-05-12"]);
  await redrawnBy(page, () => page.click(`[data-cal-day="2027-05-12"] [data-cal-ev="${holiday.id}"]`));
  assert.equal(await page.inputValue("#evDate"), "2027-05-12");
  await redrawnBy(page, () => page.click('#calEvForm button[type="submit"]'));
  assert.equal((await storedEvent(page, holiday.id)).startUtc, "2027-05-12T00:00:00Z", "saving unchanged keeps the date");
  // Dropped on another day it stays an all-day event of that date.
  await redrawnBy(page, () => page.dragAndDrop(`[data-cal-day="2027-05-12"] [data-cal-ev="${holiday.id}"]`, '[data-cal-day="2027-05-13"]'));
  await toastShown(page, 'Termin "Feiertag" auf 2027-05-13 verschoben.');
  const dropped = await storedEvent(page, holiday.id);
  assert.deepEqual([dropped.startUtc, dropped.endUtc, dropped.allDay], ["2027-05-13T00:00:00Z", "2027-05-13T23:59:59Z", true]);
  await api(page, "saveEvent", { ...dropped, startUtc: "2027-05-12T00:00:00Z", endUtc: "2027-05-12T23:59:59Z" });

  const tokyo = await mainWindow({ timezoneId: "Asia/Tokyo" });
  await openCalendar(tokyo);
  await redrawnBy(tokyo, () => tokyo.click('[data-cal-mode="month"]'));
  assert.deepEqual(await tokyo.evaluate(() => [...document.querySelectorAll("[data-cal-day] .bv-cal-pill")].map((p) => p.closest("[data-cal-day]").dataset.calDay)), ["2027-05-12"]);
  await tokyo.context().close();

  // A rule without a preset of its own shows as custom and is stored unchanged.
  const series = await api(page, "saveEvent", event({ title: "Jour fixe", startUtc: "2027-05-10T13:00:00Z", endUtc: "2027-05-10T13:30:00Z", rrule: "FREQ=DAILY;INTERVAL=2" }));
  const short = await api(page, "saveEvent", event({ title: "Kurz", startUtc: "2027-05-11T15:00:00Z", endUtc: "2027-05-11T14:00:00Z" }));
  const long = await api(page, "saveEvent", event({ title: "Lang", location: "Raum 2", startUtc: "2027-05-14T14:00:00Z", endUtc: "2027-05-14T15:00:00Z" }));
  await redrawnBy(page, () => page.click('[data-cal-mode="week"]'));
  const keys = await page.evaluate((id) => [...document.querySelectorAll(`.bv-tg-ev[data-cal-ev="${id}"]`)].map((e) => e.dataset.occKey), series.id);
  assert.deepEqual(keys, ["2027-05-10", "2027-05-12", "2027-05-14", "2027-05-16"].map((d) => `${series.id}|${d}`));
  await redrawnBy(page, () => page.click(`[data-occ-key="${series.id}|2027-05-12"]`));
  assert.equal(await page.inputValue("#evRrulePreset"), "CUSTOM");
  assert.equal(await page.inputValue("#evRruleCustom"), "FREQ=DAILY;INTERVAL=2");
  assert.equal(await page.inputValue("#evDate"), "2027-05-10", "the editor shows the stored start");
  await page.fill("#evTitle", "Jour fixe (Team)");
  await redrawnBy(page, () => page.click('#calEvForm button[type="submit"]'));
  assert.equal((await storedEvent(page, series.id)).title, "Jour fixe (Team)");
  assert.equal((await storedEvent(page, series.id)).rrule, "FREQ=DAILY;INTERVAL=2");

  // An end before the start: 15 minutes, drawn at the smallest height.
  const shortBox = `.bv-tg-ev[data-cal-ev="${short.id}"]`;
  await page.waitForSelector(shortBox);
  assert.deepEqual(await page.evaluate((s) => [document.querySelector(s).dataset.evDurMin, document.querySelector(s).style.height], shortBox), ["15", "22px"]);

  // Dropped near the top of Thursday's column: 06:00 there, the length kept.
  await redrawnBy(page, () => page.dragAndDrop(shortBox, '[data-tg-day="2027-05-13"]', { targetPosition: { x: 20, y: 3 } }));
  await toastShown(page, 'Termin "Kurz" verschoben (06:00).');
  const moved = await storedEvent(page, short.id);
  assert.deepEqual([moved.startUtc, moved.endUtc], ["2027-05-13T10:00:00Z", "2027-05-13T10:15:00Z"]);

  // The bottom edge pulled one hour down: 120 minutes, the height at once.
  const longBox = `.bv-tg-ev[data-cal-ev="${long.id}"]`;
  const pull = async (dy) => {
    const handle = await page.locator(`${longBox} [data-resize-ev]`).boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2 + dy / 2);
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2 + dy);
  };
  const height = () => page.evaluate((s) => document.querySelector(s).style.height, longBox);
  assert.equal(await height(), "52px");
  assert.match(await page.textContent(longBox), /Raum 2/, "the location shows above 44 px");
  await pull(52);
  assert.equal(await height(), "104px");
  await redrawnBy(page, () => page.mouse.up());
  await toastShown(page, "Termindauer auf 120 Min. angepasst.");
  assert.equal((await storedEvent(page, long.id)).endUtc, "2027-05-14T16:00:00Z");
  // A cancelled pull puts the height back and stores nothing.
  await pull(26);
  assert.equal(await height(), "130px");
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal(await height(), "104px");
  await page.mouse.up();
  assert.equal((await storedEvent(page, long.id)).endUtc, "2027-05-14T16:00:00Z");

  // A slot starts a new event at its hour.
  await redrawnBy(page, () => page.click('[data-tg-day="2027-05-11"] [data-tg-hour="21"]'));
  assert.deepEqual([await page.inputValue("#evDate"), await page.inputValue("#evStart"), await page.inputValue("#evEnd")], ["2027-05-11", "21:00", "22:00"]);
  await page.waitForFunction(() => document.activeElement?.id === "evTitle");
  assert.equal(await page.textContent("#calEvForm h3"), "Neuer Termin");

  await redrawnBy(page, () => page.click(longBox));
  await page.click("#btnEvDel");
  await page.click("#bvCfOk");
  await toastShown(page, "Termin gelöscht.");
  assert.equal(await storedEvent(page, long.id), undefined);
  await page.context().close();
});

test("the .ics export and import through scripted dialogs; cancelled dialogs show nothing; Termin from a contact", async () => {
  const page = await mainWindow();
  await openCalendar(page);
  const count = (await api(page, "listEvents")).length;
  await recordToasts(page);
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click("#btnCalExport");
  await waitFor(async () => (await callsOf("pick_and_export_ics")).length > 0, "the cancelled export");
  await env.host.scriptOpenDialog([]);
  await page.click("#btnCalImport");
  await waitFor(async () => (await callsOf("pick_and_import_ics")).length > 0, "the cancelled import");

  const file = path.join(dir, "termine.ics");
  await env.host.control("POST", "/_test/dialogs", { save: file });
  await page.click("#btnCalExport");
  await toastShown(page, `${count} Termin(e) als .ics exportiert.`);
  assert.deepEqual(await page.evaluate(() => window.toasts), [`${count} Termin(e) als .ics exportiert.`], "the cancelled dialogs showed nothing");

  const before = await api(page, "listEvents");
  for (const e of before) await api(page, "deleteEvent", e.id);
  await env.host.scriptOpenDialog([file]);
  await redrawnBy(page, () => page.click("#btnCalImport"));
  await toastShown(page, `${count} Termin(e) importiert.`);
  const back = await api(page, "listEvents");
  assert.deepEqual(back.map((e) => [e.title, e.allDay]).sort(), before.map((e) => [e.title, e.allDay]).sort());

  // "Termin" in the contacts view: a new event with the address as its one attendee.
  await api(page, "saveContact", { id: "", accountId: env.imapAccount.id, remoteHref: null, displayName: "Tim Termin", email: "tim@example.org", phone: "", organization: "", department: "", role: "", notes: "" });
  await page.keyboard.press("5");
  await page.click("#ctListScroll [data-ct-id]");
  await page.click("#btnCtSchedule");
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "calendar" && document.getElementById("evAttendees")?.value === "tim@example.org");
  assert.equal(await page.textContent("#calEvForm h3"), "Neuer Termin");
  assert.deepEqual([await page.inputValue("#evDate"), await page.inputValue("#evStart"), await page.inputValue("#evEnd")], ["2027-05-10", "10:00", "11:00"]);
  await page.fill("#evTitle", "Abstimmung");
  await page.click('#calEvForm button[type="submit"]');
  await toastShown(page, "Termin gespeichert & Einladungen versendet.");
  const meeting = (await api(page, "listEvents")).find((e) => e.title === "Abstimmung");
  assert.deepEqual(JSON.parse(meeting.attendeesJson), [{ email: "tim@example.org", partStat: "NEEDS-ACTION", role: "required" }]);
  assert.deepEqual([meeting.startUtc, meeting.endUtc], ["2027-05-10T14:00:00Z", "2027-05-10T15:00:00Z"]);
  await page.context().close();
});

test("a one-day reminder fires once, from a day before the start until a minute after it, as toast and notification", async () => {
  const start = new Date("2027-06-02T12:00:00Z");
  const due = start.getTime() - 1440 * 60_000;
  const utc = (ms) => new Date(ms).toISOString().replace(".000", "");
  const seed = await mainWindow();
  for (const e of await api(seed, "listEvents")) await api(seed, "deleteEvent", e.id);
  await api(seed, "saveEvent", event({ title: "Planung", location: "Raum 1", startUtc: utc(start.getTime()), endUtc: "2027-06-02T13:00:00Z", reminderMinutes: 1440 }));
  // Its minute runs from 70 s to 130 s after the first reminder is due.
  await api(seed, "saveEvent", event({ title: "Standup", startUtc: utc(due + 70_000), endUtc: utc(due + 900_000), reminderMinutes: 0 }));
  // Its minute was over before the window opened.
  await api(seed, "saveEvent", event({ title: "Vorbei", startUtc: utc(due - 900_000), endUtc: utc(due + 900_000), reminderMinutes: 0 }));
  await seed.context().close();

  const recordNotifications = () => {
    window.shownNotifications = [];
    window.Notification = class {
      static permission = "granted";
      constructor(title, options) {
        window.shownNotifications.push([title, options?.body ?? ""]);
      }
    };
  };
  const page = await mainWindow({ time: new Date(due - 600_000), init: recordNotifications });
  await waitFor(async () => (await callsOf("list_events")).length > 0, "the first reminder check");
  await recordToasts(page);
  await page.clock.pauseAt(due - 20_000);
  // Each 30 s holds one check, waited for by its list call.
  const check = async () => {
    const seen = (await callsOf("list_events")).length;
    await page.clock.runFor(30_000);
    await waitFor(async () => (await callsOf("list_events")).length > seen, "the next reminder check");
  };
  const reminderToasts = () => page.evaluate(() => [...new Set(window.toasts.filter((t) => t.startsWith("Erinnerung")))]);
  await check();
  await check();
  // By now one check ran after the due time.
  await toastShown(page, "Erinnerung (in 1440 Min.): Planung · Raum 1");
  assert.deepEqual(await page.evaluate(() => window.shownNotifications), [["brivant Kalender", "Erinnerung (in 1440 Min.): Planung · Raum 1"]]);
  for (let i = 0; i < 4; i++) await check();
  await toastShown(page, "Erinnerung (jetzt): Standup");
  assert.deepEqual(await reminderToasts(), ["Erinnerung (in 1440 Min.): Planung · Raum 1", "Erinnerung (jetzt): Standup"]);
  assert.equal(await page.evaluate(() => window.shownNotifications.length), 2);
  await page.context().close();
});

test("a long agenda draws the cards near the view and builds the others as they are scrolled to", async () => {
  const page = await mainWindow();
  for (const e of await api(page, "listEvents")) await api(page, "deleteEvent", e.id);
  const made = await page.evaluate(async (event) => {
    const saves = [];
    for (let i = 0; i < 300; i++) {
      const start = new Date(Date.UTC(2027, 4, 3 + (i % 90), 12, i % 60));
      saves.push(window.runtime.DesktopApi.saveEvent({ ...event, title: `Termin ${i}`, startUtc: start.toISOString(), endUtc: new Date(start.getTime() + 1_800_000).toISOString() }));
    }
    return (await Promise.all(saves)).length;
  }, event({}));
  assert.equal(made, 300);
  await openCalendar(page);
  await redrawnBy(page, () => page.click('[data-cal-mode="agenda"]'));
  const drawn = () => page.evaluate(() => [...document.querySelectorAll("#calAgendaRows .bv-cal-agenda-card")].map((c) => c.dataset.occKey));
  const first = await drawn();
  assert.ok(first.length > 0 && first.length < 100, `${first.length} cards drawn of 300`);
  const all = (await api(page, "listEvents")).sort((a, b) => (a.startUtc < b.startUtc ? -1 : a.startUtc > b.startUtc ? 1 : 0));
  const last = all.at(-1);
  await page.evaluate(() => {
    const stage = document.querySelector(".bv-cal-stage");
    stage.scrollTop = stage.scrollHeight;
  });
  await page.waitForSelector(`#calAgendaRows [data-occ-key="${last.id}"]`);
  const card = page.locator(`#calAgendaRows [data-occ-key="${last.id}"]`);
  assert.equal(await card.getAttribute("data-cal-ev"), last.id);
  assert.match(await card.textContent(), new RegExp(last.title));
  assert.ok(!(await drawn()).includes(first[0]), "the cards scrolled past are gone");
  await redrawnBy(page, () => card.click());
  assert.equal(await page.inputValue("#evTitle"), last.title);
  assert.ok(await page.isVisible(`#calAgendaRows [data-occ-key="${last.id}"].selected`), "the redraw stays where the user had scrolled");
  await page.context().close();
});

test("an events answer that arrives after a lock draws nothing; a failing list draws the empty agenda", async () => {
  const gate = listGate("list_events");
  const page = await mainWindow({ routes: [gate.route] });
  const password = "Kalender-Tresor-Schluessel-3!";
  assert.equal(await answerAfterLock(page, gate, { digit: "4", section: "tabCalendar", password }), 0, "nothing stale is drawn after the lock");
  gate.fail = true;
  await page.waitForSelector("#tabCalendar [data-cal-mode]");
  await redrawnBy(page, () => page.click('[data-cal-mode="agenda"]'));
  assert.equal(await page.textContent(".bv-cal-stage"), "Keine Termine im gewählten Zeitraum.");
  await page.evaluate((p) => window.runtime.DesktopApi.disableLocalEncryption(p), password);
  await page.context().close();
});

test("a server account: calendars and a subscription listed, one hidden, free/busy conflicts, a subscription added and removed, a move", async () => {
  collab = await startCollabServer({ tls: env.dovecot.serverTls() });
  collab.route("GET", "/api/mail/modules", { json: { collaborationEnabled: true } });
  collab.route("GET", "/api/mail/ai-assistant/status", { json: { enabled: false } });
  collab.route("GET", "/api/mail/calendars", { json: { calendars: [{ id: "work", name: "Arbeit", color: "#059669" }, { slug: "team", displayName: "Team", canWrite: false }] } });
  collab.route("GET", "/api/mail/calendar/subscriptions", { json: { subscriptions: [{ id: "abo 1", name: "Feiertage" }] } });
  collab.route("GET", "/api/mail/rooms", { json: [{ id: "r1", email: "rhein@example.org", name: "Raum Rhein", capacity: 8 }, { id: "r2" }] });
  collab.route("POST", "/api/mail/calendar/freebusy", { json: { results: [{ email: "a@example.org", busy: [{ startUtc: "x" }] }, { email: "b@example.org", busy: [{}, {}] }] } });
  collab.route("POST", "/api/mail/calendar/subscriptions", { json: {} });
  collab.route("DELETE", "/api/mail/calendar/subscriptions/abo%201", { json: {} });
  collab.route("GET", "/api/mail/calendar/events", { json: [{ uid: "srv-1", hrefName: "srv evt", title: "Server-Termin", startUtc: "2027-05-13T14:00:00Z", endUtc: "2027-05-13T15:00:00Z", calendarId: "work" }] });
  collab.route("PUT", "/api/mail/calendar/events/srv%20evt", { json: { hrefName: "srv evt" } });
  collab.route("POST", "/api/mail/calendar/events/srv%20evt/move", { json: {} });

  const page = await mainWindow();
  for (const e of await api(page, "listEvents")) await api(page, "deleteEvent", e.id);
  const server = await page.evaluate((serverUrl) => window.runtime.DesktopApi.addAccount({ kind: "brivant", displayName: "Anna", email: "anna@example.org", password: "secret", serverUrl }), collab.url);
  await api(page, "saveEvent", event({ title: "Team-Runde", calendarSlug: "team", startUtc: "2027-05-11T14:00:00Z", endUtc: "2027-05-11T15:00:00Z" }));
  await api(page, "saveEvent", event({ title: "Arbeitsblock", calendarSlug: "work", startUtc: "2027-05-12T14:00:00Z", endUtc: "2027-05-12T15:00:00Z" }));
  // The server account's first sync brings its event with its address.
  await waitFor(async () => (await api(page, "listEvents")).some((e) => e.accountId === server.id), "the server's event");
  const onServer = (await api(page, "listEvents")).find((e) => e.accountId === server.id);
  // The reloaded page's own subscription, not the first load's, says it has started.
  await env.host.clearCalls();
  await page.reload();
  await subscribed(env.host, "encryption:changed");
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  await openCalendar(page);
  await page.waitForSelector(".bv-cal-list");
  assert.deepEqual(await page.locator(".bv-cal-list-name").allTextContents(), ["Arbeit", "Team", "Feiertage"]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#bvRoomsDatalist option")].map((o) => o.value)), ["Raum Rhein (8 Pers.)"]);
  const titles = () => page.locator(".bv-tg-ev .bv-tg-ev-title").allTextContents();
  assert.deepEqual((await titles()).sort(), ["Arbeitsblock", "Server-Termin", "Team-Runde"]);
  await redrawnBy(page, () => page.uncheck('[data-cal-vis="team"]'));
  assert.deepEqual((await titles()).sort(), ["Arbeitsblock", "Server-Termin"]);

  await page.fill("#evAttendees", "a@example.org; B@example.org, kein-name");
  await redrawnBy(page, () => page.click("#btnCheckFreeBusy"));
  assert.deepEqual(await page.locator(".bv-cal-fb-row .bv-tag").allTextContents(), ["1 Konflikt", "2 Konflikte"]);
  assert.equal(await page.inputValue("#evAttendees"), "a@example.org; B@example.org, kein-name", "the typed attendees stay");
  const [asked] = collab.requestsTo("POST", "/api/mail/calendar/freebusy");
  assert.deepEqual(asked.json.emails, ["a@example.org", "B@example.org"]);
  assert.deepEqual([asked.json.startUtc, asked.json.endUtc], ["2027-05-10T14:00:00Z", "2027-05-10T15:00:00Z"]);

  // Each step waits for its own drawing, so that no drawing of an earlier step lands later.
  await redrawnBy(page, async () => {
    await page.click("#btnCalAddSub");
    await page.fill("#bvPrField0", "https://example.org/feiertage.ics");
    await page.keyboard.press("Enter");
    await toastShown(page, 'Kalender-Abo "Externer Kalender" hinzugefügt.');
  });
  assert.deepEqual(collab.requestsTo("POST", "/api/mail/calendar/subscriptions").map((r) => r.json), [{ url: "https://example.org/feiertage.ics", name: "Externer Kalender", color: "#0891B2" }]);
  await waitFor(() => collab.requestsTo("GET", "/api/mail/calendars").length === 2, "the lists loaded again");

  await page.click('[data-del-sub="abo 1"]');
  await redrawnBy(page, () => page.click("#bvCfOk"));
  assert.equal(collab.requestsTo("DELETE", "/api/mail/calendar/subscriptions/abo%201").length, 1);

  // A server event with its address moves on the server too, the whole series.
  const stored = await storedEvent(page, onServer.id);
  assert.equal(stored.remoteHref, "srv evt");
  await redrawnBy(page, () => page.dragAndDrop(`.bv-tg-ev[data-cal-ev="${onServer.id}"]`, '[data-tg-day="2027-05-14"]', { targetPosition: { x: 20, y: 3 } }));
  await waitFor(() => collab.requestsTo("POST", "/api/mail/calendar/events/srv%20evt/move").length > 0, "the server move");
  const [move] = collab.requestsTo("POST", "/api/mail/calendar/events/srv%20evt/move");
  assert.deepEqual(move.json, { startUtc: "2027-05-14T10:00:00Z", endUtc: "2027-05-14T11:00:00Z", scope: "series", calendarId: "work" });
  assert.equal((await storedEvent(page, onServer.id)).startUtc, "2027-05-14T10:00:00Z");
  await page.context().close();
});
