// The contacts and tasks views against the real core with an IMAP account on Dovecot:
// the JSON columns as the editor reads and writes them, the A-to-Z letters, the search
// debounce, the photo picked through a scripted dialog and cropped, a bulk delete with a
// failure, compose from a contact; quick-add tasks, the overdue tag and ticking.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { answerAfterLock, listGate } from "./support/lock_race.mjs";
import { loadRuntime, openWindow, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser({ imap: {} });
let dir;
let collab;
before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bv-groupware-"));
});
after(async () => {
  await collab?.close();
  await rm(dir, { recursive: true, force: true });
});

// Started once its own subscription has reached the core; an earlier page's does not count.
async function mainWindow(options = {}) {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1320, height: 860 } }, ...options });
  await subscribed(env.host, "encryption:changed");
  // The account list has come back once the tree shows its folders: a view that adds an
  // item for the account asks for one until then.
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  return page;
}

const api = (page, name, ...args) => page.evaluate(([n, a]) => window.runtime.DesktopApi[n](...a), [name, args]);
const contact = (fields) => ({ id: "", accountId: env.imapAccount.id, remoteHref: null, displayName: "", email: "", phone: "", organization: "", department: "", role: "", notes: "", ...fields });
const storedContact = async (page, id) => (await api(page, "listContacts", null)).find((c) => c.id === id);
const callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);

test("tasks: empty board, quick add with due date and priority, the overdue tag, ticking keeps the creation time", async () => {
  const page = await mainWindow();
  await page.keyboard.press("6");
  await page.waitForSelector("#tkAddForm");
  assert.equal(await page.textContent("#tabTasks h2"), "Aufgaben (0 offen)");
  assert.deepEqual(await page.locator(".bv-kanban-empty").allTextContents(), ["Keine dringenden Aufgaben.", "Keine offenen Aufgaben.", "Noch nichts abgehakt."]);
  await page.click('[data-tk-view="list"]');
  await page.waitForSelector("text=Keine Aufgaben vorhanden.");
  await page.click('[data-tk-view="kanban"]');
  // The board is drawn anew: typing before that would go into the form it replaces.
  await page.waitForSelector(".bv-kanban-empty");

  const yesterday = await page.evaluate(() => {
    const d = new Date();
    d.setDate(d.getDate() - 1);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  });
  // Fields and the submit are reached with Tab, and Enter adds.
  await page.click("#tkTitle");
  await page.keyboard.type("Bericht abgeben");
  await page.fill("#tkDue", yesterday);
  await page.selectOption("#tkPrio", "high");
  await page.focus("#tkTitle");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".bv-task-card");
  const [task] = await api(page, "listTasks");
  assert.deepEqual([task.title, task.dueDate, task.priority, task.completed, task.notes], ["Bericht abgeben", yesterday, "high", false, ""]);
  assert.equal(await page.textContent("#tabTasks h2"), "Aufgaben (1 offen)");
  const dueIsDanger = () => page.evaluate(() => document.querySelector(".bv-task-due").classList.contains("bv-tag-danger"));
  assert.equal(await dueIsDanger(), true);
  assert.equal(await page.textContent(".bv-kanban-col:first-child .bv-task-title"), "Bericht abgeben");

  await page.check(`[data-tk-toggle="${task.id}"]`);
  await page.waitForSelector(".bv-task-card.done");
  const [ticked] = await api(page, "listTasks");
  assert.equal(ticked.completed, true);
  assert.equal(ticked.createdAtUtc, task.createdAtUtc);
  assert.equal(await dueIsDanger(), false);
  assert.equal(await page.textContent(".bv-kanban-col:last-child .bv-task-title"), "Bericht abgeben");

  await page.click(`[data-tk-del="${task.id}"]`);
  await page.waitForFunction(() => document.querySelectorAll(".bv-task-card").length === 0);
  assert.deepEqual(await api(page, "listTasks"), []);
  await page.context().close();
});

