// The chat tab: team channels and direct messages on the collaboration server, with a
// feed, composer, threads, reactions, polls, attachments, presence, search and
// meetings. Every request goes through the core's proxy; channels and messages are
// mirrored in the core's chat cache so the view fills at once and reads offline.
// Every answer remembers the account and channel it was asked for and is dropped when
// either changed meanwhile, so a late answer never lands under another account.
import { DesktopApi, escapeHtml, formatBytes, formatListTime, getLanguage, getLocaleTag, iconSvg, initialsOf, pickText, translateKey } from "./themeEngine.js";
import { copyToClipboard, miniMarkdown, renderConnectPage, serverAccountSelector, wireServerAccountSelector } from "./context.js";
import { promptDialog } from "./modalPrompt.js";
import { canPreviewFile, genericOverlay, listIn, openFilePreview } from "./preview.js";

const POLL_MS = 2500;
const MESSAGE_LIMIT = 60;
const BOTTOM_SLACK_PX = 80;
const COMPACT_GAP_S = 300;
const UPLOAD_LIMIT = 26_214_400;
const MENTION_LIMIT = 6;
const PINNED_KEY = "bv_chat_pinned_ch_v1";
// Longer feeds (a server may send more than asked for) draw only the rows near the
// viewport; the grouping still looks at the whole list.
const VIRTUAL_FROM = 200;
const OVERSCAN_PX = 500;
const SAVED_KEY = "bv_chat_saved_msgs_v1";

const REACTIONS = [
  ["thumbs_up", "👍", "Zustimmen", "Like"],
  ["check", "✅", "Erledigt", "Done"],
  ["heart", "❤️", "Danke", "Thanks"],
  ["celebrate", "🎉", "Stark", "Celebrate"],
  ["eyes", "👀", "Prüfe ich", "Looking"],
  ["laugh", "😄", "Freude", "Laugh"],
];
const PRESENCE_CLASSES = { available: "bv-pres-available", busy: "bv-pres-busy", dnd: "bv-pres-dnd", away: "bv-pres-away" };
const DM_KINDS = new Set(["dm", "group_dm"]);
const FILTERS = [
  ["all", "Alle", "All"],
  ["unread", "Ungelesen", "Unread"],
  ["channels", "Kanäle", "Channels"],
  ["dms", "Direkt", "Direct"],
  ["meetings", "Meetings", "Meetings"],
];

const initialState = () => ({
  channels: [],
  selectedChannelId: null,
  messages: [],
  members: [],
  presence: new Map(),
  ownPresence: "auto",
  statusText: "",
  pinnedOnly: false,
  channelFilter: "all",
  savedOnly: false,
  activityShown: false,
  activity: [],
  searchText: "",
  searchHits: null,
  sidePanel: "none",
  threadRootId: null,
  threadRoot: null,
  threadReplies: [],
  editingId: null,
  quoted: null,
  reactionPickerId: null,
  pollBuilderOpen: false,
  important: false,
  createDialog: "none",
  pending: [],
  uploading: false,
  chatSpace: null,
  errorText: null,
  pollTimer: null,
  ctx: null,
  // Not in the user's sight: bookkeeping of this module.
  generation: 0,
  loadedAccountId: null,
  offlineEncrypted: false,
  polling: false,
  mention: null,
  dragDepth: 0,
  recording: null,
});

let state = initialState();
let savedIds = null;
let root = null;
// The drawn window of a long feed: its list, the measured row heights and the range shown.
const feedWindow = { list: [], compact: [], heights: new Map(), start: -1, end: -1, rows: new Map(), unmeasured: [] };

// --- Small helpers -------------------------------------------------------------------------

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const enc = encodeURIComponent;
const toast = (text) => state.ctx?.showToast(text);
const errText = (err) => str(err?.message ?? err);
const objects = (list) => list.filter(isObject);

function readIdList(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? "[]");
    return Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];
  } catch {
    return [];
  }
}

function writeIdList(key, list) {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // Storage refused: the toggle lasts for this page only.
  }
}

const pinnedChannels = () => readIdList(PINNED_KEY);
function savedMessages() {
  savedIds ??= readIdList(SAVED_KEY);
  return savedIds;
}

