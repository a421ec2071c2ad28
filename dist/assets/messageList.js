// The message list of the mail workspace: loading what the folder pane selected (a local
// folder, the snoozed or label views, a remote folder of the server, a search), cards or
// a table with movable columns, date groups and conversations, virtual scrolling above
// 120 items, paging, the multi-selection by mouse and keys, search, filter chips and the
// list toolbar. Loads carry generations: only the newest answer is drawn.
import {
  DesktopApi,
  avatarColor,
  defaultTableCols,
  escapeHtml,
  formatBytes,
  formatListTime,
  getLocaleTag,
  iconSvg,
  initialsOf,
  isSafeDataImage,
  normalizeHex,
  pickText,
  translateKey,
} from "./themeEngine.js";
import { folderDisplayName, listIn } from "./preview.js";
import { labelPillHtml } from "./messageView.js";
import {
  accountColor,
  closeContextMenu,
  columnEdgeAt,
  followColumnMove,
  followColumnResize,
  hasNoAccounts,
  hideColumnGrip,
  exitPstMode,
  isLocked,
  isPstMode,
  lockGeneration,
  openContextMenu,
  remoteFolderById,
  setTableListWidth,
  showColumnGrip,
  showToast,
  state,
  switchTab,
  findMessageRow,
  getActiveBrivantAccount,
  isUnifiedInboxShowing,
  jumpToSource,
  layoutMailGrid,
  loadUnifiedList,
  openBulkContextMenu,
  openMessageContextMenu,
  openMoveDialog,
  reloadMailWorkspace,
  renderBulkBar,
  renderOutboxView,
  renderUnifiedSourceBar,
  runBulkAction,
  runHoverAction,
  runPaneAction,
  uiPrefs,
  updateUiPrefs,
  withPowerTools,
  workspaceHooks,
} from "./main.js";

const PAGE_SIZE = 200;
const MAX_PAGE_ROWS = 500;
const VIRTUAL_ABOVE = 120;
const OVERSCAN = 24;
const SEARCH_DELAY_MS = 80;
const PHOTO_REFRESH_MS = 300_000;
const CARD_HEIGHT = { comfortable: 96, compact: 68 };
const TABLE_ROW_HEIGHT = { comfortable: 30, compact: 24 };
const TABLE_HEADER_HEIGHT = 32;
const DATE_HEADER_HEIGHT = 26;
const DRAG_TYPE = "application/x-bv-msgs";
const FOCUSED_PATTERN = /newsletter|noreply|no-reply|notification|digest|marketing|promo/i;
const TABLE_COLUMNS = ["flag", "attach", "source", "from", "subject", "labels", "date", "size"];
const FIXED_COLUMNS = new Set(["chk", "flag", "attach"]);
const FIXED_WIDTH = { chk: 28, flag: 22, attach: 20 };
const COL_CLASS = { chk: "col-chk", flag: "col-flag", attach: "col-att", source: "col-src", from: "col-from", subject: "col-subj", labels: "col-lbl", date: "col-date", size: "col-size" };
const COL_SORT = { flag: "flagged_first", source: "source", from: "from", subject: "subject", date: "date", size: "size" };

const list = {
  generation: 0,
  items: [],
  visibleOrder: [],
  // Set above 120 items: mode, items, rowHeight, headerHeight, start, end, offsets (cards).
  virtual: null,
  draggingIds: null,
  photos: new Map(),
  photosAt: 0,
  searchTimer: null,
  brush: null,
  swallowNextClick: false,
  ignoreNextChange: false,
  frameQueued: false,
  wired: false,
  // What the drawn rows show (selection, search, filter, order, mode), to tell a reload
  // from another view.
  view: null,
  // Whether the drawn rows are the unified inbox's (they carry source pills).
  unified: false,
};

const $ = (id) => document.getElementById(id);
// Icons are drawn into the row's markup at once: a second pass over every placeholder
// would cost each scroll step as much as building the rows.
const icon = (name, size = 14) => `<span class="bv-ico" data-icon="${name}" data-size="${size}">${iconSvg(name, size)}</span>`;
const collator = () => new Intl.Collator(getLocaleTag(), { sensitivity: "base" });
const timeOf = (row) => {
  const t = Date.parse(String(row?.receivedAtUtc ?? ""));
  return Number.isFinite(t) ? t : 0;
};
const isDraft = (row) => String(row?.folderSpecialUse ?? "").toLowerCase() === "drafts";
const rowById = (id) => state.messages.find((m) => m.id === id);
const density = () => (uiPrefs().listDensity === "compact" ? "compact" : "comfortable");

// --- Pure helpers ------------------------------------------------------------------------

// Client-side order of the rows the store did not sort: remote folders, server search,
// the unified inbox. Ties and unknown keys fall back to newest first.
export function sortRowsOnClient(rows, sortKey) {
  const compare = collator().compare;
  const text = (row) => {
    if (sortKey.startsWith("source_")) return String(row.sourceLabel || row.folderName || row.accountEmail || "");
    if (sortKey.startsWith("from_")) return String(row.fromName || row.fromAddr || "");
    return String(row.subject ?? "");
  };
  const newest = (a, b) => timeOf(b) - timeOf(a);
  const descending = sortKey.endsWith("_desc");
  const primary = (() => {
    if (sortKey === "date_asc") return (a, b) => timeOf(a) - timeOf(b);
    if (/^(source|from|subject)_(asc|desc)$/.test(sortKey)) return (a, b) => (descending ? -1 : 1) * compare(text(a), text(b));
    if (sortKey === "size_desc" || sortKey === "size_asc") return (a, b) => (descending ? -1 : 1) * ((Number(a.sizeBytes) || 0) - (Number(b.sizeBytes) || 0));
    if (sortKey === "flagged_first") return (a, b) => Number(!!b.isFlagged) - Number(!!a.isFlagged);
    return () => 0;
  })();
  return [...rows].sort((a, b) => primary(a, b) || newest(a, b));
}

const SUBJECT_PREFIX = /^\s*(?:re|aw|wg|fw|fwd)\s*(?:\[\d+\])?\s*:/i;

export function normalizeSubject(subject) {
  let text = String(subject ?? "");
  for (let i = 0; i < 6 && SUBJECT_PREFIX.test(text); i++) text = text.replace(SUBJECT_PREFIX, "");
  return text.trim().toLowerCase();
}

// Threads in list order; a thread's latest message is its first row.
export function groupIntoThreads(rows) {
  const threads = new Map();
  for (const row of rows) {
    const subject = normalizeSubject(row.subject);
    const key = subject ? `${row.accountId}::${subject}` : `single::${row.id}`;
    let thread = threads.get(key);
    if (!thread) {
      thread = { key, latest: row, messages: [], unreadCount: 0, hasAttachments: false, hasZugferd: false, isFlagged: false };
      threads.set(key, thread);
    }
    thread.messages.push(row);
    if (!row.isRead) thread.unreadCount += 1;
    thread.hasAttachments ||= !!row.hasAttachments;
    thread.hasZugferd ||= !!row.hasZugferd;
    thread.isFlagged ||= !!row.isFlagged;
  }
  return [...threads.values()];
}

// One formatter per language: a list of thousands names a month per row.
const monthFormat = { locale: null, format: null };
function monthName(date) {
  const locale = getLocaleTag();
  if (monthFormat.locale !== locale) Object.assign(monthFormat, { locale, format: new Intl.DateTimeFormat(locale, { month: "long" }) });
  return monthFormat.format.format(date);
}

export function dateGroupLabel(text, now = new Date()) {
  const date = new Date(String(text ?? ""));
  if (Number.isNaN(date.getTime())) return pickText("Älter", "Older");
  const dayStart = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((dayStart(now) - dayStart(date)) / 86_400_000);
  if (days <= 0) return pickText("Heute", "Today");
  if (days === 1) return pickText("Gestern", "Yesterday");
  if (days <= 6) return pickText("Diese Woche", "This week");
  if (days <= 13) return pickText("Letzte Woche", "Last week");
  if (date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth()) return pickText("Diesen Monat", "This month");
  if (date.getFullYear() === now.getFullYear()) return monthName(date);
  return String(date.getFullYear());
}