test("contacts: empty list, letters, the e-mail fallback row, rows removed, an unnamed save, the search debounce", async () => {
  const page = await mainWindow({ clock: true });
  await page.keyboard.press("5");
  await page.waitForSelector("#ctSearchInput");
  assert.equal(await page.textContent("#ctListScroll"), "Keine Kontakte gefunden.");

  for (const fields of [
    { displayName: "änne Ärger", email: "aenne@example.org" },
    { displayName: "42 Grad", email: "grad@example.org" },
    { displayName: "Berta Beispiel", email: "berta@example.org", emailsJson: "" },
    { displayName: "", email: "zora@example.org", emailsJson: "kaputt", phone: "+49 1", addressesJson: JSON.stringify([{ Type: "HOME", City: "Köln" }, { type: "work" }]) },
  ])
    await api(page, "saveContact", contact(fields));
  await page.click('#appRail [data-tab="mail"]');
  await page.keyboard.press("5");
  await page.waitForFunction(() => document.querySelectorAll("#ctListScroll [data-ct-id]").length === 4);
  const letters = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#ctListScroll [data-ct-id]")].map((r) => [r.querySelector(".bv-contact-name").textContent, r.dataset.ctLetter])));
  assert.deepEqual(letters, { "änne Ärger": "#", "42 Grad": "#", "Berta Beispiel": "B", "zora@example.org": "Z" });
  assert.deepEqual(await page.locator(".bv-alpha-bar button.has").allTextContents(), ["B", "Z", "#"]);
  // The A-to-Z buttons are reached with Tab.
  assert.equal(await page.evaluate(() => document.querySelector('[data-alpha="A"]').tabIndex), 0);

  const all = await api(page, "listContacts", null);
  const berta = all.find((c) => c.displayName === "Berta Beispiel");
  await page.click(`[data-ct-id="${berta.id}"]`);
  await page.waitForSelector(`[data-ct-id="${berta.id}"].selected`);
  assert.equal(await page.locator(".ct-email-row").count(), 1);
  assert.equal(await page.inputValue(".ct-em-val"), "berta@example.org");
  assert.equal(await page.evaluate(() => document.querySelector(".ct-em-type").selectedOptions[0].textContent), "Geschäftlich");
  await page.focus("#ctName");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontakt gespeichert.");
  assert.equal((await storedContact(page, berta.id)).emailsJson, JSON.stringify([{ type: "work", value: "berta@example.org" }]));

  // Every row removed and the name cleared: empty single fields, null lists, "Unbenannt".
  const zora = all.find((c) => c.email === "zora@example.org");
  await page.click(`[data-ct-id="${zora.id}"]`);
  await page.waitForSelector(`[data-ct-id="${zora.id}"].selected`);
  assert.equal(await page.locator(".ct-addr-row").count(), 1, "the address without a part is dropped");
  assert.equal(await page.inputValue(".ct-ad-city"), "Köln");
  while ((await page.locator(".ct-rm-row").count()) > 0) await page.locator(".ct-rm-row").first().click();
  await page.fill("#ctName", "  ");
  // The first save's toast may still stand (the page's clock is held): wait for this save itself.
  const saved = page.waitForResponse(/\/_ipc\/invoke\/save_contact$/);
  await page.click('#ctEditForm button[type="submit"]');
  await saved;
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontakt gespeichert.");
  const cleared = await storedContact(page, zora.id);
  assert.deepEqual(
    [cleared.displayName, cleared.email, cleared.phone, cleared.emailsJson, cleared.phonesJson, cleared.addressesJson],
    ["Unbenannt", "", "", null, null, null],
  );

  // Three quick keystrokes make one list call, 180 ms after the last.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
  await env.host.clearCalls();
  await page.click("#ctSearchInput");
  for (const key of "ber") {
    await page.keyboard.type(key);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(79);
  assert.equal((await callsOf("list_contacts")).length, 0);
  await page.clock.runFor(1);
  await waitFor(async () => (await callsOf("list_contacts")).length === 1, "the debounced search");
  assert.equal((await callsOf("list_contacts"))[0].args.query, "ber");
  await page.clock.resume();
  await page.waitForFunction(() => document.querySelectorAll("#ctListScroll [data-ct-id]").length === 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), "ctSearchInput");
  await page.context().close();
});

