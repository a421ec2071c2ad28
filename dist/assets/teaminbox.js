// The team inbox tab: shared mailboxes of the collaboration server worked on as a team,
// in three panes (mailboxes, conversations, detail with status, priority, assignee and
// internal notes). Every load remembers the account, mailbox and conversation it was
// asked for: every choice starts a new load, and an older load's answer is not drawn.
// Note links are drawn only for http and https addresses and opened by the window's own
// link handler, through the shell's URL opener.
import { DesktopApi, escapeHtml, formatListTime, iconSvg, pickText, translateKey } from "./themeEngine.js";
import { miniMarkdown, renderConnectPage, serverAccountSelector, wireServerAccountSelector } from "./context.js";
import { listIn } from "./preview.js";

const POLL_MS = 15_000;

const STATUS_LABELS = {
  open: ["Offen", "Open"],
  in_progress: ["In Bearbeitung", "In Progress"],
  inprogress: ["In Bearbeitung", "In Progress"],
  waiting: ["Wartend", "Waiting"],
  closed: ["Erledigt", "Resolved"],
  resolved: ["Erledigt", "Resolved"],
};
const PRIORITY_LABELS = { urgent: ["Dringend", "Urgent"], high: ["Hoch", "High"], low: ["Niedrig", "Low"] };
const FILTER_CHIPS = [
  ["", "Alle", "All"],
  ["open", "Offen", "Open"],
  ["in_progress", "In Arbeit", "In Progress"],
  ["waiting", "Wartend", "Waiting"],
  ["closed", "Erledigt", "Resolved"],
];
const STATUS_OPTIONS = [
  ["open", "Offen", "Open"],
  ["in_progress", "In Bearbeitung", "In Progress"],
  ["waiting", "Wartend", "Waiting"],
  ["closed", "Erledigt", "Resolved"],
];
const PRIORITY_OPTIONS = [
  ["low", "Niedrig", "Low"],
  ["normal", "Normal", "Normal"],
  ["high", "Hoch", "High"],
  ["urgent", "Dringend", "Urgent"],
];

const initialState = () => ({
  mailboxes: [],
  mailboxKey: null,
  statusFilter: "",
  conversations: [],
  threadKey: null,
  detail: null,
  errorText: null,
  pollTimer: null,
  ctx: null,
  generation: 0,
  accountId: null,
});

let state = initialState();
let root = null;

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const enc = encodeURIComponent;
const errText = (err) => str(err?.message ?? err);
const toast = (text) => state.ctx?.showToast(text);

const statusLabel = (status) => {
  const value = str(status);
  if (!value) return pickText("Offen", "Open");
  const pair = STATUS_LABELS[value];
  return pair ? pickText(...pair) : value;
};
const priorityLabel = (priority) => pickText(...(PRIORITY_LABELS[str(priority)] ?? ["Normal", "Normal"]));

const mailboxKeyOf = (m) => str(m.mailboxId) || str(m.principalId);
const threadPath = (key) => `/api/mail/team-inbox/threads/${enc(key)}`;

export async function renderTeamInboxView(ctx, host = document.getElementById("tabTeamInbox")) {
  state.ctx = ctx;
  root = host;
  await loadAndRender();
}

export function resetTeamInboxView() {
  stopTeamInboxPolling();
  const generation = state.generation + 1;
  state = initialState();
  state.generation = generation;
}

export function stopTeamInboxPolling() {
  clearInterval(state.pollTimer);
  state.pollTimer = null;
}

const api = (method, path, body = null) => DesktopApi.bvApiRequest(state.accountId, method, path, body);

