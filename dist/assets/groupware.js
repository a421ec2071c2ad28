// The groupware views of the main window: the calendar (its own module), the address book
// with the company directory, and tasks as a board or a list. They reload from the core
// whenever they are drawn and keep nothing across a lock. Contact, directory and task texts come from servers and
// files: they reach markup only escaped, colours only through `safeHexColor`, photos
// only when `isSafeDataImage` accepts them.
import {
  DesktopApi,
  avatarColor,
  escapeHtml,
  getLocaleTag,
  initialsOf,
  isSafeDataImage,
  iconSvg,
  pickText,
  renderIcons,
  safeHexColor,
  translateKey,
} from "./themeEngine.js";
import { resetCalendarView } from "./calendar.js";
import { confirmDialog } from "./modalPrompt.js";
import { genericOverlay, listIn } from "./preview.js";
import { windowRows } from "./rowWindow.js";

export { prefillNewEventWithAttendee, renderCalendarView, startCalendarReminderLoop, stopCalendarReminderLoop } from "./calendar.js";

const tasks = { list: [], layout: "kanban", generation: 0 };

const PRIORITY_CHOICES = [
  ["normal", "Priorität: Normal", "Priority: Normal"],
  ["high", "Priorität: Hoch", "Priority: High"],
  ["low", "Priorität: Niedrig", "Priority: Low"],
];

function localDateText(date = new Date()) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function accountForNewItems(ctx) {
  return ctx.getActiveBrivantAccount() ?? ctx.getAccounts()[0] ?? null;
}

function askForAccount(ctx) {
  ctx.showToast(pickText("Bitte verbinden Sie zuerst ein Konto.", "Please connect an account first."));
  ctx.openAccountModal(true);
}

// --- Tasks ----------------------------------------------------------------------------------

// Drawn into each card's text: a board of thousands of cards is not walked for icons afterwards.
const TASK_DUE_ICON = `<span class="bv-ico">${iconSvg("clock", 16)}</span>`;
const TASK_DELETE_ICON = `<span class="bv-ico">${iconSvg("trash", 16)}</span>`;

export function isTaskOverdue(task, today = localDateText()) {
  return !task.completed && typeof task.dueDate === "string" && task.dueDate !== "" && task.dueDate < today;
}

function taskCardHtml(task, today) {
  const priority =
    task.priority === "high"
      ? `<span class="bv-tag bv-tag-danger">${escapeHtml(pickText("Hohe Priorität", "High Priority"))}</span>`
      : task.priority === "low"
        ? `<span class="bv-tag">${escapeHtml(pickText("Niedrig", "Low"))}</span>`
        : "";
  const due = task.dueDate
    ? `<span class="bv-tag bv-task-due${isTaskOverdue(task, today) ? " bv-tag-danger" : ""}">${TASK_DUE_ICON}${escapeHtml(task.dueDate)}</span>`
    : "";
  const notes = task.notes ? `<div class="bv-task-notes">${escapeHtml(task.notes)}</div>` : "";
  return `<div class="bv-task-card${task.completed ? " done" : ""}" data-tk-id="${escapeHtml(task.id)}">
    <input type="checkbox" class="bv-task-check" data-tk-toggle="${escapeHtml(task.id)}"${task.completed ? " checked" : ""} aria-label="${escapeHtml(task.title)}">
    <div class="bv-task-body">
      <div class="bv-task-title">${escapeHtml(task.title)}</div>
      ${notes}
      <div class="bv-task-tags">${priority}${due}</div>
    </div>
    <button type="button" class="bv-icon-btn" data-tk-del="${escapeHtml(task.id)}" title="${escapeHtml(pickText("Löschen", "Delete"))}">${TASK_DELETE_ICON}</button>
  </div>`;
}

function columnHtml(title, items, empty, today, badgeClass) {
  const cards = items.length ? items.map((t) => taskCardHtml(t, today)).join("") : `<p class="bv-kanban-empty">${escapeHtml(empty)}</p>`;
  return `<section class="bv-kanban-col">
    <header class="bv-kanban-head"><span>${escapeHtml(title)}</span><span class="bv-tag ${badgeClass}">${items.length}</span></header>
    <div class="bv-kanban-cards">${cards}</div>
  </section>`;
}

function tasksBodyHtml(list, today) {
  if (tasks.layout === "list") {
    return list.length ? `<div class="bv-task-list">${list.map((t) => taskCardHtml(t, today)).join("")}</div>` : `<div class="bv-suite-empty"><p>${escapeHtml(pickText("Keine Aufgaben vorhanden.", "No tasks yet."))}</p></div>`;
  }
  const open = list.filter((t) => !t.completed);
  return `<div class="bv-kanban">
    ${columnHtml(pickText("Dringend / Hohe Priorität", "Urgent / High Priority"), open.filter((t) => t.priority === "high"), pickText("Keine dringenden Aufgaben.", "No urgent tasks."), today, "bv-tag-danger")}
    ${columnHtml(pickText("Offen", "Open"), open.filter((t) => t.priority !== "high"), pickText("Keine offenen Aufgaben.", "No open tasks."), today, "")}
    ${columnHtml(pickText("Erledigt", "Completed"), list.filter((t) => t.completed), pickText("Noch nichts abgehakt.", "Nothing completed yet."), today, "bv-tag-zf")}
  </div>`;
}