const channelTitle = (c) => str(c?.displayTitle) || str(c?.name);
const selectedChannel = () => state.channels.find((c) => str(c.id) === state.selectedChannelId) ?? null;
const authorOf = (m) => str(m.authorDisplayName) || str(m.authorName) || str(m.authorEmail) || pickText("Benutzer", "User");
const authorKey = (m) => str(m.authorPrincipalId) || str(m.authorEmail) || str(m.authorDisplayName) || str(m.authorName);
const timeOf = (m) => Date.parse(str(m.createdAtUtc));
const presenceClass = (status) => PRESENCE_CLASSES[str(status)] ?? "bv-pres-offline";
const reactionOf = (key) => REACTIONS.find((r) => r[0] === key);
const reactionLabel = (key) => {
  const known = reactionOf(key);
  return known ? pickText(known[2], known[3]) : str(key).replace(/_/g, " ");
};
const cut = (text, n) => Array.from(text).slice(0, n).join("");
const snippet = (body, n) => cut(str(body).replace(/[*`]/g, "").replace(/\s+/g, " ").trim(), n);

function api(accountId, method, path, body = null) {
  return DesktopApi.bvApiRequest(accountId, method, path, body);
}

const channelPath = (channelId) => `/api/mail/chat/channels/${enc(channelId)}`;
const messagePath = (channelId, messageId) => `${channelPath(channelId)}/messages/${enc(messageId)}`;

// A request's ticket: what it was asked for. An answer counts only while all still hold.
function ticket() {
  return { accountId: state.loadedAccountId, channelId: state.selectedChannelId, generation: state.generation };
}
function fresh(t, withChannel = false) {
  if (!state.ctx || state.ctx.isLocked() || t.generation !== state.generation) return false;
  if (state.ctx.getActiveBrivantAccount()?.id !== t.accountId) return false;
  return !withChannel || state.selectedChannelId === t.channelId;
}

function setBadge(answer) {
  const total = Number(answer?.totalUnread);
  const sum = state.channels.reduce((n, c) => n + Math.max(0, Number(c.unreadCount) || 0), 0);
  state.ctx?.updateChatUnreadBadge(typeof answer?.totalUnread === "number" && Number.isFinite(total) ? total : sum);
}

// The cache commands never stop the view: a failed read counts as empty.
const cachedChannels = (accountId) => DesktopApi.bvChatListCachedChannels(accountId).then((v) => objects(Array.isArray(v) ? v : []), () => []);
const cachedMessages = (accountId, channelId) => DesktopApi.bvChatListCachedMessages(accountId, channelId).then((v) => objects(Array.isArray(v) ? v : []), () => []);
const cacheChannels = (accountId, channels) => DesktopApi.bvChatCacheChannels(accountId, channels).catch(() => {});
const cacheMessages = (accountId, channelId, messages) => DesktopApi.bvChatCacheMessages(accountId, channelId, messages).catch(() => {});

// --- Exports ----------------------------------------------------------------------------

export async function renderChatView(ctx, host = document.getElementById("tabChat")) {
  state.ctx = ctx;
  root = host;
  await fullLoad();
}

export function resetChatView() {
  stopChatPolling();
  endRecording(true);
  const generation = state.generation + 1;
  state = initialState();
  state.generation = generation;
  savedIds = null;
  Object.assign(feedWindow, { list: [], compact: [], heights: new Map(), start: -1, end: -1, rows: new Map(), unmeasured: [] });
}

export function stopChatPolling() {
  clearInterval(state.pollTimer);
  state.pollTimer = null;
}

export function triggerChatBackgroundRefresh() {
  return pollPass();
}

export async function startChatFromEmail(ctx, detail) {
  state.ctx = ctx;
  const summary = detail?.summary ?? detail ?? {};
  const account = ctx.getBrivantAccounts().find((a) => a.id === summary.accountId) ?? ctx.getActiveBrivantAccount();
  if (!account) {
    ctx.showToast(pickText("Bitte verbinden Sie ein brivant-Konto für den Team-Chat.", "Please connect a brivant account for Team Chat."));
    ctx.openAccountModal(true);
    return;
  }
  ctx.setActiveBrivantAccountId(account.id);
  const subject = str(summary.subject);
  const sender = str(summary.fromName) || str(summary.fromAddr);
  const body = {
    linkedConversationId: str(summary.messageIdHeader) || str(summary.id),
    linkedMessageId: str(summary.remoteUid) || str(summary.id),
    linkedSubject: subject,
    linkedFromAddress: str(summary.fromAddr),
    channelName: cut(pickText("E-Mail: ", "Email: ") + subject, 56),
    isPrivate: true,
    reuseExisting: true,
    initialMessage: pickText('Diskussion gestartet zur E-Mail "{subject}" von {sender}.', 'Started discussion about email "{subject}" from {sender}.', { subject, sender }),
  };
  try {
    const answer = await api(account.id, "POST", "/api/mail/chat/from-email", body);
    openAnsweredChannel(ctx, account.id, answer);
    ctx.showToast(pickText("Chat-Kanal zur E-Mail geöffnet.", "Chat channel opened for email."));
  } catch (err) {
    ctx.showToast(pickText("Chat konnte nicht gestartet werden: ", "Could not start chat: ") + errText(err));
  }
}

export async function openDirectMessageWithEmail(ctx, email) {
  state.ctx = ctx;
  const address = str(email).trim();
  if (!address) return;
  const account = ctx.getActiveBrivantAccount();
  if (!account) {
    ctx.showToast(pickText("Bitte verbinden Sie ein brivant-Konto für den Team-Chat.", "Please connect a brivant account for Team Chat."));
    ctx.openAccountModal(true);
    return;
  }
  try {
    const answer = await api(account.id, "POST", "/api/mail/chat/dm", { targetEmail: address });
    openAnsweredChannel(ctx, account.id, answer);
    ctx.showToast(pickText("Direktnachricht mit {email} geöffnet.", "Direct message with {email} opened.", { email: address }));
  } catch (err) {
    ctx.showToast(pickText("Direktnachricht fehlgeschlagen: ", "Direct message failed: ") + errText(err));
  }
}

function openAnsweredChannel(ctx, accountId, answer) {
  if (state.loadedAccountId !== accountId) forgetAccountData();
  const id = str(answer?.channel?.id);
  if (id) selectChannelState(id);
  if (ctx.getActiveTab() === "chat") fullLoad();
  else ctx.switchTab("chat");
}

// --- Loading ------------------------------------------------------------------------------

function forgetAccountData() {
  state.generation += 1;
  state.channels = [];
  state.selectedChannelId = null;
  state.messages = [];
  state.members = [];
  state.presence = new Map();
  state.chatSpace = null;
  state.pending = [];
  closeTransient();
}

function closeTransient() {
  state.searchHits = null;
  state.searchText = "";
  state.sidePanel = "none";
  state.threadRootId = null;
  state.threadRoot = null;
  state.threadReplies = [];
  state.editingId = null;
  state.quoted = null;
  state.reactionPickerId = null;
  state.activityShown = false;
}

async function fullLoad() {
  const ctx = state.ctx;
  if (!ctx || ctx.isLocked()) return;
  const account = ctx.getActiveBrivantAccount();
  if (!account) {
    stopChatPolling();
    renderConnectPage(root, ctx, {
      icon: "chat",
      headerTitle: translateKey("desktop.teamChat", pickText("Team-Chat", "Team Chat")),
      title: pickText("Team-Chat und Video-Meetings mit brivant", "Team chat and video meetings with brivant"),
      subtitle: pickText("Verbinden Sie ein brivant-Konto, um mit Ihrem Team zu schreiben.", "Connect a brivant account to chat with your team."),
      highlights: [
        pickText("Kanäle und Direktnachrichten", "Channels and direct messages"),
        pickText("Threads, Reaktionen und Umfragen", "Threads, reactions and polls"),
        pickText("Dateianhänge aus der Cloud", "File attachments from the cloud"),
        pickText("Video-Meetings im eigenen Fenster", "Video meetings in their own window"),
      ],
    });
    return;
  }
  if (state.loadedAccountId !== account.id) {
    if (state.loadedAccountId !== null) forgetAccountData();
    state.loadedAccountId = account.id;
  }
  const t = ticket();
  state.errorText = null;
  const offline = ctx.isOffline();
  if (offline) state.offlineEncrypted = await DesktopApi.getEncryptionStatus().then((s) => s?.enabled === true, () => false);

  // The server's answers are asked for at once; the cache only fills the wait.
  const answers = offline
    ? null
    : Promise.allSettled([
        api(t.accountId, "GET", "/api/mail/chat/channels"),
        api(t.accountId, "GET", "/api/mail/chat/members?limit=150"),
        api(t.accountId, "GET", "/api/mail/chat/presence"),
      ]);
  const cached = await cachedChannels(t.accountId);
  if (!fresh(t)) return;
  if (cached.length > 0 && state.channels.length === 0) {
    state.channels = cached;
    state.selectedChannelId ??= str(cached[0].id);
    const channelId = state.selectedChannelId;
    const messages = await cachedMessages(t.accountId, channelId);
    if (!fresh(t) || state.selectedChannelId !== channelId) return;
    state.messages = messages;
    render({ keep: true });
  }

  if (answers) {
    const [channels, members, presence] = await answers;
    if (!fresh(t)) return;
    if (channels.status === "fulfilled") {
      state.channels = objects(listIn(channels.value, ["channels"]));
      state.members = members.status === "fulfilled" ? objects(listIn(members.value, ["members"])) : [];
      state.presence = new Map(
        (presence.status === "fulfilled" ? objects(listIn(presence.value, ["presences"])) : []).map((p) => [str(p.principalId), p]),
      );
      cacheChannels(t.accountId, state.channels);
      setBadge(channels.value);
      if (!state.selectedChannelId || !selectedChannel()) state.selectedChannelId = state.channels.length ? str(state.channels[0].id) : null;
    } else {
      state.errorText = errText(channels.reason);
    }
  }
  if (!state.errorText) {
    try {
      await loadMessages();
    } catch (err) {
      if (fresh(t)) state.errorText = errText(err);
    }
  }
  if (!fresh(t)) return;
  render({ bottom: true });
  startPolling();
}

// Loads the selected channel's messages into the state; answers false when the answer
// came too late to count.
async function loadMessages() {
  const t = ticket();
  const channelId = t.channelId;
  if (!channelId) {
    state.messages = [];
    return true;
  }
  if (state.ctx.isOffline()) {
    const messages = await cachedMessages(t.accountId, channelId);
    if (!fresh(t, true)) return false;
    state.messages = messages;
    return true;
  }
  const pinnedOnly = state.pinnedOnly;
  const answer = await api(t.accountId, "GET", messagesPath(channelId, pinnedOnly));
  if (!fresh(t, true)) return false;
  state.messages = objects(listIn(answer, ["messages"]));
  if (!pinnedOnly) cacheMessages(t.accountId, channelId, state.messages);
  const channel = selectedChannel();
  const last = state.messages[state.messages.length - 1];
  if (channel && Number(channel.unreadCount) > 0 && last) {
    channel.unreadCount = 0;
    api(t.accountId, "POST", `${channelPath(channelId)}/read`, { lastReadMessageId: str(last.id) }).then(
      (read) => {
        if (fresh(t) && typeof read?.totalUnread === "number") state.ctx.updateChatUnreadBadge(read.totalUnread);
      },
      () => {},
    );
  }
  if (state.sidePanel === "thread" && state.threadRootId) await loadThread();
  return true;
}

const messagesPath = (channelId, pinnedOnly) => `${channelPath(channelId)}/messages?limit=${MESSAGE_LIMIT}${pinnedOnly ? "&pinnedOnly=true" : ""}`;

async function loadThread() {
  const t = ticket();
  const rootId = state.threadRootId;
  try {
    const answer = await api(t.accountId, "GET", `${messagePath(t.channelId, rootId)}/thread`);
    if (!fresh(t, true) || state.threadRootId !== rootId) return;
    state.threadRoot = isObject(answer?.rootMessage) ? answer.rootMessage : state.threadRoot;
    state.threadReplies = objects(listIn(answer, ["replies"]));
  } catch {
    // The panel keeps what it showed.
  }
}

// --- Polling --------------------------------------------------------------------------------

function startPolling() {
  if (state.pollTimer) return;
  state.pollTimer = setInterval(() => pollPass(), POLL_MS);
}

function userBusy() {
  const active = document.activeElement;
  if (active && ["chatSearchInput", "chatMsgInput", "chatThreadInput", "chatPresenceMsg"].includes(active.id)) return true;
  if (active?.closest?.("#chatCreateOverlay")) return true;
  return state.editingId !== null || state.reactionPickerId !== null || state.pollBuilderOpen || state.createDialog !== "none" || state.searchHits !== null;
}

function mayPoll() {
  const ctx = state.ctx;
  return !!ctx && !ctx.isLocked() && !ctx.isOffline() && ctx.getActiveTab() === "chat" && !state.recording && !userBusy() && !!ctx.getActiveBrivantAccount();
}

function messagesFingerprint(messages) {
  return messages
    .map((m) => {
      const reactions = (Array.isArray(m.reactions) ? objects(m.reactions) : []).map((r) => `${str(r.key)}:${Number(r.count) || 0}:${r.reactedByMe ? 1 : 0}`).join(",");
      const poll = isObject(m.poll)
        ? `${Number(m.poll.totalVotes) || 0}:${(Array.isArray(m.poll.options) ? objects(m.poll.options) : []).map((o) => Number(o.voteCount) || 0).join(",")}`
        : "";
      return [str(m.id), str(m.editedAtUtc), m.isPinned ? 1 : 0, m.isDeleted ? 1 : 0, Number(m.threadReplyCount) || 0, reactions, poll].join("|");
    })
    .join(";");
}

async function pollPass() {
  if (!mayPoll() || state.polling || state.loadedAccountId === null) return;
  state.polling = true;
  const t = ticket();
  try {
    const channels = await api(t.accountId, "GET", "/api/mail/chat/channels");
    if (!fresh(t) || userBusy()) return;
    state.channels = objects(listIn(channels, ["channels"]));
    cacheChannels(t.accountId, state.channels);
    setBadge(channels);
    if (!t.channelId) return;
    const pinnedOnly = state.pinnedOnly;
    const answer = await api(t.accountId, "GET", messagesPath(t.channelId, pinnedOnly));
    if (!fresh(t, true) || userBusy() || pinnedOnly !== state.pinnedOnly) return;
    const messages = objects(listIn(answer, ["messages"]));
    if (messagesFingerprint(messages) === messagesFingerprint(state.messages)) return;
    if (!pinnedOnly) cacheMessages(t.accountId, t.channelId, messages);
    const feed = root?.querySelector("#chatFeed");
    const atBottom = !feed || feed.scrollHeight - feed.scrollTop - feed.clientHeight < BOTTOM_SLACK_PX;
    state.messages = messages;
    render(atBottom ? { bottom: true } : { keep: true });
  } catch {
    // A background pass fails silently.
  } finally {
    state.polling = false;
  }
}

// --- Drawing ----------------------------------------------------------------------------------

const btn = (id, icon, label, extra = "") =>
  `<button id="${id}" type="button" class="bv-btn bv-btn-secondary bv-btn-sm" ${extra}>${iconSvg(icon, 14)} <span>${escapeHtml(label)}</span></button>`;
const iconBtn = (attrs, icon, title) => `<button type="button" class="bv-icon-btn bv-chat-act" ${attrs} title="${escapeHtml(title)}" aria-label="${escapeHtml(title)}">${iconSvg(icon, 14)}</button>`;

function kindIcon(kind) {
  if (kind === "private") return "lock";
  if (kind === "dm") return "user";
  if (kind === "group_dm") return "users";
  return "hash";
}

function dmPresenceDot(channel) {
  const own = str(state.ctx.getActiveBrivantAccount()?.email).toLowerCase();
  const other = (Array.isArray(channel.members) ? objects(channel.members) : []).find((m) => str(m.email).toLowerCase() !== own);
  return `<span class="bv-pres-dot ${presenceClass(state.presence.get(str(other?.principalId))?.status)}"></span>`;
}

function channelRow(channel) {
  const id = str(channel.id);
  const direct = DM_KINDS.has(str(channel.kind));
  const unread = Number(channel.unreadCount) > 0 ? `<span class="bv-chat-unread">${Math.floor(Number(channel.unreadCount))}</span>` : "";
  const live = channel.activeCall ? `<span class="bv-live-dot" title="${escapeHtml(pickText("Aktives Video-Meeting", "Active video meeting"))}"></span>` : "";
  const lead = direct ? dmPresenceDot(channel) : iconSvg(str(channel.kind) === "private" ? "lock" : "hash", 13);
  return `<button type="button" class="bv-chat-ch-row${direct ? " bv-dm-row" : ""}${id === state.selectedChannelId ? " active" : ""}" data-chat-ch="${escapeHtml(id)}">${lead}<span class="bv-chat-ch-name">${escapeHtml(channelTitle(channel))}</span>${live}${unread}</button>`;
}

function filteredChannels() {
  const f = state.channelFilter;
  return state.channels.filter((c) => {
    const direct = DM_KINDS.has(str(c.kind));
    if (f === "unread") return Number(c.unreadCount) > 0;
    if (f === "channels") return !direct;
    if (f === "dms") return direct;
    if (f === "meetings") return !!c.activeCall;
    return true;
  });
}

function sidebarHtml() {
  const presenceOptions = [
    ["auto", "Automatisch", "Automatic"],
    ["available", "Verfügbar", "Available"],
    ["busy", "Beschäftigt", "Busy"],
    ["dnd", "Nicht stören", "Do not disturb"],
    ["away", "Abwesend", "Away"],
  ]
    .map(([v, de, en]) => `<option value="${v}"${state.ownPresence === v ? " selected" : ""}>${escapeHtml(pickText(de, en))}</option>`)
    .join("");
  const chips = FILTERS.map(
    ([v, de, en]) => `<button type="button" class="bv-chat-chip${state.channelFilter === v ? " active" : ""}" data-ch-filter="${v}">${escapeHtml(pickText(de, en))}</button>`,
  ).join("");
  const pinned = new Set(pinnedChannels());
  const list = filteredChannels();
  const section = (title, rows) => (rows.length ? `<div class="bv-chat-sec-title">${escapeHtml(title)}</div>${rows.map(channelRow).join("")}` : "");
  const pinnedRows = list.filter((c) => pinned.has(str(c.id)));
  const rest = list.filter((c) => !pinned.has(str(c.id)));
  const error = state.errorText ? `<div class="bv-alert-err">${escapeHtml(state.errorText)}</div>` : "";
  const offline = state.ctx.isOffline()
    ? `<div class="bv-alert-info bv-chat-offline">${escapeHtml(
        state.offlineEncrypted
          ? pickText("Offline-Modus: Lokaler verschlüsselter Chat-Cache aktiv.", "Offline mode: local encrypted chat cache active.")
          : pickText("Offline-Modus: Lokaler Chat-Cache aktiv.", "Offline mode: local chat cache active."),
      )}</div>`
    : "";
  return `<aside class="bv-suite-sidebar bv-chat-sidebar">
  <div class="bv-presence-row"><select id="chatPresenceSel" class="bv-input bv-select-compact" aria-label="${escapeHtml(pickText("Präsenz", "Presence"))}">${presenceOptions}</select>
    <input id="chatPresenceMsg" class="bv-input" maxlength="120" value="${escapeHtml(state.statusText)}" placeholder="${escapeHtml(pickText("Statusnachricht", "Status message"))}"></div>
  <div class="bv-chat-chips">${chips}</div>
  <div class="bv-chat-toggles">
    <button id="btnChatActivity" type="button" class="bv-chat-chip${state.activityShown ? " active" : ""}">${iconSvg("bell", 13)} ${escapeHtml(pickText("Aktivität", "Activity"))}</button>
    <button id="btnChatSaved" type="button" class="bv-chat-chip${state.savedOnly ? " active" : ""}">${iconSvg("star", 13)} ${escapeHtml(pickText("Gemerkt", "Saved"))}</button>
  </div>
  ${error}${offline}
  ${section(pickText("Angepinnt", "Pinned"), pinnedRows)}
  ${section(pickText("Kanäle", "Channels"), rest.filter((c) => !DM_KINDS.has(str(c.kind))))}
  ${section(pickText("Direktnachrichten", "Direct Messages"), rest.filter((c) => DM_KINDS.has(str(c.kind))))}
</aside>`;
}

function joinButtons(url, subject) {
  return `<button type="button" class="bv-btn bv-btn-primary bv-btn-sm" data-act="join-window" data-url="${escapeHtml(url)}" data-subject="${escapeHtml(subject)}">${iconSvg("video", 13)} ${escapeHtml(pickText("Im Fenster beitreten", "Join in window"))}</button>
<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-act="join-browser" data-url="${escapeHtml(url)}">${iconSvg("external", 13)} ${escapeHtml(pickText("Im Browser öffnen", "Open in browser"))}</button>`;
}

function channelHeader(channel) {
  const count = Number(channel.memberCount) || 0;
  const members = count === 1 ? pickText("1 Mitglied", "1 member") : pickText("{n} Mitglieder", "{n} members", { n: count });
  const linked = str(channel.linkedEmail?.linkedSubject)
    ? `<div class="bv-chat-linked">${iconSvg("mail", 12)} ${escapeHtml(pickText("Verknüpft mit E-Mail:", "Linked to email:"))} ${escapeHtml(channel.linkedEmail.linkedSubject)}</div>`
    : "";
  const call = isObject(channel.activeCall) ? channel.activeCall : null;
  const callUrl = call ? str(call.joinUrl) || str(call.roomUrl) : "";
  const banner = call
    ? `<div class="bv-meeting-banner bv-active-call">${iconSvg("video", 14)} <strong>${escapeHtml(pickText("Aktives Video-Meeting:", "Active Video Meeting:"))}</strong> <span>${escapeHtml(str(call.subject) || channelTitle(channel) || "Video-Meeting")}</span>${callUrl ? joinButtons(callUrl, str(call.subject) || channelTitle(channel)) : ""}</div>`
    : "";
  const pinned = pinnedChannels().includes(str(channel.id));
  return `<div class="bv-chat-head">
  <div class="bv-chat-head-title">${iconSvg(kindIcon(str(channel.kind)), 16)}<h2>${escapeHtml(channelTitle(channel))}</h2><span class="bv-chat-muted">${escapeHtml(members)}</span></div>
  <div class="bv-chat-head-actions">
    ${iconBtn('id="btnStartMeeting"', "video", pickText("Video-Meeting starten", "Start video meeting"))}
    ${iconBtn(`id="btnPinChannel" class="${pinned ? "active" : ""}"`, "pin", pinned ? pickText("Kanal lösen", "Unpin channel") : pickText("Kanal oben anpinnen", "Pin channel to top"))}
    ${iconBtn(`id="btnTogglePinned"${state.pinnedOnly ? ' aria-pressed="true"' : ""}`, "star", pickText("Nur angepinnte Nachrichten", "Pinned messages only"))}
    ${iconBtn('id="btnToggleInfo"', "info", pickText("Kanal-Infos", "Channel info"))}
    ${iconBtn('id="btnManageChannel"', notifyMode(str(channel.id)) === "muted" ? "bellOff" : "bell", `${pickText("Kanal verwalten", "Manage channel")} · ${pickText(...NOTIFY_LABELS[notifyMode(str(channel.id))])}`)}
  </div>
  ${str(channel.description) ? `<div class="bv-chat-desc">${escapeHtml(channel.description)}</div>` : ""}${linked}${banner}
</div>`;
}

// Drawn compact: the same author shortly after the message before, with nothing that
// needs a head of its own.
function isCompact(message, previous) {
  if (!previous || message.isDeleted || previous.isDeleted || message.isPinned) return false;
  if (message.meeting || message.poll || message.replyToMessageId || isObject(message.replyTo)) return false;
  const key = authorKey(message);
  if (!key || key !== authorKey(previous)) return false;
  const gap = (timeOf(message) - timeOf(previous)) / 1000;
  return gap >= 0 && gap <= COMPACT_GAP_S;
}

function quoteHtml(message) {
  const reply = isObject(message.replyTo) && (str(message.replyTo.body) || str(message.replyTo.authorDisplayName)) ? message.replyTo : null;
  const target = reply ?? (message.replyToMessageId ? state.messages.find((m) => str(m.id) === str(message.replyToMessageId)) : null);
  if (!target) return "";
  const author = str(target.authorDisplayName) || str(target.authorName) || pickText("Nachricht", "Message");
  return `<div class="bv-chat-quote"><strong>${escapeHtml(author)}</strong> <span>${escapeHtml(snippet(target.body, 110))}</span></div>`;
}

function pollHtml(message) {
  const poll = message.poll;
  const options = Array.isArray(poll.options) ? objects(poll.options) : [];
  const total = typeof poll.totalVotes === "number" ? poll.totalVotes : options.reduce((n, o) => n + (Number(o.voteCount) || 0), 0);
  const rows = options
    .map((o) => {
      const share = Math.min(100, Math.max(0, Math.round(((Number(o.voteCount) || 0) / Math.max(1, total)) * 100)));
      return `<button type="button" class="bv-poll-opt${o.votedByMe ? " active" : ""}" data-act="vote" data-mid="${escapeHtml(message.id)}" data-opt="${escapeHtml(o.id)}"${poll.isClosed ? " disabled" : ""}>
  <span class="bv-poll-bar" style="width:${share}%"></span><span class="bv-poll-text">${escapeHtml(o.text)}</span><span class="bv-poll-share">${share} %</span></button>`;
    })
    .join("");
  const foot = poll.isClosed ? pickText("Geschlossen", "Closed") : total === 1 ? pickText("1 Stimme", "1 vote") : pickText("{n} Stimmen", "{n} votes", { n: total });
  return `<div class="bv-poll-card"><div class="bv-poll-q">${iconSvg("poll", 14)} ${escapeHtml(poll.question)}</div>${rows}<div class="bv-chat-muted">${escapeHtml(foot)}</div></div>`;
}

function meetingHtml(meeting) {
  const url = str(meeting.joinUrl) || str(meeting.roomUrl);
  const subject = str(meeting.subject) || "brivant Video-Meeting";
  const provider = str(meeting.provider) || "brivant Meet";
  const by = str(meeting.startedByName) ? ` · ${escapeHtml(meeting.startedByName)}` : "";
  return `<div class="bv-meeting-card">${iconSvg("video", 16)}<div><strong>${escapeHtml(subject)}</strong><div class="bv-chat-muted">${escapeHtml(provider)}${by}</div></div>${url ? joinButtons(url, subject) : ""}</div>`;
}

function attachmentsHtml(message) {
  const list = Array.isArray(message.attachments) ? objects(message.attachments) : [];
  return list
    .map((a, i) => {
      const name = str(a.fileName);
      const preview = canPreviewFile(name, a.contentType)
        ? `<button type="button" class="bv-icon-btn" data-act="att-preview" data-mid="${escapeHtml(message.id)}" data-att="${i}" title="${escapeHtml(pickText("Vorschau", "Preview"))}">${iconSvg("eye", 13)}</button>`
        : "";
      return `<span class="bv-chat-att">${iconSvg("paperclip", 13)}<span class="bv-chat-att-name">${escapeHtml(name)}</span><span class="bv-chat-muted">${escapeHtml(formatBytes(Number(a.sizeBytes) || 0))}</span>${preview}
<button type="button" class="bv-icon-btn" data-act="att-save" data-mid="${escapeHtml(message.id)}" data-att="${i}" title="${escapeHtml(pickText("Speichern", "Save"))}">${iconSvg("download", 13)}</button></span>`;
    })
    .join("");
}

function reactionsHtml(message) {
  const list = (Array.isArray(message.reactions) ? objects(message.reactions) : []).filter((r) => Number(r.count) > 0);
  return list
    .map((r) => {
      const known = reactionOf(str(r.key));
      const face = known ? known[1] : reactionLabel(r.key);
      return `<button type="button" class="bv-react-chip${r.reactedByMe ? " active" : ""}" data-act="react" data-mid="${escapeHtml(message.id)}" data-key="${escapeHtml(r.key)}" title="${escapeHtml(reactionLabel(r.key))}">${escapeHtml(face)} ${Math.floor(Number(r.count))}</button>`;
    })
    .join("");
}

function actionRow(message, inPanel) {
  const mid = `data-mid="${escapeHtml(message.id)}"`;
  const saved = savedMessages().includes(str(message.id));
  const parts = [];
  if (!inPanel) parts.push(iconBtn(`data-act="thread" ${mid}`, "thread", pickText("Im Thread antworten", "Reply in thread")));
  if (!inPanel) parts.push(iconBtn(`data-act="quote" ${mid}`, "quote", pickText("Zitieren", "Quote")));
  parts.push(iconBtn(`data-act="react" data-key="thumbs_up" ${mid}`, "thumbsUp", pickText("Zustimmen", "Like")));
  parts.push(iconBtn(`data-act="react" data-key="check" ${mid}`, "check", pickText("Erledigt", "Done")));
  parts.push(iconBtn(`data-act="picker" ${mid}`, "smile", pickText("Weitere Reaktionen", "More reactions")));
  if (!inPanel) parts.push(iconBtn(`data-act="pin" ${mid}`, "pin", message.isPinned ? pickText("Lösen", "Unpin") : pickText("Anpinnen", "Pin")));
  parts.push(iconBtn(`data-act="save" ${mid}`, "star", saved ? pickText("Aus Gemerkt entfernen", "Remove from saved") : pickText("Merken", "Save")));
  parts.push(iconBtn(`data-act="task" ${mid}`, "checkSquare", pickText("Aufgabe erstellen", "Create task")));
  if (message.canEdit === true) parts.push(iconBtn(`data-act="edit" ${mid}`, "edit", pickText("Bearbeiten", "Edit")));
  if (message.canDelete === true) parts.push(iconBtn(`data-act="delete" ${mid}`, "trash", pickText("Löschen", "Delete")));
  const picker =
    state.reactionPickerId === str(message.id)
      ? `<div class="bv-react-picker">${REACTIONS.map(([key, face, de, en]) => `<button type="button" class="bv-react-chip" data-act="react" data-key="${key}" ${mid} title="${escapeHtml(pickText(de, en))}">${face}</button>`).join("")}</div>`
      : "";
  return `<div class="bv-chat-actions">${parts.join("")}</div>${picker}`;
}

// `lazyActions`: the row of a long feed gets its action row when pointed at or focused.
function messageHtml(message, previous, inPanel = false, lazyActions = false) {
  const compact = !inPanel && isCompact(message, previous);
  const author = authorOf(message);
  const when = formatListTime(str(message.createdAtUtc));
  const date = new Date(str(message.createdAtUtc));
  const gutter = Number.isNaN(date.getTime()) ? "" : gutterFormat().format(date);
  const marks = [
    message.editedAtUtc ? `<span class="bv-chat-muted">${escapeHtml(pickText("(bearbeitet)", "(edited)"))}</span>` : "",
    message.isPinned ? `<span class="bv-tag">${iconSvg("pin", 11)} ${escapeHtml(pickText("Angepinnt", "Pinned"))}</span>` : "",
    ["important", "urgent"].includes(str(message.importance)) ? `<span class="bv-tag bv-tag-danger">${escapeHtml(pickText("Wichtig", "Important"))}</span>` : "",
  ].join("");
  const head = compact
    ? `<span class="bv-chat-gutter" title="${escapeHtml(when)}">${escapeHtml(gutter)}</span>`
    : `<span class="bv-chat-avatar">${escapeHtml(initialsOf(author, message.authorEmail))}</span>`;
  const top = compact ? "" : `<div class="bv-chat-msg-head"><strong>${escapeHtml(author)}</strong><span class="bv-chat-muted">${escapeHtml(when)}</span>${marks}</div>`;
  let content;
  if (state.editingId === str(message.id) && !inPanel) {
    content = `<form class="bv-edit-form" id="chatEditForm"><textarea id="chatEditInput" class="bv-input" rows="2">${escapeHtml(message.body)}</textarea>
<div class="bv-row"><button type="submit" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Speichern", "Save"))}</button><button type="button" id="btnCancelEdit" class="bv-btn bv-btn-secondary bv-btn-sm bv-cancel">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button></div></form>`;
  } else if (message.isDeleted) {
    content = `<div class="bv-chat-body bv-chat-deleted">${escapeHtml(pickText("Diese Nachricht wurde gelöscht.", "This message was deleted."))}</div>`;
  } else {
    content = `<div class="bv-chat-body">${miniMarkdown(message.body)}</div>`;
  }
  const replies = Number(message.threadReplyCount) || 0;
  const threadPill =
    !inPanel && replies > 0
      ? `<button type="button" class="bv-chat-thread-pill" data-act="thread" data-mid="${escapeHtml(message.id)}">${iconSvg("thread", 12)} ${escapeHtml(replies === 1 ? pickText("1 Antwort", "1 reply") : pickText("{n} Antworten", "{n} replies", { n: replies }))}</button>`
      : "";
  return `<div class="bv-chat-msg${compact ? " bv-chat-compact" : ""}" data-msg-id="${escapeHtml(message.id)}"${lazyActions ? ' tabindex="0"' : ""}>${head}<div class="bv-chat-msg-main">${top}${compact ? marks : ""}${quoteHtml(message)}${content}
${isObject(message.meeting) && !message.isDeleted ? meetingHtml(message.meeting) : ""}${isObject(message.poll) && !message.isDeleted ? pollHtml(message) : ""}
<div class="bv-chat-atts">${message.isDeleted ? "" : attachmentsHtml(message)}</div><div class="bv-chat-reacts">${reactionsHtml(message)}${threadPill}</div>${message.isDeleted || lazyActions ? "" : actionRow(message, inPanel)}</div></div>`;
}

function feedHtml(channel) {
  if (state.activityShown) {
    const cards = state.activity.length
      ? state.activity
          .map(
            (a) => `<button type="button" class="bv-chat-activity-card" data-act="open-activity" data-ch="${escapeHtml(a.channelId)}"><strong>${escapeHtml(a.title)}</strong><span>${escapeHtml(a.body)}</span><span class="bv-chat-muted">${escapeHtml(formatListTime(str(a.createdAtUtc)))}</span></button>`,
          )
          .join("")
      : `<div class="bv-suite-empty">${escapeHtml(pickText("Keine neuen Aktivitäten vorhanden.", "No new activity."))}</div>`;
    return `<div id="chatFeed" class="bv-chat-feed">${cards}</div>`;
  }
  if (state.searchHits !== null) {
    const head = `<div class="bv-chat-search-head"><strong>${escapeHtml(pickText("Suchergebnisse für", "Search results for"))} "${escapeHtml(state.searchText)}" (${state.searchHits.length})</strong>
<button id="btnCloseSearch" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Suche schließen", "Close search"))}</button></div>`;
    const body = state.searchHits.length
      ? state.searchHits.map((m) => messageHtml(m, null, true)).join("")
      : `<div class="bv-suite-empty">${escapeHtml(pickText("Keine passenden Chat-Nachrichten gefunden.", "No matching chat messages found."))}</div>`;
    return `<div id="chatFeed" class="bv-chat-feed">${head}${body}</div>`;
  }
  let list = state.messages;
  if (state.savedOnly) {
    const saved = new Set(savedMessages());
    list = list.filter((m) => saved.has(str(m.id)));
  }
  let empty = pickText("Noch keine Nachrichten. Schreiben Sie unten die erste Nachricht!", "No messages yet. Write the first message below!");
  if (state.savedOnly) empty = pickText("Keine gemerkten Nachrichten in diesem Kanal.", "No saved messages in this channel.");
  else if (state.pinnedOnly) empty = pickText("Keine angepinnten Nachrichten in diesem Kanal.", "No pinned messages in this channel.");
  if (list.length > VIRTUAL_FROM) {
    feedWindow.list = list;
    feedWindow.compact = list.map((m, i) => isCompact(m, list[i - 1]));
    feedWindow.start = -1;
    feedWindow.rows = new Map();
    return `<div id="chatFeed" class="bv-chat-feed" data-channel="${escapeHtml(channel.id)}" data-virtual="1"><div class="bv-chat-spacer"></div><div id="chatFeedRows"></div><div class="bv-chat-spacer"></div></div>`;
  }
  const rows = list.length ? list.map((m, i) => messageHtml(m, list[i - 1])).join("") : `<div class="bv-suite-empty bv-chat-empty">${escapeHtml(empty)}</div>`;
  return `<div id="chatFeed" class="bv-chat-feed" data-channel="${escapeHtml(channel.id)}">${rows}</div>`;
}

function composerHtml(channel) {
  const quote = state.quoted
    ? `<div class="bv-chat-quote-bar">${iconSvg("quote", 13)} ${escapeHtml(pickText("Antwort auf", "Replying to"))} <strong>${escapeHtml(authorOf(state.quoted))}</strong> <span>${escapeHtml(cut(str(state.quoted.body), 90))}</span>
<button id="btnCancelReplyTo" type="button" class="bv-icon-btn bv-cancel" aria-label="${escapeHtml(pickText("Zitat entfernen", "Remove quote"))}">${iconSvg("x", 13)}</button></div>`
    : "";
  const pending = state.pending.length
    ? `<div class="bv-chat-pending">${state.pending
        .map((p, i) => `<span class="bv-chat-att">${iconSvg("paperclip", 12)} ${escapeHtml(p.fileName)} <span class="bv-chat-muted">${escapeHtml(formatBytes(p.sizeBytes))}</span><button type="button" class="bv-icon-btn" data-act="drop-pending" data-idx="${i}" aria-label="${escapeHtml(pickText("Entfernen", "Remove"))}">${iconSvg("x", 12)}</button></span>`)
        .join("")}</div>`
    : "";
  const uploading = state.uploading ? `<span class="bv-tag">${escapeHtml(pickText("Lade Datei hoch ...", "Uploading file ..."))}</span>` : "";
  const poll = state.pollBuilderOpen
    ? `<div class="bv-poll-builder"><div class="bv-row"><input id="chatPollQ" class="bv-input" placeholder="${escapeHtml(pickText("Frage", "Question"))}">
<button id="btnClosePollBuilder" type="button" class="bv-icon-btn bv-cancel" aria-label="${escapeHtml(pickText("Umfrage schließen", "Close poll"))}">${iconSvg("x", 13)}</button></div>
${[1, 2, 3, 4].map((n) => `<input id="chatPollOpt${n}" class="bv-input" placeholder="${escapeHtml(pickText("Option {n}", "Option {n}", { n }))}">`).join("")}</div>`
    : "";
  const title = channelTitle(channel);
  const placeholder = `${pickText("Nachricht an", "Message")} ${title} · ${pickText("@ erwähnt, Strg+B fett, Strg+E Code, Enter sendet", "@ mentions, Ctrl+B bold, Ctrl+E code, Enter sends")}`;
  return `<form id="chatSendForm" class="bv-chat-composer">${quote}${pending}${poll}
  <div class="bv-chat-input-wrap"><textarea id="chatMsgInput" class="bv-input" rows="2" placeholder="${escapeHtml(placeholder)}"></textarea><div id="chatMentionPopup" class="bv-mention-popup hidden" role="listbox"></div></div>
  <div class="bv-chat-tools">
    ${iconBtn('id="btnChatAttachFile"', "paperclip", pickText("Datei anhängen", "Attach file"))}<input id="chatFileInput" type="file" multiple hidden>
    ${iconBtn('id="btnChatEmoji"', "smile", pickText("Emoji einfügen", "Insert emoji"))}
    ${
      state.recording
        ? `<button id="btnChatVoice" type="button" class="bv-chat-chip active">Stop (${Math.floor((Date.now() - state.recording.started) / 1000)}s)</button>`
        : iconBtn('id="btnChatVoice"', "mic", pickText("Sprachnachricht aufnehmen", "Record voice message"))
    }
    ${iconBtn('id="btnChatSchedule"', "clock", pickText("Nachricht planen", "Schedule message"))}
    ${iconBtn('id="btnChatFmtBold"', "bold", pickText("Fett", "Bold"))}
    ${iconBtn('id="btnChatFmtCode"', "code", "Code")}
    <button id="btnTogglePollBuilder" type="button" class="bv-chat-chip${state.pollBuilderOpen ? " active" : ""}">${iconSvg("poll", 13)} ${escapeHtml(pickText("Umfrage", "Poll"))}</button>
    <button id="btnToggleImportant" type="button" class="bv-chat-chip${state.important ? " active" : ""}" aria-pressed="${state.important}">${iconSvg("alertTriangle", 13)} ${escapeHtml(pickText("Wichtig", "Important"))}</button>
    ${uploading}<span class="bv-preview-spacer"></span>
    <button id="btnChatSend" type="submit" class="bv-btn bv-btn-primary bv-btn-sm"${state.uploading ? " disabled" : ""}>${iconSvg("send", 13)} ${escapeHtml(pickText("Senden", "Send"))}</button>
  </div>
</form>`;
}

function sidePanelHtml(channel) {
  if (state.sidePanel === "thread") {
    const rootMessage = state.threadRoot ?? state.messages.find((m) => str(m.id) === state.threadRootId);
    const replies = state.threadReplies.length
      ? state.threadReplies.map((m) => messageHtml(m, null, true)).join("")
      : `<div class="bv-chat-muted">${escapeHtml(pickText("Noch keine Antworten im Thread.", "No replies in this thread yet."))}</div>`;
    return `<aside class="bv-chat-side"><div class="bv-chat-side-head"><strong>${iconSvg("thread", 14)} Thread</strong><button id="btnCloseSide" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${iconSvg("x", 14)}</button></div>
${rootMessage ? messageHtml(rootMessage, null, true) : ""}<div class="bv-chat-thread-replies">${replies}</div>
<form id="chatThreadForm" class="bv-row"><input id="chatThreadInput" class="bv-input" placeholder="${escapeHtml(pickText("Im Thread antworten ...", "Reply in thread ..."))}"><button type="submit" class="bv-btn bv-btn-primary bv-btn-sm">${iconSvg("send", 13)}</button></form></aside>`;
  }
  if (state.sidePanel === "info") {
    const members = (Array.isArray(channel.members) ? objects(channel.members) : [])
      .map(
        (m) => `<div class="bv-chat-member"><span class="bv-pres-dot ${presenceClass(state.presence.get(str(m.principalId))?.status)}"></span><span>${escapeHtml(str(m.displayName) || str(m.email))}</span><span class="bv-chat-muted">${escapeHtml(m.role)}</span></div>`,
      )
      .join("");
    const leave =
      str(channel.kind) !== "dm" ? `<button id="btnLeaveChannel" type="button" class="bv-btn bv-btn-danger bv-btn-sm">${iconSvg("logOut", 13)} ${escapeHtml(pickText("Kanal verlassen", "Leave channel"))}</button>` : "";
    return `<aside class="bv-chat-side bv-info-panel"><div class="bv-chat-side-head"><strong>${iconSvg("info", 14)} ${escapeHtml(channelTitle(channel))}</strong><button id="btnCloseSide" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${iconSvg("x", 14)}</button></div>
<p>${escapeHtml(str(channel.description) || pickText("Keine Beschreibung hinterlegt.", "No description provided."))}</p><div class="bv-chat-members">${members}</div>${leave}</aside>`;
  }
  return "";
}

function createDialogHtml() {
  if (state.createDialog === "none") return "";
  const own = str(state.ctx.getActiveBrivantAccount()?.email).toLowerCase();
  const close = `<button id="btnCloseCreateChat" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${iconSvg("x", 16)}</button>`;
  const cancel = `<button id="btnCancelCreateChat" type="button" class="bv-btn bv-btn-secondary bv-cancel">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button>`;
  let body;
  if (state.createDialog === "channel") {
    body = `<form id="chatCreateChannelForm" class="bv-chat-form"><h2>${escapeHtml(pickText("Neuer Kanal", "New Channel"))}</h2>
<input id="newChName" class="bv-input" required maxlength="80" placeholder="${escapeHtml(pickText("Name", "Name"))}">
<input id="newChDesc" class="bv-input" maxlength="300" placeholder="${escapeHtml(pickText("Beschreibung (optional)", "Description (optional)"))}">
<select id="newChKind" class="bv-input"><option value="public">${escapeHtml(pickText("Öffentlich", "Public"))}</option><option value="private">${escapeHtml(pickText("Privat", "Private"))}</option></select>
<div class="bv-row">${cancel}<button type="submit" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Erstellen", "Create"))}</button></div></form>`;
  } else {
    const options = state.members.map((m) => `<option value="${escapeHtml(m.email)}">${escapeHtml(m.displayName)}</option>`).join("");
    const picks = state.members
      .filter((m) => str(m.email) && str(m.email).toLowerCase() !== own)
      .slice(0, 12)
      .map((m) => `<button type="button" class="bv-chat-chip" data-pick-dm="${escapeHtml(m.email)}">${escapeHtml(str(m.displayName) || str(m.email))}</button>`)
      .join("");
    body = `<form id="chatCreateDmForm" class="bv-chat-form"><h2>${escapeHtml(pickText("Direktnachricht", "Direct Message"))}</h2>
<input id="newDmEmail" class="bv-input" type="email" required list="chatMembersDatalist" placeholder="${escapeHtml(pickText("E-Mail-Adresse", "Email address"))}"><datalist id="chatMembersDatalist">${options}</datalist>
<div class="bv-chat-chips">${picks}</div><div class="bv-row">${cancel}<button type="submit" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Öffnen", "Open"))}</button></div></form>`;
  }
  return `<div id="chatCreateOverlay" class="bv-modal-backdrop bv-chat-create"><div class="bv-modal" role="dialog" aria-modal="true"><div class="bv-modal-head"><span class="bv-preview-spacer"></span>${close}</div><div class="bv-modal-body">${body}</div></div></div>`;
}

function centreHtml() {
  const channel = selectedChannel();
  if (!channel) {
    return `<section class="bv-chat-main"><div class="bv-suite-empty"><div class="bv-suite-empty-card">${iconSvg("chat", 28)}
<h3>${escapeHtml(pickText("Willkommen im brivant Team-Chat", "Welcome to brivant Team Chat"))}</h3>
<div class="bv-row">${btn("btnEmptyNewCh", "hash", pickText("Kanal erstellen", "Create channel"))}${btn("btnEmptyNewDm", "user", pickText("Direktnachricht", "Direct message"))}</div></div></div></section>`;
  }
  return `<section id="chatDropZone" class="bv-chat-main">${channelHeader(channel)}${feedHtml(channel)}${composerHtml(channel)}
<div id="chatDropOverlay" class="bv-chat-drop${state.dragDepth > 0 ? "" : " hidden"}">${iconSvg("upload", 22)} ${escapeHtml(pickText("Dateien hier ablegen", "Drop files here"))}</div></section>`;
}

// Made once per language: a formatter costs far more to make than to use.
let gutterFormatter = null;
function gutterFormat() {
  const locale = getLocaleTag();
  if (gutterFormatter?.locale !== locale) gutterFormatter = { locale, format: new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }) };
  return gutterFormatter.format;
}

