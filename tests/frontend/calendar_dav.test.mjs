// The calendar view on an IMAP account whose CalDAV address points at a loopback Radicale:
// an event saved in the view is on the server, a change made there comes back with a
// sync, and deleting the event in the view removes it there.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { IMAP_USER } from "./support/dovecot.mjs";
import { loadRuntime, openWindow, redrawnBy, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";
import { startRadicale } from "./support/radicale.mjs";

let radicale;
// Started before the host's own set-up, which adds the account with its CalDAV address.
before(async () => {
  radicale = await startRadicale({ user: IMAP_USER.email, password: IMAP_USER.password });
});
const env = useHostAndBrowser({ imap: { input: () => ({ caldavUrl: radicale.calendarUrl }) } });
after(async () => {
  await radicale?.close();
});

test("an event saved in the view is written to Radicale, a change there is read back after a sync, a delete removes it", async () => {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { clock: { time: new Date("2027-03-01T09:00:00Z") }, context: { viewport: { width: 1400, height: 900 }, timezoneId: "Europe/Berlin" } });
  await subscribed(env.host, "encryption:changed");
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  const events = () => page.evaluate(() => window.runtime.DesktopApi.listEvents());

  await page.keyboard.press("4");
  await page.waitForSelector("#tabCalendar #calEvForm");
  await page.fill("#evTitle", "Planung mit Radicale");
  await page.fill("#evDate", "2027-03-03");
  await page.fill("#evStart", "09:30");
  await page.fill("#evEnd", "10:15");
  await page.selectOption("#evReminder", "15");
  await redrawnBy(page, "#tabCalendar .bv-cal-page", () => page.click('#calEvForm button[type="submit"]'));
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Termin gespeichert.");
  const [saved] = await events();
  assert.ok(saved.remoteHref?.startsWith(radicale.calendarUrl), `stored with its address on the server: ${saved.remoteHref}`);
  const held = await radicale.report();
  assert.match(held, /SUMMARY:Planung mit Radicale/);
  assert.match(held, /DTSTART:20270303T083000Z/);
  assert.match(held, /DTEND:20270303T091500Z/);

  // Changed on the server, then a sync brings the change back.
  const resource = await radicale.send("GET", saved.remoteHref);
  assert.equal(resource.status, 200);
  const changed = resource.text.replace("SUMMARY:Planung mit Radicale", "SUMMARY:Planung (verschoben)").replace("DTSTART:20270303T083000Z", "DTSTART:20270303T090000Z");
  assert.ok([201, 204].includes((await radicale.send("PUT", saved.remoteHref, changed, { "Content-Type": "text/calendar; charset=utf-8" })).status));
  // The pull's interval is let pass, so the next sync reads the calendar.
  await env.host.control("POST", "/_test/dav_pull_due");
  await page.evaluate(() => window.runtime.DesktopApi.syncAllAccounts());
  await waitFor(async () => (await events()).some((e) => e.title === "Planung (verschoben)"), "the change read back");
  const [back, ...more] = await events();
  assert.deepEqual([back.id, back.title, back.startUtc, back.remoteHref, back.reminderMinutes], [saved.id, "Planung (verschoben)", "2027-03-03T09:00:00Z", saved.remoteHref, 15]);
  assert.deepEqual(more, [], "the pulled copy is the saved event, not a second one");

  // The view draws what came back; deleting there removes the server's copy.
  await page.click('#appRail [data-tab="mail"]');
  await page.keyboard.press("4");
  await page.waitForSelector("#tabCalendar #calEvForm");
  await page.click('[data-cal-mode="agenda"]');
  await page.waitForSelector(`.bv-cal-agenda-card[data-cal-ev="${saved.id}"]`);
  assert.match(await page.textContent(`.bv-cal-agenda-card[data-cal-ev="${saved.id}"]`), /Planung \(verschoben\)[\s\S]*10:00 - 10:15/);
  await page.click(`.bv-cal-agenda-card[data-cal-ev="${saved.id}"]`);
  await page.waitForSelector("#btnEvDel");
  await page.click("#btnEvDel");
  await page.click("#bvCfOk");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Termin gelöscht.");
  assert.equal((await radicale.send("GET", saved.remoteHref)).status, 404);
  assert.doesNotMatch(await radicale.report(), /Planung/);
  assert.deepEqual(await events(), []);
  await page.context().close();
});