// A message object of the server as a list row.
export function serverRow(message, idPrefix, extra, fullAlternatives) {
  const id = message?.id ?? message?.messageId;
  if (id === undefined || id === null || id === "") return null;
  const pick = (...values) => values.find((v) => v !== undefined && v !== null);
  return {
    id: `${idPrefix}${id}`,
    remoteUid: String(id),
    messageIdHeader: String(message.messageIdHeader ?? ""),
    subject: String(message.subject || pickText("(Kein Betreff)", "(No subject)")),
    fromName: String(message.fromName ?? ""),
    fromAddr: String(pick(message.from, message.fromAddress) ?? ""),
    toAddrs: String(message.to ?? ""),
    snippet: String(pick(message.snippet, message.preview) ?? ""),
    receivedAtUtc: String((fullAlternatives ? pick(message.receivedAtUtc, message.date) : message.receivedAtUtc) ?? new Date().toISOString()),
    isRead: (fullAlternatives ? pick(message.seen, message.isRead) : message.seen) ?? true,
    isFlagged: (fullAlternatives ? pick(message.flagged, message.isFlagged) : message.flagged) ?? false,
    hasAttachments: message.hasAttachments === true,
    hasZugferd: message.hasZugferd === true,
    sizeBytes: Number((fullAlternatives ? pick(message.sizeBytes, message.size) : message.sizeBytes) ?? 0) || 0,
    labels: Array.isArray(message.labels) ? message.labels : [],
    ...extra,
  };
}

function applyFilter(rows) {
  const keep = {
    unread: (r) => !r.isRead,
    flagged: (r) => !!r.isFlagged,
    attachments: (r) => !!r.hasAttachments,
    zugferd: (r) => !!r.hasZugferd,
  }[state.filter];
  return keep ? rows.filter(keep) : rows;
}

// --- Loading -----------------------------------------------------------------------------

function setHead(title, count) {
  if (isPstMode()) return;
  if (title !== undefined && $("activeFolderTitle")) $("activeFolderTitle").textContent = title;
  if (count !== undefined && $("activeFolderCount")) $("activeFolderCount").textContent = count;
}

// The mail list does not load while the PST explorer owns the list, and drops what a
// load started before comes back with.
export async function loadMessageList(furtherPage = false) {
  if (isLocked() || isPstMode()) return;
  if (state.viewingOutbox) return renderMessageList();
  const generation = ++list.generation;
  const lock = lockGeneration();
  const current = () => generation === list.generation && lock === lockGeneration() && !isLocked() && !isPstMode();
  const query = String(state.searchQuery ?? "").trim();
  const remote = state.activeRemoteExtraFolder;
  if (remote && !query) {
    setHead(remote.ownerLabel ? `${remote.ownerLabel} / ${remote.displayName}` : remote.displayName);
    const account = state.accounts.find((a) => a.id === remote.accountId);
    let rows = [];
    try {
      const answer = await DesktopApi.bvApiRequest(remote.accountId, "GET", remote.apiMessagesPath, null);
      if (!current()) return;
      const extra = {
        accountId: remote.accountId,
        accountEmail: String(account?.email ?? ""),
        accountColor: accountColor(account),
        folderId: remote.id,
        folderName: remote.displayName,
        folderSpecialUse: remote.specialUse,
      };
      rows = listIn(answer, ["items", "messages"]).map((m) => serverRow(m, `remote:${remote.id}:`, extra, true)).filter(Boolean);
      rows = sortRowsOnClient(applyFilter(rows), uiPrefs().listSort);
    } catch (err) {
      if (!current()) return;
      showToast(pickText(`Ordner konnte nicht vom Server geladen werden: ${err}`, `Could not load folder from server: ${err}`));
    }
    state.messages = rows;
    state.hasMoreMessages = false;
    setHead(undefined, String(rows.length));
  } else if (query) {
    setHead(pickText(`FTS5-Suche: "${query}"`, `FTS5 Search: "${query}"`));
    const started = performance.now();
    const rows = await DesktopApi.searchMessages(query, PAGE_SIZE);
    if (!current()) return;
    const ms = Math.max(1, Math.round(performance.now() - started));
    state.messages = applyFilter(Array.isArray(rows) ? rows : []);
    state.hasMoreMessages = false;
    setHead(undefined, `${state.messages.length} (${ms} ms)`);
  } else if (isUnifiedInboxShowing()) {
    setHead(translateKey("desktop.allInboxes", pickText("Alle Posteingänge", "All Inboxes")));
    // Only the store's rows count: the server's shared rows come anew with every first
    // page, and counting them would lengthen the store's page by theirs on every reload.
    const stored = state.unifiedAllMessages.filter((m) => !m.sourceIsShared).length;
    const limit = furtherPage ? PAGE_SIZE : Math.max(PAGE_SIZE, stored);
    const offset = furtherPage ? stored : 0;
    await loadUnifiedList({ furtherPage, limit, offset, sort: uiPrefs().listSort, current });
    return;
  } else {
    let filter = state.filter;
    let title;
    if (state.viewingSnoozed) {
      title = pickText("Zurückgestellt (Wiedervorlage)", "Snoozed");
      filter = "snoozed";
    } else if (state.activeLabelFilter !== null) {
      title = `Label: ${state.activeLabelFilter}`;
      filter = `label:${state.activeLabelFilter}`;
    } else {
      const folder = state.folders.find((f) => f.id === state.selectedFolderId);
      title = folder ? folderDisplayName(folder) : pickText("Ordner", "Folder");
    }
    setHead(title);
    // A reload keeps the length of what was paged in.
    const limit = furtherPage ? PAGE_SIZE : Math.max(PAGE_SIZE, state.messages.length);
    const offset = furtherPage ? state.messages.length : 0;
    const page = await listStoreRows({ folderId: state.selectedFolderId, unifiedInbox: false, filter, sort: uiPrefs().listSort }, limit, offset, current);
    if (page === null) return;
    if (furtherPage) {
      const known = new Set(state.messages.map((m) => m.id));
      state.messages = [...state.messages, ...page.filter((m) => !known.has(m.id))];
      state.hasMoreMessages = page.length === PAGE_SIZE;
    } else {
      state.messages = page;
      state.hasMoreMessages = page.length >= limit;
    }
    setHead(undefined, state.hasMoreMessages ? `${state.messages.length}+` : String(state.messages.length));
  }
  renderMessageList();
}

// `limit` rows of the store from `offset` on, in calls of at most the 500 rows the core
// answers at once, so that a reload of a list paged in past them keeps its length (the
// core's pages are sorted, so the calls join up). Answers null when the load is no
// longer current.
export async function listStoreRows(request, limit, offset, current) {
  const rows = [];
  for (;;) {
    const want = Math.min(MAX_PAGE_ROWS, limit - rows.length);
    const answer = await DesktopApi.listMessages({ ...request, limit: want, offset: offset + rows.length });
    if (!current()) return null;
    const got = Array.isArray(answer) ? answer : [];
    rows.push(...got);
    if (got.length < want || rows.length >= limit) return rows;
  }
}

// The focused inbox splits the freshly loaded rows by sender and subject once; the next
// reload shows them all again.
async function openFocusedTab(tab) {
  state.focusedTab = tab;
  await loadMessageList();
  if (tab === "all" || isLocked()) return;
  const other = (m) => FOCUSED_PATTERN.test(`${m.fromAddr ?? ""} ${m.fromName ?? ""} ${m.subject ?? ""}`);
  state.messages = state.messages.filter((m) => (tab === "other" ? other(m) : !other(m)));
  setHead(undefined, String(state.messages.length));
  renderMessageList();
}

// --- Contact photos and avatars ----------------------------------------------------------

export async function refreshContactPhotos(force = false) {
  if (isLocked()) return;
  const now = Date.now();
  if (!force && list.photosAt !== 0 && now - list.photosAt < PHOTO_REFRESH_MS) return;
  list.photosAt = now;
  const lock = lockGeneration();
  let answer;
  try {
    answer = await DesktopApi.listContactPhotoMap();
  } catch {
    return;
  }
  if (lock !== lockGeneration() || isLocked() || answer === null || typeof answer !== "object") return;
  const photos = new Map();
  for (const [address, url] of Object.entries(answer)) if (isSafeDataImage(url)) photos.set(address.trim().toLowerCase(), String(url).trim());
  list.photos = photos;
}

export function renderAvatar(name, address, size, extraStyle = "") {
  const photo = list.photos.get(String(address ?? "").trim().toLowerCase());
  const sizing = size ? `width:${size}px;height:${size}px;font-size:${Math.round(size * 0.37)}px;` : "";
  if (photo) return `<span class="bv-avatar" style="background:transparent;${sizing}${extraStyle}"><img class="bv-avatar-img" src="${escapeHtml(photo)}" alt=""></span>`;
  const color = avatarColor(String(address ?? "").trim() || name);
  return `<span class="bv-avatar" style="background:${color};${sizing}${extraStyle}">${escapeHtml(initialsOf(name, address))}</span>`;
}

// --- Drawing -----------------------------------------------------------------------------

export const labelPill = (label) => labelPillHtml(label, uiPrefs().customLabels);

function rowState(m) {
  const bulk = state.selectedBulkIds.size > 0;
  const checked = state.selectedBulkIds.has(m.id);
  const open = state.selectedMessageId === m.id;
  return { bulk, checked, open, selectedAria: bulk ? checked : open };
}

function rowClasses(base, item, s) {
  return [base, s.open ? "selected" : "", item.unread ? "unread" : "", s.checked ? "bulk-checked" : "", s.bulk ? "bulk-mode" : ""].filter(Boolean).join(" ");
}