const rowHeight = (i) => feedWindow.heights.get(str(feedWindow.list[i].id)) ?? (feedWindow.compact[i] ? 28 : 72);

// Draws the rows of a long feed that lie near its viewport, between two spacers that
// stand for the rest. Rows still in the window are kept, and each new row's measured
// height replaces its estimate on the next call.
function drawFeedWindow(feed) {
  const list = feedWindow.list;
  // The rows made last time are measured now, while the layout is still clean.
  for (const node of feedWindow.unmeasured) if (node.isConnected) feedWindow.heights.set(node.dataset.msgId, node.offsetHeight);
  feedWindow.unmeasured = [];
  const offsets = new Float64Array(list.length + 1);
  for (let i = 0; i < list.length; i++) offsets[i + 1] = offsets[i] + rowHeight(i);
  const from = feed.scrollTop - OVERSCAN_PX;
  const to = feed.scrollTop + feed.clientHeight + OVERSCAN_PX;
  let low = 0;
  let high = list.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1] < from) low = mid + 1;
    else high = mid;
  }
  const start = low;
  let end = start;
  while (end < list.length && offsets[end] < to) end += 1;
  if (start === feedWindow.start && end === feedWindow.end) return;
  feedWindow.start = start;
  feedWindow.end = end;
  const [topSpacer, rowsHost, bottomSpacer] = feed.children;
  const kept = new Map();
  const made = [];
  const nodes = [];
  for (let i = start; i < end; i++) {
    const id = str(list[i].id);
    let node = feedWindow.rows.get(id);
    if (!node) {
      const holder = document.createElement("template");
      holder.innerHTML = messageHtml(list[i], list[i - 1], false, true);
      node = holder.content.firstElementChild;
      made.push(node);
    }
    kept.set(id, node);
    nodes.push(node);
  }
  feedWindow.rows = kept;
  rowsHost.replaceChildren(...nodes);
  topSpacer.style.height = `${offsets[start]}px`;
  bottomSpacer.style.height = `${offsets[list.length] - offsets[end]}px`;
  feedWindow.unmeasured = made;
}