test("contacts: a picked PNG cropped to 256 × 256, Escape cancels, the photo removed; compose; a bulk delete with a failure", async () => {
  const file = path.join(dir, "foto.png");
  // A picture wider than high, drawn by the browser, so the crop has to cut it.
  const drawn = await openWindow(env.browser, env.host, "main", { app: false });
  const png = await drawn.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 400;
    canvas.height = 200;
    const g = canvas.getContext("2d");
    g.fillStyle = "#D97706";
    g.fillRect(0, 0, 400, 200);
    g.fillStyle = "#2563B0";
    g.fillRect(150, 50, 100, 100);
    return canvas.toDataURL("image/png").split(",")[1];
  });
  await drawn.context().close();
  await writeFile(file, Buffer.from(png, "base64"));
  const failing = new Set();
  const routes = [
    [
      /\/_ipc\/invoke\/delete_contact$/,
      (route) => (failing.has(JSON.parse(route.request().postData()).id) ? route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "gesperrt" }) }) : route.continue()),
    ],
  ];
  const page = await mainWindow({ routes });
  await page.keyboard.press("5");
  await page.waitForSelector("#ctListScroll [data-ct-id]");
  const berta = (await api(page, "listContacts", null)).find((c) => c.displayName === "Berta Beispiel");
  await page.click(`[data-ct-id="${berta.id}"]`);
  await page.waitForSelector(`[data-ct-id="${berta.id}"].selected`);

  // Escape closes the crop dialog and stores nothing.
  await env.host.scriptOpenDialog([file]);
  await page.click("#btnCtUploadPhoto");
  await page.waitForSelector("#bvGenericOverlay #ctCropCanvas");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("bvGenericOverlay"));
  assert.equal((await storedContact(page, berta.id)).photoDataUrl ?? "", "");

  await env.host.scriptOpenDialog([file]);
  await page.click("#btnCtUploadPhoto");
  await page.waitForSelector("#bvGenericOverlay #ctCropCanvas");
  await page.fill("#ctCropZoom", "1.5");
  await page.click("#btnCropApply");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontaktfoto aktualisiert.");
  const photo = (await storedContact(page, berta.id)).photoDataUrl;
  assert.match(photo, /^data:image\/jpeg;base64,/);
  const size = await page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  }, photo);
  assert.deepEqual(size, [256, 256]);
  assert.equal(await page.getAttribute(`[data-ct-id="${berta.id}"] img.bv-photo`, "src"), photo);

  await page.click("#btnCtRemovePhoto");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Kontaktfoto entfernt.");
  assert.equal((await storedContact(page, berta.id)).photoDataUrl ?? "", "");
  assert.equal(await page.textContent(`[data-ct-id="${berta.id}"] .bv-contact-avatar`), "BB");

  await env.host.clearCalls();
  await page.click("#btnCtMail");
  await waitFor(async () => (await callsOf("open_compose_window")).length === 1, "the compose window");
  assert.equal((await callsOf("open_compose_window"))[0].args.to, "berta@example.org");

  // Three ticked, one delete refused: two are gone, the refused one stays ticked.
  const ids = (await api(page, "listContacts", null)).slice(0, 3).map((c) => c.id);
  failing.add(ids[1]);
  for (const id of ids) {
    await page.check(`[data-ct-bulk="${id}"]`);
    await page.waitForSelector(`[data-ct-bulk="${id}"]:checked`);
  }
  assert.equal(await page.textContent(".bv-contact-bulk span"), "3 Kontakt(e) ausgewählt");
  await page.evaluate(() => {
    window.toasts = [];
    new MutationObserver(() => window.toasts.push(document.getElementById("toast").textContent)).observe(document.getElementById("toast"), { childList: true, subtree: true, characterData: true });
  });
  await page.click("#btnCtBulkDel");
  await page.click("#bvCfOk");
  await page.waitForFunction(() => window.toasts.some((t) => t.startsWith("1 Kontakt(e) konnten")));
  assert.deepEqual(await page.evaluate(() => [...new Set(window.toasts)]), ["2 Kontakt(e) gelöscht.", "1 Kontakt(e) konnten nicht gelöscht werden: gesperrt"]);
  const left = (await api(page, "listContacts", null)).map((c) => c.id);
  assert.ok(left.includes(ids[1]) && !left.includes(ids[0]) && !left.includes(ids[2]));
  await page.waitForSelector(`[data-ct-bulk="${ids[1]}"]:checked`);
  await page.context().close();
});