export async function renderTasksView(ctx) {
  const root = document.getElementById("tabTasks");
  if (!root || ctx.isLocked()) return;
  const generation = tasks.generation;
  let answer;
  try {
    answer = await DesktopApi.listTasks();
  } catch {
    answer = [];
  }
  if (generation !== tasks.generation || ctx.isLocked()) return;
  tasks.list = Array.isArray(answer) ? answer : [];
  const today = localDateText();
  const openCount = tasks.list.filter((t) => !t.completed).length;
  const layouts = [
    ["kanban", "Kanban-Board", "Kanban Board"],
    ["list", "Liste", "List"],
  ]
    .map(([mode, de, en]) => `<button type="button" class="bv-chip${tasks.layout === mode ? " active" : ""}" data-tk-view="${mode}">${escapeHtml(pickText(de, en))}</button>`)
    .join("");
  const priorities = PRIORITY_CHOICES.map(([value, de, en]) => `<option value="${value}">${escapeHtml(pickText(de, en))}</option>`).join("");
  root.innerHTML = `<div class="bv-suite-page-flex bv-tasks-page">
    <div class="bv-suite-top-bar">
      <span class="bv-ico" data-icon="checkSquare"></span>
      <h2>${escapeHtml(pickText("Aufgaben ({n} offen)", "Tasks ({n} open)", { n: openCount }))}</h2>
      <div class="bv-task-views">${layouts}</div>
    </div>
    <form id="tkAddForm" class="bv-task-add">
      <input id="tkTitle" class="bv-input" type="text" required placeholder="${escapeHtml(pickText("Neue Aufgabe hinzufügen ...", "Add new task ..."))}">
      <input id="tkDue" class="bv-input" type="date">
      <select id="tkPrio" class="bv-select">${priorities}</select>
      <button type="submit" class="bv-btn bv-btn-primary"><span class="bv-ico" data-icon="plus"></span><span>${escapeHtml(pickText("Hinzufügen", "Add"))}</span></button>
    </form>
    <div class="bv-task-stage">${tasksBodyHtml(tasks.list, today)}</div>
  </div>`;
  renderIcons(root);
  wireTasks(root, ctx);
}

function wireTasks(root, ctx) {
  for (const button of root.querySelectorAll("[data-tk-view]")) {
    button.addEventListener("click", () => {
      tasks.layout = button.dataset.tkView;
      renderTasksView(ctx);
    });
  }
  root.querySelector("#tkAddForm").addEventListener("submit", async (event) => {
    event.preventDefault();
    const title = root.querySelector("#tkTitle").value.trim();
    if (!title) return;
    const account = accountForNewItems(ctx);
    if (!account) return askForAccount(ctx);
    const due = root.querySelector("#tkDue").value;
    await DesktopApi.saveTask({
      id: "",
      accountId: account.id,
      remoteHref: null,
      title,
      notes: "",
      dueDate: due === "" ? null : due,
      priority: root.querySelector("#tkPrio").value,
      completed: false,
      createdAtUtc: new Date().toISOString(),
    });
    await renderTasksView(ctx);
  });
  for (const box of root.querySelectorAll("[data-tk-toggle]")) {
    box.addEventListener("change", async () => {
      const task = tasks.list.find((t) => t.id === box.dataset.tkToggle);
      if (!task) return;
      await DesktopApi.saveTask({ ...task, completed: box.checked });
      await renderTasksView(ctx);
    });
  }
  for (const button of root.querySelectorAll("[data-tk-del]")) {
    button.addEventListener("click", async () => {
      await DesktopApi.deleteTask(button.dataset.tkDel);
      await renderTasksView(ctx);
    });
  }
}

// --- Contacts: the JSON columns ---------------------------------------------------------------

const CONTACT_SEARCH_DELAY_MS = 180;
// A compact row's height with its border, as the style sheet fixes it.
const CONTACT_ROW_PITCH = 53;
const TOAST_SHOWN_MS = 3_400;
const EMAIL_TYPES = [
  ["work", "Geschäftlich", "Work"],
  ["home", "Privat", "Home"],
  ["other", "Sonstige", "Other"],
];
const PHONE_TYPES = [
  ["cell", "Mobil", "Mobile"],
  ["work", "Geschäftlich", "Work"],
  ["home", "Privat", "Home"],
  ["fax", "Fax", "Fax"],
  ["other", "Sonstige", "Other"],
];
const LETTERS = [..."ABCDEFGHIJKLMNOPQRSTUVWXYZ", "#"];