async function loadAndRender() {
  const ctx = state.ctx;
  if (!ctx || ctx.isLocked()) return;
  const account = ctx.getActiveBrivantAccount();
  if (!account) {
    stopTeamInboxPolling();
    renderConnectPage(root, ctx, {
      icon: "teamInbox",
      headerTitle: translateKey("desktop.teamInbox", pickText("Team-Inbox", "Team Inbox")),
      title: pickText("Team-Inbox (Geteilte Postfächer)", "Team Inbox (Shared Mailboxes)"),
      subtitle: pickText("Verbinden Sie ein brivant-Konto, um geteilte Postfächer im Team zu bearbeiten.", "Connect a brivant account to work shared mailboxes as a team."),
      highlights: [
        pickText("Status-Workflow: offen, in Bearbeitung, wartend, erledigt", "Status workflow: open, in progress, waiting, resolved"),
        pickText("Zuweisung und Prioritäten", "Assignment and priorities"),
        pickText("Interne Team-Notizen", "Internal team notes"),
        pickText("SLA-Fristen im Blick", "SLA deadlines at a glance"),
      ],
    });
    return;
  }
  if (state.accountId !== account.id) {
    Object.assign(state, { mailboxes: [], mailboxKey: null, conversations: [], threadKey: null, detail: null, accountId: account.id });
  }
  // Every load is the newest request: whatever an older one brings back is dropped.
  const generation = ++state.generation;
  const current = () => generation === state.generation && !ctx.isLocked() && ctx.getActiveBrivantAccount()?.id === account.id;
  state.errorText = null;
  try {
    const mailboxes = listIn(await api("GET", "/api/mail/team-inbox/mailboxes"), ["mailboxes"]).filter(isObject);
    if (!current()) return;
    state.mailboxes = mailboxes;
    if (!mailboxes.some((m) => mailboxKeyOf(m) === state.mailboxKey)) state.mailboxKey = mailboxes.length ? mailboxKeyOf(mailboxes[0]) : null;
    if (state.mailboxKey) {
      const query = `mailboxId=${enc(state.mailboxKey)}${state.statusFilter ? `&status=${enc(state.statusFilter)}` : ""}`;
      const conversations = listIn(await api("GET", `/api/mail/team-inbox/threads?${query}`), ["threads"]).filter(isObject);
      if (!current()) return;
      state.conversations = conversations;
      if (!conversations.some((c) => str(c.threadKey) === state.threadKey)) state.threadKey = null;
      state.threadKey ??= conversations.length ? str(conversations[0].threadKey) : null;
      if (state.threadKey) {
        const answer = await api("GET", `${threadPath(state.threadKey)}?mailboxId=${enc(state.mailboxKey)}`);
        if (!current()) return;
        state.detail = isObject(answer?.thread) ? answer.thread : isObject(answer) ? answer : null;
      } else state.detail = null;
    } else {
      state.conversations = [];
      state.threadKey = null;
      state.detail = null;
    }
  } catch (err) {
    if (!current()) return;
    state.errorText = errText(err);
  }
  if (!current()) return;
  render();
  state.pollTimer ??= setInterval(pollPass, POLL_MS);
}

function pollPass() {
  const ctx = state.ctx;
  if (!ctx || ctx.isLocked() || ctx.isOffline() || ctx.getActiveTab() !== "teaminbox") return;
  if (document.activeElement?.matches?.("textarea, input, select")) return;
  if (str(root?.querySelector("#tiNoteBody")?.value) !== "") return;
  loadAndRender();
}

function mailboxRows() {
  if (state.errorText) return `<div class="bv-alert-err">${escapeHtml(state.errorText)}</div>`;
  if (state.mailboxes.length === 0) return `<div class="bv-ti-empty">${escapeHtml(pickText("Keine geteilten Team-Postfächer für dieses Konto freigeschaltet.", "No shared team mailboxes enabled for this account."))}</div>`;
  return state.mailboxes
    .map((m) => {
      const key = mailboxKeyOf(m);
      const open = Number(m.openCount) > 0 ? `<span class="bv-chat-unread">${Math.floor(Number(m.openCount))}</span>` : "";
      return `<button type="button" class="bv-ti-row${key === state.mailboxKey ? " active" : ""}" data-ti-mb="${escapeHtml(key)}">${iconSvg("inbox", 14)}<span class="bv-ti-name">${escapeHtml(str(m.displayName) || str(m.email))}</span>${open}</button>`;
    })
    .join("");
}

