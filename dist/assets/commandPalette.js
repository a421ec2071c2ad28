// The command palette of the main window: a keyboard launcher over actions, the tabs and
// a full-text search of mail, contacts and notes. Every query carries a number and is
// drawn only while it is the newest, so a slow answer never replaces a newer list.
import { DesktopApi, escapeHtml, formatListTime, iconSvg, pickText } from "./themeEngine.js";

const INPUT_DELAY_MS = 80;
const MAX_MAILS = 5;
const MAX_CONTACTS = 4;
const MAX_NOTES = 4;
const NOTE_SUBTITLE_LENGTH = 75;

const palette = { open: false, items: [], active: 0, timer: null, generation: 0, ctx: null, callbacks: null };

const overlay = () => document.getElementById("commandPaletteOverlay");
const input = () => document.getElementById("cmdPaletteInput");
const results = () => document.getElementById("cmdPaletteResults");
const modifierKey = () => pickText("Strg", "Ctrl");

export const isCommandPaletteOpen = () => palette.open;

function actionRows() {
  const { ctx, callbacks } = palette;
  const group = pickText("Aktionen", "Actions");
  const rows = [
    { id: "act-new-mail", icon: "edit", title: pickText("Neue E-Mail schreiben", "Compose New Email"), subtitle: pickText("Eigenes Verfassen-Fenster öffnen", "Open a dedicated compose window"), shortcut: `${modifierKey()}+N`, run: callbacks.onNewMail },
    {
      id: "act-add-acc",
      icon: "plus",
      title: pickText("Konto verbinden", "Connect Account"),
      subtitle: pickText("brivant Server, JMAP (RFC 8620/8621) oder IMAP/SMTP hinzufügen", "Add brivant server, JMAP (RFC 8620/8621), or IMAP/SMTP"),
      run: () => ctx.openAccountModal(true),
    },
  ];
  if (callbacks.onOpenPst)
    rows.push({
      id: "act-open-pst",
      icon: "database",
      title: pickText("Outlook .pst / .ost Archiv öffnen ...", "Open Outlook .pst / .ost Archive ..."),
      subtitle: pickText("E-Mails, Kontakte, Termine, Aufgaben & Notizen durchsuchen und nach brivant übernehmen", "Browse emails, contacts, events, tasks & notes and migrate to brivant"),
      run: callbacks.onOpenPst,
    });
  if (callbacks.onOpenDesign)
    rows.push({
      id: "act-open-design",
      icon: "palette",
      title: pickText("Design, Farben & Wallpapers anpassen", "Customize Design, Colors & Wallpapers"),
      subtitle: pickText("23 Akzentfarben, 64 Hintergründe, Floating Cards & Layouts", "23 accent colors, 64 wallpapers, floating cards & layouts"),
      run: callbacks.onOpenDesign,
    });
  if (callbacks.onOpenSupport)
    rows.push({
      id: "act-open-support",
      icon: "bug",
      title: pickText("Fehler melden, Absturzbericht & Feedback senden", "Report a Bug, Crash Report & Feedback"),
      subtitle: pickText("Direkt an das brivant-Team inkl. bereinigter Diagnose (100% Opt-In)", "Directly to the brivant team with scrubbed diagnostics (100% opt-in)"),
      run: callbacks.onOpenSupport,
    });
  rows.push(
    { id: "act-theme", icon: "moon", title: pickText("Hell / Dunkel umschalten", "Toggle Light / Dark Mode"), subtitle: pickText("Farbschema sofort wechseln", "Switch color theme immediately"), run: callbacks.onToggleTheme },
    {
      id: "act-offline",
      icon: "globe",
      title: ctx.isOffline() ? pickText("Wieder online gehen", "Go Back Online") : pickText("Offline-Modus aktivieren", "Enable Offline Mode"),
      subtitle: pickText("Zwischen Live-Sync und lokalem Modus wechseln", "Switch between live sync and local mode"),
      run: callbacks.onToggleOffline,
    },
  );
  for (const row of rows) row.group = group;
  if (callbacks.isVaultEnabled())
    rows.push({
      id: "act-lock",
      group: pickText("Sicherheit", "Security"),
      icon: "lock",
      title: pickText("Lokalen Tresor jetzt sperren", "Lock Local Vault Now"),
      subtitle: pickText("Argon2id + AES-256-GCM Sperre aktivieren", "Activate Argon2id + AES-256-GCM lock"),
      shortcut: `${modifierKey()}+L`,
      run: callbacks.onLockVault,
    });
  return rows;
}