function jsonList(text) {
  if (typeof text !== "string" || text.trim() === "") return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

const field = (entry, key) => entry?.[key] ?? entry?.[key[0].toUpperCase() + key.slice(1)];
const textOf = (value) => (value === undefined || value === null ? "" : String(value).trim());

// {type, value} entries; the single field stands in for an empty list.
export function readTypedEntries(text, single, defaultType) {
  const entries = jsonList(text)
    .map((e) => ({ type: textOf(field(e, "type")).toLowerCase() || defaultType, value: textOf(field(e, "value")) }))
    .filter((e) => e.value !== "");
  if (entries.length === 0 && textOf(single) !== "") return [{ type: defaultType, value: textOf(single) }];
  return entries;
}

export function readAddresses(text) {
  return jsonList(text)
    .map((e) => ({
      type: textOf(field(e, "type")).toLowerCase() || "work",
      street: textOf(field(e, "street")),
      postalCode: textOf(field(e, "postalCode")),
      city: textOf(field(e, "city")),
      country: textOf(field(e, "country")) || textOf(field(e, "region")),
    }))
    .filter((a) => a.street || a.postalCode || a.city || a.country);
}

const readCategories = (text) => jsonList(text).map(textOf).filter(Boolean);
const listJson = (list) => (list.length ? JSON.stringify(list) : null);

export function contactLetter(contact) {
  const first = Array.from(textOf(contact.displayName) || textOf(contact.email))[0];
  const letter = first ? first.toUpperCase() : "#";
  return /^[A-Z]$/.test(letter) ? letter : "#";
}

function contactAvatarHtml(name, email, photo, size) {
  if (isSafeDataImage(photo)) return `<img class="bv-photo" src="${escapeHtml(String(photo).trim())}" alt="" width="${size}" height="${size}">`;
  const colour = safeHexColor(avatarColor(textOf(email) || textOf(name)));
  return `<span class="bv-contact-avatar" style="width:${size}px;height:${size}px;background:${colour};font-size:${Math.round(size * 0.36)}px">${escapeHtml(initialsOf(name, email))}</span>`;
}

// --- Contacts: state and loading -----------------------------------------------------------

const contacts = {
  list: [],
  loadedQuery: null,
  loaded: false,
  directory: [],
  directoryLoaded: false,
  scope: "personal",
  selectedId: null,
  category: "",
  layout: "list",
  bulk: new Set(),
  search: "",
  searchTimer: null,
  schedule: null,
  chat: null,
  generation: 0,
};

export function setContactScheduleCallback(callback) {
  contacts.schedule = typeof callback === "function" ? callback : null;
}

export function selectContactById(id) {
  contacts.selectedId = id;
  contacts.scope = "personal";
}

async function loadContacts(force) {
  const query = contacts.search.trim() === "" ? null : contacts.search.trim();
  if (!force && contacts.loaded && contacts.loadedQuery === query) return true;
  const generation = contacts.generation;
  let answer;
  try {
    answer = await DesktopApi.listContacts(query);
  } catch {
    answer = [];
  }
  if (generation !== contacts.generation) return false;
  contacts.list = Array.isArray(answer) ? answer : [];
  contacts.loaded = true;
  contacts.loadedQuery = query;
  return true;
}

async function loadDirectory(ctx) {
  const account = ctx.getActiveBrivantAccount();
  if (contacts.directoryLoaded || !account || ctx.isOffline()) return true;
  const generation = contacts.generation;
  let entries = [];
  try {
    entries = listIn(await DesktopApi.bvApiRequest(account.id, "GET", "/api/mail/directory", null), ["entries", "users", "contacts"]);
  } catch {
    entries = [];
  }
  if (generation !== contacts.generation) return false;
  contacts.directory = entries
    .map((e) => ({
      displayName: textOf(e?.displayName) || textOf(e?.fullName) || textOf(e?.name) || textOf(e?.email),
      email: textOf(e?.email) || textOf(e?.address),
      phone: textOf(e?.phone),
      department: textOf(e?.department),
      title: textOf(e?.title) || textOf(e?.role),
      organization: textOf(e?.organization) || textOf(e?.company),
    }))
    .filter((e) => e.displayName || e.email);
  contacts.directoryLoaded = true;
  return true;
}

const plural = (n, de, one, many) => pickText(de, n === 1 ? one : many, { n });

// --- Contacts: drawing ---------------------------------------------------------------------

function typeOptions(types, selected) {
  return types.map(([value, de, en]) => `<option value="${value}"${value === selected ? " selected" : ""}>${escapeHtml(pickText(de, en))}</option>`).join("");
}

const removeRowButton = () => `<button type="button" class="bv-icon-btn ct-rm-row" title="${escapeHtml(pickText("Entfernen", "Remove"))}"><span class="bv-ico" data-icon="x"></span></button>`;

function emailRowHtml(entry) {
  return `<div class="bv-contact-field-row ct-email-row"><select class="bv-select ct-em-type">${typeOptions(EMAIL_TYPES, entry.type)}</select><input class="bv-input ct-em-val" type="email" value="${escapeHtml(entry.value)}" placeholder="name@example.com">${removeRowButton()}</div>`;
}

function phoneRowHtml(entry) {
  return `<div class="bv-contact-field-row ct-phone-row"><select class="bv-select ct-ph-type">${typeOptions(PHONE_TYPES, entry.type)}</select><input class="bv-input ct-ph-val" type="tel" value="${escapeHtml(entry.value)}" placeholder="${escapeHtml(pickText("+49 ...", "+1 ..."))}">${removeRowButton()}</div>`;
}

function addressRowHtml(entry) {
  const input = (cls, value, de, en) => `<input class="bv-input ${cls}" type="text" value="${escapeHtml(value)}" placeholder="${escapeHtml(pickText(de, en))}">`;
  return `<div class="bv-contact-field-row bv-contact-addr ct-addr-row"><select class="bv-select ct-ad-type">${typeOptions(EMAIL_TYPES, entry.type)}</select>${input("ct-ad-street", entry.street, "Straße & Hausnummer", "Street & Number")}${input("ct-ad-zip", entry.postalCode, "PLZ", "Postal Code")}${input("ct-ad-city", entry.city, "Ort", "City")}${input("ct-ad-country", entry.country, "Land", "Country")}${removeRowButton()}</div>`;
}

const ROW_MAKERS = { ctEmailsList: () => emailRowHtml({ type: "work", value: "" }), ctPhonesList: () => phoneRowHtml({ type: "cell", value: "" }), ctAddrsList: () => addressRowHtml({ type: "work", street: "", postalCode: "", city: "", country: "" }) };

function contactSecondLine(c, card) {
  if (card) return textOf(c.organization) || textOf(c.email) || textOf(c.phone);
  return [textOf(c.organization), textOf(c.email) || textOf(c.phone)].filter(Boolean).join(" · ");
}

function contactItemHtml(c, card) {
  const size = card ? 42 : 36;
  return `<div class="${card ? "bv-contact-card" : "bv-contact-row"}${c.id === contacts.selectedId ? " selected" : ""}" data-ct-id="${escapeHtml(c.id)}" data-ct-letter="${contactLetter(c)}" tabindex="0">
    <input type="checkbox" class="bv-contact-check" data-ct-bulk="${escapeHtml(c.id)}"${contacts.bulk.has(c.id) ? " checked" : ""} aria-label="${escapeHtml(textOf(c.displayName) || textOf(c.email))}">
    ${contactAvatarHtml(c.displayName, c.email, c.photoDataUrl, size)}
    <span class="bv-contact-text"><span class="bv-contact-name">${escapeHtml(textOf(c.displayName) || textOf(c.email))}</span><span class="bv-contact-sub">${escapeHtml(contactSecondLine(c, card))}</span></span>
  </div>`;
}

function dateField(value) {
  return typeof value === "string" ? value.slice(0, 10) : "";
}

function contactEditorHtml(c, ctx) {
  if (!c) return `<div class="bv-suite-empty"><p>${escapeHtml(pickText("Wählen Sie einen Kontakt aus oder legen Sie einen neuen Kontakt an.", "Select a contact or create a new one."))}</p></div>`;
  const emails = readTypedEntries(c.emailsJson, c.email, "work");
  const phones = readTypedEntries(c.phonesJson, c.phone, "cell");
  const addresses = readAddresses(c.addressesJson);
  const website = readTypedEntries(c.urlsJson, c.website, "work")[0]?.value ?? "";
  const address = textOf(c.email) || emails[0]?.value || "";
  const line = [textOf(c.role), textOf(c.department), textOf(c.organization)].filter(Boolean).join(" · ") || address;
  const hasPhoto = isSafeDataImage(c.photoDataUrl);
  const input = (id, value, de, en, type = "text", extra = "") =>
    `<label class="bv-contact-label"><span>${escapeHtml(pickText(de, en))}</span><input id="${id}" class="bv-input" type="${type}" value="${escapeHtml(value)}"${extra}></label>`;
  const buttons = [
    address ? `<button id="btnCtMail" type="button" class="bv-btn bv-btn-secondary bv-btn-sm"><span class="bv-ico" data-icon="mail"></span>${escapeHtml(pickText("E-Mail", "Email"))}</button>` : "",
    address && contacts.chat && ctx.getActiveBrivantAccount() ? `<button id="btnCtChat" type="button" class="bv-btn bv-btn-secondary bv-btn-sm"><span class="bv-ico" data-icon="chat"></span>Chat</button>` : "",
    address && contacts.schedule ? `<button id="btnCtSchedule" type="button" class="bv-btn bv-btn-secondary bv-btn-sm"><span class="bv-ico" data-icon="calendar"></span>${escapeHtml(pickText("Termin", "Meeting"))}</button>` : "",
    `<button id="btnCtDel" type="button" class="bv-icon-btn" title="${escapeHtml(pickText("Löschen", "Delete"))}"><span class="bv-ico" data-icon="trash"></span></button>`,
  ].join("");
  const card = (title, listId, addId, rows) =>
    `<section class="bv-contact-card-box"><header class="bv-contact-card-head"><span>${escapeHtml(title)}</span><button id="${addId}" type="button" class="bv-icon-btn" title="+"><span class="bv-ico" data-icon="plus"></span></button></header><div id="${listId}">${rows}</div></section>`;
  return `<div class="bv-contact-editor">
    <div class="bv-contact-editor-head">
      <div class="bv-contact-photo-wrap">${contactAvatarHtml(c.displayName, address, c.photoDataUrl, 68)}
        <button id="btnCtUploadPhoto" type="button" class="bv-icon-btn bv-photo-btn" title="${escapeHtml(pickText("Foto hochladen & zuschneiden", "Upload & crop photo"))}"><span class="bv-ico" data-icon="camera"></span></button></div>
      <div class="bv-contact-editor-title"><h3>${escapeHtml(textOf(c.displayName) || address)}</h3><span>${escapeHtml(line)}</span>
        ${hasPhoto ? `<button id="btnCtRemovePhoto" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(pickText("Foto entfernen", "Remove photo"))}</button>` : ""}</div>
      <div class="bv-contact-editor-actions">${buttons}</div>
    </div>
    <form id="ctEditForm" class="bv-contact-form">
      <div class="bv-contact-grid">
        ${input("ctName", textOf(c.displayName), "Anzeigename", "Display Name", "text", " required")}
        ${input("ctOrg", textOf(c.organization), "Firma / Organisation", "Company / Organization")}
        ${input("ctDept", textOf(c.department), "Abteilung", "Department")}
        ${input("ctRole", textOf(c.role), "Position / Titel", "Job Title / Role")}
        ${input("ctBirthday", dateField(c.birthday), "Geburtstag", "Birthday", "date")}
        ${input("ctAnniversary", dateField(c.anniversary), "Jahrestag", "Anniversary", "date")}
      </div>
      ${card(pickText("E-Mail-Adressen", "Email Addresses"), "ctEmailsList", "btnAddEmailRow", (emails.length ? emails : [{ type: "work", value: "" }]).map(emailRowHtml).join(""))}
      ${card(pickText("Telefonnummern", "Phone Numbers"), "ctPhonesList", "btnAddPhoneRow", (phones.length ? phones : [{ type: "cell", value: "" }]).map(phoneRowHtml).join(""))}
      ${card(pickText("Postanschriften", "Postal Addresses"), "ctAddrsList", "btnAddAddrRow", addresses.map(addressRowHtml).join(""))}
      ${input("ctWebsite", website, "Website / URL", "Website / URL", "url")}
      <label class="bv-contact-label"><span>${escapeHtml(pickText("Kategorien (kommagetrennt)", "Categories (comma-separated)"))}</span><input id="ctCategories" class="bv-input" type="text" value="${escapeHtml(readCategories(c.categoriesJson).join(", "))}" placeholder="${escapeHtml(pickText("VIP, Kunde, Partner", "VIP, Client, Partner"))}"></label>
      <label class="bv-contact-label"><span>${escapeHtml(pickText("Notizen", "Notes"))}</span><textarea id="ctNotes" class="bv-textarea" rows="3">${escapeHtml(textOf(c.notes))}</textarea></label>
      <button type="submit" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Kontakt speichern", "Save Contact"))}</button>
    </form>
  </div>`;
}