// How the focused control is found again after a redraw: by its id, or by the channel
// or filter it stands for.
function focusKeyOf(element) {
  if (!element || !root?.contains(element)) return null;
  if (element.id) return `#${CSS.escape(element.id)}`;
  if (element.dataset.chatCh !== undefined) return `[data-chat-ch="${CSS.escape(element.dataset.chatCh)}"]`;
  if (element.dataset.chFilter !== undefined) return `[data-ch-filter="${CSS.escape(element.dataset.chFilter)}"]`;
  return null;
}

// Redraws the whole region from the state. `bottom` scrolls the feed down, `keep` keeps
// its position; the composer keeps its text and focus.
function render({ bottom = false, keep = false } = {}) {
  if (!root || state.ctx.isLocked()) return;
  const oldFeed = root.querySelector("#chatFeed");
  const scrollTop = oldFeed?.scrollTop ?? 0;
  // Typed text survives the redraw, in the composer and in the thread's reply field.
  const drafts = ["chatMsgInput", "chatThreadInput"].map((id) => [id, root.querySelector(`#${id}`)?.value ?? ""]);
  const focused = focusKeyOf(document.activeElement);
  const search = `<form id="chatSearchForm" class="bv-chat-search" role="search"><input id="chatSearchInput" class="bv-input" type="search" value="${escapeHtml(state.searchText)}" placeholder="${escapeHtml(pickText("Chat durchsuchen ...", "Search chat ..."))}"></form>`;
  const channel = selectedChannel();
  root.innerHTML = `<div class="bv-suite-page-flex bv-chat">
  <div class="bv-suite-top-bar">${iconSvg("chat", 18)}<span class="bv-chat-title">${escapeHtml(translateKey("desktop.teamChat", pickText("Team-Chat", "Team Chat")))}</span>
    ${btn("btnChatNewChannel", "plus", pickText("Neuer Kanal", "New Channel"))}${btn("btnChatNewDm", "user", pickText("Direktnachricht", "Direct Message"))}
    <span class="bv-preview-spacer"></span>${search}${serverAccountSelector(state.ctx, "chatAccountPicker")}</div>
  <div class="bv-chat-layout${channel && state.sidePanel !== "none" ? " bv-chat-with-side" : ""}">${sidebarHtml()}${centreHtml()}${channel ? sidePanelHtml(channel) : ""}</div>
  ${createDialogHtml()}
</div>`;
  wire();
  const feed = root.querySelector("#chatFeed");
  const place = () => {
    if (feed) feed.scrollTop = bottom ? feed.scrollHeight : keep ? scrollTop : feed.scrollTop;
  };
  place();
  if (feed?.dataset.virtual) {
    // Each draw measures the rows the one before made, so a few rounds reach the place.
    const settle = () => {
      for (let round = 0; round < 6; round++) {
        drawFeedWindow(feed);
        place();
        if (!bottom || feed.scrollTop + feed.clientHeight >= feed.scrollHeight - 1) break;
      }
      drawFeedWindow(feed);
    };
    settle();
    // Measured rows change the estimates: the next frame places the feed once more.
    requestAnimationFrame(() => feed.isConnected && settle());
  }
  for (const [id, text] of drafts) {
    const field = root.querySelector(`#${id}`);
    if (field) field.value = text;
  }
  const dialog = root.querySelector("#chatCreateOverlay");
  const again = focused ? root.querySelector(focused) : null;
  if (dialog && !dialog.contains(again)) dialog.querySelector("input")?.focus();
  else again?.focus();
}