test("contacts: a .vcf export and import round-trip through scripted dialogs; a cancelled dialog shows nothing", async () => {
  const page = await mainWindow();
  const photo = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 8;
    canvas.getContext("2d").fillRect(0, 0, 4, 4);
    return canvas.toDataURL("image/png");
  });
  for (const c of await api(page, "listContacts", null)) await api(page, "deleteContact", c.id);
  const addresses = [
    { type: "work", street: "Ring 1", postalCode: "50667", city: "Köln", country: "DE" },
    { type: "home", street: "Weg 2", postalCode: "10115", city: "Berlin", country: "DE" },
  ];
  await api(page, "saveContact", contact({ displayName: "Vera Vcard", email: "vera@example.org", phone: "+49 30 1", organization: "Vera AG", role: "Chefin", photoDataUrl: photo, addressesJson: JSON.stringify(addresses) }));
  await page.keyboard.press("5");
  await page.waitForSelector("#ctListScroll [data-ct-id]");

  await page.evaluate(() => {
    window.toasts = [];
    new MutationObserver(() => window.toasts.push(document.getElementById("toast").textContent)).observe(document.getElementById("toast"), { childList: true, subtree: true, characterData: true });
  });
  await env.host.control("POST", "/_test/dialogs", { save: null });
  await page.click("#btnCtExport");
  await waitFor(async () => (await callsOf("pick_and_export_vcf")).length > 0, "the cancelled export");
  await env.host.scriptOpenDialog([]);
  await page.click("#btnCtImport");
  await waitFor(async () => (await callsOf("pick_and_import_vcf")).length > 0, "the cancelled import");

  const file = path.join(dir, "kontakte.vcf");
  await env.host.control("POST", "/_test/dialogs", { save: file });
  await page.click("#btnCtExport");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "1 Kontakt(e) als .vcf exportiert.");
  assert.deepEqual(await page.evaluate(() => window.toasts), ["1 Kontakt(e) als .vcf exportiert."], "the cancelled dialogs showed nothing");

  for (const c of await api(page, "listContacts", null)) await api(page, "deleteContact", c.id);
  await env.host.scriptOpenDialog([file]);
  await page.click("#btnCtImport");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "1 Kontakt(e) importiert.");
  // The vCard writer carries name, address, phone, organisation, title and note.
  const [back] = await api(page, "listContacts", null);
  assert.deepEqual([back.displayName, back.email, back.phone, back.organization, back.role], ["Vera Vcard", "vera@example.org", "+49 30 1", "Vera AG", "Chefin"]);
  await page.waitForSelector(`[data-ct-id="${back.id}"]`);
  await page.context().close();
});

test("contacts: a list answer that arrives after a lock draws nothing; a failing list draws the empty state", async () => {
  const gate = listGate("list_contacts");
  const page = await mainWindow({ routes: [gate.route] });
  const password = "Kontakt-Tresor-Schluessel-9!";
  assert.equal(await answerAfterLock(page, gate, { digit: "5", section: "tabContacts", password }), 0, "nothing stale is drawn after the lock");
  gate.fail = true;
  await page.click('#appRail [data-tab="mail"]');
  await page.keyboard.press("5");
  // The view may draw its frame before the refused list has come back.
  await page.waitForFunction(() => document.getElementById("ctListScroll")?.textContent === "Keine Kontakte gefunden.");
  await page.evaluate((p) => window.runtime.DesktopApi.disableLocalEncryption(p), password);
  await page.context().close();
});