function directoryHtml(entries) {
  if (!entries.length) return `<div class="bv-suite-empty"><p>${escapeHtml(pickText("Keine Einträge im Firmenverzeichnis (GAL) gefunden.", "No entries found in the Company Directory (GAL)."))}</p></div>`;
  return `<div class="bv-contact-cards bv-gal-cards">${entries
    .map((e, i) => {
      const sub = [e.title, e.department].filter(Boolean).join(" · ");
      return `<div class="bv-contact-card bv-gal-card">
        ${contactAvatarHtml(e.displayName, e.email, null, 44)}
        <span class="bv-contact-text"><span class="bv-contact-name">${escapeHtml(e.displayName)}</span><span class="bv-contact-sub">${escapeHtml(e.email)}</span>${sub ? `<span class="bv-contact-sub">${escapeHtml(sub)}</span>` : ""}</span>
        <span class="bv-gal-actions">
          ${e.email ? `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-gal-mail="${i}">${escapeHtml(pickText("E-Mail", "Email"))}</button>` : ""}
          ${e.email && contacts.chat ? `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-gal-chat="${i}">Chat</button>` : ""}
          <button type="button" class="bv-btn bv-btn-primary bv-btn-sm" data-gal-save="${i}">${escapeHtml(pickText("Speichern", "Save"))}</button>
        </span>
      </div>`;
    })
    .join("")}</div>`;
}

function shownDirectory() {
  const needle = contacts.search.trim().toLowerCase();
  if (!needle) return contacts.directory;
  return contacts.directory.filter((e) => [e.displayName, e.email, e.department, e.organization].some((v) => v.toLowerCase().includes(needle)));
}