const NAVIGATION = [
  ["mail", "mail", "E-Mail", "Mail", "Posteingang, ZUGFeRD 2.2 & FTS5", "Inbox, ZUGFeRD 2.2 & FTS5", "1"],
  ["chat", "chat", "Team-Chat & Video-Meetings", "Team Chat & Video Meetings", "Kanäle, Direktnachrichten, Threads & Meetings", "Channels, direct messages, threads & meetings", "2"],
  ["teaminbox", "teamInbox", "Team-Inbox", "Team Inbox", "Geteilte Postfächer, SLA & interne Notizen", "Shared mailboxes, SLAs & internal notes", "3"],
  ["calendar", "calendar", "Kalender", "Calendar", "Monat, Woche, Agenda & .ics Sync", "Month, week, agenda & .ics sync", "4"],
  ["contacts", "users", "Kontakte", "Contacts", "Adressbuch & vCard Sync", "Address book & vCard sync", "5"],
  ["tasks", "checkSquare", "Aufgaben", "Tasks", "Liste & Kanban-Board", "List & Kanban board", "6"],
  ["notes", "note", "Notizen", "Notes", "Markdown-Notizen mit Live-Vorschau & Auto-Save", "Markdown notes with live preview & auto-save", "7"],
  ["files", "cloud", "Dateien & Secure Share", "Files & Secure Share", "Cloud Drive, NAS/S3 & verschlüsselter Dateiversand", "Cloud Drive, NAS/S3 & encrypted file sharing", "8"],
  ["workspace", "poll", "Planung & Formulare", "Scheduling & Forms", "Terminumfragen, Buchungsseiten & Formulare", "Meeting polls, booking pages & forms", "9"],
  ["settings", "settings", "Einstellungen & Sicherheit", "Settings & Security", "Konten, Signatur, Abwesenheit & Verschlüsselung", "Accounts, signature, out-of-office & encryption", undefined],
];

function navigationRows() {
  const { ctx, callbacks } = palette;
  return NAVIGATION.filter(([tab]) => callbacks.isTabOffered(tab)).map(([tab, icon, de, en, subDe, subEn, shortcut]) => ({
    id: `nav-${tab}`,
    group: "Navigation",
    icon,
    title: pickText(de, en),
    subtitle: pickText(subDe, subEn),
    shortcut,
    run: () => ctx.switchTab(tab),
  }));
}

// The row rule: the lower-cased title or subtitle contains the lower-cased query.
export function rowMatches(row, needle) {
  return needle === "" || row.title.toLowerCase().includes(needle) || String(row.subtitle ?? "").toLowerCase().includes(needle);
}

const listOrEmpty = (promise) => promise.then((list) => (Array.isArray(list) ? list : []), () => []);

