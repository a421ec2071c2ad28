// Figures of the contacts, tasks and notes views in Debian's chromium against
// brivant-headless --serve, on stores filled through the core's save commands for an IMAP
// account on a loopback Dovecot: opening each tab until its list is drawn next to the
// bare list command (the floor), and a scripted scroll through 5,000 contacts (frame
// times, frames unpaced, half a pane per frame).
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/groupware_bench.mjs
import { median, p95, startMailBench } from "./mail_bench_setup.mjs";

const CONTACTS = 5_000;
const TASKS = 2_000;
const NOTES = 2_000;
const ROUNDS = 7;

const bench = await startMailBench();
try {
  const account = await bench.api("addAccount", bench.dovecot.accountInput());
  await bench.setup.evaluate(
    async ({ accountId, contacts, tasks, notes }) => {
      const { DesktopApi } = window.runtime;
      const now = new Date().toISOString();
      const saves = [];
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
    { accountId: account.id, contacts: CONTACTS, tasks: TASKS, notes: NOTES },
  );

  const page = await bench.mainWindow();
  const tabs = [
    ["contacts", "tabContacts", "#ctListScroll [data-ct-id]", CONTACTS, "listContacts", [null]],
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
              const check = () => (document.querySelectorAll(selector).length === count ? resolve() : requestAnimationFrame(check));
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

  await page.evaluate(() => {
    document.getElementById("tabContacts").replaceChildren();
    document.querySelector('#appRail [data-tab="contacts"]').click();
  });
  await page.waitForFunction((n) => document.querySelectorAll("#ctListScroll [data-ct-id]").length === n, CONTACTS);
  const scroll = await page.evaluate(async () => {
    const list = document.getElementById("ctListScroll");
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
  });

  console.log(JSON.stringify({ storedContacts: CONTACTS, storedTasks: TASKS, storedNotes: NOTES, opening, contactScrollFrames: scroll.length, contactScrollFrameP95Ms: Number(p95(scroll).toFixed(2)) }, null, 2));
} finally {
  await bench.close();
}