// --- Actions ----------------------------------------------------------------------------------

const findMessage = (id) =>
  state.messages.find((m) => str(m.id) === id) ??
  state.threadReplies.find((m) => str(m.id) === id) ??
  (str(state.threadRoot?.id) === id ? state.threadRoot : null) ??
  state.searchHits?.find((m) => str(m.id) === id) ??
  null;

function selectChannelState(id) {
  state.selectedChannelId = id;
  closeTransient();
  state.pending = [];
  state.pollBuilderOpen = false;
  state.important = false;
  state.messages = [];
}

async function selectChannel(id) {
  selectChannelState(id);
  const input = root.querySelector("#chatMsgInput");
  if (input) input.value = "";
  render();
  try {
    if (await loadMessages()) render({ bottom: true });
  } catch (err) {
    toast(errText(err));
  }
}

// Runs an action's request, then reloads the messages and redraws; a failure is toasted.
async function act(request, success) {
  const t = ticket();
  try {
    await request(t.accountId, t.channelId);
    if (success) toast(success);
    if (!fresh(t, true)) return;
    await loadMessages();
    if (fresh(t, true)) render({ keep: true });
  } catch (err) {
    toast(errText(err));
  }
}

async function sendMessage() {
  const channel = selectedChannel();
  if (!channel || state.uploading) return;
  const input = root.querySelector("#chatMsgInput");
  const text = str(input?.value).trim();
  let poll = null;
  if (state.pollBuilderOpen) {
    const question = str(root.querySelector("#chatPollQ")?.value).trim();
    const options = [1, 2, 3, 4].map((n) => str(root.querySelector(`#chatPollOpt${n}`)?.value).trim()).filter(Boolean);
    if (question && options.length >= 2) poll = { question, options, allowMultiple: false, isAnonymous: false };
  }
  if (!text && !poll && state.pending.length === 0) return;
  const body = {
    body: text || (poll ? pickText("Neue Umfrage", "New Poll") : state.pending.map((p) => p.fileName).join(", ")),
    importance: state.important ? "important" : "normal",
    poll,
  };
  if (state.quoted) body.replyToMessageId = str(state.quoted.id);
  if (state.pending.length) body.attachmentFileNodeIds = state.pending.map((p) => p.fileNodeId);
  const t = ticket();
  try {
    await api(t.accountId, "POST", `${channelPath(t.channelId)}/messages`, body);
  } catch (err) {
    toast(pickText("Senden fehlgeschlagen: {err}", "Send failed: {err}", { err: errText(err) }));
    return;
  }
  if (!fresh(t, true)) return;
  if (input) input.value = "";
  state.pollBuilderOpen = false;
  state.important = false;
  state.quoted = null;
  state.pending = [];
  render();
  try {
    if (await loadMessages()) render({ bottom: true });
  } catch (err) {
    toast(errText(err));
  }
}

async function sendThreadReply() {
  const input = root.querySelector("#chatThreadInput");
  const text = str(input?.value).trim();
  if (!text || !state.threadRootId) return;
  const t = ticket();
  try {
    await api(t.accountId, "POST", `${channelPath(t.channelId)}/messages`, { body: text, threadRootMessageId: state.threadRootId });
  } catch (err) {
    toast(pickText("Senden fehlgeschlagen: {err}", "Send failed: {err}", { err: errText(err) }));
    return;
  }
  if (!fresh(t, true)) return;
  await loadMessages().catch(() => false);
  if (fresh(t, true)) render({ keep: true });
}

function wrapSelection(input, mark, fallback, selectInner) {
  const start = input.selectionStart;
  const end = input.selectionEnd;
  const inner = input.value.slice(start, end) || fallback;
  input.setRangeText(mark + inner + mark, start, end, "end");
  if (selectInner) input.setSelectionRange(start + mark.length, start + mark.length + inner.length);
  input.focus();
}

// --- Mentions ---------------------------------------------------------------------------------

const MENTION_TAIL = /(^|\s)@([\p{L}\p{N}._-]{0,30})$/u;

function updateMention(input) {
  const before = input.value.slice(0, input.selectionStart);
  const match = MENTION_TAIL.exec(before);
  if (!match || state.members.length === 0) return closeMention();
  const query = match[2].toLowerCase();
  const items = state.members.filter((m) => str(m.displayName).toLowerCase().includes(query) || str(m.email).toLowerCase().includes(query)).slice(0, MENTION_LIMIT);
  if (items.length === 0) return closeMention();
  state.mention = { start: before.length - match[2].length - 1, end: before.length, items, index: 0 };
  drawMention();
}

function drawMention() {
  const popup = root.querySelector("#chatMentionPopup");
  if (!popup) return;
  const m = state.mention;
  popup.classList.toggle("hidden", !m);
  popup.innerHTML = m
    ? m.items
        .map(
          (item, i) => `<div class="bv-mention-item${i === m.index ? " active" : ""}" role="option" aria-selected="${i === m.index}" data-mention="${i}"><strong>${escapeHtml(str(item.displayName) || str(item.email))}</strong> <span class="bv-chat-muted">${escapeHtml(item.email)}</span></div>`,
        )
        .join("")
    : "";
}

function closeMention() {
  state.mention = null;
  drawMention();
}

function insertMention(input, index) {
  const m = state.mention;
  const member = m?.items[index];
  if (!member) return;
  const name = str(member.displayName).replace(/\s+/g, "") || str(member.email);
  input.setRangeText(`@${name} `, m.start, m.end, "end");
  closeMention();
  input.focus();
}

function onComposerKey(event) {
  const input = event.target;
  const m = state.mention;
  if (m) {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const n = m.items.length;
      m.index = (m.index + (event.key === "ArrowDown" ? 1 : n - 1)) % n;
      return drawMention();
    }
    if (event.key === "Enter" || event.key === "Tab") {
      event.preventDefault();
      return insertMention(input, m.index);
    }
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      return closeMention();
    }
  }
  if ((event.ctrlKey || event.metaKey) && (event.key === "b" || event.key === "B")) {
    event.preventDefault();
    return wrapSelection(input, "**", pickText("fett", "bold"), false);
  }
  if ((event.ctrlKey || event.metaKey) && (event.key === "e" || event.key === "E")) {
    event.preventDefault();
    return wrapSelection(input, "`", "code", false);
  }
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    sendMessage();
  }
}

// --- Attachments -------------------------------------------------------------------------------

const readBase64 = (file) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error?.message ?? "read failed");
    reader.readAsDataURL(file);
  });

const uploadName = (name) => str(name).replace(/[^\p{L}\p{N}._-]/gu, "_");
const nodeIdOf = (answer) => str(answer?.item?.id) || str(answer?.item?.fileNodeId) || str(answer?.id) || str(answer?.fileNodeId);

async function uploadSpace(accountId) {
  if (state.chatSpace?.accountId === accountId) return state.chatSpace.spaceId;
  const spaces = objects(listIn(await api(accountId, "GET", "/api/files/spaces"), ["spaces"]));
  const space = spaces.find((s) => s.kind === "personal") ?? spaces[0];
  if (!space) return null;
  state.chatSpace = { accountId, spaceId: str(space.id) };
  return state.chatSpace.spaceId;
}

// Answers whether any file joined the pending list.
async function attachFiles(files) {
  const list = [...files];
  if (list.length === 0 || state.uploading) return false;
  const t = ticket();
  state.uploading = true;
  render();
  let added = 0;
  try {
    const spaceId = await uploadSpace(t.accountId);
    if (!spaceId) {
      toast(pickText("Kein Cloud-Speicherbereich für Dateianhänge verfügbar.", "No cloud storage space available for file attachments."));
      return false;
    }
    for (const file of list) {
      if (file.size > UPLOAD_LIMIT) {
        toast(pickText("{name} überschreitet das Limit von 25 MB für Chat-Anhänge.", "{name} exceeds the 25 MB limit for chat attachments.", { name: file.name }));
        continue;
      }
      const base64 = await readBase64(file);
      const answer = await DesktopApi.bvUploadBytesBase64(t.accountId, spaceId, `/Chat-Uploads/${Date.now()}-${uploadName(file.name)}`, file.type || "application/octet-stream", base64);
      const id = nodeIdOf(answer);
      if (id && fresh(t, true)) {
        state.pending.push({ fileNodeId: id, fileName: file.name, sizeBytes: file.size });
        added += 1;
      }
    }
    if (added > 0)
      toast(added === 1 ? pickText("{n} Datei(en) als Anhang bereit.", "1 file ready to attach.", { n: 1 }) : pickText("{n} Datei(en) als Anhang bereit.", "{n} files ready to attach.", { n: added }));
  } catch (err) {
    toast(pickText("Upload fehlgeschlagen: ", "Upload failed: ") + errText(err));
  } finally {
    state.uploading = false;
    if (fresh(t, true)) render({ keep: true });
  }
  return added > 0;
}

