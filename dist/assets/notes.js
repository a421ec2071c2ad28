// The notes view: Markdown notes from the local store, listed, filtered and edited one
// at a time with a live preview and saving shortly after each change. Typing that has
// not reached the store when the vault locks is dropped, never saved after the lock.
// Note texts come from servers: they reach markup only escaped, links only as
// `data-ext-url` for the page's external-link handler.
import { DesktopApi, escapeHtml, formatListTime, pickText, renderIcons, translateKey } from "./themeEngine.js";

const SEARCH_DELAY_MS = 120;
const PREVIEW_DELAY_MS = 120;
const AUTOSAVE_DELAY_MS = 650;
const SNIPPET_CHARS = 90;

// Optional blanks, "-", blanks, a box of a blank, x or X, blanks, the text.
const CHECK_LINE = /^(\s*-\s+)\[([ xX])\](\s+.*)$/;
const BULLET_LINE = /^\s*[-*]\s+(.*)$/;
const isFence = (line) => line.trim().startsWith("```");

const view = {
  notes: [],
  categories: [],
  selectedId: null,
  search: "",
  category: "",
  mode: "split",
  generation: 0,
  searchTimer: null,
  previewTimer: null,
  saveTimer: null,
  // The note in the editor and whether its fields hold changes not yet stored.
  edited: null,
  changed: false,
  flush: null,
  ctx: null,
};

const untitled = () => pickText("Unbenannte Notiz", "Untitled Note");

// --- Markdown -------------------------------------------------------------------------------

const SCHEME_LINK = /https?:\/\/(?:(?!&quot;|&#39;|&lt;|&gt;)[^\s<>])+/gi;

function formatInline(text) {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code class="bv-inline-code">$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^*]+)\*/g, "<em>$1</em>")
    .replace(SCHEME_LINK, (url) => `<a class="bv-ext-link" data-ext-url="${url}">${url}</a>`);
}

export function renderMarkdownPreview(text) {
  const source = String(text ?? "").replace(/\r\n/g, "\n");
  const lines = source === "" ? [] : source.split("\n");
  let html = "";
  let openList = false;
  let inCode = false;
  let checkIndex = 0;
  const closeList = () => {
    if (openList) html += "</ul>";
    openList = false;
  };
  const openListAs = (kind) => {
    if (!openList) html += `<ul class="${kind}">`;
    openList = true;
  };
  for (const line of lines) {
    if (isFence(line)) {
      closeList();
      html += inCode ? "</code></pre>" : '<pre class="bv-md-pre"><code>';
      inCode = !inCode;
      continue;
    }
    if (inCode) {
      html += `${escapeHtml(line)}\n`;
      continue;
    }
    const check = CHECK_LINE.exec(line);
    if (check) {
      openListAs("bv-md-checklist");
      const done = check[2] !== " ";
      html += `<li${done ? ' class="done"' : ""}><input type="checkbox" data-md-check="${checkIndex}"${done ? " checked" : ""}> <span>${formatInline(check[3].trim())}</span></li>`;
      checkIndex += 1;
      continue;
    }
    const bullet = BULLET_LINE.exec(line);
    if (bullet) {
      openListAs("bv-md-list");
      html += `<li>${formatInline(bullet[1])}</li>`;
      continue;
    }
    closeList();
    const trimmed = line.trim();
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    if (heading) html += `<h${heading[1].length}>${formatInline(heading[2])}</h${heading[1].length}>`;
    else if (/^-{3,}$/.test(trimmed)) html += '<hr class="bv-md-hr">';
    else if (trimmed.startsWith("> ")) html += `<blockquote class="bv-md-quote">${formatInline(trimmed.slice(2))}</blockquote>`;
    else if (trimmed === "") html += '<div class="bv-md-spacer"></div>';
    else html += `<p>${formatInline(line)}</p>`;
  }
  closeList();
  if (inCode) html += "</code></pre>";
  if (html === "") return `<p class="bv-md-hint">${escapeHtml(pickText("Beginnen Sie links mit dem Schreiben (Markdown wird live formatiert) ...", "Start typing on the left (Markdown formats live) ..."))}</p>`;
  return html;
}