export async function renderContactsView(ctx, chatCallback, force = false) {
  contacts.chat = typeof chatCallback === "function" ? chatCallback : null;
  const root = document.getElementById("tabContacts");
  if (!root || ctx.isLocked()) return;
  const search = document.getElementById("ctSearchInput");
  const caret = search && document.activeElement === search ? search.selectionStart : null;
  if (!ctx.getActiveBrivantAccount()) contacts.scope = "personal";
  const gal = contacts.scope === "gal";
  if (!(await (gal ? loadDirectory(ctx) : loadContacts(force))) || ctx.isLocked()) return;

  const collator = new Intl.Collator(getLocaleTag());
  const categories = [...new Set(contacts.list.flatMap((c) => readCategories(c.categoriesJson)))].sort(collator.compare);
  if (contacts.category && !categories.includes(contacts.category)) contacts.category = "";
  const shown = contacts.category ? contacts.list.filter((c) => readCategories(c.categoriesJson).includes(contacts.category)) : contacts.list;
  const selected = shown.find((c) => c.id === contacts.selectedId) ?? shown[0] ?? null;
  contacts.selectedId = selected?.id ?? null;
  const directory = gal ? shownDirectory() : [];
  const account = ctx.getActiveBrivantAccount();
  const online = account && !ctx.isOffline();

  const scopes = [`<button type="button" class="bv-chip${gal ? "" : " active"}" data-ct-scope="personal">${escapeHtml(pickText("Meine Kontakte", "My Contacts"))}</button>`];
  if (account) scopes.push(`<button type="button" class="bv-chip${gal ? " active" : ""}" data-ct-scope="gal">${escapeHtml(pickText("Firmenverzeichnis (GAL)", "Company Directory (GAL)"))}</button>`);
  const layouts = gal
    ? ""
    : `<span class="bv-contact-vmodes"><button type="button" class="bv-icon-btn${contacts.layout === "list" ? " active" : ""}" data-ct-vmode="list" title="${escapeHtml(pickText("Kompakte Liste", "Compact list"))}"><span class="bv-ico" data-icon="list"></span></button><button type="button" class="bv-icon-btn${contacts.layout === "cards" ? " active" : ""}" data-ct-vmode="cards" title="${escapeHtml(pickText("Kartenansicht", "Card view"))}"><span class="bv-ico" data-icon="grid"></span></button></span>`;
  const categoryBar =
    !gal && categories.length
      ? `<div class="bv-contact-cats"><span>${escapeHtml(pickText("Kategorien:", "Categories:"))}</span><button type="button" class="bv-chip${contacts.category ? "" : " active"}" data-ct-cat="">${escapeHtml(pickText("Alle", "All"))}</button>${categories.map((c) => `<button type="button" class="bv-chip${c === contacts.category ? " active" : ""}" data-ct-cat="${escapeHtml(c)}">${escapeHtml(c)}</button>`).join("")}</div>`
      : "";
  const ticked = contacts.bulk.size;
  const bulkBar =
    !gal && ticked
      ? `<div class="bv-contact-bulk"><span>${escapeHtml(plural(ticked, "{n} Kontakt(e) ausgewählt", "1 contact selected", "{n} contacts selected"))}</span>
        <button id="btnCtBulkMail" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("E-Mail an alle", "Email all"))}</button>
        ${online ? `<button id="btnCtBulkZip" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("ZIP Export", "Export ZIP"))}</button>` : ""}
        <button id="btnCtBulkDel" type="button" class="bv-btn bv-btn-danger bv-btn-sm">${escapeHtml(pickText("Löschen", "Delete"))}</button>
        <button id="btnCtBulkClear" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(pickText("Auswahl aufheben", "Clear selection"))}</button></div>`
      : "";
  const cards = contacts.layout === "cards";
  const letters = new Set(shown.map(contactLetter));
  // The compact list draws its rows near the view only; the cards are drawn whole.
  const list = !shown.length
    ? `<div class="bv-suite-empty"><p>${escapeHtml(pickText("Keine Kontakte gefunden.", "No contacts found."))}</p></div>`
    : cards
      ? `<div class="bv-contact-cards">${shown.map((c) => contactItemHtml(c, true)).join("")}</div>`
      : `<div id="ctRows" class="bv-contact-rows"></div>`;
  const before = document.getElementById("ctListScroll");
  const scrolled = before && before.dataset.layout === contacts.layout ? before.scrollTop : 0;
  const alpha = `<nav class="bv-alpha-bar" aria-label="${escapeHtml(pickText("A bis Z Schnellnavigation", "A to Z quick navigation"))}">${LETTERS.map((l) => `<button type="button" class="bv-alpha-btn${letters.has(l) ? " has" : ""}" data-alpha="${l}">${l}</button>`).join("")}</nav>`;
  const body = gal
    ? `<div class="bv-contact-stage">${directoryHtml(directory)}</div>`
    : `<div class="bv-contact-panes${cards ? " cards" : ""}"><div class="bv-contact-list-wrap"><div id="ctListScroll" class="bv-contact-list" data-layout="${contacts.layout}">${list}</div>${alpha}</div><div class="bv-suite-editor-pane">${contactEditorHtml(selected, ctx)}</div></div>`;
  root.innerHTML = `<div class="bv-suite-page-flex bv-contacts-page">
    <div class="bv-suite-top-bar">
      <span class="bv-ico" data-icon="users"></span>
      <h2>${escapeHtml(translateKey("desktop.contacts", pickText("Kontakte", "Contacts")))}</h2>
      <span class="bv-tag">${gal ? directory.length : shown.length}</span>
      <span class="bv-contact-scopes">${scopes.join("")}</span>
      ${layouts}
      <input id="ctSearchInput" class="bv-input bv-contact-search" type="search" value="${escapeHtml(contacts.search)}" placeholder="${escapeHtml(pickText("Name, Firma, E-Mail, Kategorie ...", "Name, company, email, category ..."))}">
      <button id="btnCtNew" type="button" class="bv-btn bv-btn-primary bv-btn-sm"><span class="bv-ico" data-icon="userPlus"></span>${escapeHtml(pickText("Neuer Kontakt", "New Contact"))}</button>
      <button id="btnCtImport" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText(".vcf Import", "Import .vcf"))}</button>
      <button id="btnCtExport" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText(".vcf Export", "Export .vcf"))}</button>
    </div>
    ${categoryBar}${bulkBar}${body}
  </div>`;
  renderIcons(root);
  const host = root.querySelector("#ctRows");
  const rows = host ? windowRows(root.querySelector("#ctListScroll"), host, { count: shown.length, pitch: CONTACT_ROW_PITCH, rowHtml: (i) => contactItemHtml(shown[i], false) }) : null;
  if (rows) rows.scrollTo(scrolled);
  else if (root.querySelector("#ctListScroll")) root.querySelector("#ctListScroll").scrollTop = scrolled;
  wireContacts(root, ctx, selected, directory, shown, rows);
  if (caret !== null) {
    const field = document.getElementById("ctSearchInput");
    field.focus();
    field.setSelectionRange(caret, caret);
  }
}