const attachmentPath = (message, attachment) => `${messagePath(str(message.channelId) || state.selectedChannelId, message.id)}/attachments/${enc(attachment.fileNodeId)}`;

async function saveAttachment(message, attachment, fromPreview) {
  const name = str(attachment.fileName);
  try {
    const written = await DesktopApi.pickAndDownloadSpaceFile(state.loadedAccountId, attachmentPath(message, attachment), name || pickText("anhang.bin", "attachment.bin"));
    if (written === null || written === undefined) return;
    toast(fromPreview ? pickText("Gespeichert: {name}", "Saved: {name}", { name }) : pickText("Anhang gespeichert: {name}", "Attachment saved: {name}", { name }));
  } catch (err) {
    toast(errText(err));
  }
}

async function previewAttachment(message, attachment) {
  try {
    const file = await DesktopApi.bvDownloadBase64(state.loadedAccountId, attachmentPath(message, attachment));
    openFilePreview({
      fileName: str(attachment.fileName),
      contentType: str(file?.contentType) || str(attachment.contentType),
      base64: str(file?.base64),
      onDownload: () => saveAttachment(message, attachment, true),
    });
  } catch (err) {
    toast(pickText("Vorschau fehlgeschlagen: ", "Preview failed: ") + errText(err));
  }
}

// --- Meetings ------------------------------------------------------------------------------------

async function openMeeting(url, subject) {
  try {
    await DesktopApi.openMeetingWindow(url, subject || null);
  } catch (err) {
    toast(pickText("Meeting blockiert: ", "Meeting blocked: ") + errText(err));
  }
}

async function openInBrowser(url) {
  try {
    await DesktopApi.openExternalUrl(url);
  } catch (err) {
    toast(pickText("Link abgelehnt: ", "Link refused: ") + errText(err));
  }
}