test("contacts: the company directory of a server account, and one entry saved as a personal contact", async () => {
  collab = await startCollabServer({ tls: env.dovecot.serverTls() });
  collab.route("GET", "/api/mail/modules", { json: { collaborationEnabled: true } });
  collab.route("GET", "/api/mail/ai-assistant/status", { json: { enabled: false } });
  collab.route("GET", "/api/mail/directory", {
    json: { entries: [{ fullName: "Dora Direkt", address: "dora@example.org", role: "Einkauf", company: "Zentrale" }, { name: "", email: "" }, { email: "eva@example.org" }] },
  });
  const page = await mainWindow();
  const server = await page.evaluate(
    (serverUrl) => window.runtime.DesktopApi.addAccount({ kind: "brivant", displayName: "Anna", email: "anna@example.org", password: "secret", serverUrl }),
    collab.url,
  );
  // The reloaded page's own subscription, not the first load's, says it has started.
  await env.host.clearCalls();
  await page.reload();
  await subscribed(env.host, "encryption:changed");
  await loadRuntime(page);
  await page.keyboard.press("5");
  await page.click('[data-ct-scope="gal"]');
  await page.waitForSelector(".bv-gal-card");
  assert.deepEqual(await page.locator(".bv-gal-card .bv-contact-name").allTextContents(), ["Dora Direkt", "eva@example.org"]);
  await page.click('[data-gal-save="0"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Dora Direkt in Ihre Kontakte übernommen.");
  const saved = (await api(page, "listContacts", null)).find((c) => c.email === "dora@example.org");
  assert.deepEqual(
    [saved.displayName, saved.accountId, saved.role, saved.organization, saved.notes, saved.emailsJson],
    ["Dora Direkt", server.id, "Einkauf", "Zentrale", "Aus Firmenverzeichnis (GAL) übernommen", JSON.stringify([{ type: "work", value: "dora@example.org" }])],
  );
  assert.ok(await page.isVisible('[data-ct-scope="personal"].active'));
  await page.context().close();
});

test("contacts: a long list draws the rows near the view, builds the others as they are scrolled to, and the letters jump", async () => {
  const page = await mainWindow();
  const ids = await page.evaluate(async (base) => {
    const saves = [];
    for (let i = 0; i < 300; i++) {
      const name = `${"ABCDEFGHIKLMNOPRSTUVW"[i % 21]}${String(i).padStart(3, "0")} Lang`;
      saves.push(window.runtime.DesktopApi.saveContact({ ...base, displayName: name, email: `lang${i}@example.org` }));
    }
    return (await Promise.all(saves)).map((c) => c.id);
  }, contact({}));
  await page.keyboard.press("5");
  await page.waitForSelector("#ctListScroll [data-ct-id]");
  const drawn = () => page.evaluate(() => [...document.querySelectorAll("#ctListScroll [data-ct-id]")].map((r) => r.querySelector(".bv-contact-name").textContent));
  const first = await drawn();
  assert.ok(first.length > 0 && first.length < 150, `${first.length} rows drawn of ${ids.length + 2}`);

  // "W" is the last letter the long list has: its first row comes to the top.
  const all = await api(page, "listContacts", null);
  const firstW = all.find((c) => c.displayName.startsWith("W"));
  await page.click('[data-alpha="W"]');
  await page.waitForSelector(`#ctListScroll [data-ct-id="${firstW.id}"]`);
  const row = page.locator(`#ctListScroll [data-ct-id="${firstW.id}"]`);
  assert.deepEqual([await row.getAttribute("data-ct-letter"), await row.locator(".bv-contact-name").textContent()], ["W", firstW.displayName]);
  assert.ok(!(await drawn()).includes(first[0]), "the rows scrolled past are gone");
  // A click on a row built late selects it, and the redraw stays where the list was.
  await row.click();
  await page.waitForSelector(`#ctListScroll [data-ct-id="${firstW.id}"].selected`);
  assert.equal(await page.inputValue("#ctName"), firstW.displayName);
  for (const id of ids) await api(page, "deleteContact", id);
  await page.context().close();
});