// --- Contacts: actions ---------------------------------------------------------------------

const redrawContacts = (ctx, force = false) => renderContactsView(ctx, contacts.chat, force);

function composeTo(accountId, to) {
  return DesktopApi.openComposeWindow({ accountId, replyToMessageId: null, mode: "new", to, subject: null });
}

function collectContact(form, base) {
  const value = (selector) => textOf(form.querySelector(selector)?.value);
  const typed = (rowClass, typeClass, valueClass, fallback) =>
    [...form.querySelectorAll(`.${rowClass}`)]
      .map((row) => ({ type: textOf(row.querySelector(`.${typeClass}`)?.value) || fallback, value: textOf(row.querySelector(`.${valueClass}`)?.value) }))
      .filter((e) => e.value !== "");
  const emails = typed("ct-email-row", "ct-em-type", "ct-em-val", "work");
  const phones = typed("ct-phone-row", "ct-ph-type", "ct-ph-val", "cell");
  const addresses = [...form.querySelectorAll(".ct-addr-row")]
    .map((row) => ({
      type: textOf(row.querySelector(".ct-ad-type")?.value) || "work",
      street: textOf(row.querySelector(".ct-ad-street")?.value),
      postalCode: textOf(row.querySelector(".ct-ad-zip")?.value),
      city: textOf(row.querySelector(".ct-ad-city")?.value),
      country: textOf(row.querySelector(".ct-ad-country")?.value),
    }))
    .filter((a) => a.street || a.postalCode || a.city || a.country);
  const categories = value("#ctCategories").split(",").map(textOf).filter(Boolean);
  const website = value("#ctWebsite");
  return {
    ...base,
    displayName: value("#ctName") || pickText("Unbenannt", "Unnamed"),
    email: emails[0]?.value ?? "",
    phone: phones[0]?.value ?? "",
    organization: value("#ctOrg"),
    department: value("#ctDept"),
    role: value("#ctRole"),
    notes: value("#ctNotes"),
    birthday: value("#ctBirthday") || null,
    anniversary: value("#ctAnniversary") || null,
    website,
    emailsJson: listJson(emails),
    phonesJson: listJson(phones),
    addressesJson: listJson(addresses),
    urlsJson: website ? JSON.stringify([{ type: "work", value: website }]) : null,
    categoriesJson: listJson(categories),
  };
}

async function storeContact(ctx, contact, toast) {
  const stored = await DesktopApi.saveContact(contact);
  contacts.selectedId = stored?.id ?? contacts.selectedId;
  contacts.scope = "personal";
  if (toast) ctx.showToast(toast);
  await redrawContacts(ctx, true);
  return stored;
}

async function newContact(ctx) {
  const account = accountForNewItems(ctx);
  if (!account) return askForAccount(ctx);
  await storeContact(ctx, {
    id: "",
    accountId: account.id,
    remoteHref: null,
    displayName: pickText("Neuer Kontakt", "New Contact"),
    email: "",
    phone: "",
    organization: "",
    department: "",
    role: "",
    notes: "",
  });
  const name = document.getElementById("ctName");
  name?.focus();
  name?.select();
}

async function bulkDelete(ctx) {
  const ids = [...contacts.bulk];
  const ok = await confirmDialog({
    title: pickText("Löschen", "Delete"),
    message: plural(ids.length, "{n} Kontakt(e) wirklich löschen?", "Delete 1 contact?", "Delete {n} contacts?"),
    confirmText: pickText("Löschen", "Delete"),
    danger: true,
  });
  if (!ok) return;
  const failed = [];
  let firstError = "";
  for (const id of ids) {
    try {
      await DesktopApi.deleteContact(id);
    } catch (err) {
      failed.push(id);
      if (!firstError) firstError = String(err);
    }
  }
  // The ones that failed stay ticked, so the user can try them again.
  contacts.bulk = new Set(failed);
  contacts.selectedId = null;
  const done = ids.length - failed.length;
  ctx.showToast(plural(done, "{n} Kontakt(e) gelöscht.", "1 contact deleted.", "{n} contacts deleted."));
  if (failed.length) {
    // The window has one toast: the failure follows once the count has been shown.
    const generation = contacts.generation;
    const text = pickText(`${failed.length} Kontakt(e) konnten nicht gelöscht werden: ${firstError}`, `${failed.length} contact(s) could not be deleted: ${firstError}`);
    setTimeout(() => {
      if (generation === contacts.generation && !ctx.isLocked()) ctx.showToast(text);
    }, TOAST_SHOWN_MS);
  }
  await redrawContacts(ctx, true);
}

async function bulkExport(ctx) {
  const hrefNames = contacts.list.filter((c) => contacts.bulk.has(c.id) && c.remoteHref).map((c) => c.remoteHref);
  const account = ctx.getActiveBrivantAccount();
  if (hrefNames.length && account) {
    try {
      await DesktopApi.bvApiRequest(account.id, "POST", "/api/mail/contacts/export-zip", { hrefNames });
    } catch {
      // The server's archive is an extra; the local export below still runs.
    }
  }
  await exportVcf(ctx);
}

async function exportVcf(ctx) {
  try {
    const count = await DesktopApi.pickAndExportVcf();
    if (typeof count === "number") ctx.showToast(plural(count, "{n} Kontakt(e) als .vcf exportiert.", "1 contact exported as .vcf.", "{n} contacts exported as .vcf."));
  } catch (err) {
    ctx.showToast(pickText(`Export fehlgeschlagen: ${err}`, `Export failed: ${err}`));
  }
}

