// Figures of the calendar, contacts, tasks and notes views in Debian's chromium against
// brivant-headless --serve, on stores filled through the core's save commands for an IMAP
// account on a loopback Dovecot: opening each tab until its list is drawn next to the
// bare list command (the floor), and scripted scrolls through the agenda of 10,000 events,
// the month holding them and 5,000 contacts (frame times, frames unpaced, half a pane per
// frame).
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/groupware_bench.mjs
import { median, p95, startMailBench } from "./mail_bench_setup.mjs";

const EVENTS = 10_000;
const SERIES = 1_000;
const CONTACTS = 5_000;
const TASKS = 2_000;
const NOTES = 2_000;
const ROUNDS = 7;

const bench = await startMailBench();
try {
  const account = await bench.api("addAccount", bench.dovecot.accountInput());
  await bench.setup.evaluate(
    async ({ accountId, events, series, contacts, tasks, notes }) => {
      const { DesktopApi } = window.runtime;
      const now = new Date().toISOString();
      const saves = [];
      // Spread over the agenda's range around today; every tenth a weekly series of two.
      const today = new Date();
      today.setHours(0, 0, 0, 0);
      for (let i = 0; i < events; i++) {
        const start = new Date(today.getTime() + ((i % 96) - 6) * 86_400_000 + (7 + (i % 12)) * 3_600_000);
        saves.push(() =>
          DesktopApi.saveEvent({
            id: "",
            accountId,
            remoteHref: null,
            title: `Termin ${i}`,
            description: "",
            location: i % 3 ? `Raum ${i % 40}` : "",
            startUtc: start.toISOString(),
            endUtc: new Date(start.getTime() + 3_600_000).toISOString(),
            allDay: i % 50 === 0,
            color: ["#2563B0", "#059669", "#7C3AED", "#D97706", "#DC2626"][i % 5],
            calendarSlug: "default",
            rrule: i % (events / series) === 0 ? "FREQ=WEEKLY;COUNT=2" : null,
            attendeesJson: null,
            reminderMinutes: i % 7 === 0 ? 15 : null,
            showAs: "busy",
          }),
        );
      }
      for (let i = 0; i < contacts; i++)
        saves.push(() =>
          DesktopApi.saveContact({
            id: "",
            accountId,
            remoteHref: null,
            displayName: `Kontakt ${String.fromCharCode(65 + (i % 26))}${i}`,
            email: `k${i}@example.org`,
            phone: `+49 221 ${i}`,
            organization: `Firma ${i % 50}`,
            department: "",
            role: "",
            notes: "",
            categoriesJson: JSON.stringify([`Gruppe ${i % 12}`]),
          }),
        );
      for (let i = 0; i < tasks; i++)
        saves.push(() =>
          DesktopApi.saveTask({ id: "", accountId, remoteHref: null, title: `Aufgabe ${i}`, notes: "", dueDate: i % 3 ? `2027-0${1 + (i % 9)}-1${i % 10}` : null, priority: ["low", "normal", "high"][i % 3], completed: i % 4 === 0, createdAtUtc: now }),
        );
      for (let i = 0; i < notes; i++)
        saves.push(() => DesktopApi.saveNote({ id: "", accountId, remoteHref: null, title: `Notiz ${i}`, body: `## Notiz ${i}\n\n- [ ] Punkt\n- [x] Erledigt\n\nText ${i}`, category: `Bereich ${i % 8}`, updatedAtUtc: now }));
      // A few saves in flight at a time, as a sync would write them.
      for (let i = 0; i < saves.length; i += 16) await Promise.all(saves.slice(i, i + 16).map((save) => save()));
    },
    { accountId: account.id, events: EVENTS, series: SERIES, contacts: CONTACTS, tasks: TASKS, notes: NOTES },
  );

  const page = await bench.mainWindow();
  const tabs = [
    ["calendar", "tabCalendar", ".bv-tg", 1, "listEvents", []],
    // The contact list draws the rows near its view only: its first row says it is drawn.
    ["contacts", "tabContacts", "#ctListScroll [data-ct-id]", 1, "listContacts", [null]],
    ["tasks", "tabTasks", ".bv-task-card", TASKS, "listTasks", []],
    ["notes", "tabNotes", "#notesListBox [data-note-id]", NOTES, "listNotes", [null]],
  ];
  const opening = {};
  for (const [tab, container, selector, count, command, args] of tabs) {
    const drawn = [];
    const floor = [];
    for (let round = 0; round < ROUNDS; round++) {
      drawn.push(
        await page.evaluate(
          async ({ tab, container, selector, count }) => {
            document.querySelector('#appRail [data-tab="mail"]').click();
            document.getElementById(container).replaceChildren();
            const started = performance.now();
            document.querySelector(`#appRail [data-tab="${tab}"]`).click();
            await new Promise((resolve) => {
              const check = () => (document.querySelectorAll(selector).length >= count ? resolve() : requestAnimationFrame(check));
              check();
            });
            return performance.now() - started;
          },
          { tab, container, selector, count },
        ),
      );
      floor.push(
        await page.evaluate(
          async ({ command, args }) => {
            const { DesktopApi } = await import("/assets/themeEngine.js");
            const started = performance.now();
            await DesktopApi[command](...args);
            return performance.now() - started;
          },
          { command, args },
        ),
      );
    }
    opening[tab] = { drawnMs: Number(median(drawn).toFixed(1)), commandMs: Number(median(floor).toFixed(1)), ratio: Number((median(drawn) / median(floor)).toFixed(2)) };
  }

  // Half a pane per frame from top to bottom; the gaps between frames, the first left out.
  const scrollFrames = (selector) =>
    page.evaluate(async (s) => {
      const list = document.querySelector(s);
      const gaps = [];
      let last = performance.now();
      list.scrollTop = 0;
      while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
        list.scrollTop += Math.round(list.clientHeight / 2);
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const now = performance.now();
        gaps.push(now - last);
        last = now;
      }
      return gaps.slice(1);
    }, selector);
  const calendar = {};
  for (const mode of ["agenda", "month"]) {
    await page.evaluate(() => document.querySelector('#appRail [data-tab="calendar"]').click());
    await page.waitForSelector("#tabCalendar [data-cal-mode]");
    await page.click(`[data-cal-mode="${mode}"]`);
    await page.waitForSelector(`.bv-cal-stage[data-cal-view="${mode}"]`);
    const shown = await page.evaluate(() => document.querySelectorAll(".bv-cal-stage [data-occ-key]").length);
    const frames = await scrollFrames(".bv-cal-stage");
    calendar[mode] = { occurrencesDrawn: shown, scrollFrames: frames.length, frameP95Ms: frames.length ? Number(p95(frames).toFixed(2)) : null };
  }

  await page.evaluate(() => {
    document.getElementById("tabContacts").replaceChildren();
    document.querySelector('#appRail [data-tab="contacts"]').click();
  });
  await page.waitForSelector("#ctListScroll [data-ct-id]");
  const scroll = await scrollFrames("#ctListScroll");

  console.log(JSON.stringify({ storedEvents: EVENTS, storedSeries: SERIES, storedContacts: CONTACTS, storedTasks: TASKS, storedNotes: NOTES, opening, calendar, contactScrollFrames: scroll.length, contactScrollFrameP95Ms: Number(p95(scroll).toFixed(2)) }, null, 2));
} finally {
  await bench.close();
}