function noteSubtitle(body) {
  return String(body ?? "")
    .replace(/[#*`[\]]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, NOTE_SUBTITLE_LENGTH);
}

function searchRows(messages, contacts, notes) {
  const { ctx, callbacks } = palette;
  const rows = [];
  for (const m of messages.slice(0, MAX_MAILS)) {
    const sender = m.fromName || m.fromAddr || "";
    rows.push({
      id: `mail-${m.id}`,
      group: pickText("E-Mails (FTS5)", "Emails (FTS5)"),
      icon: "mail",
      title: m.subject || pickText("(Kein Betreff)", "(No subject)"),
      subtitle: `${sender} · ${formatListTime(m.receivedAtUtc)}`,
      run: () => callbacks.onSelectMessage(m.id),
    });
  }
  for (const c of contacts.slice(0, MAX_CONTACTS)) {
    const address = c.email ?? "";
    rows.push({
      id: `contact-${c.id}`,
      group: pickText("Kontakte", "Contacts"),
      icon: "users",
      title: c.displayName || address,
      subtitle: c.organization ? `${address} · ${c.organization}` : address,
      run: () => (callbacks.onSelectContact ? callbacks.onSelectContact(c.id) : ctx.switchTab("contacts")),
    });
  }
  for (const n of notes.slice(0, MAX_NOTES)) {
    rows.push({
      id: `note-${n.id}`,
      group: pickText("Notizen", "Notes"),
      icon: "note",
      title: n.title || pickText("Unbenannte Notiz", "Untitled Note"),
      subtitle: noteSubtitle(n.body),
      run: () => (callbacks.onSelectNote ? callbacks.onSelectNote(n.id) : ctx.switchTab("notes")),
    });
  }
  return rows;
}

async function runQuery(text) {
  const generation = ++palette.generation;
  const trimmed = text.trim();
  const needle = trimmed.toLowerCase();
  const fixed = [...actionRows(), ...navigationRows()].filter((row) => rowMatches(row, needle));
  let found = [];
  if (needle.length >= 2) {
    const [messages, contacts, notes] = await Promise.all([
      listOrEmpty(DesktopApi.searchMessages(trimmed, 6)),
      listOrEmpty(DesktopApi.listContactsLight(trimmed)),
      listOrEmpty(DesktopApi.listNotes(trimmed)),
    ]);
    found = searchRows(messages, contacts, notes);
  }
  if (!palette.open || palette.ctx.isLocked() || generation !== palette.generation) return;
  palette.items = [...found, ...fixed];
  palette.active = 0;
  draw();
}

function rowHtml(row, index) {
  const key = row.shortcut ? `<kbd class="bv-kbd bv-cmd-key">${escapeHtml(row.shortcut)}</kbd>` : "";
  const subtitle = row.subtitle ? `<span class="bv-cmd-sub">${escapeHtml(row.subtitle)}</span>` : "";
  return `<div class="bv-cmd-item${index === palette.active ? " active" : ""}" data-cmd-idx="${index}" role="option" aria-selected="${index === palette.active}">
    <span class="bv-cmd-ico">${iconSvg(row.icon, 16)}</span><span class="bv-cmd-text"><span class="bv-cmd-title">${escapeHtml(row.title)}</span>${subtitle}</span>${key}</div>`;
}

function draw() {
  const list = results();
  if (!list) return;
  if (palette.items.length === 0) {
    list.innerHTML = `<div class="bv-cmd-empty">${escapeHtml(pickText("Keine passenden Treffer gefunden.", "No matching results found."))}</div>`;
    return;
  }
  let html = "";
  let group = null;
  palette.items.forEach((row, index) => {
    if (row.group !== group) {
      group = row.group;
      html += `<div class="bv-cmd-group">${escapeHtml(group)}</div>`;
    }
    html += rowHtml(row, index);
  });
  list.innerHTML = html;
}

function setActive(index) {
  const count = palette.items.length;
  if (count === 0) return;
  palette.active = ((index % count) + count) % count;
  for (const el of results().querySelectorAll(".bv-cmd-item")) {
    const on = Number(el.dataset.cmdIdx) === palette.active;
    el.classList.toggle("active", on);
    el.setAttribute("aria-selected", String(on));
    if (on) el.scrollIntoView({ block: "nearest" });
  }
}

function runItem(index) {
  const row = palette.items[index];
  closeCommandPalette();
  row?.run?.();
}

function onInputKey(event) {
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeCommandPalette();
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    event.stopPropagation();
    setActive(palette.active + (event.key === "ArrowDown" ? 1 : -1));
  } else if (event.key === "Enter") {
    event.preventDefault();
    event.stopPropagation();
    runItem(palette.active);
  }
}

function cardHtml() {
  const mod = modifierKey();
  return `<div class="bv-cmd-card" role="dialog" aria-modal="true" aria-label="${escapeHtml(pickText("Schnellbefehle", "Quick Commands"))}">
    <div class="bv-cmd-search">${iconSvg("search", 18)}<input id="cmdPaletteInput" type="text" autocomplete="off" spellcheck="false" placeholder="${escapeHtml(
      pickText("Suchen in E-Mails, Kontakten, Notizen oder Befehl ausführen ...", "Search emails, contacts, notes, or run a command ..."),
    )}"><kbd class="bv-kbd">ESC</kbd></div>
    <div id="cmdPaletteResults" class="bv-cmd-results" role="listbox"></div>
    <div class="bv-cmd-foot"><span><kbd class="bv-kbd">↑</kbd><kbd class="bv-kbd">↓</kbd> ${escapeHtml(pickText("Navigieren", "Navigate"))}</span>
      <span><kbd class="bv-kbd">↵</kbd> ${escapeHtml(pickText("Öffnen", "Open"))}</span>
      <span><kbd class="bv-kbd">${mod}+K</kbd> ${escapeHtml(pickText("Schnellbefehl", "Command Palette"))}</span></div>
  </div>`;
}

export function openCommandPalette(ctx, callbacks) {
  const host = overlay();
  if (!host || ctx.isLocked()) return;
  Object.assign(palette, { open: true, active: 0, items: [], ctx, callbacks });
  host.innerHTML = cardHtml();
  host.classList.remove("hidden");
  host.onclick = (event) => {
    if (event.target === host) return closeCommandPalette();
    const row = event.target.closest(".bv-cmd-item");
    if (row) runItem(Number(row.dataset.cmdIdx));
  };
  host.onmousemove = (event) => {
    const row = event.target.closest(".bv-cmd-item");
    if (row && Number(row.dataset.cmdIdx) !== palette.active) setActive(Number(row.dataset.cmdIdx));
  };
  const field = input();
  field.addEventListener("input", () => {
    clearTimeout(palette.timer);
    palette.timer = setTimeout(() => runQuery(field.value), INPUT_DELAY_MS);
  });
  field.addEventListener("keydown", onInputKey);
  runQuery("");
  field.focus();
}

export function closeCommandPalette() {
  palette.open = false;
  palette.generation += 1;
  clearTimeout(palette.timer);
  palette.timer = null;
  palette.items = [];
  const host = overlay();
  if (!host) return;
  host.classList.add("hidden");
  host.replaceChildren();
  host.onclick = null;
  host.onmousemove = null;
}