async function importVcf(ctx) {
  const account = accountForNewItems(ctx);
  if (!account) return;
  try {
    const count = await DesktopApi.pickAndImportVcf(account.id);
    if (typeof count !== "number") return;
    ctx.showToast(plural(count, "{n} Kontakt(e) importiert.", "1 contact imported.", "{n} contacts imported."));
    await redrawContacts(ctx, true);
  } catch (err) {
    ctx.showToast(pickText(`Import fehlgeschlagen: ${err}`, `Import failed: ${err}`));
  }
}

async function uploadPhoto(ctx, contact) {
  try {
    const picked = await DesktopApi.pickContactPhoto();
    if (!picked) return;
    const cropped = await cropContactPhoto(picked);
    if (!cropped) return;
    await storeContact(ctx, { ...contact, photoDataUrl: cropped }, pickText("Kontaktfoto aktualisiert.", "Contact photo updated."));
  } catch (err) {
    ctx.showToast(pickText(`Foto-Upload fehlgeschlagen: ${err}`, `Photo upload failed: ${err}`));
  }
}

async function saveDirectoryEntry(ctx, entry) {
  const account = accountForNewItems(ctx);
  if (!account) return askForAccount(ctx);
  const name = entry.displayName || entry.email;
  await storeContact(
    ctx,
    {
      id: "",
      accountId: account.id,
      remoteHref: null,
      displayName: name,
      email: entry.email,
      phone: entry.phone,
      organization: entry.organization,
      department: entry.department,
      role: entry.title,
      notes: pickText("Aus Firmenverzeichnis (GAL) übernommen", "Imported from Company Directory (GAL)"),
      emailsJson: entry.email ? JSON.stringify([{ type: "work", value: entry.email }]) : null,
      phonesJson: entry.phone ? JSON.stringify([{ type: "work", value: entry.phone }]) : null,
    },
    pickText(`${name} in Ihre Kontakte übernommen.`, `${name} added to your contacts.`),
  );
}

function wireContacts(root, ctx, selected, directory, shown, rows) {
  const on = (selector, handler) => root.querySelector(selector)?.addEventListener("click", handler);
  root.querySelector("#ctSearchInput").addEventListener("input", (event) => {
    clearTimeout(contacts.searchTimer);
    const text = event.target.value;
    contacts.searchTimer = setTimeout(() => {
      contacts.search = text;
      redrawContacts(ctx);
    }, CONTACT_SEARCH_DELAY_MS);
  });
  for (const chip of root.querySelectorAll("[data-ct-scope]")) {
    chip.addEventListener("click", () => {
      contacts.scope = chip.dataset.ctScope;
      redrawContacts(ctx);
    });
  }
  for (const button of root.querySelectorAll("[data-ct-vmode]")) {
    button.addEventListener("click", () => {
      contacts.layout = button.dataset.ctVmode;
      redrawContacts(ctx);
    });
  }
  for (const chip of root.querySelectorAll("[data-ct-cat]")) {
    chip.addEventListener("click", () => {
      contacts.category = chip.dataset.ctCat;
      redrawContacts(ctx);
    });
  }
  for (const button of root.querySelectorAll("[data-alpha]")) {
    button.addEventListener("click", () => {
      const index = shown.findIndex((c) => contactLetter(c) === button.dataset.alpha);
      if (index < 0) return;
      if (rows) rows.scrollTo(index * CONTACT_ROW_PITCH);
      else root.querySelector(`#ctListScroll [data-ct-letter="${button.dataset.alpha}"]`)?.scrollIntoView({ block: "start" });
    });
  }
  // Taken by the list itself: a long list builds its rows as they are scrolled to.
  const listBox = root.querySelector("#ctListScroll");
  const pick = (item) => {
    contacts.selectedId = item.dataset.ctId;
    redrawContacts(ctx);
  };
  listBox?.addEventListener("click", (event) => {
    const item = event.target.closest("[data-ct-id]");
    if (item && !event.target.closest("[data-ct-bulk]")) pick(item);
  });
  listBox?.addEventListener("keydown", (event) => {
    const item = event.target.closest?.("[data-ct-id]");
    if (item && event.target === item && (event.key === "Enter" || event.key === " ")) {
      event.preventDefault();
      pick(item);
    }
  });
  listBox?.addEventListener("change", (event) => {
    const box = event.target.closest?.("[data-ct-bulk]");
    if (!box) return;
    if (box.checked) contacts.bulk.add(box.dataset.ctBulk);
    else contacts.bulk.delete(box.dataset.ctBulk);
    redrawContacts(ctx);
  });
  on("#btnCtNew", () => newContact(ctx));
  on("#btnCtImport", () => importVcf(ctx));
  on("#btnCtExport", () => exportVcf(ctx));
  on("#btnCtBulkMail", () => {
    const to = contacts.list.filter((c) => contacts.bulk.has(c.id) && textOf(c.email)).map((c) => textOf(c.email));
    if (!to.length) return ctx.showToast(pickText("Keine E-Mail-Adressen in der Auswahl.", "No email addresses in selection."));
    composeTo(accountForNewItems(ctx)?.id ?? null, to.join(", "));
  });
  on("#btnCtBulkZip", () => bulkExport(ctx));
  on("#btnCtBulkDel", () => bulkDelete(ctx));
  on("#btnCtBulkClear", () => {
    contacts.bulk.clear();
    redrawContacts(ctx);
  });
  for (const button of root.querySelectorAll("[data-gal-mail]")) button.addEventListener("click", () => composeTo(accountForNewItems(ctx)?.id ?? null, directory[Number(button.dataset.galMail)].email));
  for (const button of root.querySelectorAll("[data-gal-chat]")) button.addEventListener("click", () => contacts.chat?.(directory[Number(button.dataset.galChat)].email));
  for (const button of root.querySelectorAll("[data-gal-save]")) button.addEventListener("click", () => saveDirectoryEntry(ctx, directory[Number(button.dataset.galSave)]));
  if (!selected) return;
  const address = textOf(selected.email) || readTypedEntries(selected.emailsJson, "", "work")[0]?.value || "";
  on("#btnCtMail", () => composeTo(selected.accountId, address));
  on("#btnCtChat", () => contacts.chat?.(address));
  on("#btnCtSchedule", () => contacts.schedule?.(address, textOf(selected.displayName)));
  on("#btnCtUploadPhoto", () => uploadPhoto(ctx, selected));
  on("#btnCtRemovePhoto", () => storeContact(ctx, { ...selected, photoDataUrl: "" }, pickText("Kontaktfoto entfernt.", "Contact photo removed.")));
  on("#btnCtDel", async () => {
    const name = textOf(selected.displayName) || address;
    if (!(await confirmDialog({ title: pickText("Löschen", "Delete"), message: pickText(`Kontakt "${name}" wirklich löschen?`, `Delete contact "${name}"?`), confirmText: pickText("Löschen", "Delete"), danger: true }))) return;
    await DesktopApi.deleteContact(selected.id);
    contacts.selectedId = null;
    ctx.showToast(pickText("Kontakt gelöscht.", "Contact deleted."));
    await redrawContacts(ctx, true);
  });
  const form = root.querySelector("#ctEditForm");
  for (const [addId, listId] of [
    ["btnAddEmailRow", "ctEmailsList"],
    ["btnAddPhoneRow", "ctPhonesList"],
    ["btnAddAddrRow", "ctAddrsList"],
  ]) {
    on(`#${addId}`, () => root.querySelector(`#${listId}`).insertAdjacentHTML("beforeend", ROW_MAKERS[listId]()));
  }
  form.addEventListener("click", (event) => event.target.closest(".ct-rm-row")?.closest(".bv-contact-field-row")?.remove());
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      await storeContact(ctx, collectContact(form, selected), pickText("Kontakt gespeichert.", "Contact saved."));
    } catch (err) {
      ctx.showToast(pickText(`Speichern fehlgeschlagen: ${err}`, `Save failed: ${err}`));
    }
  });
}