async function startMeeting() {
  const channel = selectedChannel();
  if (!channel) return;
  const t = ticket();
  const subject = `Meeting: ${channelTitle(channel)}`;
  let answer;
  try {
    answer = await api(t.accountId, "POST", `${channelPath(t.channelId)}/meetings`, { subject, language: getLanguage() });
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(pickText("Video-Meeting im eigenen Desktop-Fenster gestartet.", "Video meeting started in its own desktop window."));
  const url = str(answer?.joinUrl) || str(answer?.room?.url) || str(answer?.message?.meeting?.joinUrl);
  if (fresh(t, true)) {
    await loadMessages().catch(() => false);
    if (fresh(t, true)) render({ bottom: true });
  }
  if (url) await openMeeting(url, subject);
}

// --- Other actions ---------------------------------------------------------------------------

async function createTask(message) {
  const channel = selectedChannel();
  const title = cut(str(message.body).replace(/\s+/g, " ").trim() || pickText("Chat-Aufgabe", "Chat Task"), 110);
  const task = {
    id: "",
    accountId: state.loadedAccountId,
    remoteHref: null,
    title,
    notes: pickText("Aus Team-Chat ({channel}) von {author}", "From Team Chat ({channel}) by {author}", { channel: channelTitle(channel), author: authorOf(message) }),
    dueDate: null,
    priority: "normal",
    completed: false,
    createdAtUtc: new Date().toISOString(),
  };
  try {
    await DesktopApi.saveTask(task);
    toast(pickText("Aufgabe aus Chat-Nachricht erstellt.", "Task created from chat message."));
  } catch (err) {
    toast(errText(err));
  }
}

async function toggleActivity() {
  state.activityShown = !state.activityShown;
  state.searchHits = null;
  if (state.activityShown && !state.ctx.isOffline()) {
    const t = ticket();
    try {
      const answer = await api(t.accountId, "GET", "/api/mail/chat/activity");
      if (!fresh(t)) return;
      state.activity = objects(listIn(answer, ["items", "activities"]));
    } catch {
      state.activity = [];
    }
  }
  render();
}

async function runSearch(text) {
  state.searchText = text.trim();
  state.activityShown = false;
  if (!state.searchText) {
    state.searchHits = null;
    render({ bottom: true });
    return;
  }
  const t = ticket();
  try {
    const answer = await api(t.accountId, "GET", `/api/mail/chat/search?q=${enc(state.searchText)}&limit=50`);
    if (!fresh(t)) return;
    state.searchHits = objects(listIn(answer, ["hits"]));
    render();
  } catch (err) {
    toast(errText(err));
  }
}

async function putPresence() {
  const t = ticket();
  state.ownPresence = root.querySelector("#chatPresenceSel")?.value ?? "auto";
  state.statusText = str(root.querySelector("#chatPresenceMsg")?.value);
  try {
    await api(t.accountId, "PUT", "/api/mail/chat/presence", { status: state.ownPresence, statusMessage: state.statusText });
    toast(pickText("Präsenzstatus aktualisiert.", "Presence status updated."));
  } catch (err) {
    toast(errText(err));
  }
}

async function leaveChannel() {
  const t = ticket();
  try {
    await api(t.accountId, "POST", `${channelPath(t.channelId)}/leave`, {});
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (!fresh(t)) return;
  selectChannelState(null);
  toast(pickText("Kanal verlassen.", "Left channel."));
  await fullLoad();
}

async function submitCreate(kind) {
  const t = ticket();
  let answer;
  let done;
  try {
    if (kind === "channel") {
      const name = str(root.querySelector("#newChName")?.value).trim();
      if (!name) return;
      const body = { name, description: str(root.querySelector("#newChDesc")?.value).trim(), kind: root.querySelector("#newChKind")?.value === "private" ? "private" : "public" };
      answer = await api(t.accountId, "POST", "/api/mail/chat/channels", body);
      done = pickText('Kanal "{name}" erstellt.', 'Channel "{name}" created.', { name });
    } else {
      const email = str(root.querySelector("#newDmEmail")?.value).trim();
      if (!email) return;
      answer = await api(t.accountId, "POST", "/api/mail/chat/dm", { targetEmail: email });
      done = pickText("Direktnachricht mit {email} geöffnet.", "Direct message with {email} opened.", { email });
    }
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (!fresh(t)) return;
  state.createDialog = "none";
  toast(done);
  const id = str(answer?.channel?.id);
  if (id) selectChannelState(id);
  await fullLoad();
}

function toggleIdIn(key, id, list) {
  const next = list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
  writeIdList(key, next);
  return next;
}

async function onAction(button) {
  const action = button.dataset.act;
  const mid = button.dataset.mid;
  const message = mid !== undefined ? findMessage(mid) : null;
  switch (action) {
    case "thread":
      state.sidePanel = "thread";
      state.threadRootId = mid;
      state.threadRoot = message;
      state.threadReplies = [];
      render({ keep: true });
      await loadThread();
      return render({ keep: true });
    case "quote":
      state.quoted = message;
      render({ keep: true });
      return root.querySelector("#chatMsgInput")?.focus();
    case "react":
      state.reactionPickerId = null;
      return act((a, c) => api(a, "POST", `${messagePath(c, mid)}/reactions`, { key: button.dataset.key }));
    case "picker":
      state.reactionPickerId = state.reactionPickerId === mid ? null : mid;
      return render({ keep: true });
    case "pin":
      return act((a, c) => api(a, "POST", `${messagePath(c, mid)}/pin`, { pinned: !message?.isPinned }));
    case "vote":
      return act((a, c) => api(a, "POST", `${messagePath(c, mid)}/poll/vote`, { optionIds: [button.dataset.opt] }));
    case "save": {
      const had = savedMessages().includes(mid);
      savedIds = toggleIdIn(SAVED_KEY, mid, savedMessages());
      toast(had ? pickText("Aus Gemerkt entfernt.", "Removed from saved.") : pickText("Nachricht gemerkt.", "Message saved."));
      return render({ keep: true });
    }
    case "task":
      return message && createTask(message);
    case "edit":
      state.editingId = mid;
      render({ keep: true });
      return root.querySelector("#chatEditInput")?.focus();
    case "delete":
      return act((a, c) => api(a, "DELETE", messagePath(c, mid)));
    case "att-preview":
    case "att-save": {
      const attachment = message && objects(message.attachments ?? [])[Number(button.dataset.att)];
      if (!attachment) return;
      return action === "att-preview" ? previewAttachment(message, attachment) : saveAttachment(message, attachment, false);
    }
    case "join-window":
      return openMeeting(button.dataset.url, button.dataset.subject);
    case "join-browser":
      return openInBrowser(button.dataset.url);
    case "open-activity":
      return button.dataset.ch && selectChannel(button.dataset.ch);
    case "drop-pending":
      state.pending.splice(Number(button.dataset.idx), 1);
      return render({ keep: true });
    default:
  }
}

function onClick(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const mention = target.closest("[data-mention]");
  if (mention) return;
  // Links in bodies are opened by the window's own link handler.
  if (target.closest("[data-ext-url]")) return;
  const row = target.closest("[data-chat-ch]");
  if (row) return selectChannel(row.dataset.chatCh);
  const chip = target.closest("[data-ch-filter]");
  if (chip) {
    state.channelFilter = chip.dataset.chFilter;
    return render({ keep: true });
  }
  const pick = target.closest("[data-pick-dm]");
  if (pick) {
    const field = root.querySelector("#newDmEmail");
    if (field) field.value = pick.dataset.pickDm;
    return;
  }
  const button = target.closest("[data-act]");
  if (button && !button.disabled) return onAction(button);
  const id = target.closest("button[id]")?.id;
  const input = root.querySelector("#chatMsgInput");
  switch (id) {
    case "btnChatNewChannel":
    case "btnEmptyNewCh":
      state.createDialog = "channel";
      return render({ keep: true });
    case "btnChatNewDm":
    case "btnEmptyNewDm":
      state.createDialog = "dm";
      return render({ keep: true });
    case "btnCloseCreateChat":
    case "btnCancelCreateChat":
      state.createDialog = "none";
      return render({ keep: true });
    case "btnChatActivity":
      return toggleActivity();
    case "btnChatSaved":
      state.savedOnly = !state.savedOnly;
      return render({ bottom: true });
    case "btnCloseSearch":
      return runSearch("");
    case "btnStartMeeting":
      return startMeeting();
    case "btnPinChannel": {
      const channelId = state.selectedChannelId;
      const had = pinnedChannels().includes(channelId);
      toggleIdIn(PINNED_KEY, channelId, pinnedChannels());
      toast(had ? pickText("Kanal gelöst.", "Channel unpinned.") : pickText("Kanal oben angepinnt.", "Channel pinned to top."));
      return render({ keep: true });
    }
    case "btnTogglePinned":
      state.pinnedOnly = !state.pinnedOnly;
      return loadMessages().then(
        (current) => current && render({ bottom: true }),
        (err) => toast(errText(err)),
      );
    case "btnToggleInfo":
      state.sidePanel = state.sidePanel === "info" ? "none" : "info";
      return render({ keep: true });
    case "btnCloseSide":
      state.sidePanel = "none";
      state.threadRootId = null;
      state.threadRoot = null;
      state.threadReplies = [];
      return render({ keep: true });
    case "btnLeaveChannel":
      return leaveChannel();
    case "btnCancelEdit":
      state.editingId = null;
      return render({ keep: true });
    case "btnCancelReplyTo":
      state.quoted = null;
      return render({ keep: true });
    case "btnTogglePollBuilder":
      state.pollBuilderOpen = !state.pollBuilderOpen;
      return render({ keep: true });
    case "btnClosePollBuilder":
      state.pollBuilderOpen = false;
      return render({ keep: true });
    case "btnToggleImportant":
      state.important = !state.important;
      return render({ keep: true });
    case "btnChatFmtBold":
      return input && wrapSelection(input, "**", pickText("Text", "text"), true);
    case "btnChatFmtCode":
      return input && wrapSelection(input, "`", pickText("Text", "text"), true);
    case "btnChatAttachFile":
      return root.querySelector("#chatFileInput")?.click();
    case "btnChatEmoji":
      return openEmojiPicker();
    case "btnChatVoice":
      return toggleVoice();
    case "btnChatSchedule":
      return openScheduleDialog();
    case "btnManageChannel":
      return openChannelSettings();
    default:
  }
}

function onSubmit(event) {
  const form = event.target;
  event.preventDefault();
  if (form.id === "chatSendForm") return sendMessage();
  if (form.id === "chatThreadForm") return sendThreadReply();
  if (form.id === "chatSearchForm") return runSearch(str(root.querySelector("#chatSearchInput")?.value));
  if (form.id === "chatCreateChannelForm") return submitCreate("channel");
  if (form.id === "chatCreateDmForm") return submitCreate("dm");
  if (form.id === "chatEditForm") {
    const text = str(root.querySelector("#chatEditInput")?.value).trim();
    const mid = state.editingId;
    if (!text || !mid) return;
    return act((a, c) => api(a, "PUT", messagePath(c, mid), { body: text })).then(() => {
      if (state.editingId === mid) {
        state.editingId = null;
        render({ keep: true });
      }
    });
  }
}

const hasFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");

function setDropOverlay() {
  root.querySelector("#chatDropOverlay")?.classList.toggle("hidden", state.dragDepth <= 0);
}

// Listeners sit on the view's region once: every render replaces only its content.
function wire() {
  wireServerAccountSelector(root, "chatAccountPicker", state.ctx, () => fullLoad());
  if (root.dataset.chatWired === "1") return;
  root.dataset.chatWired = "1";
  root.addEventListener("click", onClick);
  root.addEventListener("submit", onSubmit);
  root.addEventListener("mousedown", (event) => {
    const entry = event.target instanceof Element ? event.target.closest("[data-mention]") : null;
    if (!entry) return;
    event.preventDefault();
    const input = root.querySelector("#chatMsgInput");
    if (input) insertMention(input, Number(entry.dataset.mention));
  });
  root.addEventListener("keydown", (event) => {
    const id = event.target?.id;
    if (id === "chatMsgInput") return onComposerKey(event);
    if (id === "chatPresenceMsg" && event.key === "Enter") {
      event.preventDefault();
      return putPresence();
    }
    if (event.key === "Escape" && state.createDialog !== "none") {
      event.preventDefault();
      event.stopPropagation();
      state.createDialog = "none";
      render({ keep: true });
    }
  });
  root.addEventListener("input", (event) => {
    if (event.target?.id === "chatMsgInput") updateMention(event.target);
  });
  root.addEventListener("change", (event) => {
    const id = event.target?.id;
    if (id === "chatPresenceSel") return putPresence();
    if (id === "chatFileInput") {
      const files = [...event.target.files];
      event.target.value = "";
      return attachFiles(files);
    }
  });
  // Scrolling does not bubble: caught on the way down, one window per frame.
  let scrollFrame = 0;
  root.addEventListener(
    "scroll",
    (event) => {
      if (event.target?.id !== "chatFeed" || !event.target.dataset.virtual || scrollFrame) return;
      scrollFrame = requestAnimationFrame(() => {
        scrollFrame = 0;
        const feed = root.querySelector("#chatFeed");
        if (feed?.dataset.virtual) drawFeedWindow(feed);
      });
    },
    true,
  );
  const addActions = (event) => {
    const row = event.target instanceof Element ? event.target.closest("#chatFeed[data-virtual] .bv-chat-msg") : null;
    if (!row || row.querySelector(".bv-chat-actions")) return;
    const message = findMessage(row.dataset.msgId);
    if (message && !message.isDeleted) row.querySelector(".bv-chat-msg-main").insertAdjacentHTML("beforeend", actionRow(message, false));
  };
  root.addEventListener("mouseover", addActions);
  root.addEventListener("focusin", addActions);
  root.addEventListener("dragenter", (event) => {
    if (!hasFiles(event) || !event.target.closest?.("#chatDropZone")) return;
    event.preventDefault();
    state.dragDepth += 1;
    setDropOverlay();
  });
  root.addEventListener("dragover", (event) => {
    if (hasFiles(event) && event.target.closest?.("#chatDropZone")) event.preventDefault();
  });
  root.addEventListener("dragleave", (event) => {
    if (!hasFiles(event) || state.dragDepth === 0) return;
    state.dragDepth -= 1;
    setDropOverlay();
  });
  root.addEventListener("drop", (event) => {
    if (!hasFiles(event) || !event.target.closest?.("#chatDropZone")) return;
    event.preventDefault();
    state.dragDepth = 0;
    setDropOverlay();
    attachFiles(event.dataTransfer.files);
  });
}

// --- Composer tools: emoji, voice messages, scheduled messages --------------------------------

const RECENT_EMOJI_KEY = "bv_chat_recent_emoji_v1";
const NOTIFY_KEY = "bv_chat_notify_mode_v1";
const RECENT_EMOJI_LIMIT = 16;
const VOICE_MIN_BYTES = 200;

// Each entry: the emoji, its German and its English search words.
const EMOJI_CATEGORIES = [
  ["faces", "Gesichter", "Faces", [
    ["😀", "lachen grinsen", "grinning smile"], ["😃", "froh", "happy smile"], ["😄", "freude", "joy laugh"], ["😁", "strahlen", "beaming grin"],
    ["😅", "schwitz", "sweat smile"], ["😂", "lachen traenen", "laughing tears joy"], ["🤣", "rofl", "rofl laugh"], ["😊", "laecheln", "blush smile"],
    ["🙂", "ok", "slightly smiling ok"], ["😉", "zwinkern", "wink"], ["😍", "liebe", "heart eyes love"], ["🥰", "herzen", "smiling hearts"],
    ["🤩", "stern", "star struck"], ["🤔", "denken", "thinking"], ["🤨", "skeptisch", "skeptical raised eyebrow"], ["😐", "neutral", "neutral"],
    ["🙄", "augenrollen", "rolling eyes"], ["😮", "wow", "wow surprised"], ["😲", "erstaunt", "astonished"], ["🥳", "party feiern", "party celebrate"],
    ["😎", "cool", "cool sunglasses"], ["🤓", "nerd", "nerd glasses"], ["🧐", "pruefen", "monocle inspect"], ["😢", "traurig", "sad crying"],
    ["😤", "genervt", "annoyed huffing"], ["🤯", "kopf explodiert", "mind blown"], ["😴", "muede", "sleepy tired"], ["🤗", "umarmung", "hugging"],
  ]],
  ["gestures", "Gesten", "Gestures", [
    ["👍", "daumen hoch ok gut", "thumbs up ok good like"], ["👎", "daumen runter", "thumbs down"], ["👏", "applaus klatschen", "clap applause"],
    ["🙌", "super hurra", "raised hands hooray"], ["🤝", "handschlag deal", "handshake deal"], ["🙏", "danke bitte", "thanks please pray"],
    ["👋", "winken hallo", "wave hello"], ["👌", "perfekt", "ok hand perfect"], ["✌️", "frieden", "peace victory"], ["💪", "stark kraft", "strong muscle"],
    ["✍️", "schreiben", "writing"], ["🙋", "frage melden", "raising hand question"], ["🤷", "egal", "shrug"], ["🤦", "facepalm", "facepalm"],
    ["☝️", "hinweis", "pointing up note"], ["👉", "rechts", "pointing right"], ["👈", "links", "pointing left"], ["👀", "augen pruefen", "eyes looking"],
  ]],
  ["work", "Büro & IT", "Office & Tech", [
    ["✅", "erledigt check", "done check mark"], ["❌", "fehler abbrechen", "error cancel cross"], ["⚠️", "warnung achtung", "warning alert"],
    ["🚀", "start release rakete", "launch release rocket"], ["🔥", "heiss top feuer", "fire hot lit"], ["💡", "idee licht", "idea lightbulb"],
    ["📌", "pin merken", "pin bookmark"], ["📎", "anhang", "paperclip attachment"], ["📁", "ordner", "folder"], ["📄", "dokument", "document"],
    ["📊", "chart statistik", "chart stats"], ["📈", "wachstum", "growth chart"], ["📅", "kalender termin", "calendar event"], ["⏰", "zeit wecker", "alarm clock time"],
    ["💻", "laptop computer", "laptop computer"], ["🖥️", "desktop", "desktop monitor"], ["🔒", "sicher schloss", "lock secure"], ["🔑", "schluessel", "key"],
    ["🛠️", "werkzeug fix", "tools fix"], ["🐛", "bug fehler", "bug issue"], ["🧪", "test", "test lab"], ["📦", "paket", "package box"],
  ]],
  ["celebrate", "Symbole", "Symbols", [
    ["🎉", "party konfetti", "party confetti celebrate"], ["🎊", "feiern", "confetti ball celebrate"], ["🏆", "pokal sieg", "trophy win"], ["⭐", "stern", "star"],
    ["🌟", "glanz", "glowing star"], ["💯", "hundert perfekt", "hundred perfect"], ["❤️", "herz danke", "heart love thanks"], ["💙", "blaues herz", "blue heart"],
    ["💚", "gruenes herz", "green heart"], ["☕", "kaffee pause", "coffee break"], ["🍕", "pizza", "pizza"], ["🎂", "geburtstag", "birthday cake"],
    ["☀️", "sonne", "sun"], ["🌈", "regenbogen", "rainbow"], ["⚡", "blitz schnell", "lightning fast"], ["🔔", "glocke", "bell notification"],
  ]],
];
const SKIN_TONES = [
  ["", "Standard", "Default"],
  ["\u{1F3FB}", "Hell", "Light"],
  ["\u{1F3FC}", "Mittelhell", "Medium-Light"],
  ["\u{1F3FD}", "Mittel", "Medium"],
  ["\u{1F3FE}", "Mitteldunkel", "Medium-Dark"],
  ["\u{1F3FF}", "Dunkel", "Dark"],
];
const TONED_EMOJI = new Set(["👍", "👎", "👏", "🙌", "🤝", "🙏", "👋", "👌", "✌️", "💪", "✍️", "🙋", "🤷", "🤦", "☝️", "👉", "👈"]);

const picker = { search: "", category: "faces", tone: "" };

function recentEmoji() {
  return readIdList(RECENT_EMOJI_KEY).slice(0, RECENT_EMOJI_LIMIT);
}

const withTone = (emoji, tone) => (tone && TONED_EMOJI.has(emoji) ? emoji + tone : emoji);
const emojiCell = (emoji) => `<button type="button" class="bv-emoji-cell" data-em="${escapeHtml(emoji)}">${escapeHtml(emoji)}</button>`;

function emojiPickerBody() {
  const query = picker.search.trim().toLowerCase();
  const entries = query
    ? EMOJI_CATEGORIES.flatMap(([, , , list]) => list).filter(([, de, en]) => de.includes(query) || en.includes(query))
    : EMOJI_CATEGORIES.find(([id]) => id === picker.category)[3];
  const recent = recentEmoji();
  const recentRow =
    !query && recent.length
      ? `<div class="bv-emoji-label">${escapeHtml(pickText("Zuletzt verwendet", "Recently used"))}</div><div class="bv-emoji-grid bv-emoji-recent">${recent.map(emojiCell).join("")}</div>`
      : "";
  const chips = EMOJI_CATEGORIES.map(
    ([id, de, en]) => `<button type="button" class="bv-chat-chip${!query && picker.category === id ? " active" : ""}" data-em-cat="${id}">${escapeHtml(pickText(de, en))}</button>`,
  ).join("");
  const tones = SKIN_TONES.map(([mod, de, en]) => `<option value="${mod}"${picker.tone === mod ? " selected" : ""}>${escapeHtml(pickText(de, en))}</option>`).join("");
  return `<div class="bv-emoji-picker"><div class="bv-row"><input id="emSearch" class="bv-input" value="${escapeHtml(picker.search)}" placeholder="${escapeHtml(pickText("Suchen (z. B. danke, rakete, kaffee) ...", "Search (e.g. thanks, rocket, coffee) ..."))}">
<select id="emTone" class="bv-input bv-select-compact" aria-label="${escapeHtml(pickText("Hautton", "Skin tone"))}">${tones}</select></div>
${recentRow}<div class="bv-chat-chips">${chips}</div><div class="bv-emoji-grid" id="emGrid">${entries.map(([e]) => emojiCell(e)).join("")}</div></div>`;
}

function insertIntoComposer(text) {
  const input = root?.querySelector("#chatMsgInput");
  if (!input) return;
  input.setRangeText(text, input.selectionStart, input.selectionEnd, "end");
  input.focus();
}

function openEmojiPicker() {
  picker.search = "";
  const overlay = genericOverlay(420, pickText("Emoji einfügen (80+)", "Insert Emoji (80+)"), "", emojiPickerBody());
  const body = overlay.querySelector(".bv-modal-body");
  const redraw = () => {
    body.innerHTML = emojiPickerBody();
    const search = body.querySelector("#emSearch");
    search.focus();
    search.setSelectionRange(search.value.length, search.value.length);
  };
  body.addEventListener("input", (event) => {
    if (event.target.id !== "emSearch") return;
    picker.search = event.target.value;
    redraw();
  });
  body.addEventListener("change", (event) => {
    if (event.target.id === "emTone") picker.tone = event.target.value;
  });
  body.addEventListener("click", (event) => {
    const category = event.target.closest?.("[data-em-cat]");
    if (category) {
      picker.category = category.dataset.emCat;
      picker.search = "";
      return redraw();
    }
    const cell = event.target.closest?.("[data-em]");
    if (!cell) return;
    const emoji = withTone(cell.dataset.em, picker.tone);
    writeIdList(RECENT_EMOJI_KEY, [emoji, ...recentEmoji().filter((e) => e !== emoji)].slice(0, RECENT_EMOJI_LIMIT));
    overlay.remove();
    insertIntoComposer(emoji);
  });
  body.querySelector("#emSearch").focus();
}

// The recorder's format: Opus in WebM where the web view records it, else the first of
// Ogg or MP4 that it does.
const VOICE_FORMATS = [
  ["audio/webm;codecs=opus", "audio/webm", "webm"],
  ["audio/webm", "audio/webm", "webm"],
  ["audio/ogg;codecs=opus", "audio/ogg", "ogg"],
  ["audio/mp4", "audio/mp4", "m4a"],
];
const voiceFormat = () => VOICE_FORMATS.find(([type]) => MediaRecorder.isTypeSupported(type)) ?? VOICE_FORMATS[1];

function voiceButtonLabel() {
  const button = root?.querySelector("#btnChatVoice");
  if (!button || !state.recording) return;
  button.classList.add("active");
  button.textContent = `Stop (${Math.floor((Date.now() - state.recording.started) / 1000)}s)`;
}

function endRecording(cancel) {
  const rec = state.recording;
  if (!rec) return;
  state.recording = null;
  rec.cancelled = cancel;
  clearInterval(rec.timer);
  for (const track of rec.stream.getTracks()) track.stop();
  if (rec.recorder.state !== "inactive") rec.recorder.stop();
}

async function toggleVoice() {
  if (state.recording) {
    endRecording(false);
    return render({ keep: true });
  }
  if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === "undefined") {
    toast(pickText("Mikrofon-Aufnahme wird auf diesem Gerät nicht unterstützt.", "Microphone recording is not supported on this device."));
    return;
  }
  let stream;
  let recorder;
  const [mimeType, fileType, extension] = voiceFormat();
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    recorder = new MediaRecorder(stream, { mimeType });
  } catch (err) {
    for (const track of stream?.getTracks() ?? []) track.stop();
    toast(pickText("Mikrofon nicht verfügbar: ", "Microphone not available: ") + errText(err));
    return;
  }
  const rec = { stream, recorder, chunks: [], started: Date.now(), timer: null, cancelled: false };
  recorder.ondataavailable = (event) => {
    if (event.data?.size) rec.chunks.push(event.data);
  };
  recorder.onstop = async () => {
    if (rec.cancelled) return;
    const blob = new Blob(rec.chunks, { type: fileType });
    if (blob.size < VOICE_MIN_BYTES) return;
    const stamp = new Date().toISOString().replace(/[:.]/g, "-").slice(0, 19);
    const file = new File([blob], `${pickText("sprachnachricht", "voice-message")}-${stamp}.${extension}`, { type: fileType });
    if (await attachFiles([file])) toast(pickText("Sprachnachricht bereit zum Senden.", "Voice message ready to send."));
  };
  state.recording = rec;
  recorder.start(250);
  rec.timer = setInterval(voiceButtonLabel, 500);
  voiceButtonLabel();
}

function localInputValue(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

const localDateTime = (date) => date.toLocaleString(getLocaleTag(), { dateStyle: "short", timeStyle: "short" });

async function deleteAndSay(overlay, request, done) {
  try {
    await request();
    toast(done);
  } catch (err) {
    toast(pickText("Löschen fehlgeschlagen: {err}", "Delete failed: {err}", { err: errText(err) }));
  } finally {
    overlay.remove();
  }
}

async function openScheduleDialog() {
  const channel = selectedChannel();
  if (!channel) return;
  const t = ticket();
  const draft = str(root.querySelector("#chatMsgInput")?.value);
  const list = await api(t.accountId, "GET", "/api/mail/chat/scheduled").then((a) => objects(listIn(a, ["items", "messages"])), () => []);
  if (!fresh(t, true)) return;
  const rows = list.length
    ? list
        .map((s) => {
          const when = new Date(str(s.scheduledForUtc));
          return `<div class="bv-chat-sched-row"><span class="bv-chat-sched-body">${escapeHtml(s.body)}</span><span class="bv-chat-muted">${escapeHtml(Number.isNaN(when.getTime()) ? str(s.scheduledForUtc) : localDateTime(when))}</span>
<button type="button" class="bv-icon-btn" data-sc-del="${escapeHtml(s.id)}" aria-label="${escapeHtml(pickText("Löschen", "Delete"))}">${iconSvg("trash", 13)}</button></div>`;
        })
        .join("")
    : "";
  const body = `<div class="bv-chat-form"><textarea id="scBody" class="bv-input" rows="3">${escapeHtml(draft)}</textarea>
<div class="bv-chat-chips"><button type="button" class="bv-chat-chip" data-sc-preset="30">${escapeHtml(pickText("In 30 Min.", "In 30 min"))}</button><button type="button" class="bv-chat-chip" data-sc-preset="60">${escapeHtml(pickText("In 1 Std.", "In 1 hour"))}</button><button type="button" class="bv-chat-chip" data-sc-preset="tomorrow">${escapeHtml(pickText("Morgen 09:00", "Tomorrow 09:00"))}</button></div>
<input id="scTime" class="bv-input" type="datetime-local" value="${localInputValue(new Date(Date.now() + 3_600_000))}">
<div class="bv-row"><button id="btnScSubmit" type="button" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Planen", "Schedule"))}</button></div>
<div class="bv-chat-sec-title">${escapeHtml(pickText("Geplante Nachrichten", "Scheduled Messages"))} (${list.length})</div>${rows}</div>`;
  const overlay = genericOverlay(520, pickText("Chat-Nachricht planen", "Schedule Chat Message"), "", body);
  const timeField = overlay.querySelector("#scTime");
  overlay.addEventListener("click", async (event) => {
    const preset = event.target.closest?.("[data-sc-preset]")?.dataset.scPreset;
    if (preset) {
      const when = new Date();
      if (preset === "tomorrow") {
        when.setDate(when.getDate() + 1);
        when.setHours(9, 0, 0, 0);
      } else when.setTime(when.getTime() + Number(preset) * 60_000);
      timeField.value = localInputValue(when);
      return;
    }
    const del = event.target.closest?.("[data-sc-del]")?.dataset.scDel;
    if (del !== undefined)
      return deleteAndSay(overlay, () => api(t.accountId, "DELETE", `/api/mail/chat/scheduled/${enc(del)}`), pickText("Geplante Nachricht entfernt.", "Scheduled message removed."));
    if (event.target.closest?.("#btnScSubmit")) {
      const text = str(overlay.querySelector("#scBody").value).trim();
      const when = new Date(timeField.value);
      if (!text || !timeField.value || Number.isNaN(when.getTime())) {
        toast(pickText("Bitte Text und gültigen Zeitpunkt angeben.", "Please enter text and a valid time."));
        return;
      }
      try {
        await api(t.accountId, "POST", "/api/mail/chat/scheduled", { channelId: t.channelId, body: text, scheduledForUtc: when.toISOString() });
      } catch (err) {
        toast(pickText("Planung fehlgeschlagen: ", "Scheduling failed: ") + errText(err));
        return;
      }
      overlay.remove();
      toast(pickText("Nachricht für {when} geplant.", "Message scheduled for {when}.", { when: localDateTime(when) }));
      const input = root.querySelector("#chatMsgInput");
      if (input) input.value = "";
    }
  });
}

// --- Channel settings ------------------------------------------------------------------------

function notifyModes() {
  try {
    const value = JSON.parse(localStorage.getItem(NOTIFY_KEY) ?? "{}");
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

const notifyMode = (channelId) => (["all", "mentions", "muted"].includes(notifyModes()[channelId]) ? notifyModes()[channelId] : "all");
const NOTIFY_LABELS = { all: ["Alle Nachrichten", "All messages"], mentions: ["Nur @Erwähnungen", "@Mentions only"], muted: ["Stumm", "Muted"] };

async function openChannelSettings() {
  const channel = selectedChannel();
  if (!channel) return;
  const t = ticket();
  const hooks = await api(t.accountId, "GET", `${channelPath(t.channelId)}/webhooks`).then((a) => objects(listIn(a, ["webhooks"])), () => []);
  if (!fresh(t, true)) return;
  const mode = notifyMode(t.channelId);
  const modes = Object.entries(NOTIFY_LABELS)
    .map(([value, [de, en]]) => `<button type="button" class="bv-chat-chip${mode === value ? " active" : ""}" data-notify="${value}">${escapeHtml(pickText(de, en))}</button>`)
    .join("");
  const details =
    str(channel.kind) !== "dm"
      ? `<form id="csDetailsForm" class="bv-chat-form"><input id="csName" class="bv-input" value="${escapeHtml(channel.name)}" placeholder="${escapeHtml(pickText("Name", "Name"))}">
<input id="csDesc" class="bv-input" value="${escapeHtml(channel.description)}" placeholder="${escapeHtml(pickText("Beschreibung", "Description"))}"><div class="bv-row"><button type="submit" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Speichern", "Save"))}</button></div></form>
<form id="csMemberForm" class="bv-row"><input id="csMemberEmail" class="bv-input" type="email" required placeholder="${escapeHtml(pickText("E-Mail-Adresse", "Email address"))}"><button type="submit" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("userPlus", 13)} ${escapeHtml(pickText("Hinzufügen", "Add"))}</button></form>`
      : "";
  const hookRows = hooks.length
    ? hooks
        .map(
          (h) => `<div class="bv-chat-sched-row"><strong>${escapeHtml(str(h.name) || "Webhook")}</strong><span class="bv-chat-muted">${escapeHtml(cut(str(h.url), 46))}</span>
<button type="button" class="bv-icon-btn" data-wh-del="${escapeHtml(h.id)}" aria-label="${escapeHtml(pickText("Löschen", "Delete"))}">${iconSvg("trash", 13)}</button></div>`,
        )
        .join("")
    : `<div class="bv-chat-muted">${escapeHtml(pickText("Keine Webhooks für diesen Kanal konfiguriert.", "No webhooks configured for this channel."))}</div>`;
  const body = `<div class="bv-chat-form"><div class="bv-chat-chips">${modes}</div>${details}
<div class="bv-chat-sec-title">${escapeHtml(pickText("Eingehende Webhooks", "Incoming Webhooks"))} (${hooks.length})</div>${hookRows}
<div class="bv-row"><button id="btnCsAddWebhook" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">+ Webhook</button></div></div>`;
  const overlay = genericOverlay(560, `${pickText("Kanal verwalten:", "Manage Channel:")} ${channelTitle(channel)}`, "", body);
  const reloadAfter = async (request, done, failed) => {
    try {
      await request();
    } catch (err) {
      toast(failed + errText(err));
      return;
    }
    toast(done);
    overlay.remove();
    await fullLoad();
  };
  overlay.addEventListener("submit", (event) => {
    event.preventDefault();
    if (event.target.id === "csDetailsForm") {
      const body = { name: str(overlay.querySelector("#csName").value).trim(), description: str(overlay.querySelector("#csDesc").value).trim() };
      return reloadAfter(() => api(t.accountId, "PATCH", channelPath(t.channelId), body), pickText("Kanal aktualisiert.", "Channel updated."), pickText("Kanal-Update fehlgeschlagen: ", "Channel update failed: "));
    }
    if (event.target.id === "csMemberForm") {
      const email = str(overlay.querySelector("#csMemberEmail").value).trim();
      if (!email) return;
      return reloadAfter(
        () => api(t.accountId, "POST", `${channelPath(t.channelId)}/members`, { email }),
        pickText("{email} hinzugefügt.", "{email} added.", { email }),
        pickText("Mitglied konnte nicht hinzugefügt werden: ", "Could not add member: "),
      );
    }
  });
  overlay.addEventListener("click", async (event) => {
    const notify = event.target.closest?.("[data-notify]")?.dataset.notify;
    if (notify) {
      writeNotifyMode(t.channelId, notify);
      for (const chip of overlay.querySelectorAll("[data-notify]")) chip.classList.toggle("active", chip.dataset.notify === notify);
      toast(pickText("Benachrichtigungs-Einstellung gespeichert.", "Notification setting saved."));
      return render({ keep: true });
    }
    const del = event.target.closest?.("[data-wh-del]")?.dataset.whDel;
    if (del !== undefined) return deleteAndSay(overlay, () => api(t.accountId, "DELETE", `${channelPath(t.channelId)}/webhooks/${enc(del)}`), pickText("Webhook gelöscht.", "Webhook deleted."));
    if (event.target.closest?.("#btnCsAddWebhook")) {
      const name = str(await promptDialog({ title: pickText("Eingehenden Webhook erstellen", "Create Incoming Webhook"), label: pickText("Name", "Name"), required: true })).trim();
      if (!name) return;
      let answer;
      try {
        answer = await api(t.accountId, "POST", `${channelPath(t.channelId)}/webhooks`, { name });
      } catch (err) {
        toast(pickText("Webhook-Erstellung fehlgeschlagen: ", "Webhook creation failed: ") + errText(err));
        return;
      }
      overlay.remove();
      const url = str(answer?.url) || str(answer?.webhookUrl);
      if (url) await copyToClipboard(url, toast, pickText("Webhook erstellt & URL in Zwischenablage kopiert.", "Webhook created & URL copied to clipboard."));
      else toast(pickText("Webhook erstellt.", "Webhook created."));
    }
  });
}

function writeNotifyMode(channelId, mode) {
  try {
    localStorage.setItem(NOTIFY_KEY, JSON.stringify({ ...notifyModes(), [channelId]: mode }));
  } catch {
    // Storage refused: the mode lasts for this page only.
  }
}