function conversationRows() {
  if (state.conversations.length === 0) return `<div class="bv-ti-empty">${escapeHtml(pickText("Keine Vorgänge in dieser Ansicht.", "No conversations in this view."))}</div>`;
  return state.conversations
    .map((c) => {
      const key = str(c.threadKey);
      const assignee = str(c.assigneeName) || str(c.assigneeEmail) || pickText("Nicht zugewiesen", "Unassigned");
      const sla = c.slaBreached ? `<span class="bv-tag bv-tag-danger">${escapeHtml(pickText("SLA überschritten", "SLA breached"))}</span>` : "";
      return `<button type="button" class="bv-ti-conv${key === state.threadKey ? " active" : ""}" data-ti-thread="${escapeHtml(key)}">
<span class="bv-ti-conv-top"><strong>${escapeHtml(str(c.subject) || pickText("(Kein Betreff)", "(No Subject)"))}</strong><span class="bv-chat-muted">${escapeHtml(formatListTime(str(c.updatedAtUtc)))}</span></span>
<span class="bv-chat-muted">${escapeHtml(c.fromAddress)}</span>
<span class="bv-ti-tags"><span class="bv-tag bv-ti-status">${escapeHtml(statusLabel(c.status))}</span><span class="bv-tag bv-ti-prio">${escapeHtml(priorityLabel(c.priority))}</span><span class="bv-tag">${escapeHtml(assignee)}</span>${sla}</span></button>`;
    })
    .join("");
}

function detailHtml() {
  const d = state.detail;
  if (!state.threadKey || !d)
    return `<div class="bv-suite-empty">${escapeHtml(pickText("Wählen Sie links einen Vorgang aus, um Status, Zuständigkeit und interne Team-Notizen zu verwalten.", "Select a conversation on the left to manage status, assignee, and internal team notes."))}</div>`;
  const status = ["inprogress"].includes(str(d.status)) ? "in_progress" : str(d.status) === "resolved" ? "closed" : str(d.status) || "open";
  const priority = ["low", "high", "urgent"].includes(str(d.priority)) ? str(d.priority) : "normal";
  const statusOptions = STATUS_OPTIONS.map(([v, de, en]) => `<option value="${v}"${status === v ? " selected" : ""}>${escapeHtml(pickText(`Status: ${de}`, `Status: ${en}`))}</option>`).join("");
  const prioOptions = PRIORITY_OPTIONS.map(([v, de, en]) => `<option value="${v}"${priority === v ? " selected" : ""}>${escapeHtml(pickText(`Priorität: ${de}`, `Priority: ${en}`))}</option>`).join("");
  const notes = (Array.isArray(d.notes) ? d.notes.filter(isObject) : [])
    .map(
      (n) => `<div class="bv-ti-note-card"><div class="bv-ti-note-head"><strong>${escapeHtml(str(n.authorName) || str(n.authorEmail) || pickText("Teammitglied", "Team member"))}</strong><span class="bv-chat-muted">${escapeHtml(formatListTime(str(n.createdAtUtc)))}</span>
<button type="button" class="bv-icon-btn" data-ti-del-note="${escapeHtml(n.id)}" aria-label="${escapeHtml(pickText("Notiz löschen", "Delete note"))}">${iconSvg("trash", 13)}</button></div><div class="bv-ti-note-body">${miniMarkdown(n.body)}</div></div>`,
    )
    .join("");
  return `<h2 class="bv-ti-subject">${escapeHtml(str(d.subject) || pickText("(Kein Betreff)", "(No Subject)"))}</h2>
<div class="bv-chat-muted">${escapeHtml(pickText("Absender:", "Sender:"))} ${escapeHtml(str(d.fromAddress) || "-")}</div>
<div class="bv-ti-meta"><select id="tiStatusSel" class="bv-input">${statusOptions}</select><select id="tiPrioSel" class="bv-input">${prioOptions}</select>
<input id="tiAssigneeInput" class="bv-input" type="email" value="${escapeHtml(d.assigneeEmail)}" placeholder="${escapeHtml(pickText("Zuständig (E-Mail)", "Assignee (Email)"))}">
<button id="btnTiSaveMeta" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Aktualisieren", "Update"))}</button></div>
<h3 class="bv-ti-notes-title">${iconSvg("lock", 14)} ${escapeHtml(pickText("Interne Team-Notizen (nur für Ihr Team sichtbar)", "Internal Team Notes (visible to your team only)"))}</h3>
${notes || `<div class="bv-chat-muted">${escapeHtml(pickText("Noch keine internen Notizen zu diesem Vorgang.", "No internal notes for this conversation yet."))}</div>`}
<form id="tiNoteForm" class="bv-chat-form"><textarea id="tiNoteBody" class="bv-input" rows="3" required placeholder="${escapeHtml(pickText("Interne Notiz oder @Erwähnung für Kollegen hinzufügen ...", "Add an internal note or @mention a colleague ..."))}"></textarea>
<div class="bv-row"><button type="submit" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Notiz speichern", "Save note"))}</button></div></form>`;
}