// --- Contact photo crop --------------------------------------------------------------------

const CROP_SIZE = 256;

// Answers the picture cropped to 256 × 256 as a JPEG data URL, or null when cancelled.
export function cropContactPhoto(dataUrl) {
  return new Promise((resolve) => {
    const overlay = genericOverlay(
      340,
      pickText("Kontaktfoto zuschneiden (256×256)", "Crop Contact Photo (256×256)"),
      "",
      `<div class="bv-photo-crop">
        <canvas id="ctCropCanvas" class="bv-photo-crop-canvas" width="${CROP_SIZE}" height="${CROP_SIZE}"></canvas>
        <input id="ctCropZoom" type="range" min="1" max="3" step="0.05" value="1">
        <p class="bv-photo-crop-hint">${escapeHtml(pickText("Bild im Kreis ziehen, um den Ausschnitt anzupassen.", "Drag image inside the circle to adjust the crop."))}</p>
        <div class="bv-dialog-actions"><button id="btnCropCancel" type="button" class="bv-btn bv-btn-secondary">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button><button id="btnCropApply" type="button" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Übernehmen", "Apply"))}</button></div>
      </div>`,
    );
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      watcher.disconnect();
      overlay.remove();
      resolve(value);
    };
    // Closing by the head button, the backdrop or Escape removes the overlay: no picture.
    const watcher = new MutationObserver(() => {
      if (!overlay.isConnected) finish(null);
    });
    watcher.observe(document.body, { childList: true });
    const canvas = overlay.querySelector("#ctCropCanvas");
    const zoomInput = overlay.querySelector("#ctCropZoom");
    const image = new Image();
    const crop = { zoom: 1, x: 0, y: 0 };
    const scale = () => Math.max(CROP_SIZE / image.naturalWidth, CROP_SIZE / image.naturalHeight) * crop.zoom;
    // The picture always covers the square: the offset from centre stays within the overhang.
    const clamp = () => {
      const s = scale();
      const maxX = Math.max(0, (image.naturalWidth * s - CROP_SIZE) / 2);
      const maxY = Math.max(0, (image.naturalHeight * s - CROP_SIZE) / 2);
      crop.x = Math.min(maxX, Math.max(-maxX, crop.x));
      crop.y = Math.min(maxY, Math.max(-maxY, crop.y));
    };
    const draw = () => {
      if (!image.naturalWidth) return;
      clamp();
      const s = scale();
      const w = image.naturalWidth * s;
      const h = image.naturalHeight * s;
      const g = canvas.getContext("2d");
      g.clearRect(0, 0, CROP_SIZE, CROP_SIZE);
      g.drawImage(image, (CROP_SIZE - w) / 2 + crop.x, (CROP_SIZE - h) / 2 + crop.y, w, h);
    };
    image.addEventListener("load", draw);
    image.src = dataUrl;
    zoomInput.addEventListener("input", () => {
      crop.zoom = Number(zoomInput.value) || 1;
      draw();
    });
    let drag = null;
    canvas.addEventListener("pointerdown", (event) => {
      drag = { x: event.clientX, y: event.clientY, startX: crop.x, startY: crop.y };
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener("pointermove", (event) => {
      if (!drag) return;
      // The canvas is shown at 240 px; its pixels are 256.
      const ratio = CROP_SIZE / canvas.getBoundingClientRect().width;
      crop.x = drag.startX + (event.clientX - drag.x) * ratio;
      crop.y = drag.startY + (event.clientY - drag.y) * ratio;
      draw();
    });
    canvas.addEventListener("pointerup", () => (drag = null));
    overlay.querySelector("#btnCropCancel").addEventListener("click", () => finish(null));
    overlay.querySelector("#btnCropApply").addEventListener("click", () => {
      let out = dataUrl;
      try {
        out = canvas.toDataURL("image/jpeg", 0.86);
      } catch {
        // A canvas that cannot be exported leaves the picked picture as it was.
      }
      finish(out);
    });
  });
}

// --- Lock -----------------------------------------------------------------------------------

export function resetGroupwareViews() {
  resetCalendarView();
  tasks.generation += 1;
  tasks.list = [];
  contacts.generation += 1;
  clearTimeout(contacts.searchTimer);
  Object.assign(contacts, { list: [], loadedQuery: null, loaded: false, directory: [], directoryLoaded: false, selectedId: null, category: "", bulk: new Set(), search: "", searchTimer: null, scope: "personal" });
}