// The body with the checklist line numbered `index` (outside code blocks) ticked or cleared.
function toggleChecklistLine(body, index, done) {
  let inCode = false;
  let seen = 0;
  const lines = String(body).replace(/\r\n/g, "\n").split("\n");
  for (let i = 0; i < lines.length; i++) {
    if (isFence(lines[i])) {
      inCode = !inCode;
      continue;
    }
    if (inCode || !CHECK_LINE.test(lines[i])) continue;
    if (seen++ === index) {
      lines[i] = lines[i].replace(/\[[ xX]\]/, done ? "[x]" : "[ ]");
      break;
    }
  }
  return lines.join("\n");
}

export function noteSnippet(body) {
  const text = String(body ?? "")
    .replace(/[#*`[\]]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, SNIPPET_CHARS);
  return text || pickText("Leer", "Empty");
}

// --- Saving ---------------------------------------------------------------------------------

function clearTimers() {
  for (const name of ["searchTimer", "previewTimer", "saveTimer"]) {
    clearTimeout(view[name]);
    view[name] = null;
  }
}

function showSaveState(kind) {
  const box = document.getElementById("noteSaveState");
  if (!box) return;
  const [icon, text] =
    kind === "saving"
      ? ["clock", pickText("Speichere ...", "Saving ...")]
      : kind === "failed"
        ? ["alertTriangle", pickText("Fehler beim Speichern", "Failed to save")]
        : ["check", pickText("Automatisch gespeichert", "Auto-saved")];
  box.dataset.state = kind;
  box.innerHTML = `<span class="bv-ico" data-icon="${icon}"></span><span>${escapeHtml(text)}</span>`;
  renderIcons(box);
}

// Stores the editor's fields when they changed; the editor reads them at this moment.
async function flushEditedNote() {
  clearTimeout(view.saveTimer);
  view.saveTimer = null;
  const ctx = view.ctx;
  if (!view.changed || !view.edited || !ctx || ctx.isLocked()) return;
  const generation = view.generation;
  const body = document.getElementById("noteBodyInput");
  const note = {
    ...view.edited,
    title: String(document.getElementById("noteTitleInput")?.value ?? view.edited.title).trim() || untitled(),
    category: String(document.getElementById("noteCatInput")?.value ?? view.edited.category ?? "").trim(),
    body: body ? body.value : view.edited.body,
    updatedAtUtc: new Date().toISOString(),
  };
  view.changed = false;
  try {
    const stored = await DesktopApi.saveNote(note);
    if (generation !== view.generation) return;
    if (view.edited?.id === stored.id) view.edited = stored;
    view.notes = view.notes.map((n) => (n.id === stored.id ? stored : n));
    if (!view.changed) showSaveState("saved");
    const row = document.querySelector(`#notesListBox [data-note-id="${CSS.escape(stored.id)}"] .bv-note-title`);
    if (row) row.textContent = stored.title || untitled();
  } catch {
    if (generation !== view.generation) return;
    view.changed = true;
    showSaveState("failed");
  }
}

function noteInput() {
  view.changed = true;
  showSaveState("saving");
  if (view.mode === "split") {
    clearTimeout(view.previewTimer);
    view.previewTimer = setTimeout(() => {
      const pane = document.getElementById("notePreviewPane");
      const body = document.getElementById("noteBodyInput");
      if (pane && body) pane.innerHTML = renderMarkdownPreview(body.value);
    }, PREVIEW_DELAY_MS);
  }
  clearTimeout(view.saveTimer);
  view.saveTimer = setTimeout(() => view.flush?.(), AUTOSAVE_DELAY_MS);
}

// --- Drawing --------------------------------------------------------------------------------

function emptyListText() {
  return view.ctx?.isEncryptionEnabled?.()
    ? pickText(
        "Noch keine Notizen. Markdown-Notizen werden automatisch gespeichert, lokal mit AES-256-GCM verschlüsselt und im 2-Wege-Sync mit brivant abgeglichen.",
        "No notes yet. Markdown notes are auto-saved, encrypted locally with AES-256-GCM, and synced two-way with brivant.",
      )
    : pickText(
        "Noch keine Notizen. Markdown-Notizen werden automatisch gespeichert und im 2-Wege-Sync mit brivant abgeglichen.",
        "No notes yet. Markdown notes are auto-saved and synced two-way with brivant.",
      );
}

function listHtml() {
  const chips = view.categories.length
    ? `<div class="bv-note-cats"><button type="button" class="bv-chip${view.category === "" ? " active" : ""}" data-note-cat="">${escapeHtml(pickText("Alle", "All"))}</button>${view.categories
        .map((c) => `<button type="button" class="bv-chip${c === view.category ? " active" : ""}" data-note-cat="${escapeHtml(c)}">${escapeHtml(c)}</button>`)
        .join("")}</div>`
    : "";
  const rows = view.notes.length
    ? view.notes
        .map((n) => {
          const category = String(n.category ?? "").trim();
          return `<button type="button" class="bv-note-row${n.id === view.selectedId ? " selected" : ""}" data-note-id="${escapeHtml(n.id)}">
            <span class="bv-note-head"><span class="bv-note-title">${escapeHtml(n.title || untitled())}</span><span class="bv-note-time">${escapeHtml(formatListTime(n.updatedAtUtc))}</span></span>
            <span class="bv-note-snippet">${escapeHtml(noteSnippet(n.body))}</span>
            ${category ? `<span class="bv-tag">${escapeHtml(category)}</span>` : ""}
          </button>`;
        })
        .join("")
    : `<p class="bv-note-empty">${escapeHtml(emptyListText())}</p>`;
  return `${chips}<div id="notesListBox" class="bv-note-list">${rows}</div>`;
}

const TOOLBAR = [
  ["data-md-ins", "# ", "H1", "Überschrift 1", "Heading 1"],
  ["data-md-ins", "## ", "H2", "Überschrift 2", "Heading 2"],
  ["data-md-wrap", "**", '<span class="bv-ico" data-icon="bold"></span>', "Fett", "Bold"],
  ["data-md-wrap", "*", '<span class="bv-ico" data-icon="italic"></span>', "Kursiv", "Italic"],
  ["data-md-wrap", "`", '<span class="bv-ico" data-icon="code"></span>', "Code", "Code"],
  ["data-md-ins", "- [ ] ", '<span class="bv-ico" data-icon="checkSquare"></span>', "Checkliste", "Checklist"],
  ["data-md-ins", "- ", '<span class="bv-ico" data-icon="list"></span>', "Aufzählung", "Bullet list"],
];
const MODES = [
  ["edit", "Editor", "Editor"],
  ["split", "Geteilt", "Split"],
  ["preview", "Vorschau", "Preview"],
];

function editorHtml(note) {
  const toolbar = TOOLBAR.map(([attr, value, face, de, en]) => `<button type="button" class="bv-md-tool" ${attr}="${escapeHtml(value)}" title="${escapeHtml(pickText(de, en))}">${face}</button>`).join("");
  const modes = MODES.map(([mode, de, en]) => `<button type="button" class="bv-chip${view.mode === mode ? " active" : ""}" data-note-mode="${mode}">${escapeHtml(pickText(de, en))}</button>`).join("");
  const body =
    view.mode === "preview"
      ? ""
      : `<textarea id="noteBodyInput" class="bv-md-input" spellcheck="false" placeholder="${escapeHtml(pickText("Schreiben Sie in Markdown (# Überschrift, **Fett**, - [ ] Aufgabe) - wird automatisch gespeichert ...", "Write in Markdown (# Heading, **Bold**, - [ ] Task) - auto-saved ..."))}">${escapeHtml(note.body ?? "")}</textarea>`;
  const preview = view.mode === "edit" ? "" : `<div id="notePreviewPane" class="bv-md-preview">${renderMarkdownPreview(note.body)}</div>`;
  return `<div class="bv-note-editor">
    <div class="bv-note-editor-head">
      <input id="noteTitleInput" class="bv-note-title-input" type="text" value="${escapeHtml(note.title ?? "")}" placeholder="${escapeHtml(pickText("Titel der Notiz ...", "Note title ..."))}">
      <span id="noteSaveState" class="bv-note-save-state"></span>
    </div>
    <div class="bv-note-editor-bar">
      <input id="noteCatInput" class="bv-note-cat-input" type="text" value="${escapeHtml(note.category ?? "")}" placeholder="${escapeHtml(pickText("Kategorie ...", "Category ..."))}">
      <div class="bv-md-toolbar">${toolbar}</div>
      <div class="bv-note-modes">${modes}</div>
      <button id="btnDeleteNote" type="button" class="bv-icon-btn" title="${escapeHtml(pickText("Notiz löschen", "Delete note"))}"><span class="bv-ico" data-icon="trash"></span></button>
    </div>
    <div class="bv-md-workspace mode-${view.mode}">${body}${preview}</div>
  </div>`;
}

function welcomeHtml() {
  return `<div class="bv-suite-empty">
    <span class="bv-ico" data-icon="note"></span>
    <h3>${escapeHtml(pickText("Markdown-Notizen (Auto-Save + 2-Wege-Sync)", "Markdown Notes (Auto-Save + Two-Way Sync)"))}</h3>
    <p>${escapeHtml(pickText("Notizen in Markdown mit Live-Vorschau, Checklisten und Kategorien; jede Änderung wird kurz danach gespeichert.", "Notes in Markdown with a live preview, checklists and categories; every change is saved shortly after."))}</p>
    <button id="btnNewNoteEmpty" type="button" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Erste Notiz erstellen", "Create First Note"))}</button>
  </div>`;
}

export async function renderNotesView(ctx) {
  view.ctx = ctx;
  const root = document.getElementById("tabNotes");
  if (!root || ctx.isLocked()) return;
  const generation = view.generation;
  const search = document.getElementById("noteSearchInput");
  const caret = search && document.activeElement === search ? search.selectionStart : null;
  let answer = [];
  try {
    answer = await DesktopApi.listNotes(view.search.trim() === "" ? null : view.search);
  } catch {
    answer = [];
  }
  if (generation !== view.generation || ctx.isLocked()) return;
  if (!Array.isArray(answer)) answer = [];
  view.categories = [...new Set(answer.map((n) => String(n.category ?? "").trim()).filter(Boolean))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  view.notes = view.category ? answer.filter((n) => String(n.category ?? "").trim() === view.category) : answer;
  if (!view.notes.some((n) => n.id === view.selectedId)) view.selectedId = view.notes[0]?.id ?? null;
  const selected = view.notes.find((n) => n.id === view.selectedId) ?? null;
  view.edited = selected ? { ...selected } : null;
  view.changed = false;
  view.flush = selected ? flushEditedNote : null;

  root.innerHTML = `<div class="bv-suite-page-flex bv-notes-page">
    <div class="bv-suite-top-bar">
      <span class="bv-ico" data-icon="note"></span>
      <h2>${escapeHtml(translateKey("desktop.notes", pickText("Notizen", "Notes")))}</h2>
      <span class="bv-tag">${view.notes.length}</span>
      <input id="noteSearchInput" class="bv-input bv-note-search" type="search" value="${escapeHtml(view.search)}" placeholder="${escapeHtml(pickText("Notizen durchsuchen ...", "Search notes ..."))}">
      <button id="btnNewNote" type="button" class="bv-btn bv-btn-primary"><span class="bv-ico" data-icon="plus"></span><span>${escapeHtml(pickText("Neue Notiz", "New Note"))}</span></button>
    </div>
    <div class="bv-two-pane-suite">
      <div class="bv-suite-list-pane">${listHtml()}</div>
      <div class="bv-suite-editor-pane">${selected ? editorHtml(selected) : welcomeHtml()}</div>
    </div>
  </div>`;
  if (selected) showSaveState("saved");
  renderIcons(root);
  wireView(root);
  if (caret !== null) {
    const field = document.getElementById("noteSearchInput");
    field.focus();
    field.setSelectionRange(caret, caret);
  }
}

// --- Actions --------------------------------------------------------------------------------

async function redrawAfterFlush(change) {
  await view.flush?.();
  change();
  await renderNotesView(view.ctx);
}

function insertAtCaret(area, text) {
  const start = area.selectionStart;
  const before = area.value.slice(0, start);
  const prefix = before === "" || before.endsWith("\n") ? "" : "\n";
  area.setRangeText(prefix + text, start, area.selectionEnd, "end");
}

function wrapSelection(area, mark) {
  const { selectionStart: start, selectionEnd: end } = area;
  const inner = start === end ? "Text" : area.value.slice(start, end);
  area.setRangeText(mark + inner + mark, start, end, "end");
  area.setSelectionRange(start + mark.length, start + mark.length + inner.length);
}

function accountForNewNotes(ctx) {
  return ctx.getActiveBrivantAccount() ?? ctx.getAccounts()[0] ?? null;
}

async function createNote() {
  const ctx = view.ctx;
  const account = accountForNewNotes(ctx);
  if (!account) {
    ctx.showToast(pickText("Bitte verbinden Sie zuerst ein Konto, um Notizen zuzuordnen.", "Please connect an account first to associate notes."));
    ctx.openAccountModal(true);
    return;
  }
  await view.flush?.();
  const generation = view.generation;
  const stored = await DesktopApi.saveNote({
    id: "",
    accountId: account.id,
    remoteHref: null,
    title: pickText("Neue Notiz", "New Note"),
    body: pickText("## Übersicht\n\n- [ ] Ersten Punkt erledigen\n", "## Overview\n\n- [ ] Complete first item\n"),
    category: view.category,
    updatedAtUtc: new Date().toISOString(),
  });
  if (generation !== view.generation) return;
  view.selectedId = stored.id;
  await renderNotesView(ctx);
  const title = document.getElementById("noteTitleInput");
  title?.focus();
  title?.select();
}

async function deleteSelectedNote() {
  const id = view.selectedId;
  if (!id) return;
  clearTimeout(view.saveTimer);
  view.saveTimer = null;
  view.changed = false;
  view.flush = null;
  await DesktopApi.deleteNote(id);
  view.selectedId = null;
  view.ctx.showToast(pickText("Notiz gelöscht.", "Note deleted."));
  await renderNotesView(view.ctx);
}

function wireView(root) {
  root.querySelector("#noteSearchInput")?.addEventListener("input", (event) => {
    clearTimeout(view.searchTimer);
    const text = event.target.value;
    view.searchTimer = setTimeout(() => redrawAfterFlush(() => (view.search = text)), SEARCH_DELAY_MS);
  });
  root.querySelector("#btnNewNote")?.addEventListener("click", createNote);
  root.querySelector("#btnNewNoteEmpty")?.addEventListener("click", createNote);
  root.querySelector("#btnDeleteNote")?.addEventListener("click", deleteSelectedNote);
  for (const chip of root.querySelectorAll("[data-note-cat]")) chip.addEventListener("click", () => redrawAfterFlush(() => (view.category = chip.dataset.noteCat)));
  for (const row of root.querySelectorAll("[data-note-id]")) row.addEventListener("click", () => redrawAfterFlush(() => (view.selectedId = row.dataset.noteId)));
  for (const button of root.querySelectorAll("[data-note-mode]")) button.addEventListener("click", () => redrawAfterFlush(() => (view.mode = button.dataset.noteMode)));
  for (const id of ["noteTitleInput", "noteCatInput", "noteBodyInput"]) root.querySelector(`#${id}`)?.addEventListener("input", noteInput);
  const area = root.querySelector("#noteBodyInput");
  for (const button of root.querySelectorAll("[data-md-ins], [data-md-wrap]")) {
    button.addEventListener("mousedown", (event) => event.preventDefault());
    button.addEventListener("click", () => {
      if (!area) return;
      area.focus();
      if (button.dataset.mdIns !== undefined) insertAtCaret(area, button.dataset.mdIns);
      else wrapSelection(area, button.dataset.mdWrap);
      noteInput();
    });
  }
  root.querySelector("#notePreviewPane")?.addEventListener("change", (event) => {
    const box = event.target.closest?.("[data-md-check]");
    if (!box || !view.edited) return;
    const body = toggleChecklistLine(area ? area.value : view.edited.body, Number(box.dataset.mdCheck), box.checked);
    if (area) area.value = body;
    view.edited = { ...view.edited, body };
    box.closest("li")?.classList.toggle("done", box.checked);
    noteInput();
  });
}

// --- Entry points of the main window --------------------------------------------------------

export async function selectNoteById(id) {
  await view.flush?.();
  view.selectedId = id;
}

export function resetNotesView() {
  view.generation += 1;
  clearTimers();
  Object.assign(view, { notes: [], categories: [], selectedId: null, search: "", category: "", edited: null, changed: false, flush: null });
}