function threadBadge(item) {
  if (item.cnt <= 1) return "";
  const tip = pickText(`${item.cnt} Nachrichten in dieser Konversation`, `${item.cnt} messages in this conversation`);
  return `<span class="bv-thread-badge" title="${escapeHtml(tip)}">${item.cnt}</span>`;
}

function snoozedUntil(m) {
  const entry = state.snoozed.find((s) => s.messageId === m.id || s.id === m.id);
  const until = new Date(String(entry?.untilUtc ?? ""));
  if (Number.isNaN(until.getTime())) return "";
  const text = until.toLocaleString(getLocaleTag(), { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
  return `<span class="bv-tag">${escapeHtml(pickText(`Bis ${text}`, `Until ${text}`))}</span>`;
}

// The row's source in the unified inbox, a button that jumps to it.
function sourcePill(m) {
  if (!list.unified) return "";
  const label = String(m.sourceLabel || m.folderName || m.accountEmail || pickText("Posteingang", "Inbox"));
  const color = normalizeHex(m.sourceColor) ?? "#2563EB";
  const tip = pickText(`Direkt zu „${label}“ springen`, `Jump directly to "${label}"`);
  return (
    `<button type="button" class="bv-usrc-pill bv-usrc-pill-btn" style="--usrc-c:${color}" data-usrc-jump="${escapeHtml(m.sourceId || `local:${m.folderId}`)}" data-usrc-msg="${escapeHtml(m.id)}" title="${escapeHtml(tip)}">` +
    `<span class="bv-usrc-dot"></span><span class="bv-usrc-lbl">${escapeHtml(label)}</span></button>`
  );
}

function cardHtml(item) {
  const m = item.m;
  const s = rowState(m);
  const sender = String(m.fromName || m.fromAddr || "");
  const badges = [];
  if (item.unread) badges.push(`<span class="bv-tag-unread" title="${escapeHtml(translateKey("desktop.filterUnread", pickText("Ungelesen", "Unread")))}"></span>`);
  badges.push(sourcePill(m));
  if (item.flagged) badges.push(`<span class="bv-msg-star" style="color:#F59E0B">${icon("star", 12)}</span>`);
  if (state.viewingSnoozed) badges.push(snoozedUntil(m));
  if (item.attach) badges.push(`<span class="bv-tag">${icon("paperclip", 11)}${escapeHtml(pickText("Anhang", "Attachment"))}</span>`);
  if (item.zugferd) badges.push('<span class="bv-tag bv-tag-zf">ZUGFeRD 2.2</span>');
  for (const label of Array.isArray(m.labels) ? m.labels : []) badges.push(labelPill(label));
  const header = item.header ? `<div class="bv-date-group-hdr">${escapeHtml(item.header)}</div>` : "";
  return (
    `${header}<div class="${rowClasses("bv-msg-row", item, s)}" data-msg-id="${escapeHtml(m.id)}" draggable="true" role="option" aria-selected="${s.selectedAria}">` +
    renderAvatar(m.fromName, m.fromAddr, undefined, list.unified ? `box-shadow:0 0 0 2px ${normalizeHex(m.sourceColor) ?? "#2563EB"};` : "") +
    `<input type="checkbox" class="bv-msg-check" data-bulk-id="${escapeHtml(m.id)}" aria-label="${escapeHtml(pickText("Nachricht auswählen", "Select message"))}"${s.checked ? " checked" : ""}>` +
    `<div class="bv-msg-main"><div class="bv-msg-top"><span class="bv-msg-from" title="${escapeHtml(m.fromAddr)}">${escapeHtml(sender)}${threadBadge(item)}</span>` +
    `<span class="bv-msg-date">${escapeHtml(formatListTime(m.receivedAtUtc))}</span></div>` +
    `<div class="bv-msg-subject">${escapeHtml(m.subject)}</div><div class="bv-msg-snippet">${escapeHtml(m.snippet)}</div>` +
    `<div class="bv-msg-badges">${badges.join("")}</div></div>${hoverActionsHtml(m)}</div>`
  );
}

// The row's hover buttons, from the preferences, at most four.
const HOVER_BUTTONS = {
  read: (m) => ["mailOpen", "", m.isRead ? translateKey("common.markAsUnread", pickText("Als ungelesen markieren", "Mark as unread")) : translateKey("common.markAsRead", pickText("Als gelesen markieren", "Mark as read"))],
  flag: (m) => ["star", m.isFlagged ? " active" : "", m.isFlagged ? pickText("Markierung entfernen", "Remove flag") : translateKey("common.flag", pickText("Markieren", "Flag"))],
  archive: () => ["archive", "", translateKey("mail.archiveBtn", pickText("Archivieren", "Archive"))],
  snooze: () => ["clock", "", pickText("Bis morgen 08:00 zurückstellen", "Snooze until tomorrow 08:00")],
  trash: () => ["trash", " danger", translateKey("common.delete", pickText("Löschen", "Delete"))],
};

function hoverActionsHtml(m) {
  const buttons = uiPrefs()
    .hoverActions.slice(0, 4)
    .filter((act) => Object.hasOwn(HOVER_BUTTONS, act))
    .map((act) => {
      const [name, extra, tip] = HOVER_BUTTONS[act](m);
      return `<button type="button" class="bv-hover-act-btn${extra}" data-hover-act="${act}" data-hover-msg="${escapeHtml(m.id)}" title="${escapeHtml(tip)}">${icon(name, 13)}</button>`;
    });
  return buttons.length ? `<div class="bv-row-hover-actions">${buttons.join("")}</div>` : "";
}

function shownColumns() {
  const prefs = uiPrefs();
  let cols = (Array.isArray(prefs.tableCols) ? prefs.tableCols : []).filter((c) => TABLE_COLUMNS.includes(c));
  if (cols.length === 0) cols = [...defaultTableCols];
  if (!state.unifiedInbox) cols = cols.filter((c) => c !== "source");
  return cols;
}

function columnHeader(id) {
  const sort = uiPrefs().listSort;
  const heads = {
    flag: [icon("star", 12), pickText("Nach Markierung sortieren · Ziehen zum Umsortieren", "Sort by flag · Drag to reorder")],
    attach: [icon("paperclip", 12), pickText("Anhänge · Ziehen zum Umsortieren", "Attachments · Drag to reorder")],
    source: [escapeHtml(pickText("Eingang", "Inbox")), pickText("Nach Eingang sortieren · Ziehen zum Umsortieren / Rand für Breite", "Sort by inbox · Drag to reorder / edge to resize")],
    from: [escapeHtml(translateKey("desktop.from", pickText("Von", "From"))), pickText("Nach Absender sortieren · Ziehen zum Umsortieren / Rand für Breite", "Sort by sender · Drag to reorder / edge to resize")],
    subject: [escapeHtml(translateKey("desktop.subject", pickText("Betreff", "Subject"))), pickText("Nach Betreff sortieren · Ziehen zum Umsortieren", "Sort by subject · Drag to reorder")],
    labels: ["Labels", pickText("Labels · Ziehen zum Umsortieren / Rand für Breite", "Labels · Drag to reorder / edge to resize")],
    date: [escapeHtml(pickText("Datum", "Date")), pickText("Nach Datum sortieren · Ziehen zum Umsortieren / Rand für Breite", "Sort by date · Drag to reorder / edge to resize")],
    size: [escapeHtml(pickText("Größe", "Size")), pickText("Nach Größe sortieren · Ziehen zum Umsortieren / Rand für Breite", "Sort by size · Drag to reorder / edge to resize")],
  };
  const [text, tip] = heads[id];
  const key = COL_SORT[id];
  const arrow = key && id !== "flag" && sort.startsWith(key) ? (sort.endsWith("_asc") ? " ▲" : " ▼") : "";
  return `<th class="${COL_CLASS[id]}" data-col-id="${id}"${key ? ` data-tbl-sort="${key}"` : ""} title="${escapeHtml(tip)}">${text}${arrow}</th>`;
}

function tableRowHtml(item, cols) {
  const m = item.m;
  const s = rowState(m);
  const cell = {
    flag: () => `<button type="button" class="bv-tbl-flag-btn${item.flagged ? " flagged" : ""}" data-hover-act="flag" data-hover-msg="${escapeHtml(m.id)}">${icon("star", 12)}</button>`,
    attach: () => (item.attach ? icon("paperclip", 12) : ""),
    source: () => sourcePill(m),
    from: () => `<span title="${escapeHtml(m.fromAddr)}">${escapeHtml(m.fromName || m.fromAddr || "")}</span>${threadBadge(item)}`,
    subject: () => `<span title="${escapeHtml(m.subject)}">${escapeHtml(m.subject)}</span>${item.zugferd ? ' <span class="bv-tag bv-tag-zf">ZUGFeRD</span>' : ""}`,
    labels: () => (Array.isArray(m.labels) ? m.labels.slice(0, 2).map(labelPill).join("") : ""),
    date: () => escapeHtml(formatListTime(m.receivedAtUtc)),
    size: () => escapeHtml(formatBytes(Number(m.sizeBytes) || 0)),
  };
  const cells = cols.map((c) => `<td class="${COL_CLASS[c]}">${cell[c]()}</td>`).join("");
  return (
    `<tr class="${rowClasses("bv-msg-row", item, s)}" data-msg-id="${escapeHtml(m.id)}" draggable="true" role="option" aria-selected="${s.selectedAria}">` +
    `<td class="col-chk"><input type="checkbox" class="bv-msg-check" data-bulk-id="${escapeHtml(m.id)}" aria-label="${escapeHtml(pickText("Nachricht auswählen", "Select message"))}"${s.checked ? " checked" : ""}></td>${cells}</tr>`
  );
}

function drawnItems() {
  const prefs = uiPrefs();
  const threads = prefs.conversationMode && !state.viewingSnoozed && !state.unifiedInbox;
  const items = threads
    ? groupIntoThreads(state.messages).map((t) => ({ m: t.latest, cnt: t.messages.length, unread: t.unreadCount > 0, flagged: t.isFlagged, attach: t.hasAttachments, zugferd: t.hasZugferd }))
    : state.messages.map((m) => ({ m, cnt: 1, unread: !m.isRead, flagged: !!m.isFlagged, attach: !!m.hasAttachments, zugferd: !!m.hasZugferd }));
  if (prefs.listViewMode !== "table" && prefs.groupByDate && prefs.listSort.startsWith("date_")) {
    let previous = null;
    const now = new Date();
    for (const item of items) {
      const group = dateGroupLabel(item.m.receivedAtUtc, now);
      if (group !== previous) item.header = group;
      previous = group;
    }
  }
  return items;
}

function emptyText() {
  if (hasNoAccounts()) return pickText("Noch kein Postfach verbunden.", "No mailbox connected yet.");
  if (state.viewingSnoozed) return pickText("Keine zurückgestellten Nachrichten vorhanden.", "No snoozed messages.");
  return pickText("Keine Nachrichten in dieser Ansicht.", "No messages in this view.");
}

function loadMoreHtml() {
  if (!state.hasMoreMessages) return "";
  return `<div class="bv-load-more-row"><button type="button" id="btnLoadMoreMsgs" class="bv-btn bv-btn-ghost">${escapeHtml(pickText(`Weitere ${PAGE_SIZE} Nachrichten laden`, `Load ${PAGE_SIZE} more messages`))}</button></div>`;
}

function tableHtml(cols, body) {
  const prefs = uiPrefs();
  const widths = prefs.tableColWidths;
  const hasWidths = cols.some((c) => widths[c] >= 36);
  const widthOf = (c) => (FIXED_WIDTH[c] ?? (widths[c] >= 36 ? widths[c] : null));
  const group = ["chk", ...cols].map((c) => `<col data-col-id="${c}" class="${COL_CLASS[c]}"${widthOf(c) ? ` style="width:${widthOf(c)}px"` : ""}>`).join("");
  const classes = ["bv-mail-table", state.unifiedInbox ? "bv-mail-table-unified" : "", hasWidths ? "bv-has-col-widths" : ""].filter(Boolean).join(" ");
  // Stored widths wider than the pane widen the table; the subject keeps at least 110 px.
  const minWidth = hasWidths ? ["chk", ...cols].reduce((sum, c) => sum + (widthOf(c) ?? (c === "subject" ? 110 : 0)), 0) : 0;
  const tip = pickText("Spalten ziehen zum Umsortieren · Rand ziehen für Breite · Rechtsklick für Spaltenauswahl", "Drag columns to reorder · Drag edge to resize · Right-click for column picker");
  return (
    `<table class="${classes}" id="mailTableView"${minWidth > 0 ? ` style="min-width:${minWidth}px"` : ""}><colgroup>${group}</colgroup>` +
    `<thead><tr id="mailTableHeadRow" title="${escapeHtml(tip)}"><th class="col-chk" data-col-id="chk"><input type="checkbox" id="tblSelectAll" class="bv-tbl-check" aria-label="${escapeHtml(pickText("Alle auswählen", "Select all"))}"></th>` +
    `${cols.map(columnHeader).join("")}</tr></thead><tbody id="mailTableBody">${body}</tbody></table>`
  );
}

const spacerRow = (cols, height) => `<tr class="bv-vspacer"><td colspan="${cols.length + 1}" style="height:${height}px;padding:0;border:0"></td></tr>`;
const spacerDiv = (height) => `<div class="bv-vspacer" style="height:${height}px"></div>`;

// The virtual list state for the current items; `cols` for the table.
function virtualState(items, cols) {
  const d = density();
  if (cols) return { mode: "table", items, cols, rowHeight: TABLE_ROW_HEIGHT[d], headerHeight: TABLE_HEADER_HEIGHT, start: 0, end: 0, offsets: null };
  const offsets = new Array(items.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < items.length; i++) offsets[i + 1] = offsets[i] + CARD_HEIGHT[d] + (items[i].header ? DATE_HEADER_HEIGHT : 0);
  return { mode: "cards", items, cols: null, rowHeight: CARD_HEIGHT[d], headerHeight: 0, start: 0, end: 0, offsets };
}

// Largest index whose offset is at or above `y`.
function bisect(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.max(0, lo);
}

function visibleRange(v) {
  const el = $("messageList");
  const top = el.scrollTop;
  const height = el.clientHeight === 0 ? 600 : Math.max(240, el.clientHeight);
  let first;
  let last;
  if (v.mode === "table") {
    first = Math.max(0, Math.floor((top - v.headerHeight) / v.rowHeight));
    last = first + Math.ceil(height / v.rowHeight) + 1;
  } else {
    first = bisect(v.offsets, top);
    last = bisect(v.offsets, top + height);
  }
  return [Math.max(0, first - OVERSCAN), Math.min(v.items.length, last + OVERSCAN + 1)];
}

// Where item `i` begins below the first item.
const topOf = (v, i) => (v.offsets ? v.offsets[i] : i * v.rowHeight);
const spacerHtml = (v, height) => (v.cols ? spacerRow(v.cols, height) : spacerDiv(height));
// A card under a date header is two elements, every other item one.
const elementsOf = (item) => (item.header ? 2 : 1);

function sliceHtml(v, from, to) {
  let html = "";
  for (let i = from; i < to; i++) html += v.cols ? tableRowHtml(v.items[i], v.cols) : cardHtml(v.items[i]);
  return html;
}

// The drawn window with the spacers that stand for the rows above and below it.
const windowHtml = (v) => spacerHtml(v, topOf(v, v.start)) + sliceHtml(v, v.start, v.end) + spacerHtml(v, topOf(v, v.items.length) - topOf(v, v.end));

function setSpacerHeight(v, spacer, height) {
  (v.cols ? spacer.firstElementChild : spacer).style.height = `${height}px`;
}

// Follows the scroll position: the rows that left the window are removed and only the
// ones that entered it are built, so a scroll step costs its new rows and no more.
function drawVirtualWindow() {
  const v = list.virtual;
  const host = v && $(v.cols ? "mailTableBody" : "bvVirtualCardsHost");
  if (!host) return;
  const [start, end] = visibleRange(v);
  if (start === v.start && end === v.end) return;
  const above = host.firstElementChild;
  const below = host.lastElementChild;
  if (start >= v.end || end <= v.start) {
    const drawn = document.createRange();
    drawn.setStartAfter(above);
    drawn.setEndBefore(below);
    drawn.deleteContents();
    below.insertAdjacentHTML("beforebegin", sliceHtml(v, start, end));
  } else {
    for (let i = v.start; i < start; i++) for (let n = elementsOf(v.items[i]); n > 0; n--) above.nextElementSibling.remove();
    for (let i = end; i < v.end; i++) for (let n = elementsOf(v.items[i]); n > 0; n--) below.previousElementSibling.remove();
    if (start < v.start) above.insertAdjacentHTML("afterend", sliceHtml(v, start, v.start));
    if (end > v.end) below.insertAdjacentHTML("beforebegin", sliceHtml(v, v.end, end));
  }
  v.start = start;
  v.end = end;
  setSpacerHeight(v, above, topOf(v, start));
  setSpacerHeight(v, below, topOf(v, v.items.length) - topOf(v, end));
  syncSelectAll();
}

export function renderMessageList() {
  const root = $("messageList");
  if (!root || isLocked() || isPstMode()) return;
  wireList(root);
  const present = new Set(state.messages.map((m) => m.id));
  for (const id of [...state.selectedBulkIds]) if (!present.has(id)) state.selectedBulkIds.delete(id);
  const prefs = uiPrefs();
  // A reload leaves the list where the user was; another view starts at its top.
  const view = JSON.stringify([
    state.selectedFolderId, state.unifiedInbox, state.unifiedSourceFilter, state.viewingSnoozed, state.activeLabelFilter,
    state.activeRemoteExtraFolder?.id ?? null, state.searchQuery ?? "", state.filter, state.focusedTab, prefs.listSort, prefs.listViewMode,
  ]);
  if (view !== list.view) {
    list.view = view;
    root.scrollTop = 0;
  }
  syncToolbar();
  list.unified = isUnifiedInboxShowing();
  renderBulkBar();
  renderUnifiedSourceBar();
  if (state.viewingOutbox) {
    list.virtual = null;
    list.items = [];
    list.visibleOrder = [];
    return renderOutboxView();
  }
  if (state.messages.length === 0) {
    list.virtual = null;
    list.items = [];
    list.visibleOrder = [];
    root.classList.remove("bv-list-table-mode", "bv-bulk-active");
    root.innerHTML = `<div class="bv-empty-state"><p>${escapeHtml(emptyText())}</p></div>`;
    return;
  }
  const table = prefs.listViewMode === "table";
  root.classList.toggle("bv-list-table-mode", table);
  root.classList.toggle("bv-bulk-active", state.selectedBulkIds.size > 0);
  const items = drawnItems();
  list.items = items;
  list.visibleOrder = items.map((i) => i.m.id);
  const cols = table ? shownColumns() : [];
  if (items.length > VIRTUAL_ABOVE) {
    const v = virtualState(items, table ? cols : null);
    // The window comes from the scroll position before the list is rewritten at its full
    // height, so that a reload leaves the list where the user was.
    [v.start, v.end] = visibleRange(v);
    list.virtual = v;
    root.innerHTML = (table ? tableHtml(cols, windowHtml(v)) : `<div id="bvVirtualCardsHost">${windowHtml(v)}</div>`) + loadMoreHtml();
  } else {
    list.virtual = null;
    root.innerHTML = (table ? tableHtml(cols, items.map((item) => tableRowHtml(item, cols)).join("")) : items.map(cardHtml).join("")) + loadMoreHtml();
  }
  syncSelectAll();
}

function syncToolbar() {
  const prefs = uiPrefs();
  const sort = $("mailSortSelect");
  if (sort && sort.value !== prefs.listSort) sort.value = prefs.listSort;
  for (const chip of document.querySelectorAll("#filterPills [data-filter]")) chip.classList.toggle("active", chip.dataset.filter === state.filter);
  $("focusedInboxBar")?.classList.toggle("hidden", !prefs.focusedInboxEnabled);
  for (const tab of document.querySelectorAll("#focusedInboxBar [data-focused-tab]")) tab.classList.toggle("active", tab.dataset.focusedTab === state.focusedTab);
}

// --- Selection ---------------------------------------------------------------------------

export function visibleMessageIds() {
  return list.visibleOrder.length > 0 ? [...list.visibleOrder] : state.messages.map((m) => m.id);
}

const isVisible = (id) => id !== null && visibleMessageIds().includes(id);

function syncSelectAll() {
  const box = $("tblSelectAll");
  if (!box) return;
  const drawn = [...document.querySelectorAll("#mailTableBody [data-msg-id]")].map((r) => r.dataset.msgId);
  const picked = drawn.filter((id) => state.selectedBulkIds.has(id)).length;
  box.checked = drawn.length > 0 && picked === drawn.length;
  box.indeterminate = picked > 0 && picked < drawn.length;
}

export function refreshSelectionMarks() {
  const root = $("messageList");
  if (!root) return;
  const bulk = state.selectedBulkIds.size > 0;
  root.classList.toggle("bv-bulk-active", bulk);
  for (const row of root.querySelectorAll("[data-msg-id]")) {
    const checked = state.selectedBulkIds.has(row.dataset.msgId);
    row.classList.toggle("bulk-checked", checked);
    row.classList.toggle("bulk-mode", bulk);
    row.setAttribute("aria-selected", String(bulk ? checked : row.dataset.msgId === state.selectedMessageId));
    const box = row.querySelector(".bv-msg-check");
    if (box) box.checked = checked;
  }
  syncSelectAll();
  renderBulkBar();
}

// Answers whether the id is selected afterwards.
export function toggleBulkSelection(id) {
  const selected = state.selectedBulkIds;
  if (selected.size === 0 && state.selectedMessageId && state.selectedMessageId !== id && isVisible(state.selectedMessageId)) selected.add(state.selectedMessageId);
  const added = !selected.delete(id);
  if (added) selected.add(id);
  state.selectionAnchorId = id;
  state.selectionCursorId = id;
  refreshSelectionMarks();
  return added;
}

export function selectRange(id, additive) {
  const order = visibleMessageIds();
  const anchor = isVisible(state.selectionAnchorId) ? state.selectionAnchorId : isVisible(state.selectedMessageId) ? state.selectedMessageId : id;
  if (!additive) state.selectedBulkIds.clear();
  const [a, b] = [order.indexOf(anchor), order.indexOf(id)].sort((x, y) => x - y);
  if (a >= 0) for (let i = a; i <= b; i++) state.selectedBulkIds.add(order[i]);
  state.selectionAnchorId = anchor;
  state.selectionCursorId = id;
  refreshSelectionMarks();
}

function clearBulkSelection() {
  state.selectedBulkIds.clear();
  state.selectionAnchorId = null;
  state.selectionCursorId = null;
  refreshSelectionMarks();
}

const drawnRows = (id) => (id === null || id === undefined ? [] : ($("messageList")?.querySelectorAll(`[data-msg-id="${CSS.escape(String(id))}"]`) ?? []));

// Moves the open-row highlight; used by the reading pane when it opens or reads a message.
export function markOpenRow(previousId, id) {
  const bulk = state.selectedBulkIds.size > 0;
  for (const [rowId, open] of [[previousId, false], [id, true]])
    for (const row of drawnRows(rowId)) {
      row.classList.toggle("selected", open);
      if (!bulk) row.setAttribute("aria-selected", String(open));
    }
}

export function markRowRead(id) {
  for (const row of drawnRows(id)) {
    row.classList.remove("unread");
    row.querySelector(".bv-tag-unread")?.remove();
  }
  const item = list.virtual?.items.find((i) => i.m.id === id);
  if (item) item.unread = false;
}

async function openRow(id) {
  const previous = state.selectedMessageId;
  state.selectedMessageId = id;
  markOpenRow(previous, id);
  await workspaceHooks.readingPane.open(id);
}

export function scrollRowIntoView(id) {
  const root = $("messageList");
  const find = () => root?.querySelector(`[data-msg-id="${CSS.escape(String(id))}"]`);
  let row = find();
  if (!row && list.virtual) {
    const index = list.virtual.items.findIndex((i) => i.m.id === id);
    if (index < 0) return;
    const v = list.virtual;
    const offset = v.mode === "table" ? v.headerHeight + index * v.rowHeight : v.offsets[index];
    root.scrollTop = Math.max(0, offset - root.clientHeight * 0.35);
    drawVirtualWindow();
    row = find();
  }
  row?.scrollIntoView({ block: "nearest" });
}

// --- Opening, composing ------------------------------------------------------------------

function openInWindow(m) {
  if (isDraft(m)) return DesktopApi.openComposeWindow({ accountId: m.accountId, replyToMessageId: m.id, mode: "draft", to: null, subject: null });
  return DesktopApi.openReaderWindow(m.id, m.subject);
}

function reportFailure(promise) {
  Promise.resolve(promise).catch((err) => showToast(String(err)));
}

// --- Keys --------------------------------------------------------------------------------

function stepTo(event, direction) {
  const order = visibleMessageIds();
  const from = state.selectionCursorId && order.includes(state.selectionCursorId) ? state.selectionCursorId : state.selectedMessageId;
  const index = order.indexOf(from);
  const next = order[Math.min(order.length - 1, Math.max(0, index < 0 ? 0 : index + direction))];
  if (next === undefined) return;
  if (event.shiftKey && event.key.startsWith("Arrow")) {
    if (!state.selectionAnchorId) state.selectionAnchorId = from ?? next;
    selectRange(next, false);
  } else {
    clearBulkSelection();
    state.selectionAnchorId = next;
    state.selectionCursorId = next;
    openRow(next);
  }
  scrollRowIntoView(next);
}

// Answers true when the key was the list's.
function handleKey(event) {
  if (isPstMode() || state.tab !== "mail" || state.viewingOutbox || state.messages.length === 0) return false;
  const key = event.key;
  if ((event.ctrlKey || event.metaKey) && !event.altKey) {
    if (key.toLowerCase() !== "a" || $("readerPane")?.contains(document.activeElement)) return false;
    for (const id of visibleMessageIds()) state.selectedBulkIds.add(id);
    refreshSelectionMarks();
    return true;
  }
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  if (key === "j" || key === "ArrowDown") {
    stepTo(event, 1);
    return true;
  }
  if (key === "k" || key === "ArrowUp") {
    stepTo(event, -1);
    return true;
  }
  const open = rowById(state.selectedMessageId);
  if (key === "Enter" && open && isDraft(open)) {
    reportFailure(openInWindow(open));
    return true;
  }
  const bulk = state.selectedBulkIds.size > 0;
  if (key === "v" || key === "V") {
    if (bulk || open) openMoveDialog(bulk ? [...state.selectedBulkIds] : [open.id]);
    return bulk || !!open;
  }
  if (key === "e" || key === "E" || key === "Delete") {
    const kind = key === "Delete" ? "trash" : "archive";
    if (bulk) runBulkAction(kind);
    else if (open) runPaneAction(kind, open.id);
    return bulk || !!open;
  }
  if ((key === "r" || key === "R") && open) {
    reportFailure(DesktopApi.openComposeWindow({ accountId: open.accountId, replyToMessageId: open.id, mode: isDraft(open) ? "draft" : "reply", to: null, subject: null }));
    return true;
  }
  return false;
}

// --- Mouse -------------------------------------------------------------------------------

const ignoredTarget = (target) => !!target.closest("[data-hover-act], #tblSelectAll, #btnLoadMoreMsgs, thead");

function brushOver(row) {
  const brush = list.brush;
  if (!brush || brush.last === row.dataset.msgId) return;
  const order = visibleMessageIds();
  const [a, b] = [order.indexOf(brush.last), order.indexOf(row.dataset.msgId)].sort((x, y) => x - y);
  if (a < 0) return;
  for (let i = a; i <= b; i++) {
    const id = order[i];
    if (brush.seen.has(id)) continue;
    brush.seen.add(id);
    if (brush.add) state.selectedBulkIds.add(id);
    else state.selectedBulkIds.delete(id);
  }
  brush.last = row.dataset.msgId;
  state.selectionCursorId = brush.last;
  refreshSelectionMarks();
}

function endBrush() {
  if (!list.brush) return;
  list.brush = null;
  $("messageList")?.classList.remove("bv-brush-selecting");
}

function onPointerDown(event) {
  if (event.button !== 0 || ignoredTarget(event.target)) return;
  const row = event.target.closest("[data-msg-id]");
  if (!row) return;
  const id = row.dataset.msgId;
  const command = event.ctrlKey || event.metaKey;
  const onBox = event.target.matches(".bv-msg-check");
  if (event.shiftKey) {
    event.preventDefault();
    list.ignoreNextChange = onBox;
    selectRange(id, onBox || command);
    list.swallowNextClick = true;
    return;
  }
  if (command) {
    event.preventDefault();
    list.ignoreNextChange = onBox;
    const add = toggleBulkSelection(id);
    list.brush = { add, last: id, seen: new Set([id]) };
    $("messageList").classList.add("bv-brush-selecting");
    list.swallowNextClick = true;
  }
}

function onClick(event) {
  const root = $("messageList");
  if (event.target.closest("#btnLoadMoreMsgs")) return loadMessageList(true);
  const sortHeader = event.target.closest("th[data-tbl-sort]");
  if (sortHeader && !event.target.closest("input")) return sortByHeader(sortHeader.dataset.tblSort);
  if (list.swallowNextClick) {
    list.swallowNextClick = false;
    return;
  }
  const hover = event.target.closest("[data-hover-act]");
  if (hover) return runHoverAction(hover.dataset.hoverAct, hover.dataset.hoverMsg);
  if (event.target.closest(".bv-msg-check, #tblSelectAll")) return;
  const row = event.target.closest("[data-msg-id]");
  if (!row || !root.contains(row)) return;
  const id = row.dataset.msgId;
  if (event.shiftKey) return selectRange(id, event.ctrlKey || event.metaKey);
  if (event.ctrlKey || event.metaKey) return toggleBulkSelection(id);
  clearBulkSelection();
  state.selectionAnchorId = id;
  state.selectionCursorId = id;
  openRow(id);
}

function onChange(event) {
  const target = event.target;
  if (target.id === "tblSelectAll") {
    const ticked = target.checked;
    state.selectedBulkIds.clear();
    if (ticked) for (const row of document.querySelectorAll("#mailTableBody [data-msg-id]")) state.selectedBulkIds.add(row.dataset.msgId);
    return refreshSelectionMarks();
  }
  if (!target.matches(".bv-msg-check")) return;
  if (list.ignoreNextChange) {
    list.ignoreNextChange = false;
    return refreshSelectionMarks();
  }
  const id = target.dataset.bulkId;
  if (target.checked) state.selectedBulkIds.add(id);
  else state.selectedBulkIds.delete(id);
  state.selectionAnchorId = id;
  state.selectionCursorId = id;
  refreshSelectionMarks();
}

function onDoubleClick(event) {
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey || ignoredTarget(event.target)) return;
  const m = rowById(event.target.closest("[data-msg-id]")?.dataset.msgId);
  if (m) reportFailure(openInWindow(m));
}

function onDragStart(event) {
  const row = event.target.closest?.("[data-msg-id]");
  if (!row || list.brush || event.ctrlKey || event.metaKey || event.shiftKey) {
    if (row) event.preventDefault();
    return;
  }
  const id = row.dataset.msgId;
  const ids = state.selectedBulkIds.has(id) ? visibleMessageIds().filter((x) => state.selectedBulkIds.has(x)) : [id];
  list.draggingIds = ids;
  event.dataTransfer.setData(DRAG_TYPE, JSON.stringify(ids));
  event.dataTransfer.setData("text/plain", ids.join(","));
  event.dataTransfer.effectAllowed = "move";
  const badge = document.createElement("div");
  badge.className = "bv-drag-badge";
  badge.textContent = ids.length === 1 ? pickText("1 Nachricht verschieben", "Move 1 message") : pickText(`${ids.length} Nachrichten verschieben`, `Move ${ids.length} messages`);
  document.body.append(badge);
  event.dataTransfer.setDragImage(badge, 14, 14);
  setTimeout(() => badge.remove(), 0);
}

function onDragEnd() {
  list.draggingIds = null;
  for (const el of document.querySelectorAll(".drop-target")) el.classList.remove("drop-target");
}

// The ids of a message drag in progress (drag-over events cannot read the data).
export function draggedMessageIds() {
  return list.draggingIds;
}

// --- Moving -----------------------------------------------------------------------------------

const serverMove = (row, targetRemoteId) =>
  DesktopApi.bvApiRequest(row.accountId, "POST", `/api/mail/messages/${encodeURIComponent(row.remoteUid)}/move`, { targetMailboxId: targetRemoteId });

// Moves messages into a local folder (its id) or a remote one ("remote-extra:<id>"):
// server-only rows through the server, the store's rows through the core.
export async function moveMessagesToFolder(ids, targetId) {
  const target = String(targetId ?? "");
  const remote = target.startsWith("remote-extra:") ? remoteFolderById(target.slice("remote-extra:".length)) : null;
  const local = remote ? null : state.folders.find((f) => f.id === target);
  if (!remote && !local) return showToast(pickText("Zielordner nicht gefunden.", "Target folder not found."));
  const folder = remote ?? local;
  const label = remote ? (remote.ownerLabel ? `${remote.ownerLabel} / ${remote.displayName}` : remote.displayName) : folderDisplayName(local);
  let already = 0;
  let otherAccount = 0;
  let error = null;
  const moved = [];
  for (const id of ids) {
    const row = findMessageRow(id);
    try {
      if (row && row.accountId !== folder.accountId) otherAccount += 1;
      else if (remote) {
        if (!row?.remoteUid) otherAccount += 1;
        else moved.push(await serverMove(row, remote.remoteId).then(() => id));
      } else if (row?.folderId === local.id) already += 1;
      else if (String(id).startsWith("remote:")) {
        if (!row?.remoteUid) otherAccount += 1;
        else moved.push(await serverMove(row, local.remoteId).then(() => id));
      } else moved.push(await DesktopApi.moveMessageToFolder(id, local.id).then(() => id));
    } catch (err) {
      error = err;
    }
  }
  if (moved.length > 0) {
    clearBulkSelection();
    if (moved.includes(state.selectedMessageId) && (remote || state.selectedFolderId !== local.id)) {
      state.selectedMessageId = null;
      state.selectedDetail = null;
    }
    showToast(pickText(`${moved.length} Nachricht(en) nach "${label}" verschoben.`, `${moved.length} message(s) moved to "${label}".`));
    if (remote) await workspaceHooks.folderTree.refreshRemoteSources(true);
    await reloadMailWorkspace();
  } else if (error !== null) showToast(pickText(`Verschieben fehlgeschlagen: ${error}`, `Move failed: ${error}`));
  else if (already > 0 && otherAccount === 0) showToast(pickText(`Nachricht(en) befinden sich bereits in "${label}".`, `Message(s) are already in "${label}".`));
  else if (otherAccount > 0) showToast(pickText("Ordner gehört zu einem anderen Konto.", "Folder belongs to a different account."));
}

// --- Table header: sorting, widths, order, picker -----------------------------------------

function sortByHeader(key) {
  const sort = uiPrefs().listSort;
  let next;
  if (key === "flagged_first") next = key;
  else if (key === "date") next = sort === "date_desc" ? "date_asc" : "date_desc";
  else if (key === "size") next = sort === "size_desc" ? "size_asc" : "size_desc";
  else next = sort === `${key}_asc` ? `${key}_desc` : `${key}_asc`;
  storeAndReload({ listSort: next });
}

// Stores a change of the UI preferences; answers whether it was stored.
async function storePrefs(patch) {
  try {
    await updateUiPrefs(patch);
    return true;
  } catch (err) {
    showToast(String(err));
    return false;
  }
}

async function storeAndReload(patch) {
  if (await storePrefs(patch)) await loadMessageList();
}

async function storeAndRedraw(patch) {
  const stored = await storePrefs(patch);
  if (stored) renderMessageList();
  return stored;
}

const widthLimits = (id) => [id === "date" || id === "size" ? 48 : 54, 680];
const resizable = (id) => !!id && !FIXED_COLUMNS.has(id) && id !== "subject";

// Which column an edge (between cells i and i + 1) resizes, and in which direction.
function resizeTarget(ids, edge) {
  const subject = ids.indexOf("subject");
  const left = ids[edge];
  const right = ids[edge + 1];
  if (right === undefined) return resizable(left) ? { id: left, sign: 1 } : null;
  if (subject < 0 || edge + 1 <= subject) {
    if (resizable(left)) return { id: left, sign: 1 };
    return resizable(right) ? { id: right, sign: -1 } : null;
  }
  if (resizable(right)) return { id: right, sign: -1 };
  return resizable(left) ? { id: left, sign: 1 } : null;
}

function headerCells() {
  return [...($("mailTableHeadRow")?.cells ?? [])];
}

function setMailColumnWidth(id, width) {
  const table = $("mailTableView");
  for (const el of table?.querySelectorAll(`col[data-col-id="${id}"], th[data-col-id="${id}"]`) ?? []) el.style.width = width === null ? "" : `${width}px`;
}

function startResize(event, edge) {
  const cells = headerCells();
  const ids = cells.map((c) => c.dataset.colId);
  const target = resizeTarget(ids, edge);
  if (!target) return;
  const cell = cells[ids.indexOf(target.id)];
  const before = cell.style.width;
  let width = null;
  followColumnResize(event, cell.getBoundingClientRect().width, target.sign, widthLimits(target.id), (w) => {
    width = w;
    setMailColumnWidth(target.id, w);
  }, (keep) => {
    if (keep && width !== null) return storeAndRedraw({ tableColWidths: { ...uiPrefs().tableColWidths, [target.id]: width } });
    setMailColumnWidth(target.id, before ? Number.parseInt(before, 10) : null);
  });
}

function startColumnMove(event, cell) {
  followColumnMove(event, cell, headerCells, (c) => c.dataset.colId !== "chk", (target, after) => {
    const ids = headerCells().map((c) => c.dataset.colId).filter((id) => id !== "chk" && id !== cell.dataset.colId);
    ids.splice(ids.indexOf(target.dataset.colId) + (after ? 1 : 0), 0, cell.dataset.colId);
    // A column not shown here (the source outside the unified inbox) keeps its place at the end.
    const hidden = uiPrefs().tableCols.filter((c) => TABLE_COLUMNS.includes(c) && !ids.includes(c));
    storeAndRedraw({ tableCols: [...ids, ...hidden] });
  });
}

function onHeaderPointerDown(event) {
  const header = $("mailTableHeadRow");
  if (event.button !== 0 || !header) return;
  const r = header.getBoundingClientRect();
  if (event.clientY < r.top || event.clientY > r.bottom) return;
  const edge = columnEdgeAt(header, event.clientX);
  if (edge >= 0) return startResize(event, edge);
  const cell = event.target.closest("th");
  if (!cell || cell.dataset.colId === "chk" || event.target.closest("input")) return;
  startColumnMove(event, cell);
}

function onHeaderPointerMove(event) {
  const header = $("mailTableHeadRow");
  const table = $("mailTableView");
  if (!header || event.buttons !== 0) return;
  const r = header.getBoundingClientRect();
  const edge = event.clientY >= r.top && event.clientY <= r.bottom ? columnEdgeAt(header, event.clientX) : -1;
  const ids = headerCells().map((c) => c.dataset.colId);
  const usable = edge >= 0 && resizeTarget(ids, edge) !== null;
  table.style.cursor = usable ? "col-resize" : "";
  if (usable) showColumnGrip(table, header.cells[edge].getBoundingClientRect().right);
  else hideColumnGrip();
}

function onHeaderDoubleClick(event) {
  const header = $("mailTableHeadRow");
  const edge = header ? columnEdgeAt(header, event.clientX) : -1;
  if (edge < 0) return;
  const target = resizeTarget(headerCells().map((c) => c.dataset.colId), edge);
  if (!target) return;
  const widths = { ...uiPrefs().tableColWidths };
  delete widths[target.id];
  storeAndRedraw({ tableColWidths: widths });
}

function openColumnPicker(event) {
  const menu = $("contextMenu");
  if (!menu) return;
  event.preventDefault();
  const shown = shownColumns();
  const entries = [
    ["flag", pickText("Markierung (Stern)", "Flag (star)")],
    ["attach", pickText("Anhang-Symbol", "Attachment icon")],
    ...(state.unifiedInbox ? [["source", pickText("Eingang (Konto)", "Inbox (account)")]] : []),
    ["from", pickText("Absender", "Sender")],
    ["subject", translateKey("desktop.subject", pickText("Betreff", "Subject"))],
    ["labels", "Labels"],
    ["date", pickText("Datum", "Date")],
    ["size", pickText("Größe", "Size")],
  ];
  menu.innerHTML =
    `<div class="bv-ctx-hint bv-muted-xs">${escapeHtml(pickText("Spalten anzeigen", "Show columns"))}</div>` +
    entries
      .map(([id, text]) => `<button type="button" data-col-toggle="${id}"${id === "subject" ? " disabled" : ""}>${shown.includes(id) ? icon("check", 14) : '<span class="bv-ico-gap"></span>'}<span>${escapeHtml(text)}</span></button>`)
      .join("") +
    `<div class="bv-ctx-sep"></div><div class="bv-ctx-hint bv-muted-xs">${escapeHtml(pickText("Spaltenkopf ziehen zum Umsortieren · Rand ziehen für Breite · Doppelklick = Auto", "Drag header to reorder · Drag edge to resize · Double-click = auto"))}</div>` +
    `<button type="button" data-col-reset="1">${escapeHtml(pickText("Standard wiederherstellen", "Restore defaults"))}</button>`;
  menu.style.left = `${Math.max(8, Math.min(event.clientX, window.innerWidth - 236))}px`;
  menu.style.top = `${Math.max(8, Math.min(event.clientY, window.innerHeight - 330))}px`;
  openContextMenu();
  menu.onclick = (e) => {
    const toggle = e.target.closest("[data-col-toggle]");
    if (e.target.closest("[data-col-reset]")) {
      closeContextMenu();
      return storeAndRedraw({ tableCols: [...defaultTableCols], tableColWidths: {}, tableColsHideSource: false });
    }
    if (!toggle || toggle.disabled) return;
    closeContextMenu();
    const id = toggle.dataset.colToggle;
    const current = uiPrefs().tableCols.filter((c) => TABLE_COLUMNS.includes(c));
    const visible = shownColumns();
    const next = visible.includes(id) ? current.filter((c) => c !== id) : [...current, id];
    // Never leave the table without a column the user can see.
    if (next.filter((c) => c !== "source" || state.unifiedInbox).length === 0) return;
    const patch = { tableCols: next };
    if (id === "source") patch.tableColsHideSource = visible.includes("source");
    storeAndRedraw(patch);
  };
}

// --- Search, filters, toolbar --------------------------------------------------------------

// --- Structured search --------------------------------------------------------------------

const serverSearchPossible = () => state.settings.offlineMode !== true && state.accounts.some((a) => a.kind === "brivant");

// The server's rows: a loaded row of the same account with the entry's remote id stands
// for it, any other becomes a server-only row whose id can never be taken for a local one.
function serverSearchRows(answer, account) {
  const loaded = new Map();
  for (const m of [...state.unifiedAllMessages, ...state.messages]) if (m.accountId === account.id && m.remoteUid) loaded.set(String(m.remoteUid), m);
  const extra = { accountId: account.id, accountEmail: String(account.email ?? ""), accountColor: accountColor(account), folderSpecialUse: "custom" };
  return listIn(answer, ["items", "messages"])
    .map((entry) => loaded.get(String(entry?.id ?? entry?.messageId ?? "")) ?? serverRow(entry, "remote:search:", { ...extra, folderId: String(entry?.folderId ?? "") }, false))
    .filter(Boolean);
}

async function runStructuredSearch(tools, criteria) {
  if (isLocked()) return;
  switchTab("mail");
  Object.assign(state, { viewingOutbox: false, viewingSnoozed: false, activeRemoteExtraFolder: null });
  const generation = ++list.generation;
  const lock = lockGeneration();
  const current = () => generation === list.generation && lock === lockGeneration() && !isLocked();
  const account = state.settings.offlineMode === true ? null : getActiveBrivantAccount();
  if (criteria.useServerSearch && account) {
    try {
      const answer = await DesktopApi.bvApiRequest(account.id, "GET", tools.serverSearchPath(criteria), null);
      if (!current()) return;
      state.messages = serverSearchRows(answer, account);
      state.hasMoreMessages = false;
      const q = criteria.query;
      setHead(q ? pickText(`Server-Suche: "${q}"`, `Server Search: "${q}"`) : pickText("Server-Suche", "Server Search"), String(state.messages.length));
      return renderMessageList();
    } catch (err) {
      if (!current()) return;
      showToast(pickText(`Server-Suche nicht erreichbar, nutze lokale FTS5-Suche: ${err}`, `Server search unreachable, falling back to local FTS5 search: ${err}`));
    }
  }
  const words = [criteria.query, criteria.from, criteria.to, criteria.subject].filter(Boolean).join(" ");
  let rows;
  try {
    rows = words
      ? await DesktopApi.searchMessages(words, 300)
      : await DesktopApi.listMessages({ folderId: null, unifiedInbox: true, filter: "all", sort: uiPrefs().listSort, limit: 300, offset: 0 });
  } catch (err) {
    if (current()) showToast(String(err));
    return;
  }
  if (!current()) return;
  state.messages = tools.filterRowsByCriteria(Array.isArray(rows) ? rows : [], criteria);
  state.hasMoreMessages = false;
  setHead(pickText(`Gefilterte Suche (${state.messages.length})`, `Filtered Search (${state.messages.length})`), String(state.messages.length));
  renderMessageList();
}

function openStructuredSearch() {
  if (isLocked()) return;
  withPowerTools((tools) => tools.openStructuredSearchModal($("globalSearchInput")?.value ?? "", serverSearchPossible(), (criteria) => runStructuredSearch(tools, criteria)));
}

function searchNow() {
  clearTimeout(list.searchTimer);
  list.searchTimer = null;
  switchTab("mail");
  exitPstMode();
  state.viewingOutbox = false;
  loadMessageList();
}

function wireHead() {
  const input = $("globalSearchInput");
  $("btnSearchFilters")?.addEventListener("click", openStructuredSearch);
  input?.addEventListener("input", () => {
    state.searchQuery = input.value;
    $("btnClearSearch")?.classList.toggle("hidden", input.value === "");
    clearTimeout(list.searchTimer);
    list.searchTimer = setTimeout(searchNow, SEARCH_DELAY_MS);
  });
  $("globalSearchForm")?.addEventListener("submit", (event) => {
    event.preventDefault();
    state.searchQuery = input?.value ?? "";
    searchNow();
  });
  $("btnClearSearch")?.addEventListener("click", () => {
    if (input) input.value = "";
    state.searchQuery = "";
    $("btnClearSearch").classList.add("hidden");
    searchNow();
  });
  $("filterPills")?.addEventListener("click", (event) => {
    const chip = event.target.closest("[data-filter]");
    if (!chip) return;
    state.filter = chip.dataset.filter;
    loadMessageList();
  });
  $("focusedInboxBar")?.addEventListener("click", (event) => {
    const tab = event.target.closest("[data-focused-tab]");
    if (tab) openFocusedTab(tab.dataset.focusedTab);
  });
  $("mailSortSelect")?.addEventListener("change", (event) => storeAndReload({ listSort: event.target.value }));
  $("btnToggleTableView")?.addEventListener("click", toggleTableView);
  $("btnToggleThreads")?.addEventListener("click", async () => {
    const on = !uiPrefs().conversationMode;
    if (!(await storeAndRedraw({ conversationMode: on }))) return;
    workspaceHooks.readingPane.render();
    showToast(on ? pickText("Konversations-Ansicht aktiviert.", "Conversation view enabled.") : pickText("Einzelnachrichten-Ansicht aktiviert.", "Single-message view enabled."));
  });
  $("btnCycleLayout")?.addEventListener("click", async () => {
    const next = { right: "bottom", bottom: "off", off: "right" }[uiPrefs().readingPaneLayout] ?? "right";
    document.documentElement.removeAttribute("data-bv-reader-open");
    if (!(await storePrefs({ readingPaneLayout: next }))) return;
    layoutMailGrid();
    showToast({ bottom: pickText("Lesebereich: Unten", "Reading pane: Bottom"), off: pickText("Lesebereich: Aus (volle Liste)", "Reading pane: Off (full list)"), right: pickText("Lesebereich: Rechts", "Reading pane: Right") }[next]);
  });
}

async function toggleTableView() {
  const table = uiPrefs().listViewMode !== "table";
  setTableListWidth(table);
  document.documentElement.removeAttribute("data-bv-reader-open");
  if (!(await storePrefs({ listViewMode: table ? "table" : "cards" }))) return;
  layoutMailGrid();
  renderMessageList();
  showToast(table ? pickText("Tabellenansicht aktiviert.", "Table view enabled.") : pickText("Kartenansicht aktiviert.", "Card view enabled."));
}

// --- Wiring --------------------------------------------------------------------------------

function wireList(root) {
  if (list.wired) return;
  list.wired = true;
  root.addEventListener(
    "scroll",
    () => {
      if (!list.virtual || list.frameQueued || isPstMode()) return;
      list.frameQueued = true;
      requestAnimationFrame(() => {
        list.frameQueued = false;
        drawVirtualWindow();
      });
    },
    { passive: true },
  );
  root.addEventListener("pointerdown", (event) => {
    if (event.target.closest("thead")) return onHeaderPointerDown(event);
    onPointerDown(event);
  });
  root.addEventListener("pointermove", (event) => {
    if (list.brush && event.buttons === 1) {
      const row = event.target.closest("[data-msg-id]");
      if (row) brushOver(row);
      return;
    }
    if (event.target.closest("#mailTableView")) onHeaderPointerMove(event);
  });
  root.addEventListener("pointerleave", hideColumnGrip);
  window.addEventListener("pointerup", () => {
    endBrush();
    // The click of this release comes first; a release without one swallows nothing later.
    setTimeout(() => (list.swallowNextClick = false), 0);
  });
  window.addEventListener("blur", endBrush);
  root.addEventListener(
    "click",
    (event) => {
      const pill = event.target.closest("[data-usrc-jump]");
      if (!pill) return;
      event.stopPropagation();
      jumpToSource(pill.dataset.usrcJump, pill.dataset.usrcMsg);
    },
    true,
  );
  root.addEventListener("click", onClick);
  root.addEventListener("change", onChange);
  root.addEventListener("dblclick", (event) => {
    if (event.target.closest("thead")) return onHeaderDoubleClick(event);
    onDoubleClick(event);
  });
  root.addEventListener("contextmenu", (event) => {
    if (event.target.closest("#mailTableHeadRow")) return openColumnPicker(event);
    const id = event.target.closest("[data-msg-id]")?.dataset.msgId;
    if (id === undefined) return;
    event.preventDefault();
    if (state.selectedBulkIds.size > 1 && state.selectedBulkIds.has(id)) openBulkContextMenu(event.clientX, event.clientY);
    else openMessageContextMenu(findMessageRow(id), event.clientX, event.clientY);
  });
  root.addEventListener("dragstart", onDragStart);
  root.addEventListener("dragend", onDragEnd);
}

function scrub() {
  clearTimeout(list.searchTimer);
  list.searchTimer = null;
  list.virtual = null;
  list.view = null;
  list.items = [];
  list.visibleOrder = [];
  list.draggingIds = null;
  list.photos = new Map();
  list.photosAt = 0;
  endBrush();
}

// Fills the workspace's message-list hook; called once at start-up.
export function installMessageList() {
  Object.assign(workspaceHooks.messageList, {
    reload: () => loadMessageList(),
    render: renderMessageList,
    refreshContactPhotos: (force) => refreshContactPhotos(force),
    clearBulkSelection,
    handleKey,
    scrub,
    draggedIds: draggedMessageIds,
  });
  wireHead();
}