function render() {
  if (!root || state.ctx.isLocked()) return;
  const chips = FILTER_CHIPS.map(
    ([v, de, en]) => `<button type="button" class="bv-chat-chip${state.statusFilter === v ? " active" : ""}" data-ti-st="${v}">${escapeHtml(pickText(de, en))}</button>`,
  ).join("");
  root.innerHTML = `<div class="bv-suite-page-flex bv-ti">
  <div class="bv-suite-top-bar">${iconSvg("teamInbox", 18)}<span class="bv-chat-title">${escapeHtml(translateKey("desktop.teamInbox", pickText("Team-Inbox", "Team Inbox")))}</span><span class="bv-preview-spacer"></span>${serverAccountSelector(state.ctx, "tiAccountPicker")}</div>
  <div class="bv-three-pane-suite">
    <aside class="bv-suite-sidebar"><div class="bv-chat-sec-title">${escapeHtml(pickText("Geteilte Postfächer", "Shared Mailboxes"))} (${state.mailboxes.length})</div>${mailboxRows()}</aside>
    <section class="bv-suite-list-pane"><div class="bv-ti-list-head"><div class="bv-chat-sec-title">${escapeHtml(pickText("Vorgänge", "Conversations"))} (${state.conversations.length})</div><div id="tiFilterBar" class="bv-chat-chips">${chips}</div></div>${conversationRows()}</section>
    <section class="bv-suite-detail-pane bv-ti-detail">${detailHtml()}</section>
  </div>
</div>`;
  wire();
}

async function saveMeta() {
  const { mailboxKey, threadKey } = state;
  const assignee = str(root.querySelector("#tiAssigneeInput")?.value).trim();
  const body = {
    mailboxId: mailboxKey,
    status: root.querySelector("#tiStatusSel")?.value ?? "open",
    priority: root.querySelector("#tiPrioSel")?.value ?? "normal",
    assigneeEmail: assignee || null,
    clearAssignee: assignee === "",
  };
  try {
    await api("PUT", threadPath(threadKey), body);
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(pickText("Team-Inbox Vorgang aktualisiert.", "Team Inbox conversation updated."));
  await loadAndRender();
}

async function postNote() {
  const { mailboxKey, threadKey } = state;
  const field = root.querySelector("#tiNoteBody");
  const text = str(field?.value).trim();
  if (!text) return;
  const d = state.detail ?? {};
  try {
    await api("POST", `${threadPath(threadKey)}/notes`, { mailboxId: mailboxKey, body: text, subject: str(d.subject) || null, fromAddress: str(d.fromAddress) || null });
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (field) field.value = "";
  toast(pickText("Interne Team-Notiz gespeichert.", "Internal team note saved."));
  await loadAndRender();
}

async function deleteNote(noteId) {
  try {
    await api("DELETE", `${threadPath(state.threadKey)}/notes/${enc(noteId)}?mailboxId=${enc(state.mailboxKey)}`);
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(pickText("Notiz gelöscht.", "Note deleted."));
  await loadAndRender();
}

function onClick(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const mailbox = target.closest("[data-ti-mb]");
  if (mailbox) {
    state.mailboxKey = mailbox.dataset.tiMb;
    state.threadKey = null;
    state.detail = null;
    return loadAndRender();
  }
  const chip = target.closest("[data-ti-st]");
  if (chip) {
    state.statusFilter = chip.dataset.tiSt;
    return loadAndRender();
  }
  const conversation = target.closest("[data-ti-thread]");
  if (conversation) {
    state.threadKey = conversation.dataset.tiThread;
    return loadAndRender();
  }
  const del = target.closest("[data-ti-del-note]");
  if (del) return deleteNote(del.dataset.tiDelNote);
  if (target.closest("#btnTiSaveMeta")) return saveMeta();
}

function wire() {
  wireServerAccountSelector(root, "tiAccountPicker", state.ctx, () => loadAndRender());
  if (root.dataset.tiWired === "1") return;
  root.dataset.tiWired = "1";
  root.addEventListener("click", onClick);
  root.addEventListener("submit", (event) => {
    if (event.target.id !== "tiNoteForm") return;
    event.preventDefault();
    postNote();
  });
}
