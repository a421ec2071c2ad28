// The main window: start-up, the lock screen and what locking wipes, the view state the
// mail workspace shares, full reloads guarded by generation counters, the core's events,
// user activity with the front-end auto-lock, badges, toasts and the context menu; and
// around the workspace the rail, the server features, the top bar, the three-pane grid
// and the keyboard. Nothing loaded before a lock may be drawn after it.
import {
  DesktopApi,
  applyTheme,
  clearSanitizerCache,
  detectLanguage,
  getLanguage,
  parseUiPrefs,
  pickText,
  pullServerDesignPrefs,
  pushServerDesignPrefs,
  escapeHtml,
  formatListTime,
  getLocaleTag,
  normalizeHex,
  relabelStaticShell,
  renderIcons,
  renderMailHtml,
  safeHexColor,
  setCustomWallpaperCache,
  setLanguage,
  translateKey,
} from "./themeEngine.js";
import { closeOpenDialogs, promptDialog } from "./modalPrompt.js";
import {
  buildFolderTree,
  closeFilePreview,
  folderDisplayName,
  isFolderDescendant,
  loadRemoteSources,
  openFilePreview,
  openLinkShieldDialog,
  openRawHeadersDialog,
  openShortcutOverview,
  resolveInlineImages,
} from "./preview.js";
import {
  installMessageList,
  labelPill,
  listStoreRows,
  markOpenRow,
  markRowRead,
  moveMessagesToFolder,
  normalizeSubject,
  refreshSelectionMarks,
  renderAvatar,
  serverRow,
  sortRowsOnClient,
  visibleMessageIds,
} from "./messageList.js";
import { installAccountWizard } from "./accountWizard.js";
import {
  SNOOZE_CHOICES,
  aiCardHtml,
  aiSummaryBody,
  aiSummaryFrom,
  attachmentListHtml,
  authStripHtml,
  createUndoCountdown,
  cryptoBannerHtml,
  domainOf,
  emlExportName,
  hasInvitation,
  invoiceCardHtml,
  labelColor,
  linkShieldBadge,
  mailBodyOf,
  mailtoAddress,
  placeMenuBelow,
  quickReplyFormHtml,
  quickReplyHtml,
  quickReplyRecipient,
  replySubject,
  rsvpWord,
  snoozeUntil,
  toolButtonHtml,
} from "./messageView.js";
import * as settingsView from "./settingsView.js";
import { openSupportReport, showCrashRecoveryBanner } from "./supportDialogs.js";
import { openUpdateModal, showUpdateProgress } from "./updateDialog.js";

// What a lock wipes; also the start values of these fields.
const unloadedWorkspace = () => ({
  accounts: [],
  activeBrivantAccountId: null,
  folders: [],
  outbox: [],
  snoozed: [],
  messages: [],
  unifiedAllMessages: [],
  unifiedSources: [],
  unifiedSourceFilter: "",
  hasMoreMessages: false,
  searchQuery: "",
  selectedMessageId: null,
  selectedDetail: null,
  selectedBulkIds: new Set(),
  selectionAnchorId: null,
  selectionCursorId: null,
});

export const state = {
  ...unloadedWorkspace(),
  tab: "mail",
  unifiedKnownSharedSources: [],
  selectedFolderId: null,
  unifiedInbox: true,
  viewingOutbox: false,
  viewingSnoozed: false,
  activeLabelFilter: null,
  activeRemoteExtraFolder: null,
  focusedTab: "all",
  filter: "all",
  allowRemoteImagesForMsg: false,
  settingsCategory: "account",
  settings: {
    language: "de",
    theme: "light",
    accent: "brivant",
    blockRemoteImages: true,
    syncIntervalSecs: 60,
    minimizeToTray: true,
    desktopNotifications: true,
    offlineMode: false,
    autoLockMinutes: 15,
    autoCheckUpdates: true,
    uiPrefsJson: null,
  },
  encryption: {
    enabled: false,
    locked: false,
    algorithm: "AES-256-GCM Page-VFS (BVVFS02)",
    kdf: "Argon2id (64 MiB, t=3, p=4)",
    autoLockMinutes: 15,
    encryptedFileBytes: 0,
  },
  jmapPushLive: false,
  latestUpdate: null,
  updateInstalling: false,
};

// The workspace's regions are drawn by their own modules, one hook each; a module fills
// its hook when it loads. Until then its region keeps its empty state.
export const workspaceHooks = {
  folderTree: {
    render: () => renderFolderTree(),
    refreshRemoteSources: (force) => refreshRemoteSources(force),
    scrub: () => scrubRemoteSources(),
  },
  messageList: {
    reload: async () => {},
    render: () => {},
    refreshContactPhotos: async () => {},
    clearBulkSelection: () => {},
    // Answers true when it handled the key.
    handleKey: () => false,
    scrub: () => {},
    // The ids of a message drag in progress, else null.
    draggedIds: () => null,
  },
  readingPane: {
    // Shows the message the list opened; the list has moved its highlight already.
    open: (id) => openMessage(id),
    reopenSelected: () => reopenSelected(),
    openFirst: () => openFirstMessage(),
    render: () => renderReadingPane(),
    scrub: () => scrubReadingPane(),
  },
  wizard: {
    // `serverKind` true preselects the server kind, false the JMAP kind.
    open: () => {},
  },
};

const ACTIVITY_REPORT_MS = 30_000;
const MOUSEMOVE_STAMP_MS = 5_000;
const AUTO_LOCK_CHECK_MS = 15_000;
const MAIL_UPDATED_DEBOUNCE_MS = 150;
const SYNC_THROTTLE_MS = 15_000;
const FEATURE_CACHE_MS = 60_000;
const ERROR_TOAST_GAP_MS = 15_000;
const BADGE_EXCLUDED_USES = new Set(["junk", "trash", "drafts", "sent", "archive"]);
const LOCK_OVERLAY_IDS = ["bvConfirmOverlay", "bvPromptOverlay", "bvRuleModalOverlay", "bvUnifiedPickerOverlay", "bvGenericOverlay", "bvSupportReportOverlay"];
const LOCK_EMPTIED_IDS = [
  "folderTree",
  "unifiedSourceBar",
  "messageList",
  "accountModalBody",
  "updateModalBody",
  "designModalBody",
  "pstMigrationBody",
  "tabChat",
  "tabTeamInbox",
  "tabCalendar",
  "tabContacts",
  "tabTasks",
  "tabNotes",
  "tabFiles",
  "tabWorkspace",
  "tabSettings",
  "readerPane",
  "activeFolderTitle",
  "activeFolderCount",
];
const LOCK_HIDDEN_IDS = ["accountModal", "updateModal", "designModal", "pstMigrationModal", "btnUpdateAvailable", "railUnreadBadge", "railChatBadge", "bulkActionBar", "btnClearSearch", "undoSendBar"];

const TAB_CONTAINERS = {
  mail: "tabMail",
  chat: "tabChat",
  teaminbox: "tabTeamInbox",
  calendar: "tabCalendar",
  contacts: "tabContacts",
  tasks: "tabTasks",
  notes: "tabNotes",
  files: "tabFiles",
  workspace: "tabWorkspace",
  settings: "tabSettings",
};
const DIGIT_TABS = ["mail", "chat", "teaminbox", "calendar", "contacts", "tasks", "notes", "files", "workspace"];

// Views other than mail, loaded on first use: tab → { load: () => import(...), render(module, root, ctx) },
// with the names of the module's functions that stop its timers when the tab is left
// (`stop`) and forget everything when the vault locks (`reset`).
// A view's issue adds its entry together with the module.
// `reset(module)` forgets what the view holds when the vault locks; `stop(module)` ends its
// polling when another tab is chosen.
const loadGroupware = () => import("./groupware.js");
const VIEW_LOADERS = {
  chat: {
    load: () => import("./chat.js"),
    render: (module, root, ctx) => module.renderChatView(ctx, root),
    stop: (module) => module.stopChatPolling(),
    reset: (module) => module.resetChatView(),
  },
  teaminbox: {
    load: () => import("./teaminbox.js"),
    render: (module, root, ctx) => module.renderTeamInboxView(ctx, root),
    stop: (module) => module.stopTeamInboxPolling(),
    reset: (module) => module.resetTeamInboxView(),
  },
  settings: { load: async () => settingsView, render: (module, root) => module.renderSettingsPage(root) },
  calendar: {
    load: loadGroupware,
    render: (module, _root, ctx) => module.renderCalendarView(ctx),
    reset: (module) => module.resetGroupwareViews(),
  },
  contacts: {
    load: loadGroupware,
    // Entering the tab reloads: a sync may have brought contacts in since.
    render: (module, _root, ctx) => {
      module.setContactScheduleCallback((address) => {
        module.prefillNewEventWithAttendee(address);
        switchTab("calendar");
      });
      return module.renderContactsView(ctx, null, true);
    },
    reset: (module) => module.resetGroupwareViews(),
  },
  tasks: {
    load: loadGroupware,
    render: (module, _root, ctx) => module.renderTasksView(ctx),
    reset: (module) => module.resetGroupwareViews(),
  },
  notes: {
    load: () => import("./notes.js"),
    render: (module, _root, ctx) => module.renderNotesView(ctx),
    reset: (module) => module.resetNotesView(),
  },
  files: { load: () => import("./files.js"), render: (module, _root, ctx) => module.renderFilesView(ctx), reset: (module) => module.resetFilesView() },
  workspace: { load: () => import("./workspace.js"), render: (module, _root, ctx) => module.renderWorkspaceView(ctx), reset: (module) => module.resetWorkspaceView() },
};

const frame = {
  activityStamp: Date.now(),
  lastActivityReport: 0,
  toastTimer: null,
  mailUpdatedTimer: null,
  contextMenuOpen: false,
  catalogLoaded: false,
  designPulled: false,
  pstChecked: false,
  locking: false,
  unlockingFromForm: false,
  unlockAnswered: false,
  reloadAfterUnlock: false,
  lockGeneration: 0,
  chatUnread: 0,
  // Set once the account data has been loaded since start or the last lock.
  accountDataLoaded: false,
  lastBadgeSent: null,
  lastErrorToast: null,
};

const sync = { running: false, lastStart: 0, runError: null };

// ServerFeatureCache: account id → { modules, ai, loadedAt }, and the requests in flight.
const serverFeatures = { cache: new Map(), inFlight: new Map() };

// Module cache of the lazily loaded views.
const loadedViews = new Map();

// The reminder loop lives in the groupware module, loaded for it once the vault is open.
function startCalendarReminders() {
  loadGroupware()
    .then((module) => {
      if (!isLocked()) module.startCalendarReminderLoop(showToast);
    })
    .catch(() => {});
}

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);
const isShown = (id) => {
  const el = $(id);
  return !!el && !el.classList.contains("hidden");
};
export const isLocked = () => state.encryption.locked === true;
// An empty account list means "no account" only once the core has answered it: before
// that the welcome texts would greet a user whose accounts are still on their way.
export const hasNoAccounts = () => frame.accountDataLoaded && state.accounts.length === 0;
const isOffline = () => state.settings.offlineMode === true;
const isServerAccount = (account) => account?.kind === "brivant";
const upToDate = () => translateKey("desktop.upToDate", pickText("Aktuell", "Up to date"));
export const uiPrefs = () => parseUiPrefs(state.settings.uiPrefsJson ?? null);
const readStorage = (key) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const writeStorage = (key, value) => {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Storage refused: the choice lasts for this page only.
  }
};

// --- Status pill, toasts, context menu -------------------------------------------

export function setSyncStatus(kind, text, detail) {
  const dot = $("syncDot");
  if (dot) dot.className = `bv-dot bv-dot-${kind}`;
  const label = $("syncStatusText");
  if (label) label.textContent = text;
  const pill = $("syncStatusPill");
  if (pill) pill.title = detail || text;
}

export function showToast(text, action, durationMs) {
  const toast = $("toast");
  if (!toast) return;
  clearTimeout(frame.toastTimer);
  toast.replaceChildren(document.createTextNode(String(text)));
  if (action) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "bv-toast-undo";
    button.textContent = action.label;
    button.addEventListener("click", async () => {
      setHidden(toast, true);
      await action.onClick();
    });
    toast.append(button);
  }
  setHidden(toast, false);
  frame.toastTimer = setTimeout(() => setHidden(toast, true), durationMs ?? (action ? 6_000 : 3_400));
}

export function openContextMenu() {
  frame.contextMenuOpen = true;
  setHidden($("contextMenu"), false);
}

export function closeContextMenu() {
  const menu = $("contextMenu");
  if (!menu) return;
  setHidden(menu, true);
  menu.replaceChildren();
  frame.contextMenuOpen = false;
}

// What the support dialog, the crash banner and the diagnostics card start from.
export function supportDialogOptions() {
  const first = state.accounts[0];
  return {
    currentView: state.tab,
    language: state.settings.language || "de",
    defaultEmail: first?.email ?? "",
    defaultName: first?.displayName ?? "",
    showToast: (text) => showToast(text),
  };
}

// --- Error capture -----------------------------------------------------------------

// Records the page's own unexpected errors with the core; `onError` hears the first
// error after load and then at most one per 15 s. Rejections are only recorded.
export function installErrorCapture(onError) {
  window.addEventListener("error", (event) => {
    const message = event.message || pickText("Unbekannter UI-Fehler", "Unknown UI error");
    let detail = `${event.filename || "inline"}:${event.lineno || 0}:${event.colno || 0}`;
    if (event.error?.stack) detail += `\n${String(event.error.stack).slice(0, 500)}`;
    DesktopApi.diagRecordFrontendError("window.error", message, detail).catch(() => {});
    const now = Date.now();
    if (onError && (frame.lastErrorToast === null || now - frame.lastErrorToast > ERROR_TOAST_GAP_MS)) {
      frame.lastErrorToast = now;
      onError(message);
    }
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    const message =
      reason instanceof Error ? reason.message : typeof reason === "string" ? reason : pickText("Unbehandelte Promise-Ablehnung", "Unhandled promise rejection");
    const detail = reason instanceof Error && reason.stack ? String(reason.stack).slice(0, 500) : "";
    DesktopApi.diagRecordFrontendError("unhandledrejection", message, detail).catch(() => {});
  });
}

function errorToast(message) {
  const shown = String(message).slice(0, 80);
  showToast(pickText(`Unerwarteter Fehler erfasst: ${shown} (über "Feedback" meldbar)`, `Unexpected error captured: ${shown} (reportable via "Feedback")`));
}

// --- Badges ------------------------------------------------------------------------

function badgeText(count) {
  return count > 99 ? "99+" : String(count);
}

function showBadge(id, count) {
  const badge = $(id);
  if (!badge) return;
  badge.textContent = badgeText(count);
  setHidden(badge, count <= 0);
}

// Called by every folder-tree render.
export function updateMailUnreadBadge() {
  const unread = state.folders
    .filter((f) => !BADGE_EXCLUDED_USES.has(String(f.specialUse ?? "").toLowerCase()))
    .reduce((sum, f) => sum + (Number(f.unreadCount) > 0 ? Number(f.unreadCount) : 0), 0);
  showBadge("railUnreadBadge", unread);
  const inboxUnread = state.folders
    .filter((f) => String(f.specialUse ?? "").toLowerCase() === "inbox")
    .reduce((sum, f) => sum + (Number(f.unreadCount) > 0 ? Number(f.unreadCount) : 0), 0);
  sendTaskbarBadge(inboxUnread + frame.chatUnread);
}

export function updateChatUnreadBadge(count) {
  const n = Number(count);
  frame.chatUnread = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  showBadge("railChatBadge", isLocked() ? 0 : frame.chatUnread);
}

// A folder tree drawn before the folders were loaded would report a false 0.
function sendTaskbarBadge(total) {
  if (isLocked() || !frame.accountDataLoaded || total === frame.lastBadgeSent) return;
  frame.lastBadgeSent = total;
  DesktopApi.syncUnreadBadge(total).catch(() => {});
}

// --- Settings ------------------------------------------------------------------------

async function loadCatalogue(language = state.settings.language) {
  const wanted = language || detectLanguage();
  const changed = !frame.catalogLoaded || wanted !== getLanguage();
  frame.catalogLoaded = true;
  if (changed) await setLanguage(wanted);
  return changed;
}

const LAYOUT_TOOLTIPS = {
  right: ["Lesebereich: Rechts (klicken zum Wechseln)", "Reading pane: Right (click to cycle)"],
  bottom: ["Lesebereich: Unten (klicken zum Wechseln)", "Reading pane: Bottom (click to cycle)"],
  off: ["Lesebereich: Aus (klicken zum Wechseln)", "Reading pane: Off (click to cycle)"],
};

export async function applySettings() {
  applyTheme(state.settings, true);
  layoutMailGrid();
  if (await loadCatalogue()) {
    if (!isLocked()) {
      workspaceHooks.folderTree.render();
      workspaceHooks.messageList.render();
      workspaceHooks.readingPane.render();
      if (state.tab === "settings") renderActiveView();
    }
  }
  relabelStaticShell();
  // The static label of the pill would hide the version it shows.
  refreshUpdatePill();
  const prefs = uiPrefs();
  const sort = $("mailSortSelect");
  if (sort) sort.value = prefs.listSort;
  $("btnToggleThreads")?.classList.toggle("active", prefs.conversationMode === true);
  $("btnToggleTableView")?.classList.toggle("active", prefs.listViewMode === "table");
  setHidden($("focusedInboxBar"), !prefs.focusedInboxEnabled);
  document.documentElement.setAttribute("data-bv-active-tab", state.tab);
  const cycle = $("btnCycleLayout");
  if (cycle) cycle.title = pickText(...(LAYOUT_TOOLTIPS[prefs.readingPaneLayout] ?? LAYOUT_TOOLTIPS.right));
  const dark = document.documentElement.getAttribute("data-theme") === "dark";
  const themeIcon = $("btnThemeToggle")?.querySelector(".bv-ico");
  if (themeIcon) {
    themeIcon.dataset.icon = dark ? "sun" : "moon";
    renderIcons(themeIcon.parentElement);
  }
  const offline = isOffline();
  const offlineButton = $("btnOfflineToggle");
  if (offlineButton) {
    offlineButton.classList.toggle("offline-on", offline);
    offlineButton.title = offline
      ? pickText("Offline-Modus aktiv (nur lokale Datenbank - klicken für Online)", "Offline mode active (local database only - click for Online)")
      : pickText("Online (Server-Sync aktiv - klicken für Offline-Modus)", "Online (server sync active - click for Offline mode)");
    const icon = offlineButton.querySelector(".bv-ico");
    if (icon) {
      icon.dataset.icon = offline ? "globeOff" : "globe";
      renderIcons(offlineButton);
    }
  }
  const onlineLabel = $("railOnlineLabel");
  if (onlineLabel) onlineLabel.textContent = offline ? translateKey("desktop.offline", "Offline") : translateKey("desktop.online", "Online");
  // A running sync or an account's error stays on the pill until the sync says otherwise.
  const live = /\bbv-dot-(busy|err)\b/.test($("syncDot")?.className ?? "");
  if (offline) setSyncStatus("warn", translateKey("desktop.offline", "Offline"), pickText("Offline-Modus (SQLite lokal)", "Offline mode (local SQLite)"));
  else if (!isLocked() && !live)
    setSyncStatus(
      "ok",
      upToDate(),
      state.jmapPushLive ? "JMAP Echtzeit-Push aktiv" : state.encryption.enabled ? "Bereit (AES-256 Page-VFS)" : pickText("Auto-Sync aktiv", "Auto-sync active"),
    );
}

export async function saveSettings(next) {
  await DesktopApi.saveSettings(next);
  settingsVersion++;
  state.settings = next;
  await applySettings();
}

// Counts the settings records taken in (saved here or announced by "settings:updated"): an
// answer to a request sent before the last of them would put the older record back.
let settingsVersion = 0;

async function loadSettings() {
  const asked = settingsVersion;
  const answer = await DesktopApi.getSettings().catch(() => null);
  if (answer !== null && asked === settingsVersion) state.settings = answer;
}

// Merges `patch` into a copy of the UI preferences (the parsed record is shared).
export async function updateUiPrefs(patch) {
  const prefs = { ...structuredClone(uiPrefs()), ...patch };
  await saveSettings({ ...state.settings, uiPrefsJson: JSON.stringify(prefs) });
  const account = getActiveBrivantAccount();
  if (account && !isOffline()) await pushServerDesignPrefs(account.id, state.settings);
}

// --- Lock state ------------------------------------------------------------------------

export function scrubWorkspaceOnLock() {
  frame.lockGeneration += 1;
  clearTimeout(frame.mailUpdatedTimer);
  frame.mailUpdatedTimer = null;
  setHidden($("undoSendBar"), true);
  clearSanitizerCache();
  setCustomWallpaperCache(null);
  try {
    localStorage.removeItem("bv_compose_recovery_v1");
  } catch {
    // Storage refused: nothing of the draft can be read either.
  }
  workspaceHooks.messageList.scrub();
  workspaceHooks.folderTree.scrub();
  workspaceHooks.readingPane.scrub();
  resetLoadedViews();
  loadGroupware().then((module) => module.resetGroupwareViews());
  serverFeatures.cache.clear();
  serverFeatures.inFlight.clear();
  settingsView.scrubServerSettings();
  state.activeRemoteExtraFolder = null;
  closeOpenDialogs();
  frame.pstChecked = false;
  pst.controller?.scrubOnLock();
  closeFilePreview();
  closeContextMenu();
  paletteModule?.closeCommandPalette();
  for (const id of LOCK_OVERLAY_IDS) $(id)?.remove();
  Object.assign(state, unloadedWorkspace());
  setHidden($("bulkActionBar"), true);
  for (const id of LOCK_EMPTIED_IDS) $(id)?.replaceChildren();
  const search = $("globalSearchInput");
  if (search) search.value = "";
  const toast = $("toast");
  if (toast) {
    clearTimeout(frame.toastTimer);
    toast.replaceChildren();
  }
  for (const id of [...LOCK_HIDDEN_IDS, "toast"]) setHidden($(id), true);
  frame.chatUnread = 0;
  frame.accountDataLoaded = false;
  frame.lastBadgeSent = null;
}

export function applyLockState() {
  const { enabled, locked } = state.encryption;
  const lockButton = $("btnLockVault");
  setHidden(lockButton, !enabled);
  lockButton?.classList.toggle("vault-on", enabled === true);
  setHidden($("encTopbarBadge"), !enabled);
  setHidden($("lockOverlay"), !locked);
  const app = $("app");
  if (app) app.inert = locked === true;
  if (locked) {
    scrubWorkspaceOnLock();
    setSyncStatus("warn", pickText("Gesperrt", "Locked"), pickText("Lokaler Tresor gesperrt", "Local vault locked"));
    const password = $("unlockPasswordInput");
    if (password) password.value = "";
    setTimeout(() => $("unlockPasswordInput")?.focus(), 40);
  } else if (enabled && !isOffline()) {
    const detail = state.jmapPushLive ? "JMAP Push Live · AES-256 Page-VFS" : pickText("Bereit (AES-256 Page-VFS)", "Ready (AES-256 Page-VFS)");
    setSyncStatus("ok", upToDate(), detail);
  }
}

// One lock call at a time: the auto-lock check may come round again while it runs.
async function lockNow() {
  if (frame.locking) return;
  frame.locking = true;
  try {
    state.encryption = await DesktopApi.lockLocalEncryption();
    applyLockState();
  } catch (err) {
    showToast(pickText(`Sperren fehlgeschlagen: ${err}`, `Lock failed: ${err}`));
  } finally {
    frame.locking = false;
  }
}

// --- Reloads ------------------------------------------------------------------------------

const stillCurrent = (generation) => generation === frame.lockGeneration && !isLocked();
// Answers taken before a lock carry an older generation and are dropped.
export const lockGeneration = () => frame.lockGeneration;

// --- PST explorer --------------------------------------------------------------------

// The explorer loads on first need: when an archive is mounted or the user opens one.
const pst = { controller: null, loading: null };
export const isPstMode = () => pst.controller?.active === true;
export const exitPstMode = () => pst.controller?.exitPstMode();

const pstHost = {
  getAccounts: () => state.accounts,
  getFolders: () => state.folders,
  getBlockRemoteImages: () => state.settings.blockRemoteImages !== false,
  onEnterPstMode() {
    clearSearch();
    Object.assign(state, { unifiedInbox: false, viewingOutbox: false, viewingSnoozed: false, activeLabelFilter: null, activeRemoteExtraFolder: null, selectedFolderId: null });
    // The mail list's keys and bulk actions must not reach mail the user no longer sees.
    state.selectedBulkIds.clear();
    renderFolderTree();
  },
  // The shown archive went away: back to the mail folders as at start-up.
  async onLeaveToMail() {
    resetMailSelection();
    await reloadMailWorkspace();
  },
  onRefreshAccountData: () => refreshAccountData(),
  onRenderSidebar: () => renderFolderTree(),
  showToast: (text) => showToast(text),
  closeContextMenu: () => closeContextMenu(),
  openContextMenuAt(markup, x, y, wire) {
    const menu = $("contextMenu");
    if (!menu) return;
    menu.innerHTML = markup;
    menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - 270))}px`;
    menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - 230))}px`;
    openContextMenu();
    wire(menu);
    menu.querySelector("button")?.focus();
  },
};

export function loadPstExplorer() {
  if (pst.controller) return Promise.resolve(pst.controller);
  pst.loading ??= import("./pstExplorer.js").then(({ PstExplorerController }) => {
    pst.controller = new PstExplorerController(pstHost);
    return pst.controller;
  });
  return pst.loading;
}

export async function openPstPickDialog() {
  switchTab("mail");
  const controller = await loadPstExplorer();
  await controller.openPickDialog();
}

// With the explorer loaded, its archive list is refreshed each time; without it, the
// list is asked once per unlocked period and a listed archive loads the explorer.
async function checkPstArchives() {
  if (pst.controller) return pst.controller.refreshArchives();
  if (frame.pstChecked) return;
  frame.pstChecked = true;
  const generation = frame.lockGeneration;
  const listed = await DesktopApi.pstListArchives().catch(() => []);
  if (!Array.isArray(listed) || listed.length === 0 || !stillCurrent(generation)) return;
  const controller = await loadPstExplorer();
  if (!stillCurrent(generation)) return;
  await controller.refreshArchives();
  if (stillCurrent(generation)) renderFolderTree();
}

async function pullDesignOnce() {
  if (frame.designPulled || isOffline() || !uiPrefs().syncDesignWithServer) return;
  const account = state.accounts.find(isServerAccount);
  if (!account) return;
  frame.designPulled = true;
  const generation = frame.lockGeneration;
  const next = await pullServerDesignPrefs(account.id, state.settings);
  if (!next || !stillCurrent(generation)) return;
  await saveSettings(next).catch(() => {});
}

// The account data's calls, started at once; the answers belong to the unlocked period
// they were asked in.
function fetchAccountData() {
  return {
    generation: frame.lockGeneration,
    answers: Promise.all([
      DesktopApi.listAccounts().catch(() => []),
      DesktopApi.listFolders(null).catch(() => []),
      DesktopApi.listOutbox().catch(() => []),
      DesktopApi.listSnoozedMessages().catch(() => []),
      DesktopApi.bvChatTotalUnread().catch(() => 0),
      checkPstArchives(),
    ]),
  };
}

// `fetched` is a fetchAccountData() started earlier (the unlock asks while it applies the
// settings); without it the calls start now.
export async function refreshAccountData(fetched = null) {
  if (isLocked()) return;
  const { generation, answers } = fetched ?? fetchAccountData();
  const [accounts, folders, outbox, snoozed, chatUnread] = await answers;
  if (!stillCurrent(generation)) return;
  state.accounts = Array.isArray(accounts) ? accounts : [];
  state.folders = Array.isArray(folders) ? folders : [];
  state.outbox = Array.isArray(outbox) ? outbox : [];
  state.snoozed = Array.isArray(snoozed) ? snoozed : [];
  frame.accountDataLoaded = true;
  // The first synchronisation stores an account's folders one by one, the inbox often
  // last: until it is there, the start selection waits instead of taking the first folder.
  const mayChoose = !awaitingFirstInbox();
  if (mayChoose && state.unifiedInbox && state.accounts.length > 0 && (!isUnifiedInboxAvailable() || (state.accounts.length === 1 && state.selectedFolderId === null))) selectFirstInbox();
  // The first account to arrive finds nothing chosen (without accounts there was no inbox
  // to choose): it gets the start selection instead of a list of every folder's mail.
  else if (mayChoose && !state.unifiedInbox && state.selectedFolderId === null && state.accounts.length > 0 && !state.viewingSnoozed && !state.viewingOutbox && state.activeLabelFilter === null && !state.activeRemoteExtraFolder) resetMailSelection();
  workspaceHooks.messageList.refreshContactPhotos();
  workspaceHooks.folderTree.render();
  updateChatUnreadBadge(chatUnread);
  workspaceHooks.folderTree.refreshRemoteSources(false);
  refreshServerFeatures();
  pullDesignOnce();
}

export async function reloadMailWorkspace(fetchedAccountData = null) {
  if (isLocked()) return;
  const generation = frame.lockGeneration;
  await refreshAccountData(fetchedAccountData);
  // In PST mode the explorer owns list and pane: mail updates leave them in place.
  if (!stillCurrent(generation) || isPstMode()) return;
  await workspaceHooks.messageList.reload();
  if (!stillCurrent(generation)) return;
  if (state.selectedMessageId) await workspaceHooks.readingPane.reopenSelected();
  else if (state.messages.length > 0 && !state.viewingOutbox) await workspaceHooks.readingPane.openFirst();
  if (!stillCurrent(generation)) return;
  workspaceHooks.readingPane.render();
}

// --- Server features -------------------------------------------------------------------

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

export function getActiveBrivantAccount() {
  const servers = state.accounts.filter(isServerAccount);
  const active = servers.find((a) => a.id === state.activeBrivantAccountId);
  if (active) return active;
  if (servers.length === 0) return null;
  state.activeBrivantAccountId = servers[0].id;
  return servers[0];
}

function aiSummaryOn(entry) {
  const ai = entry?.ai;
  return ai?.enabled === true && ai.features?.summarize !== false;
}

function refreshFeaturesOf(accountId, force) {
  const entry = serverFeatures.cache.get(accountId);
  if (!force && entry && Date.now() - entry.loadedAt < FEATURE_CACHE_MS) return Promise.resolve();
  const pending = serverFeatures.inFlight.get(accountId);
  if (pending) return pending;
  const generation = frame.lockGeneration;
  const request = (async () => {
    const [modules, ai] = await Promise.all([
      DesktopApi.bvApiRequest(accountId, "GET", "/api/mail/modules", null).catch(() => null),
      DesktopApi.bvApiRequest(accountId, "GET", "/api/mail/ai-assistant/status", null).catch(() => ({ enabled: false })),
    ]);
    if (!stillCurrent(generation)) return;
    const before = serverFeatures.cache.get(accountId);
    const next = { modules: isObject(modules) ? modules : null, ai: isObject(ai) ? ai : { enabled: false }, loadedAt: Date.now() };
    serverFeatures.cache.set(accountId, next);
    applyRailVisibility();
    const paneAccount = state.selectedDetail?.summary?.accountId;
    const moduleChanged = (name) => (before?.modules?.[name] !== false) !== (next.modules?.[name] !== false);
    if (paneAccount === accountId && (aiSummaryOn(before) !== aiSummaryOn(next) || moduleChanged("chatAndVideo") || moduleChanged("files")))
      workspaceHooks.readingPane.render();
  })().finally(() => {
    if (serverFeatures.inFlight.get(accountId) === request) serverFeatures.inFlight.delete(accountId);
  });
  serverFeatures.inFlight.set(accountId, request);
  return request;
}

export async function refreshServerFeatures(accountId = null, force = false) {
  if (isLocked() || isOffline()) return;
  const targets = state.accounts.filter((a) => isServerAccount(a) && (accountId === null || a.id === accountId));
  await Promise.all(targets.map((a) => refreshFeaturesOf(a.id, force)));
}

export function isAiSummaryAvailable(accountId) {
  if (isOffline()) return false;
  const account = state.accounts.find((a) => a.id === accountId);
  const entry = serverFeatures.cache.get(accountId);
  if (!isServerAccount(account) || !entry || !aiSummaryOn(entry)) return false;
  return !entry.modules || (entry.modules.collaborationEnabled !== false && entry.modules.aiAssistant !== false);
}

export function isServerModuleEnabled(accountId, moduleName) {
  if (isOffline()) return false;
  const account = state.accounts.find((a) => a.id === accountId);
  if (!isServerAccount(account)) return false;
  if (moduleName === "aiAssistant") return isAiSummaryAvailable(accountId);
  const modules = serverFeatures.cache.get(accountId)?.modules;
  if (!modules) return true;
  if (modules.collaborationEnabled === false) return false;
  return modules[moduleName] !== false;
}

// A tab's server modules: the tab is offered while any server account offers one of them.
const SERVER_TABS = { chat: ["chatAndVideo"], teaminbox: ["teamInbox"], files: ["files", "secureShare"], workspace: ["booking", "forms", "calendar"] };
// These also live on local accounts: only hidden when every account is a server account.
const GROUPWARE_TABS = ["calendar", "contacts", "tasks", "notes"];

// The rail tabs that the servers' module answers leave out: `modulesById` maps an account
// id to its answer; accounts without one say nothing.
export function railTabsHidden(accounts, modulesById, tabs) {
  const answers = accounts
    .filter(isServerAccount)
    .map((a) => modulesById[a.id])
    .filter(isObject);
  if (answers.length === 0) return [];
  const onlyServers = accounts.every(isServerAccount);
  const offered = (names) => answers.some((m) => m.collaborationEnabled !== false && names.some((n) => m[n] !== false));
  return tabs.filter((tab) => (SERVER_TABS[tab] ? !offered(SERVER_TABS[tab]) : GROUPWARE_TABS.includes(tab) && onlyServers && !offered([tab])));
}

export function applyRailVisibility() {
  const buttons = [...document.querySelectorAll("#appRail [data-tab]")];
  const modulesById = Object.fromEntries([...serverFeatures.cache].map(([id, entry]) => [id, entry.modules]));
  const hidden = new Set(railTabsHidden(state.accounts, modulesById, buttons.map((b) => b.dataset.tab)));
  for (const button of buttons) button.classList.toggle("bv-rail-server-hidden", hidden.has(button.dataset.tab));
  if (hidden.has(state.tab)) switchTab("mail");
}

// --- Tabs and the view context ------------------------------------------------------------

export const viewContext = Object.freeze({
  getAccounts: () => state.accounts,
  getBrivantAccounts: () => state.accounts.filter(isServerAccount),
  getActiveBrivantAccount,
  setActiveBrivantAccountId: (id) => {
    state.activeBrivantAccountId = id;
  },
  isLocked,
  isOffline,
  isEncryptionEnabled: () => state.encryption.enabled === true,
  getActiveTab: () => state.tab,
  showToast: (text) => showToast(text),
  openAccountModal: (serverKind) => workspaceHooks.wizard.open(serverKind === true),
  switchTab: (tab) => switchTab(tab),
  updateChatUnreadBadge,
});

// The loaded views forget what they showed (share banners with passwords included).
function resetLoadedViews() {
  for (const [tab, loading] of loadedViews) loading.then((module) => VIEW_LOADERS[tab].reset?.(module)).catch(() => {});
}

// The chat offers itself while the active server account has its module.
function chatOffered() {
  const account = getActiveBrivantAccount();
  return !!account && isServerModuleEnabled(account.id, "chatAndVideo");
}

function viewModule(tab) {
  if (!loadedViews.has(tab)) loadedViews.set(tab, VIEW_LOADERS[tab].load());
  return loadedViews.get(tab);
}

async function renderActiveView() {
  const tab = state.tab;
  const loader = VIEW_LOADERS[tab];
  if (!loader || isLocked()) return;
  const module = await viewModule(tab);
  if (state.tab === tab && !isLocked()) await loader.render(module, $(TAB_CONTAINERS[tab]), viewContext);
}

export function switchTab(tab) {
  if (!TAB_CONTAINERS[tab]) return;
  const left = state.tab !== tab ? VIEW_LOADERS[state.tab] : null;
  if (left?.stop) loadedViews.get(state.tab)?.then((module) => left.stop(module), () => {});
  state.tab = tab;
  document.documentElement.setAttribute("data-bv-active-tab", tab);
  for (const button of document.querySelectorAll("#appRail [data-tab]")) button.classList.toggle("active", button.dataset.tab === tab);
  for (const [name, id] of Object.entries(TAB_CONTAINERS)) setHidden($(id), name !== tab);
  if (tab !== "mail") renderActiveView();
}

// --- Sync ----------------------------------------------------------------------------------

export async function triggerSync(force = false) {
  if (isLocked() || isOffline() || state.accounts.length === 0 || sync.running) return;
  const now = Date.now();
  if (!force && now - sync.lastStart < SYNC_THROTTLE_MS) return;
  sync.running = true;
  sync.lastStart = now;
  sync.runError = null;
  const generation = frame.lockGeneration;
  setSyncStatus("busy", pickText("Sync ...", "Syncing ..."), pickText("Synchronisiere Postfächer ...", "Syncing mailboxes ..."));
  try {
    let loaded = null;
    try {
      loaded = Number(await DesktopApi.syncAllAccounts());
    } catch {
      loaded = null;
    }
    if (!stillCurrent(generation)) return;
    // An account's failure reported during the run outlives the run's end.
    if (sync.runError !== null) setSyncStatus("err", pickText("Sync-Fehler", "Sync error"), sync.runError);
    else if (loaded === null)
      setSyncStatus(
        "ok",
        pickText("Lokal bereit", "Ready locally"),
        state.encryption.enabled ? pickText("Lokal bereit (AES-256)", "Ready locally (AES-256)") : pickText("Lokal bereit", "Ready locally"),
      );
    else
      setSyncStatus(
        "ok",
        upToDate(),
        loaded > 0
          ? pickText(`${loaded} neue Nachrichten geladen`, `${loaded} new messages loaded`)
          : state.jmapPushLive
            ? pickText("JMAP Echtzeit-Push aktiv", "JMAP real-time push active")
            : state.encryption.enabled
              ? pickText("Aktuell (AES-256 Page-VFS)", "Up to date (AES-256 Page-VFS)")
              : pickText("Aktuell (Auto-Sync)", "Up to date (Auto-Sync)"),
      );
    if (loaded === null) return;
    await reloadMailWorkspace();
    if (force && stillCurrent(generation)) await workspaceHooks.folderTree.refreshRemoteSources(true);
  } finally {
    sync.running = false;
  }
}

// --- Update pill ---------------------------------------------------------------------------

export function refreshUpdatePill() {
  const update = state.latestUpdate;
  const show = update?.updateAvailable === true && !isLocked();
  if (show) {
    const text = $("updatePillText");
    if (text) text.textContent = `Update v${update.latestVersion}`;
  }
  setHidden($("btnUpdateAvailable"), !show);
}

async function loadCachedUpdate() {
  const info = await DesktopApi.getCachedUpdateInfo().catch(() => null);
  if (isLocked()) return;
  state.latestUpdate = isObject(info) ? info : null;
  refreshUpdatePill();
}

// --- Mail grid -------------------------------------------------------------------------------

const GRID = {
  sidebarKey: "bv_mail_col_sidebar",
  listKey: "bv_mail_col_list",
  sidebarMin: 170,
  sidebarMax: 360,
  sidebarDefault: 238,
  listMin: 260,
  listMax: 960,
  listDefault: 360,
  listFloor: 240,
  tableListDefault: 640,
  readerReserve: 340,
  // The style sheet's narrow defaults, taken while the user has stored no width.
  narrowWindow: 1080,
  narrowSidebar: 200,
  narrowList: 280,
  splitter: 5,
};
// Widths the user set (null: never set), and the live ones while a splitter is dragged.
const gridWidths = { sidebar: null, list: null };

const clamp = (value, min, max) => Math.min(max, Math.max(min, value));
const storedWidth = (key, min, max) => {
  const n = Number.parseInt(readStorage(key) ?? "", 10);
  return Number.isFinite(n) ? clamp(n, min, max) : null;
};
const isTableView = () => uiPrefs().listViewMode === "table";
const isNarrow = () => window.innerWidth <= GRID.narrowWindow;

function sidebarWidth() {
  if (gridWidths.sidebar !== null) return gridWidths.sidebar;
  return isNarrow() ? GRID.narrowSidebar : GRID.sidebarDefault;
}

function maxListWidth(sidebar) {
  return Math.min(isTableView() ? GRID.listMax : 620, Math.max(GRID.listMin, window.innerWidth - sidebar - GRID.readerReserve));
}

function wantedListWidth() {
  if (gridWidths.list !== null) return gridWidths.list;
  if (isTableView()) return GRID.tableListDefault;
  return isNarrow() ? GRID.narrowList : GRID.listDefault;
}

export function layoutMailGrid() {
  const grid = $("tabMail");
  if (!grid) return;
  const sidebar = sidebarWidth();
  const layout = uiPrefs().readingPaneLayout;
  if (layout === "bottom" || layout === "off") {
    grid.style.gridTemplateColumns = `${sidebar}px ${GRID.splitter}px minmax(0, 1fr)`;
    return;
  }
  const list = Math.min(maxListWidth(sidebar), Math.max(GRID.listFloor, wantedListWidth()));
  grid.style.gridTemplateColumns = `${sidebar}px ${GRID.splitter}px ${list}px ${GRID.splitter}px minmax(0, 1fr)`;
}

function storeGridWidths() {
  if (gridWidths.sidebar !== null) writeStorage(GRID.sidebarKey, String(gridWidths.sidebar));
  if (gridWidths.list !== null) writeStorage(GRID.listKey, String(gridWidths.list));
}

function currentListWidth() {
  const list = $("mailListPane");
  return list ? Math.round(list.getBoundingClientRect().width) : wantedListWidth();
}

// A table needs room: entering table view beside the reading pane widens a narrow list
// in a wide window; leaving it gives the list its old width back.
const TABLE_LIST = { below: 540, window: 1060, min: 540, max: 660, share: 0.48 };
let widthBeforeTable = null;

export function setTableListWidth(entering) {
  if (uiPrefs().readingPaneLayout !== "right") return;
  if (entering) {
    const current = currentListWidth();
    if (current >= TABLE_LIST.below || window.innerWidth < TABLE_LIST.window) return;
    widthBeforeTable = current;
    gridWidths.list = Math.min(TABLE_LIST.max, Math.max(TABLE_LIST.min, Math.round((window.innerWidth - sidebarWidth()) * TABLE_LIST.share)));
  } else {
    if (widthBeforeTable === null) return;
    gridWidths.list = widthBeforeTable;
    widthBeforeTable = null;
  }
  storeGridWidths();
}

function wireSplitter(id, startWidth, widthFor, reset) {
  const splitter = $(id);
  if (!splitter) return;
  let drag = null;
  splitter.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    splitter.setPointerCapture(event.pointerId);
    splitter.classList.add("dragging");
    drag = { x: event.clientX, start: startWidth() };
  });
  splitter.addEventListener("pointermove", (event) => {
    if (!drag) return;
    widthFor(drag.start + (event.clientX - drag.x));
    layoutMailGrid();
  });
  const end = () => {
    if (!drag) return;
    drag = null;
    splitter.classList.remove("dragging");
    storeGridWidths();
  };
  splitter.addEventListener("pointerup", end);
  splitter.addEventListener("pointercancel", end);
  splitter.addEventListener("dblclick", () => {
    reset();
    storeGridWidths();
    layoutMailGrid();
  });
}

function wireGrid() {
  gridWidths.sidebar = storedWidth(GRID.sidebarKey, GRID.sidebarMin, GRID.sidebarMax);
  gridWidths.list = storedWidth(GRID.listKey, GRID.listMin, GRID.listMax);
  wireSplitter(
    "splitSidebarList",
    sidebarWidth,
    (width) => {
      gridWidths.sidebar = clamp(Math.round(width), GRID.sidebarMin, GRID.sidebarMax);
    },
    () => {
      gridWidths.sidebar = GRID.sidebarDefault;
    },
  );
  wireSplitter(
    "splitListReader",
    currentListWidth,
    (width) => {
      gridWidths.list = Math.min(maxListWidth(sidebarWidth()), Math.max(GRID.listFloor, Math.round(width)));
    },
    () => {
      gridWidths.list = isTableView() ? GRID.tableListDefault : GRID.listDefault;
    },
  );
  window.addEventListener("resize", () => {
    closeContextMenu();
    layoutMailGrid();
  });
  layoutMailGrid();
}

// --- Table columns ---------------------------------------------------------------------------

const COLUMNS = {
  storagePrefix: "bv_tbl_cols_v1:",
  minWidth: 36,
  maxWidth: 680,
  edge: 6,
  dragStart: 6,
  swallowMs: 260,
};
const columnState = { installed: false, swallowUntil: 0, frameQueued: false };

function readColumnLayout(key) {
  try {
    const raw = JSON.parse(localStorage.getItem(COLUMNS.storagePrefix + key) ?? "null");
    const order = Array.isArray(raw?.order) ? raw.order.filter((id) => typeof id === "string") : [];
    const widths = {};
    if (isObject(raw?.widths)) for (const [id, w] of Object.entries(raw.widths)) if (Number.isFinite(Number(w))) widths[id] = Number(w);
    return { order, widths };
  } catch {
    return { order: [], widths: {} };
  }
}

function writeColumnLayout(key, layout) {
  const empty = layout.order.length === 0 && Object.keys(layout.widths).length === 0;
  writeStorage(COLUMNS.storagePrefix + key, empty ? null : JSON.stringify(layout));
}

const headerRowOf = (table) => [...table.rows].find((row) => [...row.cells].some((c) => c.tagName === "TH"));
const columnIds = (row) => [...row.cells].map((c) => c.dataset.bvColId);

function tableKey(table, headers) {
  if (table.dataset.bvTable) return table.dataset.bvTable;
  if (table.id) return table.id;
  const names = headers.map((cell, i) => cell.textContent.toLowerCase().replace(/[^a-z0-9äöüß]+/g, "_") || `c${i}`);
  return `auto:${names.join("|")}`;
}

// Puts the columns of every row that spans them plainly into the order of `ids`.
function orderColumns(table, ids) {
  const header = headerRowOf(table);
  const current = columnIds(header);
  const moves = ids.map((id) => current.indexOf(id));
  const count = current.length;
  const reorder = (parent, cells) => parent.append(...moves.map((i) => cells[i]));
  reorder(header, [...header.cells]);
  const group = table.querySelector(":scope > colgroup");
  if (group) reorder(group, [...group.children]);
  for (const section of [...table.tBodies, table.tFoot].filter(Boolean))
    for (const row of section.rows) {
      const cells = [...row.cells];
      if (row !== header && cells.length === count && cells.every((c) => c.colSpan === 1)) reorder(row, cells);
    }
}

function columnGroup(table, ids) {
  let group = table.querySelector(":scope > colgroup");
  if (!group) {
    group = document.createElement("colgroup");
    table.prepend(group);
  }
  while (group.children.length < ids.length) group.append(document.createElement("col"));
  while (group.children.length > ids.length) group.lastElementChild.remove();
  [...group.children].forEach((col, i) => (col.dataset.colId = ids[i]));
  return group;
}

function setColumnWidth(table, id, width) {
  const cell = [...headerRowOf(table).cells].find((c) => c.dataset.bvColId === id);
  const col = [...table.querySelector(":scope > colgroup").children].find((c) => c.dataset.colId === id);
  for (const el of [cell, col]) if (el) el.style.width = width === null ? "" : `${width}px`;
}

function storeColumnWidths(table) {
  const layout = readColumnLayout(table.dataset.bvColsKey);
  layout.widths = {};
  for (const cell of headerRowOf(table).cells) if (cell.style.width) layout.widths[cell.dataset.bvColId] = Number.parseInt(cell.style.width, 10);
  writeColumnLayout(table.dataset.bvColsKey, layout);
}

function closeColumnsMenu() {
  $("bvGenericColsMenu")?.remove();
}

function openColumnsMenu(table, event) {
  event.preventDefault();
  closeColumnsMenu();
  const menu = document.createElement("div");
  menu.id = "bvGenericColsMenu";
  menu.className = "bv-ctx-menu";
  const hint = document.createElement("div");
  hint.className = "bv-muted-xs bv-ctx-hint";
  hint.textContent = pickText("Spaltenkopf ziehen zum Umsortieren · Rand ziehen für Breite · Doppelklick = Auto", "Drag header to reorder · Drag edge to resize · Double-click = Auto");
  const reset = document.createElement("button");
  reset.type = "button";
  reset.textContent = pickText("Spalten zurücksetzen", "Reset columns");
  reset.addEventListener("click", () => {
    writeColumnLayout(table.dataset.bvColsKey, { order: [], widths: {} });
    orderColumns(table, JSON.parse(table.dataset.bvColsOriginal));
    for (const cell of headerRowOf(table).cells) setColumnWidth(table, cell.dataset.bvColId, null);
    table.style.tableLayout = "";
    closeColumnsMenu();
  });
  menu.append(hint, reset);
  document.body.append(menu);
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${clamp(event.clientX, 8, window.innerWidth - width - 8)}px`;
  menu.style.top = `${clamp(event.clientY, 8, window.innerHeight - height - 8)}px`;
}

// The column edge under the pointer: the index of the column left of it, or -1.
function edgeAt(header, x) {
  const cells = [...header.cells];
  for (let i = 0; i < cells.length - 1; i++) if (Math.abs(cells[i].getBoundingClientRect().right - x) <= COLUMNS.edge) return i;
  return -1;
}

function showGrip(table, x) {
  let grip = $("bvColGrip");
  if (!grip) {
    grip = document.createElement("div");
    grip.id = "bvColGrip";
    document.body.append(grip);
  }
  const rect = table.getBoundingClientRect();
  grip.style.cssText = `position:fixed;left:${x - 1}px;top:${rect.top}px;height:${rect.height}px;width:2px;pointer-events:none`;
  grip.classList.add("on");
}

const hideGrip = () => $("bvColGrip")?.classList.remove("on");

// For 260 ms after a column drag a header click is the drag's end, not a sort.
const swallowHeaderClicks = () => {
  columnState.swallowUntil = Date.now() + COLUMNS.swallowMs;
};

export { edgeAt as columnEdgeAt, showGrip as showColumnGrip, hideGrip as hideColumnGrip };

// Follows the drag of a column edge: `apply(width)` on every move, within `limits`, and
// `done(keep)` once it ends: released (true), or cancelled by the pointer or a window blur.
export function followColumnResize(event, startWidth, sign, [min, max], apply, done) {
  event.preventDefault();
  const x0 = event.clientX;
  document.documentElement.classList.add("bv-col-resizing");
  const move = (e) => apply(Math.round(clamp(startWidth + sign * (e.clientX - x0), min, max)));
  const finish = (keep) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onCancel);
    window.removeEventListener("blur", onCancel);
    document.documentElement.classList.remove("bv-col-resizing");
    swallowHeaderClicks();
    done(keep);
  };
  const onUp = () => finish(true);
  const onCancel = () => finish(false);
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onCancel);
  window.addEventListener("blur", onCancel);
}

// Follows a header dragged sideways (from 6 px on): marks the cell under the pointer as
// the drop place (left or right half) and calls `done(target, after)` when released
// over a cell that `accepts`.
export function followColumnMove(event, cell, cells, accepts, done) {
  const x0 = event.clientX;
  let dragging = false;
  let target = null;
  let after = false;
  const clearDrop = () => cells().forEach((c) => c.classList.remove("bv-col-drop", "bv-col-drop-end"));
  const move = (e) => {
    if (!dragging) {
      if (Math.abs(e.clientX - x0) < COLUMNS.dragStart) return;
      dragging = true;
      cell.classList.add("bv-col-ghost");
      document.documentElement.classList.add("bv-col-dragging");
    }
    clearDrop();
    target = cells().find((c) => {
      const r = c.getBoundingClientRect();
      return e.clientX >= r.left && e.clientX < r.right;
    });
    if (!target || target === cell || !accepts(target)) {
      target = null;
      return;
    }
    const r = target.getBoundingClientRect();
    after = e.clientX > r.left + r.width / 2;
    target.classList.add(after ? "bv-col-drop-end" : "bv-col-drop");
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    if (!dragging) return;
    clearDrop();
    cell.classList.remove("bv-col-ghost");
    document.documentElement.classList.remove("bv-col-dragging");
    swallowHeaderClicks();
    if (target) done(target, after);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

function wireColumnResize(table, header, event, edge) {
  const cells = [...header.cells];
  let index = edge;
  let sign = 1;
  if (cells[index].dataset.colLock === "1") {
    index += 1;
    sign = -1;
  }
  if (cells[index]?.dataset.colLock === "1") return;
  const before = cells.map((c) => c.style.width);
  if (table.style.tableLayout !== "fixed") {
    for (const cell of cells) setColumnWidth(table, cell.dataset.bvColId, Math.round(cell.getBoundingClientRect().width));
    table.style.tableLayout = "fixed";
  }
  const id = cells[index].dataset.bvColId;
  followColumnResize(event, cells[index].getBoundingClientRect().width, sign, [COLUMNS.minWidth, COLUMNS.maxWidth], (width) => setColumnWidth(table, id, width), (keep) => {
    if (keep) storeColumnWidths(table);
    else cells.forEach((cell, i) => setColumnWidth(table, cell.dataset.bvColId, before[i] ? Number.parseInt(before[i], 10) : null));
  });
}

function wireColumnMove(table, header, event, cell) {
  followColumnMove(event, cell, () => [...header.cells], (c) => c.dataset.colLock !== "1", (target, after) => {
    const ids = columnIds(header).filter((id) => id !== cell.dataset.bvColId);
    ids.splice(ids.indexOf(target.dataset.bvColId) + (after ? 1 : 0), 0, cell.dataset.bvColId);
    orderColumns(table, ids);
    const layout = readColumnLayout(table.dataset.bvColsKey);
    layout.order = ids;
    writeColumnLayout(table.dataset.bvColsKey, layout);
  });
}

function enhanceTable(table) {
  if (table.dataset.bvColsEnhanced === "1" || table.id === "mailTableView" || table.getAttribute("role") === "presentation") return;
  const header = headerRowOf(table);
  const headers = header ? [...header.cells].filter((c) => c.tagName === "TH") : [];
  if (headers.length < 2) return;
  table.dataset.bvColsEnhanced = "1";
  table.classList.add("bv-cols-enhanced");
  [...header.cells].forEach((cell, i) => {
    cell.dataset.bvColId ||= `c${i}`;
    const onlyCheckbox = cell.children.length === 1 && cell.firstElementChild.matches('input[type="checkbox"]') && cell.textContent.trim() === "";
    if (onlyCheckbox) cell.dataset.colLock = "1";
  });
  const ids = columnIds(header);
  table.dataset.bvColsKey = tableKey(table, [...header.cells]);
  table.dataset.bvColsOriginal = JSON.stringify(ids);
  columnGroup(table, ids);
  const layout = readColumnLayout(table.dataset.bvColsKey);
  if (layout.order.length === ids.length && new Set(layout.order).size === ids.length && layout.order.every((id) => ids.includes(id))) orderColumns(table, layout.order);
  const widths = Object.entries(layout.widths).filter(([id, w]) => ids.includes(id) && w >= COLUMNS.minWidth);
  for (const [id, w] of widths) setColumnWidth(table, id, Math.min(COLUMNS.maxWidth, w));
  if (widths.length > 0) table.style.tableLayout = "fixed";

  // Listeners sit on the table: between two header cells the pointer is over the table itself.
  const inHeader = (event) => {
    const r = header.getBoundingClientRect();
    return event.clientY >= r.top && event.clientY <= r.bottom;
  };
  table.addEventListener("pointermove", (event) => {
    if (event.buttons !== 0) return;
    const edge = inHeader(event) ? edgeAt(header, event.clientX) : -1;
    table.style.cursor = edge >= 0 ? "col-resize" : "";
    if (edge >= 0) showGrip(table, header.cells[edge].getBoundingClientRect().right);
    else hideGrip();
  });
  table.addEventListener("pointerleave", () => {
    table.style.cursor = "";
    hideGrip();
  });
  table.addEventListener("pointerdown", (event) => {
    if (event.button !== 0 || !inHeader(event)) return;
    const edge = edgeAt(header, event.clientX);
    if (edge >= 0) return wireColumnResize(table, header, event, edge);
    const cell = event.target.closest("th, td");
    if (!cell || cell.parentElement !== header || cell.dataset.colLock === "1" || event.target.closest("input, button")) return;
    wireColumnMove(table, header, event, cell);
  });
  table.addEventListener("dblclick", (event) => {
    const edge = inHeader(event) ? edgeAt(header, event.clientX) : -1;
    if (edge < 0) return;
    const id = header.cells[edge].dataset.bvColId;
    setColumnWidth(table, id, null);
    const stored = readColumnLayout(table.dataset.bvColsKey);
    delete stored.widths[id];
    writeColumnLayout(table.dataset.bvColsKey, stored);
  });
  header.addEventListener("contextmenu", (event) => openColumnsMenu(table, event));
}

function enhanceAllTables() {
  for (const table of document.querySelectorAll("table.bv-table, table.bv-zf-lines")) enhanceTable(table);
}

// Makes the generic tables of every view resizable and reorderable; installed once.
export function enhanceTableColumns() {
  if (columnState.installed) return;
  columnState.installed = true;
  document.addEventListener(
    "click",
    (event) => {
      if (Date.now() < columnState.swallowUntil && event.target.closest?.("th")) {
        event.preventDefault();
        event.stopPropagation();
      }
    },
    true,
  );
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (!$("bvGenericColsMenu")?.contains(event.target)) closeColumnsMenu();
    },
    true,
  );
  new MutationObserver(() => {
    if (columnState.frameQueued) return;
    columnState.frameQueued = true;
    requestAnimationFrame(() => {
      columnState.frameQueued = false;
      enhanceAllTables();
    });
  }).observe(document.body, { childList: true, subtree: true });
  enhanceAllTables();
}

// --- Folder tree ------------------------------------------------------------------------------

const TREE_KEYS = { folders: "bv_folder_collapsed_v1", accounts: "bv_collapsed_accounts_v1", shared: "bv_collapsed_shared_v1" };
const REMOTE_REFRESH_MS = 30_000;
// What a click collapses or expands: the element, its data field and the stored set.
const COLLAPSE_TOGGLES = [
  ["[data-toggle-shared-owner]", "toggleSharedOwner", TREE_KEYS.shared],
  ["[data-toggle-expand]", "toggleExpand", TREE_KEYS.folders],
  ["[data-toggle-acc]", "toggleAcc", TREE_KEYS.accounts],
];
const LABEL_COLORS = ["#DC2626", "#2563B0", "#059669", "#7C3AED", "#D97706", "#DB2777", "#0891B2"];
const FOLDER_ICONS = { inbox: "inbox", sent: "send", drafts: "edit", archive: "archive", junk: "shield", trash: "trash" };
const ACCOUNT_KINDS = { brivant: "JMAP · BV", jmap: "JMAP", demo: "Demo" };
const FOLDER_HOVER_EXPAND_MS = 450;
const ACCOUNT_HOVER_EXPAND_MS = 420;
// The folder being dragged (drag-over events cannot read the drag data) and the hover timer.
const treeDrag = { folderId: null, hoverTimer: null, hoverTarget: null };
// The server's remote folders per server account (in memory only) and the last refresh.
const remote = { sources: new Map(), refreshedAt: 0 };

function readIdSet(key) {
  try {
    const value = JSON.parse(readStorage(key) ?? "[]");
    return new Set(Array.isArray(value) ? value.filter((id) => typeof id === "string") : []);
  } catch {
    return new Set();
  }
}

function toggleStoredId(key, id) {
  const set = readIdSet(key);
  if (!set.delete(id)) set.add(id);
  writeStorage(key, JSON.stringify([...set]));
}

export const accountColor = (account) => (/^#[0-9a-f]{3,8}$/i.test(String(account?.color ?? "")) ? account.color : "#2563B0");
const countsForBadge = (folder) => !BADGE_EXCLUDED_USES.has(String(folder.specialUse ?? "").toLowerCase());
const unreadOf = (folder) => (Number(folder.unreadCount) > 0 ? Number(folder.unreadCount) : 0);
const folderById = (id) => state.folders.find((f) => f.id === id);
const icon = (name, size = 16) => `<span class="bv-ico" data-icon="${name}" data-size="${size}"></span>`;
const otherViewSelected = () => state.viewingOutbox || state.viewingSnoozed || state.activeLabelFilter !== null || state.activeRemoteExtraFolder !== null;

function folderNodeHtml(node, collapsed, out) {
  const f = node.folder;
  const custom = f.specialUse === "custom";
  const hasChildren = node.children.length > 0;
  const closed = hasChildren && collapsed.has(f.id);
  const classes = ["bv-tree-item", node.depth > 0 ? "bv-has-depth" : "", f.id === state.selectedFolderId && !state.unifiedInbox && !otherViewSelected() ? "active" : ""].filter(Boolean).join(" ");
  const name = escapeHtml(node.leafName);
  const tip = pickText(`${node.leafName} (Rechtsklick für Optionen · Mails oder Ordner hierher ziehen)`, `${node.leafName} (Right-click for options · Drag emails or folders here)`);
  let expander = "";
  if (hasChildren)
    expander = `<span class="bv-fp-exp" data-toggle-expand="${escapeHtml(f.id)}" title="${escapeHtml(closed ? pickText("Unterordner ausklappen", "Expand subfolders") : pickText("Unterordner einklappen", "Collapse subfolders"))}">${icon(closed ? "chevronRight" : "chevronDown", 12)}</span>`;
  else if (node.depth > 0) expander = `<span class="bv-fp-tree">└</span>`;
  const acts = [];
  if (f.specialUse !== "trash" && f.specialUse !== "junk") acts.push(`<button type="button" data-fp-act="sub" title="${escapeHtml(pickText("Unterordner erstellen", "Create subfolder"))}">${icon("plus", 12)}</button>`);
  if (custom) {
    acts.push(`<button type="button" data-fp-act="rename" title="${escapeHtml(pickText("Umbenennen", "Rename"))}">${icon("pencil", 12)}</button>`);
    acts.push(`<button type="button" data-fp-act="delete" class="danger" title="${escapeHtml(pickText("Löschen", "Delete"))}">${icon("trash", 12)}</button>`);
  }
  const count = f.specialUse === "drafts" ? Number(f.totalCount) || 0 : closed ? node.aggregateUnread : unreadOf(f);
  const countHtml = count > 0 ? `<span class="bv-tree-count${f.specialUse === "drafts" ? " drafts" : ""}">${count}</span>` : "";
  const depthStyle = node.depth > 0 ? ` style="--fd-depth:${node.depth}"` : "";
  const drag = custom ? ` draggable="true" data-drag-folder-id="${escapeHtml(f.id)}"` : "";
  out.push(
    `<div class="${classes}" data-folder-id="${escapeHtml(f.id)}" data-folder-acc="${escapeHtml(f.accountId)}"${depthStyle}${drag} role="button" tabindex="0" title="${escapeHtml(tip)}">` +
      `${expander}${icon(FOLDER_ICONS[f.specialUse] ?? "folder")}<span class="bv-tree-lbl">${name}</span><span class="bv-fp-acts">${acts.join("")}</span>${countHtml}</div>`,
  );
  if (!closed) for (const child of node.children) folderNodeHtml(child, collapsed, out);
}

function accountGroupHtml(account, collapsedAccounts, collapsedFolders, collapsedShared, out) {
  const collapsed = collapsedAccounts.has(account.id);
  const folders = state.folders.filter((f) => f.accountId === account.id);
  const email = String(account.email ?? "");
  const kind = ACCOUNT_KINDS[account.kind] ?? "IMAP";
  const tip = `${email} (${kind}) · ${pickText(`Klicken zum ${collapsed ? "Aufklappen" : "Einklappen"} · Ordner hierher ziehen für oberste Ebene`, `Click to ${collapsed ? "expand" : "collapse"} · Drag folder here for top level`)}`;
  const unread = collapsed ? folders.filter(countsForBadge).reduce((sum, f) => sum + unreadOf(f), 0) : 0;
  const id = escapeHtml(account.id);
  out.push(
    `<div class="bv-acc-group${collapsed ? " collapsed" : ""}" data-acc-group="${id}" style="--acc-c:${accountColor(account)}">` +
      `<div class="bv-acc-header" data-toggle-acc="${id}" data-acc-root-drop="${id}" role="button" tabindex="0" aria-expanded="${!collapsed}" title="${escapeHtml(tip)}">` +
      `${icon(collapsed ? "chevronRight" : "chevronDown", 12)}<span class="bv-acc-dot"></span><span class="bv-tree-lbl">${escapeHtml(email)}</span>` +
      `${unread > 0 ? `<span class="bv-tree-count">${unread}</span>` : ""}` +
      `<button type="button" class="bv-icon-btn" data-new-folder-acc="${id}" title="${escapeHtml(pickText(`Neuen Ordner in ${email} anlegen`, `Create new folder in ${email}`))}">${icon("plus", 12)}</button></div>`,
  );
  if (!collapsed) {
    let divided = false;
    for (const node of buildFolderTree(folders)) {
      if (!divided && node.folder.specialUse === "custom") {
        divided = true;
        out.push(
          `<div class="bv-tree-subdivider" data-acc-root-drop="${id}" title="${escapeHtml(pickText("Eigene Ordner dieses Kontos · Ordner hierher ziehen für oberste Ebene", "Custom folders of this account · Drag folder here for top level"))}">` +
            `<span>${escapeHtml(pickText("Eigene Ordner", "Custom Folders"))}</span><button type="button" class="bv-icon-btn" data-new-folder-acc="${id}" title="${escapeHtml(pickText("Neuen eigenen Ordner anlegen", "Create new custom folder"))}">${icon("plus", 12)}</button></div>`,
        );
      }
      folderNodeHtml(node, collapsedFolders, out);
    }
    remoteSectionsHtml(account, collapsedShared, out);
  }
  out.push("</div>");
}

const remoteFoldersOf = (sources) => [...sources.shared.flatMap((g) => g.folders), ...sources.archive, ...sources.publicFolders];

export function remoteFolderById(id) {
  for (const sources of remote.sources.values()) {
    const found = remoteFoldersOf(sources).find((f) => f.id === id);
    if (found) return found;
  }
  return null;
}

async function refreshRemoteSources(force) {
  if (isLocked() || isOffline()) return;
  const now = Date.now();
  if (!force && now - remote.refreshedAt < REMOTE_REFRESH_MS) return;
  remote.refreshedAt = now;
  const generation = frame.lockGeneration;
  const servers = state.accounts.filter(isServerAccount);
  for (const id of [...remote.sources.keys()]) if (!servers.some((a) => a.id === id)) remote.sources.delete(id);
  let changed = false;
  await Promise.all(
    servers.map(async (account) => {
      let next;
      try {
        next = await loadRemoteSources(account.id);
      } catch {
        return;
      }
      if (!stillCurrent(generation)) return;
      if (JSON.stringify(remote.sources.get(account.id) ?? null) !== JSON.stringify(next)) changed = true;
      remote.sources.set(account.id, next);
      const active = state.activeRemoteExtraFolder;
      if (active?.accountId === account.id) state.activeRemoteExtraFolder = remoteFoldersOf(next).find((f) => f.id === active.id || f.remoteId === active.remoteId) ?? active;
    }),
  );
  if (!changed || !stillCurrent(generation)) return;
  renderFolderTree();
  if (isUnifiedInboxShowing()) await workspaceHooks.messageList.reload();
}

function scrubRemoteSources() {
  remote.sources.clear();
  remote.refreshedAt = 0;
}

const hasPermission = (item, permission) => item.permissions.includes(permission);
const unreadOutsideSpecial = (folders) => folders.filter(countsForBadge).reduce((sum, f) => sum + unreadOf(f), 0);

function remoteFolderHtml(f, tip, actions) {
  const active = state.activeRemoteExtraFolder?.id === f.id;
  const acts = [];
  if (actions && hasPermission(f, "write")) {
    acts.push(`<button type="button" data-shared-act="sub" data-extra-id="${escapeHtml(f.id)}" title="${escapeHtml(pickText("Unterordner erstellen", "Create subfolder"))}">${icon("plus", 12)}</button>`);
    if (f.specialUse === "custom" && hasPermission(f, "delete")) {
      acts.push(`<button type="button" data-shared-act="rename" data-extra-id="${escapeHtml(f.id)}" title="${escapeHtml(pickText("Umbenennen", "Rename"))}">${icon("pencil", 12)}</button>`);
      acts.push(`<button type="button" data-shared-act="delete" data-extra-id="${escapeHtml(f.id)}" class="danger" title="${escapeHtml(pickText("Löschen", "Delete"))}">${icon("trash", 12)}</button>`);
    }
  }
  const unread = unreadOf(f);
  return (
    `<div class="bv-tree-item bv-has-depth${active ? " active" : ""}" data-extra-folder-id="${escapeHtml(f.id)}" style="--fd-depth:${Math.min(6, f.depth + 1)}" role="button" tabindex="0" title="${escapeHtml(tip)}">` +
    `${f.depth > 0 ? '<span class="bv-fp-tree">└</span>' : ""}${icon(f.kind === "public" ? "folder" : (FOLDER_ICONS[f.specialUse] ?? "folder"))}<span class="bv-tree-lbl">${escapeHtml(f.displayName)}</span>` +
    `${acts.length ? `<span class="bv-fp-acts">${acts.join("")}</span>` : ""}${unread > 0 ? `<span class="bv-tree-count">${unread}</span>` : ""}</div>`
  );
}

// One collapsible group of remote folders under its owner row.
function remoteGroupHtml(key, ownerIcon, label, tip, plus, folders, actions, collapsedShared, out) {
  const collapsed = collapsedShared.has(key);
  const holdsActive = collapsed && folders.some((f) => f.id === state.activeRemoteExtraFolder?.id);
  const unread = collapsed ? unreadOutsideSpecial(folders) : 0;
  out.push(
    `<div class="bv-shared-owner-row${holdsActive ? " has-active" : ""}" data-toggle-shared-owner="${escapeHtml(key)}" role="button" tabindex="0" aria-expanded="${!collapsed}" title="${escapeHtml(tip)}">` +
      `${icon(collapsed ? "chevronRight" : "chevronDown", 12)}${icon(ownerIcon, 14)}<span class="bv-tree-lbl">${escapeHtml(label)}</span>${plus}${unread > 0 ? `<span class="bv-tree-count">${unread}</span>` : ""}</div>`,
  );
  if (!collapsed) for (const f of folders) out.push(remoteFolderHtml(f, `${label} / ${f.displayName}`, actions));
}

function remoteSectionsHtml(account, collapsedShared, out) {
  const sources = remote.sources.get(account.id);
  if (!sources) return;
  const divider = (iconName, text, extra = "") => `<div class="bv-tree-subdivider${extra}">${icon(iconName, 12)}<span>${escapeHtml(text)}</span></div>`;
  if (sources.shared.length > 0) {
    out.push(divider("users", pickText("FREIGEGEBENE POSTFÄCHER", "SHARED MAILBOXES"), " bv-shared-subdivider"));
    for (const group of sources.shared) {
      const tip = `${group.owner}${group.ownerEmail ? ` <${group.ownerEmail}>` : ""}${group.permissions.length ? ` · ${group.permissions.join(", ")}` : ""}`;
      const plus = group.permissions.includes("write")
        ? `<button type="button" class="bv-icon-btn" data-shared-act="new-top" data-shared-acc="${escapeHtml(account.id)}" data-shared-owner="${escapeHtml(group.ownerId)}" title="${escapeHtml(pickText(`Neuer Ordner in ${group.owner}`, `New folder in ${group.owner}`))}">${icon("plus", 12)}</button>`
        : "";
      remoteGroupHtml(`${account.id}:${group.ownerId}`, "user", group.owner, tip, plus, group.folders, true, collapsedShared, out);
    }
  }
  if (sources.archive.length > 0) {
    const label = sources.archiveDisplayName ?? pickText("Online-Archiv", "Online Archive");
    out.push(divider("archive", pickText("ONLINE-ARCHIV", "ONLINE ARCHIVE")));
    remoteGroupHtml(`${account.id}:__archive__`, "archive", label, label, "", sources.archive, false, collapsedShared, out);
  }
  if (sources.publicFolders.length > 0) {
    const label = pickText("Öffentliche Ordner", "Public Folders");
    out.push(divider("globe", pickText("ÖFFENTLICHE ORDNER", "PUBLIC FOLDERS")));
    remoteGroupHtml(`${account.id}:__public__`, "globe", label, label, "", sources.publicFolders, false, collapsedShared, out);
  }
}

function labelsSectionHtml(out) {
  if (!uiPrefs().showLabelsInSidebar) return;
  out.push(
    `<div class="bv-tree-section">LABELS<button type="button" id="btnAddCustomLabel" class="bv-icon-btn" title="${escapeHtml(pickText("Neues farbiges Label anlegen", "Create new color label"))}">${icon("plus", 12)}</button></div>`,
  );
  for (const label of uiPrefs().customLabels) {
    const name = String(label?.name ?? "");
    const tip = pickText(`Nach Label '${name}' filtern (Rechtsklick zum Entfernen)`, `Filter by label '${name}' (right-click to remove)`);
    out.push(
      `<div class="bv-tree-item${state.activeLabelFilter === name ? " active" : ""}" data-label-filter="${escapeHtml(name)}" role="button" tabindex="0" title="${escapeHtml(tip)}">` +
        `<span class="bv-lbl-dot" style="background:${normalizeHex(label?.color) ?? "#64748B"}"></span><span class="bv-tree-lbl">${escapeHtml(name)}</span></div>`,
    );
  }
}

export function renderFolderTree() {
  const root = $("folderTree");
  if (!root || isLocked()) return;
  const collapsedAccounts = readIdSet(TREE_KEYS.accounts);
  const collapsedFolders = readIdSet(TREE_KEYS.folders);
  const collapsedShared = readIdSet(TREE_KEYS.shared);
  const out = [];
  if (isUnifiedInboxAvailable()) {
    const active = state.unifiedInbox && !otherViewSelected() ? " active" : "";
    const unread = unifiedUnreadTotal();
    const tip = pickText("Alle Posteingänge (Posteingänge aller Konten & geteilten Postfächer)", "All Inboxes (inboxes of all accounts & shared mailboxes)");
    out.push(
      `<div class="bv-tree-item${active}" data-unified="1" role="button" tabindex="0" title="${escapeHtml(tip)}">${icon("layers")}` +
        `<span class="bv-tree-lbl">${escapeHtml(translateKey("desktop.allInboxes", pickText("Alle Posteingänge", "All Inboxes")))}</span>${unread > 0 ? `<span class="bv-tree-count">${unread}</span>` : ""}</div>`,
    );
  }
  for (const account of state.accounts) accountGroupHtml(account, collapsedAccounts, collapsedFolders, collapsedShared, out);
  const views = [];
  if (state.snoozed.length > 0 || state.viewingSnoozed)
    views.push(`<div class="bv-tree-item${state.viewingSnoozed ? " active" : ""}" data-snoozed-nav="1" role="button" tabindex="0">${icon("clock")}<span class="bv-tree-lbl">${escapeHtml(pickText("Zurückgestellt", "Snoozed"))}</span>${state.snoozed.length > 0 ? `<span class="bv-tree-count">${state.snoozed.length}</span>` : ""}</div>`);
  if (state.outbox.length > 0 || state.viewingOutbox)
    views.push(`<div class="bv-tree-item${state.viewingOutbox ? " active" : ""}" data-outbox="1" role="button" tabindex="0">${icon("send")}<span class="bv-tree-lbl">${escapeHtml(pickText("Postausgang (Offline)", "Outbox (Offline)"))}</span>${state.outbox.length > 0 ? `<span class="bv-tree-count">${state.outbox.length}</span>` : ""}</div>`);
  if (views.length > 0) out.push(`<div class="bv-tree-section">${escapeHtml(pickText("ANSICHTEN", "VIEWS"))}</div>`, ...views);
  labelsSectionHtml(out);
  out.push('<div id="pstSidebarHost"></div>');
  root.innerHTML = out.join("");
  pst.controller?.renderSidebarHost();
  renderIcons(root);
  updateMailUnreadBadge();
}

// What every entry of the tree does first.
function leaveSearch() {
  exitPstMode();
  clearSearch();
}

function clearSearch() {
  state.searchQuery = "";
  const search = $("globalSearchInput");
  if (search) search.value = "";
  setHidden($("btnClearSearch"), true);
  document.documentElement.removeAttribute("data-bv-reader-open");
}

function showOnly(changes) {
  exitPstMode();
  Object.assign(state, { unifiedInbox: false, viewingOutbox: false, viewingSnoozed: false, activeLabelFilter: null, activeRemoteExtraFolder: null }, changes);
}

async function openLocalFolder(folder) {
  leaveSearch();
  const account = state.accounts.find((a) => a.id === folder.accountId);
  if (isServerAccount(account)) state.activeBrivantAccountId = account.id;
  showOnly({ selectedFolderId: folder.id });
  renderUnifiedSourceBar();
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

async function openUnifiedEntry() {
  leaveSearch();
  state.unifiedSourceFilter = "";
  showOnly({ unifiedInbox: true, selectedFolderId: null });
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

async function openRemoteFolder(folder) {
  leaveSearch();
  state.unifiedSourceFilter = "";
  showOnly({ activeRemoteExtraFolder: folder, selectedFolderId: null });
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

async function openLabel(name) {
  leaveSearch();
  showOnly({ activeLabelFilter: name });
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

async function openTreeView(flag) {
  if (flag === "viewingSnoozed") leaveSearch();
  showOnly({ [flag]: true, selectedFolderId: null });
  renderFolderTree();
  if (flag === "viewingSnoozed") await workspaceHooks.messageList.reload();
  else workspaceHooks.messageList.render();
}

async function folderAction(work) {
  try {
    await work();
  } catch (err) {
    showToast(pickText(`Ordner-Aktion fehlgeschlagen: ${err}`, `Folder action failed: ${err}`));
  }
}

// The user's answer to a required name prompt, trimmed ("" when cancelled).
const askName = async (options) => String((await promptDialog({ ...options, required: true })) ?? "").trim();

const askNewFolderName = (proposal) =>
  askName({
    title: pickText("Ordner umbenennen", "Rename folder"),
    label: pickText("Neuer Ordnername", "New folder name"),
    defaultValue: proposal,
    confirmText: pickText("Umbenennen", "Rename"),
  });

async function createFolderIn(accountId, parent) {
  const trimmed = await askName(
    parent
      ? {
          title: pickText("Neuer Unterordner", "New subfolder"),
          label: pickText(`Name des Unterordners in "${folderDisplayName(parent)}"`, `Subfolder name in "${folderDisplayName(parent)}"`),
          placeholder: pickText("z. B. Projekte", "e.g. Projects"),
          confirmText: pickText("Erstellen", "Create"),
        }
      : {
          title: pickText("Neuer Ordner", "New folder"),
          label: pickText("Name des neuen Ordners", "New folder name"),
          placeholder: pickText("z. B. Rechnungen", "e.g. Invoices"),
          confirmText: pickText("Erstellen", "Create"),
        },
  );
  if (!trimmed) return;
  try {
    await DesktopApi.createFolder(accountId, trimmed, parent?.id ?? null);
  } catch (err) {
    const text = parent ? pickText(`Ordner-Aktion fehlgeschlagen: ${err}`, `Folder action failed: ${err}`) : pickText(`Ordner konnte nicht erstellt werden: ${err}`, `Could not create folder: ${err}`);
    showToast(text);
    return;
  }
  const collapsed = readIdSet(TREE_KEYS.accounts);
  if (collapsed.has(accountId)) toggleStoredId(TREE_KEYS.accounts, accountId);
  showToast(parent ? pickText(`Unterordner "${trimmed}" angelegt.`, `Subfolder "${trimmed}" created.`) : pickText(`Ordner "${trimmed}" erstellt.`, `Folder "${trimmed}" created.`));
  await reloadMailWorkspace();
}

// The pencil proposes the last path segment; the context menu the whole name.
async function renameFolderFrom(folder, proposal) {
  const trimmed = await askNewFolderName(proposal);
  if (!trimmed || trimmed === proposal) return;
  await folderAction(async () => {
    await DesktopApi.renameFolder(folder.id, trimmed);
    showToast(pickText(`Ordner umbenannt in "${trimmed}".`, `Folder renamed to "${trimmed}".`));
    await reloadMailWorkspace();
  });
}

async function deleteFolderWithConfirm(folder) {
  const name = folderDisplayName(folder);
  if (!window.confirm(pickText(`Ordner "${name}" inkl. aller enthaltenen Nachrichten wirklich löschen?`, `Really delete folder "${name}" including all messages inside?`))) return;
  await folderAction(async () => {
    await DesktopApi.deleteFolder(folder.id);
    if (state.selectedFolderId === folder.id) state.selectedFolderId = null;
    showToast(pickText(`Ordner "${name}" gelöscht.`, `Folder "${name}" deleted.`));
    await reloadMailWorkspace();
  });
}

async function emptyFolderWithConfirm(folder) {
  const name = folderDisplayName(folder);
  if (!window.confirm(pickText(`Alle Nachrichten in "${name}" endgültig löschen?`, `Permanently delete all messages in "${name}"?`))) return;
  await folderAction(async () => {
    const removed = Number(await DesktopApi.emptyFolder(folder.id)) || 0;
    if (state.selectedDetail?.summary?.folderId === folder.id) {
      state.selectedMessageId = null;
      state.selectedDetail = null;
    }
    showToast(pickText(`${removed} Nachricht(en) aus "${name}" entfernt.`, `${removed} message(s) removed from "${name}".`));
    await reloadMailWorkspace();
  });
}

async function markFolderRead(folder) {
  await folderAction(async () => {
    const changed = Number(await DesktopApi.markFolderAllRead(folder.id)) || 0;
    showToast(
      changed > 0
        ? pickText(`${changed} Nachricht(en) als gelesen markiert.`, `${changed} message(s) marked as read.`)
        : pickText("Alle Nachrichten sind bereits gelesen.", "All messages are already read."),
    );
    await reloadMailWorkspace();
  });
}

// Remote folders change on the server; the tree then reloads the server's lists.
async function remoteFolderChange(request, toast) {
  await folderAction(async () => {
    await request();
    showToast(toast);
    await refreshRemoteSources(true);
  });
}

async function createRemoteFolder(accountId, ownerId, parent) {
  const trimmed = await askName({
    title: parent ? pickText("Neuer Unterordner", "New subfolder") : pickText("Neuer Ordner im freigegebenen Postfach", "New folder in shared mailbox"),
    label: parent ? pickText(`Name des Unterordners in "${parent.displayName}"`, `Subfolder name in "${parent.displayName}"`) : pickText("Ordnername", "Folder name"),
    placeholder: parent ? pickText("z. B. 2026", "e.g. 2026") : pickText("z. B. Projekte", "e.g. Projects"),
    confirmText: pickText("Anlegen", "Create"),
  });
  if (!trimmed) return;
  const body = { name: trimmed, parentId: parent ? parent.remoteId : null, ownerId: ownerId ?? null };
  const toast = parent ? pickText(`Unterordner "${trimmed}" angelegt.`, `Subfolder "${trimmed}" created.`) : pickText(`Ordner "${trimmed}" angelegt.`, `Folder "${trimmed}" created.`);
  await remoteFolderChange(() => DesktopApi.bvApiRequest(accountId, "POST", "/api/mail/folders", body), toast);
}

// The server's folder id is one path segment, whatever it holds.
const remoteFolderPath = (folder) => `/api/mail/folders/${encodeURIComponent(folder.remoteId)}`;

async function renameRemoteFolder(folder) {
  const trimmed = await askNewFolderName(folder.name);
  if (!trimmed || trimmed === folder.name) return;
  await remoteFolderChange(
    () => DesktopApi.bvApiRequest(folder.accountId, "PATCH", remoteFolderPath(folder), { name: trimmed, parentId: folder.parentId ?? null }),
    pickText(`Ordner umbenannt in "${trimmed}".`, `Folder renamed to "${trimmed}".`),
  );
}

async function deleteRemoteFolder(folder) {
  const question = pickText(
    `Ordner "${folder.displayName}" im freigegebenen Postfach "${folder.ownerLabel}" wirklich löschen?`,
    `Really delete folder "${folder.displayName}" in shared mailbox "${folder.ownerLabel}"?`,
  );
  if (!window.confirm(question)) return;
  await remoteFolderChange(async () => {
    await DesktopApi.bvApiRequest(folder.accountId, "DELETE", remoteFolderPath(folder), null);
    if (state.activeRemoteExtraFolder?.id === folder.id) state.activeRemoteExtraFolder = null;
    renderFolderTree();
  }, pickText(`Ordner "${folder.displayName}" gelöscht.`, `Folder "${folder.displayName}" deleted.`));
}

async function addCustomLabel() {
  const trimmed = await askName({
    title: pickText("Neues Label anlegen", "Create new label"),
    label: pickText("Label-Name", "Label name"),
    placeholder: pickText("z. B. Steuer, VIP, Projekt", "e.g. Tax, VIP, Project"),
    confirmText: pickText("Anlegen", "Create"),
  });
  if (!trimmed) return;
  const labels = uiPrefs().customLabels;
  const label = { id: `lbl-${Date.now()}`, name: trimmed, color: LABEL_COLORS[labels.length % LABEL_COLORS.length] };
  try {
    await updateUiPrefs({ customLabels: [...labels, label] });
  } catch (err) {
    showToast(String(err));
    return;
  }
  renderFolderTree();
  showToast(pickText(`Label "${trimmed}" angelegt.`, `Label "${trimmed}" created.`));
}

async function removeCustomLabel(name) {
  if (!window.confirm(pickText(`Label "${name}" aus der Liste entfernen?`, `Remove label "${name}" from the list?`))) return;
  try {
    await updateUiPrefs({ customLabels: uiPrefs().customLabels.filter((l) => String(l?.name ?? "") !== name) });
  } catch (err) {
    showToast(String(err));
    return;
  }
  if (state.activeLabelFilter === name) state.activeLabelFilter = null;
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

function openFolderContextMenu(folder, x, y) {
  const menu = $("contextMenu");
  if (!menu) return;
  const custom = folder.specialUse === "custom";
  const items = [["sub", "folderPlus", pickText("Neuer Unterordner", "New subfolder")], ["read", "mailOpen", pickText("Alle als gelesen markieren", "Mark all as read")]];
  if (custom) items.push(["rename", "edit", pickText("Ordner umbenennen", "Rename folder")]);
  const dangerous = [];
  if (custom || folder.specialUse === "trash" || folder.specialUse === "junk") dangerous.push(["empty", "trash", pickText(`Ordner leeren (${Number(folder.totalCount) || 0})`, `Empty folder (${Number(folder.totalCount) || 0})`)]);
  if (custom) dangerous.push(["delete", "trash", pickText("Ordner löschen", "Delete folder")]);
  const button = ([act, ico, text], danger) => `<button type="button" data-menu-act="${act}"${danger ? ' class="danger"' : ""}>${icon(ico, 14)}<span>${escapeHtml(text)}</span></button>`;
  menu.innerHTML = items.map((i) => button(i, false)).join("") + (dangerous.length ? '<div class="bv-ctx-sep"></div>' + dangerous.map((i) => button(i, true)).join("") : "");
  renderIcons(menu);
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - 240))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - 230))}px`;
  openContextMenu();
  menu.onclick = (event) => {
    const act = event.target.closest("[data-menu-act]")?.dataset.menuAct;
    if (!act) return;
    closeContextMenu();
    if (act === "sub") createFolderIn(folder.accountId, folder);
    else if (act === "read") markFolderRead(folder);
    else if (act === "rename") renameFolderFrom(folder, String(folder.name ?? ""));
    else if (act === "empty") emptyFolderWithConfirm(folder);
    else if (act === "delete") deleteFolderWithConfirm(folder);
  };
}

function treeNodeOf(folder) {
  const find = (nodes) => {
    for (const node of nodes) {
      if (node.folder.id === folder.id) return node;
      const below = find(node.children);
      if (below) return below;
    }
    return null;
  };
  return find(buildFolderTree(state.folders.filter((f) => f.accountId === folder.accountId)));
}

const hasTreeParent = (folder) => (treeNodeOf(folder)?.depth ?? 0) > 0;

// Below `folder` as the tree draws it: by parent id and also by path, which the
// parent-id walk alone does not see.
function isBelowInTree(folder, id, accountFolders) {
  if (isFolderDescendant(accountFolders, id, folder.id)) return true;
  const contains = (node) => node.children.some((c) => c.folder.id === id || contains(c));
  const node = treeNodeOf(folder);
  return !!node && contains(node);
}

// Where the dragged folder may go: a folder of its account outside its own subtree, or
// the account's top level when it has a parent now.
function folderDropTarget(event) {
  const dragged = folderById(treeDrag.folderId);
  if (!dragged) return null;
  const target = event.target.closest("[data-folder-id]");
  if (target) {
    const id = target.dataset.folderId;
    const accountFolders = state.folders.filter((f) => f.accountId === dragged.accountId);
    if (target.dataset.folderAcc !== dragged.accountId || id === dragged.id || isBelowInTree(dragged, id, accountFolders)) return null;
    return { element: target, parentId: id };
  }
  const rootDrop = event.target.closest("[data-acc-root-drop]");
  if (rootDrop && rootDrop.dataset.accRootDrop === dragged.accountId && hasTreeParent(dragged)) return { element: rootDrop, parentId: null };
  return null;
}

const carriesMessages = (event) => workspaceHooks.messageList.draggedIds() !== null || [...(event.dataTransfer?.types ?? [])].includes("application/x-bv-msgs");

// The list's own drag is read from memory; a drag from elsewhere from its data.
function droppedMessageIds(event) {
  const ids = workspaceHooks.messageList.draggedIds();
  if (ids) return ids;
  try {
    const data = JSON.parse(event.dataTransfer.getData("application/x-bv-msgs") || "[]");
    return Array.isArray(data) ? data.filter((id) => typeof id === "string" && id !== "") : [];
  } catch {
    return [];
  }
}

// A local folder, or a remote folder the user may write to that is not a drafts folder.
function messageDropTarget(event) {
  const row = event.target.closest("[data-folder-id]");
  if (row) return { element: row, target: row.dataset.folderId };
  const extra = event.target.closest("[data-extra-folder-id]");
  const folder = extra && remoteFolderById(extra.dataset.extraFolderId);
  if (folder && hasPermission(folder, "write") && folder.specialUse !== "drafts") return { element: extra, target: `remote-extra:${folder.id}` };
  return null;
}

const pstDragging = () => pst.controller?.hasActiveDrag() === true;

// A PST drag goes onto a local folder of an account.
function pstDropTarget(event) {
  const row = event.target.closest("[data-folder-id]");
  const folder = row && folderById(row.dataset.folderId);
  return folder ? { element: row, folder } : null;
}

function clearDropTargets() {
  for (const el of $("folderTree")?.querySelectorAll(".drop-target") ?? []) el.classList.remove("drop-target");
}

function hoverExpand(element, key, id, delay) {
  if (treeDrag.hoverTarget === element) return;
  clearTimeout(treeDrag.hoverTimer);
  treeDrag.hoverTarget = element;
  treeDrag.hoverTimer = setTimeout(() => {
    if (readIdSet(key).has(id)) {
      toggleStoredId(key, id);
      renderFolderTree();
    }
  }, delay);
}

function wireFolderTree() {
  const tree = $("folderTree");
  if (!tree) return;
  const activate = (event) => {
    const target = event.target;
    const shared = target.closest("[data-shared-act]");
    if (shared) {
      const act = shared.dataset.sharedAct;
      if (act === "new-top") return createRemoteFolder(shared.dataset.sharedAcc, shared.dataset.sharedOwner, null);
      const folder = remoteFolderById(shared.dataset.extraId);
      if (!folder) return;
      if (act === "sub") return createRemoteFolder(folder.accountId, folder.ownerId, folder);
      if (act === "rename") return renameRemoteFolder(folder);
      if (act === "delete") return deleteRemoteFolder(folder);
      return;
    }
    const extra = target.closest("[data-extra-folder-id]");
    const extraFolder = extra && remoteFolderById(extra.dataset.extraFolderId);
    if (extraFolder) return openRemoteFolder(extraFolder);
    if (target.closest("#btnAddCustomLabel")) return addCustomLabel();
    const label = target.closest("[data-label-filter]");
    if (label) return openLabel(label.dataset.labelFilter);
    const newIn = target.closest("[data-new-folder-acc]");
    if (newIn) return createFolderIn(newIn.dataset.newFolderAcc, null);
    for (const [selector, field, key] of COLLAPSE_TOGGLES) {
      const toggle = target.closest(selector);
      if (!toggle) continue;
      toggleStoredId(key, toggle.dataset[field]);
      return renderFolderTree();
    }
    const row = target.closest("[data-folder-id]");
    const folder = row && folderById(row.dataset.folderId);
    const act = target.closest("[data-fp-act]")?.dataset.fpAct;
    if (folder && act === "sub") return createFolderIn(folder.accountId, folder);
    if (folder && act === "rename") return renameFolderFrom(folder, String(folder.name ?? "").slice(String(folder.name ?? "").lastIndexOf("/") + 1));
    if (folder && act === "delete") return deleteFolderWithConfirm(folder);
    if (folder) return openLocalFolder(folder);
    if (target.closest("[data-unified]")) return openUnifiedEntry();
    if (target.closest("[data-snoozed-nav]")) return openTreeView("viewingSnoozed");
    if (target.closest("[data-outbox]")) return openTreeView("viewingOutbox");
  };
  tree.addEventListener("click", activate);
  tree.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === " ") && event.target.matches("[role=button]")) {
      event.preventDefault();
      activate(event);
    }
  });
  tree.addEventListener("contextmenu", (event) => {
    const label = event.target.closest("[data-label-filter]");
    if (label) {
      event.preventDefault();
      return removeCustomLabel(label.dataset.labelFilter);
    }
    const folder = folderById(event.target.closest("[data-folder-id]")?.dataset.folderId);
    if (!folder) return;
    event.preventDefault();
    openFolderContextMenu(folder, event.clientX, event.clientY);
  });
  tree.addEventListener("dragstart", (event) => {
    const row = event.target.closest("[data-drag-folder-id]");
    if (!row) return;
    treeDrag.folderId = row.dataset.dragFolderId;
    row.dataset.dragging = "1";
    event.dataTransfer.setData("application/x-bv-folder", treeDrag.folderId);
    event.dataTransfer.effectAllowed = "move";
  });
  tree.addEventListener("dragover", (event) => {
    const row = event.target.closest("[data-folder-id]");
    const header = event.target.closest("[data-toggle-acc]");
    if (row && readIdSet(TREE_KEYS.folders).has(row.dataset.folderId)) hoverExpand(row, TREE_KEYS.folders, row.dataset.folderId, FOLDER_HOVER_EXPAND_MS);
    else if (header) hoverExpand(header, TREE_KEYS.accounts, header.dataset.toggleAcc, ACCOUNT_HOVER_EXPAND_MS);
    clearDropTargets();
    const drop = treeDrag.folderId ? folderDropTarget(event) : pstDragging() ? pstDropTarget(event) : carriesMessages(event) ? messageDropTarget(event) : null;
    if (!drop) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = pstDragging() ? "copy" : "move";
    drop.element.classList.add("drop-target");
  });
  tree.addEventListener("dragleave", () => {
    clearTimeout(treeDrag.hoverTimer);
    treeDrag.hoverTarget = null;
  });
  tree.addEventListener("drop", async (event) => {
    clearTimeout(treeDrag.hoverTimer);
    treeDrag.hoverTarget = null;
    if (pstDragging()) {
      const target = pstDropTarget(event);
      clearDropTargets();
      if (!target) return;
      event.preventDefault();
      return pst.controller.handleDropOnAccountFolder(target.folder);
    }
    if (!treeDrag.folderId && carriesMessages(event)) {
      const target = messageDropTarget(event);
      clearDropTargets();
      if (!target) return;
      event.preventDefault();
      return moveMessagesToFolder(droppedMessageIds(event), target.target);
    }
    const drop = treeDrag.folderId ? folderDropTarget(event) : null;
    const dragged = folderById(treeDrag.folderId);
    clearDropTargets();
    if (!drop || !dragged) return;
    event.preventDefault();
    const name = folderDisplayName(dragged);
    try {
      await DesktopApi.moveFolderParent(dragged.id, drop.parentId);
    } catch (err) {
      showToast(pickText(`Ordner konnte nicht verschoben werden: ${err}`, `Could not move folder: ${err}`));
      return;
    }
    const target = drop.parentId ? folderDisplayName(folderById(drop.parentId)) : null;
    showToast(
      target
        ? pickText(`Ordner "${name}" in "${target}" verschoben.`, `Folder "${name}" moved into "${target}".`)
        : pickText(`Ordner "${name}" auf die oberste Ebene verschoben.`, `Folder "${name}" moved to top level.`),
    );
    await reloadMailWorkspace();
  });
  tree.addEventListener("dragend", () => {
    for (const el of tree.querySelectorAll("[data-dragging]")) delete el.dataset.dragging;
    treeDrag.folderId = null;
    clearDropTargets();
  });
}

// --- Reading pane ---------------------------------------------------------------------------

// Three generations keep late answers away: the newest opening, the newest drawing (its
// inline images stop when another drawing began) and the lock generation. `body` is the
// open message's body as last drawn, for the link shield.
const pane = { loadGeneration: 0, renderGeneration: 0, markReadTimer: null, wired: false, body: null };
// Per message id, in memory only and emptied on lock: AI summaries, quick-reply texts (kept
// until sent) and the invitation bar's text after an answer.
export const aiSummaries = new Map();
export const quickReplyTexts = new Map();
const rsvpAnswers = new Map();

const specialUseOf = (row) => String(row?.folderSpecialUse ?? "").toLowerCase();
const senderOf = (summary) => String(summary?.fromName || summary?.fromAddr || "");

// The server's text of a message field, else "".
const textOf = (value) => (value === undefined || value === null ? "" : String(value));

const apiMessagePath = (remoteUid) => `/api/mail/messages/${encodeURIComponent(remoteUid)}`;

// The detail of a server-only row, read from the server; null when the row is not listed.
async function serverOnlyDetail(id) {
  const row = state.messages.find((m) => m.id === id);
  if (!row) return null;
  const folder = state.activeRemoteExtraFolder;
  const path = folder?.apiMessageDetailPrefix ? `${folder.apiMessageDetailPrefix}${encodeURIComponent(row.remoteUid)}` : apiMessagePath(row.remoteUid);
  const none = { spf: "none", dkim: "none", dmarc: "none", dkimDomain: null };
  const plain = { summary: row, ccAddrs: "", replyTo: "", inReplyTo: "", textBody: textOf(row.snippet), htmlBody: "", authBadges: none, crypto: null, zugferd: null, attachments: [], rawHeaders: "" };
  let answer;
  try {
    answer = await DesktopApi.bvApiRequest(row.accountId, "GET", path, null);
  } catch {
    return plain;
  }
  const badge = (value) => textOf(value).toLowerCase() || "none";
  return {
    ...plain,
    ccAddrs: textOf(answer?.cc),
    replyTo: textOf(answer?.replyTo),
    inReplyTo: textOf(answer?.inReplyTo),
    textBody: textOf(answer?.textBody) || textOf(row.snippet),
    htmlBody: textOf(answer?.htmlBody),
    authBadges: { spf: badge(answer?.spfResult), dkim: badge(answer?.dkimResult), dmarc: badge(answer?.dmarcResult), dkimDomain: answer?.dkimDomain ? String(answer.dkimDomain) : null },
    rawHeaders: textOf(answer?.rawHeaders),
  };
}

const senderKey = (summary) => String(summary?.fromAddr ?? "").trim().toLowerCase();
const isTrustedSender = (address) => address !== "" && uiPrefs().trustedImageSenders.some((a) => String(a).trim().toLowerCase() === address);
const remoteImagesAllowed = (detail) => state.settings.blockRemoteImages !== true || isTrustedSender(senderKey(detail?.summary));

function cancelMarkRead() {
  clearTimeout(pane.markReadTimer);
  pane.markReadTimer = null;
}

// Marks the open message read, unless another one was opened or the vault locked since.
function markOpenMessageRead(id) {
  pane.markReadTimer = null;
  if (isLocked() || state.selectedMessageId !== id) return;
  const detail = state.selectedDetail;
  if (detail?.summary?.id === id) detail.summary.isRead = true;
  const row = state.messages.find((m) => m.id === id);
  if (row) row.isRead = true;
  const folder = state.activeRemoteExtraFolder;
  if (String(id).startsWith("remote:") && folder && row?.folderId === folder.id) {
    folder.unreadCount = Math.max(0, (Number(folder.unreadCount) || 0) - 1);
    renderFolderTree();
  }
  markRowRead(id);
  setMessageFlagsAnywhere(id, true, null).catch(() => {});
}

export async function openMessage(id, markRead = true) {
  if (isLocked()) return;
  cancelMarkRead();
  const generation = ++pane.loadGeneration;
  const lock = frame.lockGeneration;
  const previous = state.selectedMessageId;
  state.selectedMessageId = id;
  if (state.selectedBulkIds.size === 0) {
    state.selectionAnchorId = id;
    state.selectionCursorId = id;
  }
  if (uiPrefs().readingPaneLayout === "off") document.documentElement.setAttribute("data-bv-reader-open", "1");
  markOpenRow(previous, id);
  const detail = String(id).startsWith("remote:") ? await serverOnlyDetail(id) : await DesktopApi.getMessageDetail(id);
  if (generation !== pane.loadGeneration || !stillCurrent(lock)) return;
  state.allowRemoteImagesForMsg = remoteImagesAllowed(detail);
  state.selectedDetail = detail;
  renderReadingPane();
  if (!markRead || !detail || detail.summary?.isRead) return;
  const delay = uiPrefs().markReadDelaySecs;
  if (delay === 0) markOpenMessageRead(id);
  else if (delay > 0) pane.markReadTimer = setTimeout(() => markOpenMessageRead(id), delay * 1000);
}

// Closes the open message (an action removed it).
export function closeOpenMessage() {
  cancelMarkRead();
  state.selectedMessageId = null;
  state.selectedDetail = null;
  renderReadingPane();
}

async function openFirstMessage() {
  const first = visibleMessageIds()[0];
  if (first !== undefined) await openMessage(first, false);
}

// A full reload re-reads the open message without marking it; one that is gone closes.
async function reopenSelected() {
  try {
    await openMessage(state.selectedMessageId, false);
  } catch {
    if (!isLocked()) closeOpenMessage();
  }
}

function scrubReadingPane() {
  cancelMarkRead();
  quickReplyUndo.drop();
  quickReply.pending = null;
  pane.loadGeneration += 1;
  pane.renderGeneration += 1;
  pane.body = null;
  aiSummaries.clear();
  quickReplyTexts.clear();
  rsvpAnswers.clear();
}

// Everything the pane and its toolbar derive from the open message.
export function readingPaneModel(detail) {
  const summary = detail.summary ?? {};
  const account = state.accounts.find((a) => a.id === summary.accountId) ?? null;
  const isServer = isServerAccount(account);
  const online = !isOffline();
  const subject = normalizeSubject(summary.subject);
  const thread = uiPrefs().conversationMode && subject ? state.messages.filter((m) => m.accountId === summary.accountId && normalizeSubject(m.subject) === subject) : [];
  return {
    summary,
    account,
    isServer,
    online,
    body: mailBodyOf(detail, state.allowRemoteImagesForMsg),
    invitation: hasInvitation(detail),
    snoozed: state.snoozed.some((s) => s.messageId === summary.id || s.id === summary.id),
    thread,
    draft: specialUseOf(summary) === "drafts",
    junk: specialUseOf(summary) === "junk",
    aiOffered: isServer && online && isAiSummaryAvailable(account.id),
    cloudFilesOffered: isServer && online && isServerModuleEnabled(account.id, "files"),
    chatOffered: online && chatOffered(),
    discardOffered: isServer && online && String(summary.fromAddr ?? "").includes("@"),
  };
}

function welcomePaneHtml() {
  return (
    `<div class="bv-empty-state bv-welcome"><img src="/img/brivant-mark.svg" alt="" class="bv-empty-mark">` +
    `<h3>${escapeHtml(pickText("Willkommen bei brivant Desktop", "Welcome to brivant Desktop"))}</h3>` +
    `<p>${pickText(
      "Verbinden Sie Ihren <strong>brivant Server</strong>, jeden modernen <strong>JMAP-Server (RFC 8620/8621 + Echtzeit-Push)</strong> oder klassische <strong>IMAP-/SMTP-Postfächer</strong>. Alle Daten werden lokal in SQLite gespeichert und können optional mit Argon2id + AES-256-GCM verschlüsselt werden.",
      "Connect your <strong>brivant Server</strong>, any modern <strong>JMAP server (RFC 8620/8621 + real-time push)</strong>, or classic <strong>IMAP/SMTP mailboxes</strong>. All data is stored locally in SQLite and can optionally be encrypted with Argon2id + AES-256-GCM.",
    )}</p></div>`
  );
}

function emptyPaneHtml() {
  return (
    `<div class="bv-empty-state"><img src="/img/brivant-mark.svg" alt="" class="bv-empty-mark" style="opacity:.25">` +
    `<h3>${escapeHtml(translateKey("desktop.selectMessage", pickText("Wählen Sie eine Nachricht aus", "Select a message")))}</h3>` +
    `<p>${pickText(
      "Tastenkürzel: <code>J</code>/<code>K</code> navigieren, <code>R</code> antworten, <code>E</code> archivieren, <code>C</code> neu, <code>/</code> FTS5-Suche, <code>1</code>-<code>9</code> Module, <code>Strg+L</code> sperren.",
      "Shortcuts: <code>J</code>/<code>K</code> navigate, <code>R</code> reply, <code>E</code> archive, <code>C</code> compose, <code>/</code> FTS5 search, <code>1</code>-<code>9</code> modules, <code>Ctrl+L</code> lock.",
    )}</p></div>`
  );
}

const keyText = (key, de, en) => translateKey(key, pickText(de, en));

function paneToolbarHtml(model) {
  const s = model.summary;
  const left = [];
  if (uiPrefs().readingPaneLayout === "off") left.push(toolButtonHtml("rdBackToList", "chevronLeft", pickText("Liste", "List"), pickText("Liste", "List")));
  if (model.draft) {
    const edit = keyText("desktop.editDraft", "Entwurf bearbeiten", "Edit Draft");
    left.push(toolButtonHtml("rdEditDraft", "edit", edit, edit));
  } else {
    const reply = keyText("desktop.reply", "Antworten", "Reply");
    const forward = keyText("desktop.forward", "Weiterleiten", "Forward");
    left.push(
      toolButtonHtml("rdReply", "reply", `${reply} (R)`, reply),
      toolButtonHtml("rdReplyAll", "replyAll", keyText("mail.replyAll", "Allen antworten", "Reply all"), keyText("desktop.replyAllShort", "Allen", "All")),
      toolButtonHtml("rdForward", "forward", forward, forward),
    );
    if (model.chatOffered) left.push(toolButtonHtml("rdDiscussChat", "chat", keyText("desktop.chatShort", "Chat", "Chat"), keyText("desktop.chatShort", "Chat", "Chat")));
    if (model.aiOffered) left.push(toolButtonHtml("rdAiSummarize", "sparkles", keyText("desktop.aiShort", "KI", "AI"), keyText("desktop.aiShort", "KI", "AI")));
  }
  const right = [];
  if (model.body.links.links.length > 0) {
    const badge = linkShieldBadge(model.body.links);
    right.push(`<button id="rdLinkShield" type="button" class="bv-tag ${badge.tone}" title="Link-Shield">${escapeHtml(badge.text)}</button>`);
  }
  right.push(
    toolButtonHtml("rdSnooze", "clock", model.snoozed ? keyText("desktop.unsnooze", "Aus Wiedervorlage zurückholen", "Remove from snooze") : keyText("common.snooze", "Zurückstellen", "Snooze"), "", model.snoozed ? " active" : ""),
    toolButtonHtml("rdLabels", "tag", keyText("mail.assignLabels", "Labels zuweisen", "Assign labels")),
    toolButtonHtml("rdFlag", "star", keyText("common.flag", "Markieren", "Flag"), "", s.isFlagged ? " flagged" : ""),
    toolButtonHtml("rdUnread", "mail", keyText("common.markAsUnread", "Als ungelesen markieren", "Mark as unread")),
    toolButtonHtml("rdMove", "folderMove", `${keyText("desktop.moveToFolder", "In Ordner verschieben", "Move to folder")} (V)`),
    toolButtonHtml("rdArchive", "archive", `${keyText("mail.archiveBtn", "Archivieren", "Archive")} (E)`),
    toolButtonHtml("rdTrash", "trash", keyText("common.delete", "Löschen", "Delete")),
    toolButtonHtml("rdSpamMenu", "shield", keyText("desktop.spamProtectionHeading", "Spam & Absender-Schutz", "Spam & Sender Protection")),
  );
  if (model.discardOffered && model.junk) {
    const discard = keyText("desktop.discardDomain", "Domain verwerfen", "Discard domain");
    right.push(toolButtonHtml("rdDiscardDomain", "ban", discard, discard));
  }
  right.push(toolButtonHtml("rdRawHeaders", "code", keyText("desktop.originalHeaders", "Original-Header anzeigen", "Show original headers")));
  if (model.isServer && model.online)
    right.push(
      toolButtonHtml("rdPhishingCheck", "shield", keyText("desktop.phishingCheckTitle", "Server Phishing- & Sicherheitsprüfung", "Server Phishing & Security Check")),
      '<button id="rdPdfMenu" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">PDF</button>',
    );
  right.push(
    toolButtonHtml("rdPrint", "printer", keyText("desktop.print", "Drucken", "Print")),
    '<button id="rdExport" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">.eml</button>',
    toolButtonHtml("rdPopout", "external", keyText("desktop.popoutWindow", "Fenster", "Window"), keyText("desktop.popoutWindow", "Fenster", "Window")),
  );
  return `<div class="bv-reader-toolbar"><div class="bv-reader-actions">${left.join("")}</div><div class="bv-reader-actions">${right.join("")}</div></div>`;
}

function threadStackHtml(model) {
  if (model.thread.length < 2) return "";
  const cards = model.thread.map((m) => {
    const current = m.id === model.summary.id ? " current" : "";
    return (
      `<div class="bv-thread-card${current}" data-thread-msg="${escapeHtml(m.id)}" role="button" tabindex="0">` +
      `<span class="bv-thread-from">${escapeHtml(senderOf(m))}</span><span class="bv-thread-date">${escapeHtml(formatListTime(m.receivedAtUtc))}</span>` +
      `<div class="bv-thread-snippet">${escapeHtml(String(m.snippet ?? "").split(/\r?\n/)[0])}</div></div>`
    );
  });
  const title = pickText(`Konversation (${model.thread.length} Nachrichten)`, `Conversation (${model.thread.length} messages)`);
  return `<div class="bv-thread-stack"><div class="bv-thread-title">${escapeHtml(title)}</div>${cards.join("")}</div>`;
}

export const renderAuthStrip = (detail) => authStripHtml(detail?.authBadges);
export const renderCryptoBanner = (detail) => cryptoBannerHtml(detail?.crypto);
export const renderInvoiceCard = (detail) =>
  invoiceCardHtml(detail?.zugferd, {
    title: (format) => pickText(`${format} offline geprüft`, `${format} verified offline`),
    invoiceNumber: pickText("Rechnungsnummer", "Invoice Number"),
    quantity: pickText("Menge", "Qty"),
  });

function headerCardHtml(detail, model) {
  const s = model.summary;
  const address = String(s.fromAddr ?? "");
  const to = String(s.toAddrs ?? "").trim() || (model.draft ? pickText("(Noch kein Empfänger)", "(No recipient yet)") : "");
  const cc = String(detail.ccAddrs ?? "").trim();
  const received = new Date(String(s.receivedAtUtc ?? ""));
  const when = Number.isNaN(received.getTime()) ? "" : received.toLocaleString(getLocaleTag(), { dateStyle: "medium", timeStyle: "short" });
  const labels = (Array.isArray(s.labels) ? s.labels : []).map(labelPill).join("");
  return (
    `<div class="bv-reader-header-card">${renderAvatar(s.fromName, address, 38)}<div class="bv-reader-header-main">` +
    `<div class="bv-reader-from"><strong>${escapeHtml(s.fromName || address)}</strong>${address ? ` <span class="bv-reader-addr">&lt;${escapeHtml(address)}&gt;</span>` : ""}</div>` +
    `<div class="bv-reader-to">${escapeHtml(`${translateKey("desktop.to", pickText("An", "To"))}: ${to}${cc ? ` · CC: ${cc}` : ""}`)}</div>` +
    (model.draft ? `<span class="bv-tag">${escapeHtml(pickText("Entwurf", "Draft"))}</span>` : renderAuthStrip(detail)) +
    (labels ? `<div class="bv-reader-labels">${labels}</div>` : "") +
    `</div><div class="bv-reader-date">${escapeHtml(when)}</div></div>`
  );
}

const barButton = (attributes, text) => `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" ${attributes}>${escapeHtml(text)}</button>`;

function rsvpBarHtml(id) {
  const done = rsvpAnswers.get(id);
  const tail = done
    ? `<span class="bv-rsvp-done">${icon("check", 14)} ${escapeHtml(done)}</span>`
    : `<span>${escapeHtml(keyText("desktop.calendarInviteHint", "Direkt zusagen, mit Vorbehalt antworten oder ablehnen", "Accept, tentatively accept, or decline directly"))}</span> ` +
      [
        ["ACCEPTED", "desktop.rsvpAccept", "Zusagen", "Accept"],
        ["TENTATIVE", "desktop.rsvpTentative", "Vielleicht", "Maybe"],
        ["DECLINED", "desktop.rsvpDecline", "Ablehnen", "Decline"],
      ]
        .map(([value, key, de, en]) => barButton(`data-rsvp="${value}"`, keyText(key, de, en)))
        .join("");
  return `<div id="rdRsvpBar" class="bv-banner-info">${icon("calendar", 14)}<strong>${escapeHtml(keyText("desktop.calendarInvite", "Termin-Einladung (.ics)", "Calendar Invitation (.ics)"))}</strong> ${tail}</div>`;
}

function paneBarsHtml(detail, model) {
  const out = [];
  if (detail.isFirstContact)
    out.push(
      `<div id="rdFirstContactBar" class="bv-banner-info">${icon("shield", 14)}<strong>${escapeHtml(keyText("desktop.firstContactTitle", "Erstkontakt", "First contact"))}:</strong> ` +
        `${escapeHtml(keyText("desktop.firstContactDesc", "Sie erhalten zum ersten Mal eine E-Mail von diesem Absender. Prüfen Sie Adresse und Links vor dem Antworten.", "This is the first time you received an email from this sender. Verify address and links before replying."))} ` +
        `${barButton('id="rdSaveFirstContact"', keyText("desktop.saveAsContact", "Als Kontakt speichern", "Save as contact"))}</div>`,
    );
  if (model.invitation) out.push(rsvpBarHtml(model.summary.id));
  if (model.body.unsubscribe)
    out.push(
      `<div class="bv-unsub-bar">${escapeHtml(keyText("desktop.newsletterDetected", "Newsletter / Mailingliste erkannt", "Newsletter / mailing list detected"))} (<code>List-Unsubscribe</code>) ` +
        `${barButton('id="rdUnsubscribe"', keyText("desktop.unsubscribe", "Abmelden", "Unsubscribe"))}</div>`,
    );
  const blocked = model.body.blocked;
  if (blocked > 0) {
    if (model.body.cryptoBlocked)
      out.push(
        `<div class="bv-banner-warn"><strong>${escapeHtml(pickText("EFAIL-Schutz aktiv:", "EFAIL protection active:"))}</strong> ${escapeHtml(
          pickText(
            `${blocked} externe(s) Bild(er) wurden dauerhaft blockiert, da diese verschlüsselte Nachricht nicht authentifiziert bzw. ohne gültige Signatur vorliegt.`,
            `${blocked} external image(s) were permanently blocked because this encrypted message is not authenticated or has no valid signature.`,
          ),
        )}</div>`,
      );
    else
      out.push(
        `<div class="bv-banner-warn bv-remote-images-bar"><span>${escapeHtml(
          translateKey("desktop.remoteImagesBlocked", pickText("{count} externe(s) Bild(er) / Tracking-Pixel wurden zum Datenschutz blockiert.", "{count} external image(s) / tracking pixel(s) were blocked for privacy."), { count: blocked }),
        )}</span> ${barButton('id="rdLoadRemote"', keyText("desktop.loadOnce", "Einmal laden", "Load once"))}${barButton('id="rdTrustSenderImgs"', keyText("desktop.trustSenderImages", "Absender immer vertrauen", "Always trust sender"))}</div>`,
      );
  }
  return out.join("");
}

function quickReplyAreaHtml(detail, model) {
  if (model.draft)
    return (
      `<div class="bv-quick-reply bv-row-between"><span><strong>${escapeHtml(pickText("Gespeicherter Entwurf", "Saved draft"))}</strong> ` +
      `<span class="bv-muted-xs">${escapeHtml(pickText("(Doppelklick in der Liste oder Button öffnet den Editor)", "(Double-click in the list or click the button to open the editor)"))}</span></span>` +
      `<span><button id="rdEditDraftBottom" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Entwurf weiterbearbeiten", "Continue editing draft"))}</button> ` +
      `<button id="rdDeleteDraftBottom" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(pickText("Verwerfen", "Discard"))}</button></span></div>`
    );
  const id = model.summary.id;
  const sending = quickReply.pending?.id === id;
  return quickReplyFormHtml(detail, { text: sending ? "" : quickReplyTexts.get(id) ?? "", seconds: uiPrefs().undoSendSeconds, offline: isOffline(), undoWord: "undo delay", sending });
}

// A "mailto:" link composes to the address; any other goes to the system's browser.
function followMailLink(accountId, href) {
  if (/^mailto:/i.test(href))
    return DesktopApi.openComposeWindow({ accountId, replyToMessageId: null, mode: "new", to: mailtoAddress(href), subject: null }).catch((err) => showToast(String(err)));
  return DesktopApi.openExternalUrl(href).catch((err) => showToast(pickText(`Link-Fehler: ${err}`, `Link error: ${err}`)));
}

export function renderReadingPane() {
  const host = $("readerPane");
  if (!host || isLocked() || isPstMode()) return;
  wireReadingPane(host);
  const detail = state.selectedMessageId ? state.selectedDetail : null;
  if (!detail) {
    pane.body = null;
    host.innerHTML = hasNoAccounts() ? welcomePaneHtml() : emptyPaneHtml();
    return;
  }
  const generation = ++pane.renderGeneration;
  const lock = frame.lockGeneration;
  const model = readingPaneModel(detail);
  const account = model.account;
  if (model.isServer && model.online && !serverFeatures.cache.has(account.id)) refreshServerFeatures(account.id);
  pane.body = model.body;
  host.innerHTML =
    paneToolbarHtml(model) +
    `<div class="bv-reader-scroll"><h1 class="bv-reader-subject">${escapeHtml(model.summary.subject)}</h1>` +
    threadStackHtml(model) +
    headerCardHtml(detail, model) +
    aiCardHtml(aiSummaries.get(model.summary.id), pickText("brivant KI-Assistent · Zusammenfassung", "brivant AI Assistant · Summary")) +
    renderCryptoBanner(detail) +
    paneBarsHtml(detail, model) +
    renderInvoiceCard(detail) +
    attachmentListHtml(detail, model.cloudFilesOffered) +
    '<div id="emailBodyHost" class="bv-email-body"></div>' +
    quickReplyAreaHtml(detail, model) +
    "</div>";
  renderIcons(host);
  const bodyHost = $("emailBodyHost");
  renderMailHtml(bodyHost, model.body.html, (href) => followMailLink(model.summary.accountId, href));
  resolveInlineImages(bodyHost, detail, () => generation !== pane.renderGeneration || !stillCurrent(lock));
}

// --- Reading pane actions -------------------------------------------------------------------

// The one undo countdown of the window; `pending` names the message whose reply it holds.
const quickReplyUndo = createUndoCountdown((sec) => pickText("Sende Schnellantwort in {sec}s ...", "Sending quick reply in {sec}s ...", { sec }));
const quickReply = { pending: null };

const openSummary = () => state.selectedDetail?.summary ?? null;
const composeFor = (summary, mode, extra = {}) =>
  DesktopApi.openComposeWindow({ accountId: summary.accountId, replyToMessageId: summary.id, mode, to: null, subject: null, ...extra });
// The server road of the pane's actions: a server account, online, with the server's id.
const onServerRoad = (summary) => isServerAccount(state.accounts.find((a) => a.id === summary.accountId)) && !isOffline() && !!summary.remoteUid;

// Flagging re-opens the message without marking it read: an unread message stays unread.
async function flagOpenMessage(summary) {
  await setMessageFlagsAnywhere(summary.id, null, !summary.isFlagged);
  await openMessage(summary.id, false);
  await workspaceHooks.messageList.reload();
}

async function markOpenMessageUnread(summary) {
  await setMessageFlagsAnywhere(summary.id, false, null);
  showToast(keyText("desktop.markedUnread", "Als ungelesen markiert.", "Marked as unread."));
  await reloadMailWorkspace();
}

async function exportOpenMessage(summary) {
  try {
    if (await DesktopApi.pickAndExportEml(summary.id, emlExportName(summary.subject, 42, "mail"))) showToast(keyText("desktop.exportedEml", "Nachricht als .eml exportiert.", "Exported as .eml."));
  } catch (err) {
    showToast(pickText(`Export fehlgeschlagen: ${err}`, `Export failed: ${err}`));
  }
}

// A menu under a toolbar button: left = max(8, min(button left − offset, window width − margin)).
function openPaneMenu(button, offset, margin, html, onPick) {
  const menu = $("contextMenu");
  if (!menu) return;
  menu.innerHTML = html;
  renderIcons(menu);
  openContextMenu();
  placeMenuBelow(menu, button, offset, margin);
  menu.onclick = (event) => {
    const item = event.target.closest("button");
    if (!item || !menu.contains(item)) return;
    closeContextMenu();
    onPick(item.dataset);
  };
}

const menuHeading = (text) => `<div class="bv-ctx-hint">${escapeHtml(text)}</div>`;

function openSpamMenu(button, summary) {
  const model = readingPaneModel(state.selectedDetail);
  const domain = domainOf(summary.fromAddr);
  const items = [
    model.junk ? ["spam", "inbox", keyText("desktop.notSpamInbox", "Kein Spam (in Posteingang)", "Not spam (move to Inbox)")] : ["spam", "alertTriangle", keyText("desktop.reportSpam", "Als Spam melden", "Report as spam")],
  ];
  if (!model.junk) items.push(["block", "ban", keyText("desktop.blockSender", "Absender blockieren", "Block sender")]);
  if (model.discardOffered) items.push(["discard", "trash", translateKey("desktop.discardDomainMenu", pickText("Domain dauerhaft verwerfen ({domain})", "Permanently discard domain ({domain})"), { domain }), true]);
  const heading = menuHeading(keyText("desktop.spamProtectionHeading", "SPAM & ABSENDER-SCHUTZ", "SPAM & SENDER PROTECTION"));
  openPaneMenu(button, 180, 290, heading + menuHtml(items), async ({ menuAct }) => {
    const row = findMessageRow(summary.id) ?? summary;
    if (menuAct === "discard") return messageMenuAction("discard", row);
    await junkAction(menuAct, row);
    closeIfOpen([row.id]);
    await reloadMailWorkspace();
  });
}

async function openSnoozeMenu(button, summary) {
  if (readingPaneModel(state.selectedDetail).snoozed) {
    await DesktopApi.unsnoozeMessage(summary.id);
    showToast(pickText("Nachricht aus der Wiedervorlage zurückgeholt.", "Message removed from snooze."));
    return reloadMailWorkspace();
  }
  const items = SNOOZE_CHOICES.map(([choice, key, de, en]) => `<button type="button" data-snz="${choice}">${icon("clock", 14)}<span>${escapeHtml(keyText(key, de, en))}</span></button>`);
  openPaneMenu(button, 140, 230, menuHeading(keyText("desktop.snoozeUntil", "ZURÜCKSTELLEN BIS", "SNOOZE UNTIL")) + items.join(""), async ({ snz }) => {
    await DesktopApi.snoozeMessage(summary.id, snoozeUntil(snz));
    closeIfOpen([summary.id]);
    showToast(pickText("Nachricht zurückgestellt.", "Message snoozed."));
    await reloadMailWorkspace();
  });
}

const sameLabel = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

function openLabelsMenu(button, summary) {
  const custom = uiPrefs().customLabels;
  const have = Array.isArray(summary.labels) ? summary.labels : [];
  const items = custom.map((l) => {
    const tick = have.some((h) => sameLabel(h, l.name)) ? icon("check", 12) : "";
    return `<button type="button" data-toggle-lbl="${escapeHtml(l.name)}"><span class="bv-lbl-dot" style="background:${labelColor(l.name, custom)}"></span><span>${escapeHtml(l.name)}</span>${tick}</button>`;
  });
  openPaneMenu(button, 120, 220, menuHeading(keyText("desktop.assignLabelsHeading", "LABELS ZUWEISEN", "ASSIGN LABELS")) + items.join(""), async ({ toggleLbl }) => {
    const next = have.some((h) => sameLabel(h, toggleLbl)) ? have.filter((h) => !sameLabel(h, toggleLbl)) : [...have, toggleLbl];
    await DesktopApi.setMessageLabels(summary.id, next);
    summary.labels = next;
    renderReadingPane();
    await workspaceHooks.messageList.reload();
  });
}

// Without the server road nothing is sent yet: the compose window holds the answer, and
// the bar says it was prepared.
async function answerInvitation(summary, partStat) {
  const word = rsvpWord(partStat);
  let done;
  try {
    if (onServerRoad(summary)) {
      await serverMessageRequest(summary, "POST", "/calendar-response", { partStat, sendReply: true });
      showToast(pickText(`Einladung beantwortet: ${word}.`, `Invitation answered: ${word}.`));
      done = pickText(`Antwort gesendet: ${word}`, `Response sent: ${word}`);
    } else {
      await composeFor(summary, "reply", { subject: `${word}: ${summary.subject ?? ""}` });
      done = pickText(`Antwort vorbereitet: ${word}`, `Reply prepared: ${word}`);
    }
  } catch (err) {
    showToast(pickText(`Einladungs-Antwort fehlgeschlagen: ${err}`, `Invitation response failed: ${err}`));
    return;
  }
  rsvpAnswers.set(summary.id, done);
  if (state.selectedMessageId === summary.id) renderReadingPane();
}

function unsubscribeFromList(summary) {
  const target = pane.body?.unsubscribe;
  if (target?.httpsUrl) return DesktopApi.openExternalUrl(target.httpsUrl).catch((err) => showToast(pickText(`Fehler: ${err}`, `Error: ${err}`)));
  if (target?.mailtoUrl) return DesktopApi.openComposeWindow({ accountId: summary.accountId, replyToMessageId: null, mode: "new", to: mailtoAddress(target.mailtoUrl), subject: "Unsubscribe" });
}

async function trustSenderImages(summary) {
  const address = senderKey(summary);
  if (!address) return;
  if (!isTrustedSender(address)) await updateUiPrefs({ trustedImageSenders: [...uiPrefs().trustedImageSenders, address] });
  state.allowRemoteImagesForMsg = true;
  showToast(pickText(`Bilder von ${address} werden künftig automatisch geladen.`, `Images from ${address} will load automatically from now on.`));
  renderReadingPane();
}

async function saveFirstContact(detail) {
  const s = detail.summary;
  const contact = { id: "", accountId: s.accountId, displayName: s.fromName || s.fromAddr || "", email: s.fromAddr ?? "", phone: "", organization: "", role: "", notes: "" };
  try {
    await DesktopApi.saveContact(contact);
  } catch (err) {
    showToast(pickText(`Kontakt speichern fehlgeschlagen: ${err}`, `Could not save contact: ${err}`));
    return;
  }
  detail.isFirstContact = false;
  $("rdFirstContactBar")?.remove();
  showToast(keyText("desktop.contactSaved", "Absender als Kontakt gespeichert.", "Sender saved as contact."));
}

async function summarizeOpenMessage(button, detail) {
  const id = detail.summary.id;
  const lock = frame.lockGeneration;
  button.disabled = true;
  let answer;
  try {
    answer = await DesktopApi.bvApiRequest(detail.summary.accountId, "POST", "/api/mail/ai-assistant/summarize", aiSummaryBody(detail, detail.summary.remoteUid));
  } catch (err) {
    button.disabled = false;
    showToast(pickText(`Der brivant KI-Assistent ist auf diesem Server nicht aktiv oder fehlgeschlagen: ${err}`, `The brivant AI assistant is not active on this server or failed: ${err}`));
    return;
  }
  if (!stillCurrent(lock)) return;
  aiSummaries.set(id, aiSummaryFrom(answer));
  if (state.selectedMessageId === id) renderReadingPane();
}

async function saveAttachment(id, name) {
  try {
    const answer = await DesktopApi.pickAndSaveAttachment(id, name || pickText("anhang.bin", "attachment.bin"));
    if (answer) showToast(String(answer));
  } catch (err) {
    showToast(pickText(`Speichern fehlgeschlagen: ${err}`, `Save failed: ${err}`));
  }
}

async function previewAttachment(id, name) {
  const lock = frame.lockGeneration;
  let file;
  try {
    file = await DesktopApi.getAttachmentBase64(id);
  } catch (err) {
    showToast(pickText(`Vorschau nicht möglich: ${err}`, `Preview unavailable: ${err}`));
    return;
  }
  if (!stillCurrent(lock)) return;
  const fileName = file?.fileName || name || pickText("anhang", "attachment");
  openFilePreview({ fileName, contentType: file?.contentType, base64: file?.base64, onDownload: () => saveAttachment(id, fileName) });
}

// --- Quick reply ---

// One recipient; the HTML body is the text's lines escaped, in one "div".
function quickReplyRequest(detail, text) {
  const s = detail.summary;
  return {
    accountId: s.accountId,
    to: [quickReplyRecipient(detail)],
    cc: [],
    bcc: [],
    subject: replySubject(s.subject),
    textBody: text,
    htmlBody: quickReplyHtml(text),
    inReplyTo: s.messageIdHeader || null,
    attachments: [],
    saveAsDraft: false,
  };
}

const enableQuickReplySend = () => {
  const button = $("btnQuickReplySend");
  if (button) button.disabled = false;
};

// The text back in the box when its message is still open.
function putQuickReplyBack(id, text) {
  quickReplyTexts.set(id, text);
  const box = $("quickReplyText");
  if (box && state.selectedMessageId === id) box.value = text;
}

async function sendQuickReply(detail, text) {
  const id = detail.summary.id;
  quickReply.pending = null;
  try {
    await DesktopApi.sendOrQueueEmail(quickReplyRequest(detail, text));
  } catch (err) {
    putQuickReplyBack(id, text);
    showToast(pickText(`Senden fehlgeschlagen: ${err}`, `Send failed: ${err}`));
    return;
  } finally {
    if (state.selectedMessageId === id) enableQuickReplySend();
  }
  // Text typed for the message since the countdown began stays.
  if ((quickReplyTexts.get(id) ?? "").trim() === text) quickReplyTexts.delete(id);
  showToast(isOffline() ? pickText("Schnellantwort in Offline-Postausgang eingereiht.", "Quick reply queued in offline outbox.") : pickText("Schnellantwort gesendet.", "Quick reply sent."));
  await refreshAccountData();
}

function submitQuickReply(detail) {
  const box = $("quickReplyText");
  const text = box?.value.trim() ?? "";
  if (!text) return;
  const id = detail.summary.id;
  $("btnQuickReplySend").disabled = true;
  box.value = "";
  const seconds = uiPrefs().undoSendSeconds;
  if (seconds <= 0) return sendQuickReply(detail, text);
  // A reply still counting down is dropped; its text stays with its message.
  quickReply.pending = { id };
  quickReplyUndo.start(
    seconds,
    () => sendQuickReply(detail, text),
    () => {
      quickReply.pending = null;
      putQuickReplyBack(id, text);
      if (state.selectedMessageId === id) enableQuickReplySend();
      showToast(pickText("Versand rückgängig gemacht.", "Sending cancelled."));
    },
  );
}

// A module loaded on first use: `work` runs with it unless the vault locked meanwhile; a
// failed load is toasted and tried again the next time.
function lazyModule(load) {
  let pending = null;
  return async (work) => {
    const generation = lockGeneration();
    pending ??= load();
    let module;
    try {
      module = await pending;
    } catch (err) {
      pending = null;
      return showToast(String(err));
    }
    if (stillCurrent(generation)) return work(module);
  };
}

export const withPowerTools = lazyModule(() => import("./mailPowerTools.js"));

// The PDF menu at the pointer.
function openPdfMenu(detail, event) {
  withPowerTools((tools) => {
    const menu = $("contextMenu");
    if (!menu) return;
    menu.innerHTML = tools.pdfMenuHtml();
    openContextMenu();
    menu.style.left = `${Math.max(8, Math.min(event.clientX - 180, window.innerWidth - 240))}px`;
    menu.style.top = `${Math.max(8, Math.min(event.clientY + 10, window.innerHeight - 150))}px`;
    menu.onclick = (click) => {
      const item = click.target.closest("[data-pdf-kind]");
      if (!item) return;
      closeContextMenu();
      tools.downloadMailPdfExport(detail, item.dataset.pdfKind, showToast);
    };
  });
}

// --- Wiring ---

const PANE_CLICKS = {
  rdBackToList: () => document.documentElement.removeAttribute("data-bv-reader-open"),
  rdReply: (s) => composeFor(s, "reply"),
  rdReplyAll: (s) => composeFor(s, "reply_all"),
  rdForward: (s) => composeFor(s, "forward"),
  btnQuickReplyFull: (s) => composeFor(s, "reply"),
  rdEditDraft: (s) => composeFor(s, "draft"),
  rdEditDraftBottom: (s) => composeFor(s, "draft"),
  rdDeleteDraftBottom: (s) => deleteOne(s.id),
  rdPopout: (s) => DesktopApi.openReaderWindow(s.id, s.subject ?? null),
  rdDiscussChat: (s, detail) => viewModule("chat").then((chat) => chat.startChatFromEmail(viewContext, detail)),
  rdPrint: () => window.print(),
  rdLinkShield: () => openLinkShieldDialog(pane.body.links, showToast),
  rdRawHeaders: (s, detail) => openRawHeadersDialog(detail, showToast),
  rdPhishingCheck: (s, detail) => withPowerTools((tools) => tools.runServerPhishingCheck(detail, showToast)),
  rdPdfMenu: (s, detail, button, event) => openPdfMenu(detail, event),
  rdFlag: (s) => flagOpenMessage(s),
  rdUnread: (s) => markOpenMessageUnread(s),
  rdMove: (s) => openMoveDialog([s.id]),
  rdArchive: (s) => archiveOne(s.id),
  rdTrash: (s) => deleteOne(s.id),
  rdExport: (s) => exportOpenMessage(s),
  rdDiscardDomain: (s) => messageMenuAction("discard", findMessageRow(s.id) ?? s),
  rdSpamMenu: (s, detail, button) => openSpamMenu(button, s),
  rdSnooze: (s, detail, button) => openSnoozeMenu(button, s),
  rdLabels: (s, detail, button) => openLabelsMenu(button, s),
  rdAiSummarize: (s, detail, button) => summarizeOpenMessage(button, detail),
  rdUnsubscribe: (s) => unsubscribeFromList(s),
  rdLoadRemote: () => {
    state.allowRemoteImagesForMsg = true;
    renderReadingPane();
  },
  rdTrustSenderImgs: (s) => trustSenderImages(s),
  rdSaveFirstContact: (s, detail) => saveFirstContact(detail),
};

function onPaneClick(event) {
  const card = event.target.closest?.("[data-thread-msg]");
  if (card && !card.classList.contains("current")) return openMessage(card.dataset.threadMsg);
  const button = event.target.closest?.("button");
  const detail = state.selectedDetail;
  const summary = openSummary();
  if (!button || button.disabled || !summary || isLocked()) return;
  const { rsvp, previewAtt, saveAtt, cloudAtt, attName } = button.dataset;
  if (PANE_CLICKS[button.id]) return PANE_CLICKS[button.id](summary, detail, button, event);
  if (rsvp) return answerInvitation(summary, rsvp);
  if (previewAtt) return previewAttachment(previewAtt, attName);
  if (saveAtt) return saveAttachment(saveAtt, attName);
  if (cloudAtt)
    return import("./mailPowerTools.js").then((tools) => tools.saveAttachmentToCloudFiles(summary.accountId, cloudAtt, attName || pickText("anhang.bin", "attachment.bin"), showToast));
}

function wireReadingPane(host) {
  if (pane.wired) return;
  pane.wired = true;
  host.addEventListener("click", onPaneClick);
  host.addEventListener("input", (event) => {
    const id = state.selectedMessageId;
    if (event.target.id === "quickReplyText" && id) quickReplyTexts.set(id, event.target.value);
  });
  host.addEventListener("keydown", (event) => {
    if (event.target.id === "quickReplyText" && event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      $("quickReplyForm")?.requestSubmit();
    }
  });
  host.addEventListener("submit", (event) => {
    if (event.target.id !== "quickReplyForm") return;
    event.preventDefault();
    if (state.selectedDetail && !isLocked()) submitQuickReply(state.selectedDetail);
  });
  $("btnUndoSendCancel")?.addEventListener("click", () => quickReplyUndo.cancel());
  $("btnUndoSendNow")?.addEventListener("click", () => quickReplyUndo.sendNow());
}

// --- Message actions ------------------------------------------------------------------------

// Rows whose id begins "remote:" live only on the server: every change of one goes there.
const isServerOnlyId = (id) => String(id ?? "").startsWith("remote:");

export function findMessageRow(id) {
  return (
    state.messages.find((m) => m.id === id) ??
    state.unifiedAllMessages.find((m) => m.id === id) ??
    (state.selectedDetail?.summary?.id === id ? state.selectedDetail.summary : null)
  );
}

const serverMessageRequest = (row, method, suffix, body) => DesktopApi.bvApiRequest(row.accountId, method, `${apiMessagePath(row.remoteUid)}${suffix}`, body);

// `isRead` and `isFlagged` null leave that flag as it is.
export async function setMessageFlagsAnywhere(id, isRead, isFlagged) {
  if (!isServerOnlyId(id)) return DesktopApi.setMessageFlags(id, isRead, isFlagged);
  const row = findMessageRow(id);
  if (!row?.remoteUid) return;
  const body = {};
  if (isRead !== null && isRead !== undefined) body.seen = isRead;
  if (isFlagged !== null && isFlagged !== undefined) body.flagged = isFlagged;
  await serverMessageRequest(row, "POST", "/flags", body);
  if (body.seen !== undefined) row.isRead = body.seen;
  if (body.flagged !== undefined) row.isFlagged = body.flagged;
  await refreshRemoteSources(true);
}

// The server mailbox a server-only row moves to for `use`: the same shared mailbox's
// folder while one of its folders is open, else the account's own folder.
function serverSpecialTarget(row, use) {
  const active = state.activeRemoteExtraFolder;
  if (active?.kind === "shared" && active.accountId === row.accountId) {
    const group = remote.sources.get(row.accountId)?.shared.find((g) => g.ownerId === active.ownerId);
    const sibling = group?.folders.find((f) => f.specialUse === use);
    if (sibling) return sibling.remoteId;
  }
  const own = state.folders.find((f) => f.accountId === row.accountId && String(f.specialUse ?? "").toLowerCase() === use);
  return own?.remoteId ?? null;
}

export async function moveToSpecialFolderAnywhere(id, use) {
  if (!isServerOnlyId(id)) return DesktopApi.moveMessageSpecial(id, use);
  const row = findMessageRow(id);
  if (!row?.remoteUid) return;
  if (use === "trash") await serverMessageRequest(row, "DELETE", "", null);
  else {
    const target = serverSpecialTarget(row, use);
    if (!target) throw new Error(pickText(`Zielordner (${use}) nicht gefunden.`, `Target folder (${use}) not found.`));
    await serverMessageRequest(row, "POST", "/move", { targetMailboxId: target });
  }
  await refreshRemoteSources(true);
}

export async function deleteMessageAnywhere(id) {
  if (!isServerOnlyId(id)) return DesktopApi.deleteMessage(id);
  const row = findMessageRow(id);
  if (!row?.remoteUid) return;
  await serverMessageRequest(row, "DELETE", "", null);
  await refreshRemoteSources(true);
}

const UNDO_MS = 6_000;
const inSpecial = (row, use) => specialUseOf(row) === use;

// Undo moves local-store messages back into the folder they came from; server-only rows
// and rows without a known folder cannot be undone.
export function showUndoToast(text, entries) {
  const undoable = entries.filter((e) => !isServerOnlyId(e.id) && e.origFolderId);
  if (undoable.length === 0) return showToast(text);
  showToast(
    text,
    {
      label: translateKey("common.undo", pickText("Rückgängig", "Undo")),
      onClick: async () => {
        for (const e of undoable) await DesktopApi.moveMessageToFolder(e.id, e.origFolderId).catch(() => {});
        showToast(translateKey("desktop.undone", pickText("Aktion rückgängig gemacht.", "Action undone.")));
        await reloadMailWorkspace();
      },
    },
    UNDO_MS,
  );
}

const undoEntry = (id) => ({ id, origFolderId: findMessageRow(id)?.folderId ?? null });
const closeIfOpen = (ids) => {
  if (ids.includes(state.selectedMessageId)) closeOpenMessage();
};

// Moves to trash, or deletes for good what already is in a trash folder.
const trashOrDelete = (id) => (inSpecial(findMessageRow(id), "trash") ? deleteMessageAnywhere(id) : moveToSpecialFolderAnywhere(id, "trash"));

export async function runHoverAction(act, id) {
  const row = findMessageRow(id);
  if (!row) return;
  try {
    if (act === "read") await setMessageFlagsAnywhere(id, !row.isRead, null);
    else if (act === "flag") await setMessageFlagsAnywhere(id, null, !row.isFlagged);
    else if (act === "archive") {
      await moveToSpecialFolderAnywhere(id, "archive");
      showToast(translateKey("desktop.archived", pickText("Nachricht archiviert.", "Message archived.")));
    } else if (act === "snooze") {
      await DesktopApi.snoozeMessage(id, snoozeUntil("tomorrow"));
      showToast(pickText("Bis morgen 08:00 Uhr zurückgestellt.", "Snoozed until tomorrow 08:00."));
    } else if (act === "trash") {
      await trashOrDelete(id);
      showToast(pickText("Nachricht entfernt.", "Message removed."));
    } else return;
    if (act !== "read" && act !== "flag") closeIfOpen([id]);
    await reloadMailWorkspace();
  } catch (err) {
    showToast(pickText(`Aktion fehlgeschlagen: ${err}`, `Action failed: ${err}`));
  }
}

// --- Bulk bar ---

const selectedIdsInOrder = () => {
  const order = visibleMessageIds();
  const shown = order.filter((id) => state.selectedBulkIds.has(id));
  return [...shown, ...[...state.selectedBulkIds].filter((id) => !order.includes(id))];
};

export function renderBulkBar() {
  const bar = $("bulkActionBar");
  if (!bar) return;
  const picked = state.selectedBulkIds.size;
  setHidden(bar, picked === 0 || isLocked());
  if (picked === 0) return;
  const visible = visibleMessageIds();
  const all = visible.length > 0 && visible.every((id) => state.selectedBulkIds.has(id));
  $("bulkCountLabel").textContent = all
    ? pickText(`${picked} von ${visible.length} ausgewählt`, `${picked} of ${visible.length} selected`)
    : translateKey("desktop.selectedCount", pickText("{count} ausgewählt", "{count} selected"), { count: picked });
  const selectAll = $("bulkSelectAll");
  selectAll.checked = all;
  selectAll.classList.toggle("active", all);
  selectAll.title = all ? pickText("Alle abwählen (Esc)", "Deselect all (Esc)") : pickText("Alle auswählen (Strg+A)", "Select all (Ctrl+A)");
}

// Runs `work` on every id in turn; answers the ids it succeeded for and the failures.
async function eachId(ids, work) {
  const done = [];
  const failed = [];
  for (const id of ids) {
    try {
      await work(id);
      done.push(id);
    } catch (err) {
      failed.push(err);
    }
  }
  return { done, failed };
}

// The bulk toast: the successes, and the failures after them.
function bulkText(count, verbDe, verbEn, failed) {
  const text = pickText(`${count} Nachricht(en) ${verbDe}.`, `${count} message(s) ${verbEn}.`);
  if (failed.length === 0) return text;
  return `${text} ${pickText(`${failed.length} fehlgeschlagen: ${failed[0]}`, `${failed.length} failed: ${failed[0]}`)}`;
}

const BULK_FLAGS = {
  read: [true, null, "als gelesen markiert", "marked as read"],
  unread: [false, null, "als ungelesen markiert", "marked as unread"],
  flag: [null, true, "markiert", "flagged"],
};

export async function runBulkAction(kind) {
  const ids = selectedIdsInOrder();
  if (kind === "clear") return workspaceHooks.messageList.clearBulkSelection();
  if (ids.length === 0) return;
  if (kind === "move") return openMoveDialog(ids);
  let text;
  let entries = [];
  let undo = false;
  if (BULK_FLAGS[kind]) {
    const [read, flagged, de, en] = BULK_FLAGS[kind];
    const { done, failed } = await eachId(ids, (id) => setMessageFlagsAnywhere(id, read, flagged));
    text = bulkText(done.length, de, en, failed);
  } else if (kind === "archive") {
    const before = new Map(ids.map((id) => [id, undoEntry(id)]));
    const { done, failed } = await eachId(ids, (id) => moveToSpecialFolderAnywhere(id, "archive"));
    entries = done.map((id) => before.get(id));
    undo = true;
    closeIfOpen(done);
    text = bulkText(done.length, "archiviert", "archived", failed);
  } else if (kind === "trash") {
    const anyInTrash = ids.some((id) => inSpecial(findMessageRow(id), "trash"));
    if (anyInTrash && !window.confirm(pickText("Nachrichten im Papierkorb endgültig und unwiderruflich löschen?", "Permanently and irreversibly delete messages in Trash?"))) return;
    const before = new Map(ids.map((id) => [id, undoEntry(id)]));
    const { done, failed } = await eachId(ids, trashOrDelete);
    closeIfOpen(done);
    if (anyInTrash) text = bulkText(done.length, "gelöscht", "deleted", failed);
    else {
      entries = done.map((id) => before.get(id));
      undo = true;
      text = bulkText(done.length, "in den Papierkorb verschoben", "moved to Trash", failed);
    }
  } else return;
  workspaceHooks.messageList.clearBulkSelection();
  if (undo) showUndoToast(text, entries);
  else showToast(text);
  await reloadMailWorkspace();
}

function wireBulkBar() {
  const actions = { bulkRead: "read", bulkUnread: "unread", bulkFlag: "flag", bulkMove: "move", bulkArchive: "archive", bulkTrash: "trash", bulkClear: "clear" };
  for (const [id, kind] of Object.entries(actions)) $(id)?.addEventListener("click", () => runBulkAction(kind));
  $("bulkSelectAll")?.addEventListener("click", (event) => {
    event.preventDefault();
    const visible = visibleMessageIds();
    const all = visible.length > 0 && visible.every((id) => state.selectedBulkIds.has(id));
    if (all) return workspaceHooks.messageList.clearBulkSelection();
    for (const id of visible) state.selectedBulkIds.add(id);
    refreshSelectionMarks();
  });
}

// --- Context menus ---

// Fills and shows the context menu; a chosen item closes it before `onAct` runs.
function showMenu(menu, html, x, y, height, onAct) {
  menu.innerHTML = html;
  renderIcons(menu);
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - 256))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - height))}px`;
  openContextMenu();
  menu.onclick = (event) => {
    const act = event.target.closest("[data-menu-act]")?.dataset.menuAct;
    if (!act) return;
    closeContextMenu();
    onAct(act);
  };
}

const menuButton = ([act, ico, text, danger]) => `<button type="button" data-menu-act="${act}"${danger ? ' class="danger"' : ""}>${icon(ico, 14)}<span>${escapeHtml(text)}</span></button>`;
const MENU_SEPARATOR = ["-"];
const menuHtml = (items) => items.map((i) => (i === MENU_SEPARATOR ? '<div class="bv-ctx-sep"></div>' : menuButton(i))).join("");

// Reports a spam or ham verdict, or blocks, on the server for server accounts; answers the failure, else null.
async function reportToServer(row, suffix, body) {
  const account = state.accounts.find((a) => a.id === row.accountId);
  if (!isServerAccount(account) || isOffline() || !row.remoteUid) return null;
  try {
    await serverMessageRequest(row, "POST", suffix, body);
    return null;
  } catch (err) {
    return err;
  }
}

// A block's toast claims the server's effect only when the server confirmed it.
const blockToast = (failure, done) => showToast(failure === null ? done : pickText(`Blockieren auf dem Server fehlgeschlagen: ${failure}`, `Blocking on the server failed: ${failure}`));

// The spam verdict (ham from a junk folder) or the block of the sender: the server hears
// it first for server accounts, then the message moves.
async function junkAction(act, row) {
  const junk = inSpecial(row, "junk");
  if (act === "spam") {
    // Best effort: the texts claim no effect on the server.
    await reportToServer(row, junk ? "/report-ham" : "/report-spam", {});
    await moveToSpecialFolderAnywhere(row.id, junk ? "inbox" : "junk");
    showToast(junk ? pickText("Als seriös (Ham) gemeldet & in Posteingang verschoben.", "Reported as not spam & moved to Inbox.") : pickText("Als Spam gemeldet.", "Reported as spam."));
    return;
  }
  const failure = await reportToServer(row, "/block-sender", {});
  await moveToSpecialFolderAnywhere(row.id, "junk");
  blockToast(failure, pickText(`Absender ${row.fromAddr} blockiert.`, `Sender ${row.fromAddr} blocked.`));
}

async function messageMenuAction(act, row) {
  const id = row.id;
  const compose = (mode) => DesktopApi.openComposeWindow({ accountId: row.accountId, replyToMessageId: id, mode, to: null, subject: null });
  if (act === "draft") return compose("draft");
  if (act === "reply" || act === "reply_all" || act === "forward") return compose(act);
  if (act === "read" || act === "flag") {
    await setMessageFlagsAnywhere(id, act === "read" ? !row.isRead : null, act === "flag" ? !row.isFlagged : null);
    return reloadMailWorkspace();
  }
  if (act === "snooze") {
    await DesktopApi.snoozeMessage(id, snoozeUntil("tomorrow"));
    showToast(pickText("Nachricht bis morgen 08:00 Uhr zurückgestellt.", "Message snoozed until tomorrow 08:00."));
    return reloadMailWorkspace();
  }
  if (act === "sweep") {
    const account = state.accounts.find((a) => a.id === row.accountId) ?? null;
    return withPowerTools((tools) => tools.openSweepModal(row, account, state.folders, state.messages, isOffline(), () => reloadMailWorkspace(), showToast));
  }
  if (act === "window") return DesktopApi.openReaderWindow(id, row.subject);
  if (act === "discuss") {
    const detail = await DesktopApi.getMessageDetail(id);
    if (isLocked()) return;
    return (await viewModule("chat")).startChatFromEmail(viewContext, detail);
  }
  if (act === "export") {
    if (await DesktopApi.pickAndExportEml(id, emlExportName(row.subject, 42, "mail"))) showToast(translateKey("desktop.exportedEml", pickText("Nachricht als .eml exportiert.", "Exported as .eml.")));
    return;
  }
  if (act === "spam" || act === "block") {
    await junkAction(act, row);
    return reloadMailWorkspace();
  }
  if (act === "discard") {
    const domain = domainOf(row.fromAddr);
    const ask = translateKey(
      "desktop.discardDomainConfirm",
      pickText(
        "Alle künftigen Nachrichten von {domain} werden für dieses Konto sofort stillschweigend verworfen (nicht mal in Spam). Diese Nachricht wird sofort endgültig gelöscht.",
        "All future messages from {domain} will be silently discarded for this account (not even in Spam). This message will be permanently deleted now.",
      ),
      { domain },
    );
    if (!window.confirm(ask)) return;
    const failure = await reportToServer(row, "/block-sender", { domain: true, discard: true });
    await deleteMessageAnywhere(id);
    closeIfOpen([id]);
    blockToast(failure, pickText(`Domain ${domain} dauerhaft gesperrt & verworfen.`, `Domain ${domain} permanently blocked & discarded.`));
    return reloadMailWorkspace();
  }
  if (act === "move") return openMoveDialog([id]);
  if (act === "archive") return archiveOne(id);
  if (act === "delete") return deleteOne(id);
}

// The reading pane's archive and delete of one message, also reached by "e" and Delete.
export function runPaneAction(kind, id) {
  return kind === "archive" ? archiveOne(id) : deleteOne(id);
}

async function archiveOne(id) {
  const entry = undoEntry(id);
  await moveToSpecialFolderAnywhere(id, "archive");
  closeIfOpen([id]);
  showUndoToast(translateKey("desktop.archived", pickText("Nachricht archiviert.", "Message archived.")), [entry]);
  await reloadMailWorkspace();
}

async function deleteOne(id) {
  if (inSpecial(findMessageRow(id), "trash")) {
    await deleteMessageAnywhere(id);
    closeIfOpen([id]);
    showToast(translateKey("desktop.deletedPermanently", pickText("Endgültig gelöscht.", "Deleted permanently.")));
  } else {
    const entry = undoEntry(id);
    await moveToSpecialFolderAnywhere(id, "trash");
    closeIfOpen([id]);
    showUndoToast(translateKey("desktop.movedToTrash", pickText("In den Papierkorb verschoben.", "Moved to trash.")), [entry]);
  }
  await reloadMailWorkspace();
}

export function openMessageContextMenu(row, x, y) {
  const menu = $("contextMenu");
  if (!menu || !row) return;
  const items = [];
  if (specialUseOf(row) === "drafts") items.push(["draft", "edit", translateKey("desktop.editDraft", pickText("Entwurf bearbeiten", "Edit draft"))]);
  else
    items.push(
      ["reply", "reply", translateKey("desktop.reply", pickText("Antworten", "Reply"))],
      ["reply_all", "replyAll", pickText("Allen antworten", "Reply all")],
      ["forward", "forward", translateKey("desktop.forward", pickText("Weiterleiten", "Forward"))],
    );
  if (state.accounts.some(isServerAccount)) items.push(["discuss", "chat", pickText("Im Team-Chat besprechen", "Discuss in Team Chat")]);
  items.push(
    MENU_SEPARATOR,
    ["read", "mailOpen", row.isRead ? pickText("Als ungelesen markieren", "Mark as unread") : pickText("Als gelesen markieren", "Mark as read")],
    ["flag", "star", row.isFlagged ? pickText("Markierung entfernen", "Remove flag") : pickText("Markieren", "Flag")],
    ["snooze", "clock", pickText("Zurückstellen bis morgen 08:00", "Snooze until tomorrow 08:00")],
    ["sweep", "sweep", pickText("Postfach aufräumen (Sweep)", "Clean up mailbox (Sweep)")],
    ["window", "external", pickText("In eigenem Fenster", "Open in new window")],
    ["export", "download", pickText("Als .eml speichern", "Save as .eml")],
    MENU_SEPARATOR,
    inSpecial(row, "junk") ? ["spam", "shield", pickText("Kein Spam (Ham melden)", "Not spam (report ham)")] : ["spam", "shield", translateKey("desktop.reportSpam", pickText("Als Spam melden", "Report as spam"))],
    ["block", "shield", translateKey("desktop.blockSender", pickText("Absender blockieren", "Block sender"))],
  );
  const domain = domainOf(row.fromAddr);
  if (domain)
    items.push(["discard", "trash", translateKey("desktop.discardDomainMenu", pickText("Domain dauerhaft verwerfen ({domain})", "Permanently discard domain ({domain})"), { domain }), true]);
  items.push(
    ["move", "folderMove", pickText("In Ordner verschieben ... (V)", "Move to folder ... (V)")],
    ["archive", "archive", translateKey("mail.archiveBtn", pickText("Archivieren", "Archive"))],
    ["delete", "trash", translateKey("common.delete", pickText("Löschen", "Delete")), true],
  );
  // Not caught: a failure reaches the page's error capture, without a toast.
  showMenu(menu, menuHtml(items), x, y, 478, (act) => messageMenuAction(act, row));
}

export function openBulkContextMenu(x, y) {
  const menu = $("contextMenu");
  if (!menu) return;
  const count = state.selectedBulkIds.size;
  const items = [
    ["read", "mailOpen", translateKey("common.markAsRead", pickText("Als gelesen markieren", "Mark as read"))],
    ["unread", "mail", translateKey("common.markAsUnread", pickText("Als ungelesen markieren", "Mark as unread"))],
    ["flag", "star", translateKey("common.flag", pickText("Markieren", "Flag"))],
    MENU_SEPARATOR,
    ["move", "folderMove", pickText("In Ordner verschieben ... (V)", "Move to folder ... (V)")],
    ["archive", "archive", pickText("Archivieren (E)", "Archive (E)")],
    ["trash", "trash", pickText("Löschen (Entf)", "Delete (Del)"), true],
    MENU_SEPARATOR,
    ["clear", "x", pickText("Auswahl aufheben (Esc)", "Clear selection (Esc)")],
  ];
  const head = `<div class="bv-ctx-hint">${escapeHtml(pickText(`${count} Nachrichten ausgewählt`, `${count} messages selected`))}</div>`;
  showMenu(menu, head + menuHtml(items), x, y, 308, runBulkAction);
}

// --- Move dialog ---

function moveTargets(accountId, currentFolderId) {
  const targets = [];
  const walk = (nodes, trail) => {
    for (const node of nodes) {
      const path = [...trail, node.leafName];
      targets.push({ targetId: node.folder.id, specialUse: node.folder.specialUse, label: node.leafName, path: path.join(" / "), depth: node.depth, isCurrent: node.folder.id === currentFolderId });
      walk(node.children, path);
    }
  };
  walk(buildFolderTree(state.folders.filter((f) => f.accountId === accountId)), []);
  const sources = remote.sources.get(accountId);
  if (sources) {
    const add = (f, prefix) => {
      const label = `${prefix} / ${f.displayName}`;
      targets.push({ targetId: `remote-extra:${f.id}`, specialUse: f.specialUse, label, path: label, depth: Math.min(4, f.depth), isCurrent: false });
    };
    for (const group of sources.shared) for (const f of group.folders) if (hasPermission(f, "write") && f.specialUse !== "drafts") add(f, group.owner);
    const archiveLabel = sources.archiveDisplayName || pickText("Online-Archiv", "Online Archive");
    for (const f of sources.archive) if (f.specialUse !== "drafts") add(f, archiveLabel);
    for (const f of sources.publicFolders) if (hasPermission(f, "write")) add({ ...f, specialUse: "custom" }, pickText("Öffentliche Ordner", "Public Folders"));
  }
  return targets;
}

export function openMoveDialog(ids) {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return;
  const first = findMessageRow(unique[0]);
  const accountId = first?.accountId ?? state.accounts[0]?.id;
  const current = unique.length === 1 ? (first?.folderId ?? null) : null;
  const targets = moveTargets(accountId, current);
  $("bvGenericOverlay")?.remove();
  const overlay = document.createElement("div");
  overlay.id = "bvGenericOverlay";
  overlay.className = "bv-move-backdrop";
  const title = unique.length === 1 ? pickText("Nachricht verschieben", "Move message") : pickText(`${unique.length} Nachrichten verschieben`, `Move ${unique.length} messages`);
  overlay.innerHTML =
    `<div class="bv-move-picker" role="dialog" aria-label="${escapeHtml(translateKey("desktop.moveToFolder", pickText("In Ordner verschieben", "Move to folder")))}">` +
    `<div class="bv-move-head"><strong>${escapeHtml(title)}</strong><button id="bvMoveClose" type="button" class="bv-icon-btn" title="${escapeHtml(pickText("Schließen (Esc)", "Close (Esc)"))}">${icon("x", 14)}</button></div>` +
    `<input id="bvMoveSearch" type="search" placeholder="${escapeHtml(translateKey("desktop.searchFolders", pickText("Zielordner suchen ...", "Search destination folder ...")))}">` +
    '<div id="bvMoveList" class="bv-move-list"></div></div>';
  document.body.append(overlay);
  renderIcons(overlay);
  const search = overlay.querySelector("#bvMoveSearch");
  const listHost = overlay.querySelector("#bvMoveList");
  const close = () => overlay.remove();
  const moveTo = (targetId) => {
    close();
    moveMessagesToFolder(unique, targetId);
  };
  const draw = () => {
    const query = search.value.trim().toLowerCase();
    const shown = query ? targets.filter((t) => t.label.toLowerCase().includes(query) || t.path.toLowerCase().includes(query)) : targets;
    if (shown.length === 0) {
      listHost.innerHTML = `<div class="bv-move-empty">${escapeHtml(translateKey("desktop.noFolderFound", pickText("Kein passender Ordner gefunden.", "No matching folder found.")))}</div>`;
      return;
    }
    let focused = false;
    listHost.innerHTML = shown
      .map((t) => {
        const focus = !t.isCurrent && !focused;
        if (focus) focused = true;
        return (
          `<button type="button" class="bv-move-item${focus ? " kb-focus" : ""}" data-move-fid="${escapeHtml(t.targetId)}" style="--mv-depth:${query ? 0 : t.depth}"${t.isCurrent ? " disabled" : ""}>` +
          `${icon(FOLDER_ICONS[t.specialUse] ?? "folder", 14)}<span>${escapeHtml(query ? t.path : t.label)}</span>` +
          (t.isCurrent ? `<span class="bv-tag">${escapeHtml(pickText("Aktuell", "Current"))}</span>` : "") +
          "</button>"
        );
      })
      .join("");
    renderIcons(listHost);
  };
  const step = (direction) => {
    const items = [...listHost.querySelectorAll(".bv-move-item:not([disabled])")];
    if (items.length === 0) return;
    const index = items.findIndex((i) => i.classList.contains("kb-focus"));
    items[index]?.classList.remove("kb-focus");
    const next = items[(index + direction + items.length) % items.length];
    next.classList.add("kb-focus");
    next.scrollIntoView({ block: "nearest" });
  };
  search.addEventListener("input", draw);
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      step(event.key === "ArrowDown" ? 1 : -1);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const item = listHost.querySelector(".bv-move-item.kb-focus") ?? listHost.querySelector(".bv-move-item:not([disabled])");
      if (item) moveTo(item.dataset.moveFid);
    } else if (event.key === "Escape") {
      event.stopPropagation();
      close();
    }
  });
  overlay.addEventListener("click", (event) => {
    const item = event.target.closest(".bv-move-item");
    if (item && !item.disabled) return moveTo(item.dataset.moveFid);
    if (event.target === overlay || event.target.closest("#bvMoveClose")) close();
  });
  draw();
  setTimeout(() => search.focus(), 10);
}

// --- Outbox view ---

export function renderOutboxView() {
  const root = $("messageList");
  if (!root || isLocked()) return;
  const items = state.outbox;
  const head = (title, count) => {
    if ($("activeFolderTitle")) $("activeFolderTitle").textContent = title;
    if ($("activeFolderCount")) $("activeFolderCount").textContent = count;
  };
  head(pickText("Offline-Postausgang", "Offline Outbox"), String(items.length));
  root.classList.remove("bv-list-table-mode", "bv-bulk-active");
  if (items.length === 0) {
    root.innerHTML = `<div class="bv-empty-state"><p>${escapeHtml(pickText("Keine ausstehenden Nachrichten im Offline-Postausgang.", "No pending messages in the offline outbox."))}</p></div>`;
    return;
  }
  const rows = items.map((item) => {
    const created = new Date(String(item.createdAtUtc ?? ""));
    const error = String(item.lastError ?? "");
    return (
      `<div class="bv-msg-row bv-outbox-row"><div class="bv-msg-main"><div class="bv-msg-top"><span class="bv-msg-from">${escapeHtml(`${translateKey("desktop.to", pickText("An", "To"))}: ${item.toAddrs ?? ""}`)}</span>` +
      `<span class="bv-msg-date">${escapeHtml(Number.isNaN(created.getTime()) ? "" : created.toLocaleString(getLocaleTag()))}</span></div>` +
      `<div class="bv-msg-subject">${escapeHtml(item.subject)}</div><div class="bv-msg-badges">` +
      `<span class="bv-tag">${escapeHtml(pickText(`${item.status} (Versuche: ${item.attempts})`, `${item.status} (Attempts: ${item.attempts})`))}</span>` +
      (error ? `<span class="bv-tag bv-auth-fail">${escapeHtml(error.slice(0, 60))}</span>` : "") +
      `<button type="button" class="bv-btn-ghost" data-del-outbox="${escapeHtml(item.id)}">${escapeHtml(pickText("Entfernen", "Remove"))}</button></div></div></div>`
    );
  });
  root.innerHTML =
    `<div class="bv-outbox-head"><span>${escapeHtml(pickText(`${items.length} Nachricht(en) in Warteschlange`, `${items.length} message(s) queued`))}</span>` +
    `<button id="btnFlushOutbox" type="button" class="bv-btn-primary">${escapeHtml(translateKey("desktop.sendNow", pickText("Jetzt senden", "Send now")))}</button></div>` +
    rows.join("");
  $("btnFlushOutbox").addEventListener("click", async () => {
    try {
      const [sent, pending] = await DesktopApi.flushOutboxNow();
      showToast(pickText(`Postausgang: ${sent} gesendet, ${pending} ausstehend.`, `Outbox: ${sent} sent, ${pending} pending.`));
    } catch (err) {
      showToast(String(err));
    }
    await reloadMailWorkspace();
  });
  for (const button of root.querySelectorAll("[data-del-outbox]"))
    button.addEventListener("click", async () => {
      await DesktopApi.deleteOutboxItem(button.dataset.delOutbox).catch((err) => showToast(String(err)));
      await reloadMailWorkspace();
      renderOutboxView();
    });
}

// --- Unified inbox ------------------------------------------------------------------------

const SOURCE_PALETTE = ["#2563EB", "#059669", "#D97706", "#7C3AED", "#DB2777", "#0891B2", "#EA580C", "#4F46E5"];
const LOCAL_SOURCE_COLOR = "#2563EB";
const UNIFIED_SERVER_LIMIT = 150;
const lowerTrim = (value) => String(value ?? "").trim().toLowerCase();

// FNV-1a over the UTF-16 code units, signed 32-bit, into the eight-colour palette.
export function sourceColor(text) {
  const s = String(text ?? "");
  let hash = 2166136261 | 0;
  for (let i = 0; i < s.length; i++) hash = Math.imul(hash ^ s.charCodeAt(i), 16777619);
  return SOURCE_PALETTE[Math.abs(hash) % 8];
}

// Whether any of the values names an excluded source.
function isExcludedSource(values) {
  const excluded = new Set(uiPrefs().unifiedInboxExcludedSources.map(lowerTrim));
  return excluded.size > 0 && values.some((v) => lowerTrim(v) !== "" && excluded.has(lowerTrim(v)));
}

const isInboxFolder = (folder) => String(folder?.specialUse ?? "").toLowerCase() === "inbox";
const accountInboxOf = (accountId) => buildFolderTree(state.folders.filter((f) => f.accountId === accountId)).find((n) => isInboxFolder(n.folder))?.folder ?? null;

export function localInboxSources(withShared, applyExclusions) {
  const out = [];
  for (const account of state.accounts) {
    const inbox = accountInboxOf(account.id);
    if (!inbox) continue;
    const id = `local:${inbox.id}`;
    if (applyExclusions && isExcludedSource([account.email, account.id, inbox.id, id])) continue;
    out.push({
      id,
      key: lowerTrim(account.email) || lowerTrim(id),
      email: String(account.email ?? ""),
      label: state.accounts.length > 1 || withShared ? String(account.email ?? "") : pickText("Posteingang", "Inbox"),
      color: normalizeHex(account.color) ?? LOCAL_SOURCE_COLOR,
      unreadCount: Math.max(0, Number(inbox.unreadCount) || 0),
      isShared: false,
    });
  }
  return out;
}

const isInboxLike = (folder) => folder.specialUse === "inbox" || ["inbox", "posteingang"].includes(lowerTrim(folder.name));

// The shared mailboxes' inboxes of the cached remote sources, as source candidates.
function cachedSharedInboxes() {
  const out = [];
  for (const [accountId, sources] of remote.sources)
    for (const group of sources.shared)
      for (const folder of group.folders.filter(isInboxLike)) {
        const email = String(folder.ownerEmail || group.ownerEmail || "");
        const id = `remote:${accountId}:${folder.remoteId}`;
        const label = String(group.owner || email || folder.name);
        out.push({ id, key: lowerTrim(email) || lowerTrim(id), email, label, color: sourceColor(email || label), unreadCount: folder.unreadCount, isShared: true, accountId, folder });
      }
  return out;
}

const sharedSourcesExist = () => state.unifiedKnownSharedSources.length > 0 || cachedSharedInboxes().length > 0;

export function unifiedSourceCandidates() {
  const seen = new Set();
  const out = [];
  const add = (candidate) => {
    if (seen.has(candidate.key)) return;
    seen.add(candidate.key);
    out.push(candidate);
  };
  for (const s of localInboxSources(sharedSourcesExist(), false)) add(s);
  for (const s of state.unifiedKnownSharedSources) add({ ...s, isShared: true });
  for (const s of cachedSharedInboxes()) add(s);
  return out;
}

export function isUnifiedInboxAvailable() {
  const prefs = uiPrefs();
  if (state.accounts.length === 0 || !prefs.showUnifiedInbox) return false;
  return !(prefs.unifiedInboxOnlyWhenMultiple && unifiedSourceCandidates().length < 2);
}

export function isUnifiedInboxShowing() {
  return (
    state.unifiedInbox &&
    !state.viewingOutbox &&
    !state.viewingSnoozed &&
    state.activeLabelFilter === null &&
    state.activeRemoteExtraFolder === null &&
    String(state.searchQuery ?? "").trim() === "" &&
    isUnifiedInboxAvailable()
  );
}

// The first account's inbox, else its first folder, takes the list.
// The first account's first synchronisation has not ended (no time, no error) and has not
// stored its inbox yet.
function awaitingFirstInbox() {
  const first = state.accounts[0];
  return !!first && !first.lastSyncUtc && !first.lastError && !state.folders.some((f) => f.accountId === first.id && isInboxFolder(f));
}

function selectFirstInbox(accountId = state.accounts[0]?.id) {
  const own = state.folders.filter((f) => f.accountId === accountId);
  const pool = own.length > 0 ? own : state.folders;
  const folder = pool.find(isInboxFolder) ?? pool[0];
  state.unifiedInbox = false;
  state.selectedFolderId = folder?.id ?? null;
}

export function resetMailSelection() {
  state.unifiedSourceFilter = "";
  if (isUnifiedInboxAvailable()) {
    state.unifiedInbox = true;
    state.selectedFolderId = null;
  } else selectFirstInbox();
}

export async function recheckUnifiedInbox() {
  if (isLocked()) return;
  if (state.unifiedInbox && !isUnifiedInboxAvailable()) {
    selectFirstInbox();
    state.unifiedSourceFilter = "";
    renderUnifiedSourceBar();
    renderFolderTree();
    await workspaceHooks.messageList.reload();
    return;
  }
  renderFolderTree();
  if (isUnifiedInboxShowing()) await workspaceHooks.messageList.reload();
}

export function unifiedUnreadTotal() {
  let total = localInboxSources(sharedSourcesExist(), true).reduce((sum, s) => sum + s.unreadCount, 0);
  if (state.unifiedKnownSharedSources.length > 0) {
    for (const s of state.unifiedKnownSharedSources) if (!isExcludedSource([s.key, s.email, s.id])) total += Math.max(0, Number(s.unreadCount) || 0);
  } else {
    for (const s of cachedSharedInboxes())
      if (!isExcludedSource([s.email, s.folder.remoteId, s.folder.id, s.id])) total += Math.max(0, Number(s.unreadCount) || 0);
  }
  return total;
}

const FILTERS_FOR_SERVER = new Set(["unread", "flagged", "attachments"]);
const keepForFilter = (filter) => ({ unread: (r) => !r.isRead, flagged: (r) => !!r.isFlagged, attachments: (r) => !!r.hasAttachments })[filter] ?? (() => true);

// A shared message of the server as a unified row.
function sharedRow(account, item, source) {
  return serverRow(item, `remote:shared:${account.id}:`, {
    accountId: account.id,
    accountEmail: String(item.sourceAccount || account.email || ""),
    accountColor: source.color,
    folderId: source.mailboxId,
    folderName: String(source.folderName || "INBOX"),
    folderSpecialUse: "shared",
    sourceId: source.id,
    sourceLabel: source.label,
    sourceColor: source.color,
    sourceIsShared: true,
    sourceIsSubfolder: item.sourceIsSubfolder === true,
  }, true);
}

// One server account's shared part of the unified list: its sources and rows.
async function loadSharedOfAccount(account, filter) {
  const known = [];
  const loaded = [];
  const rows = [];
  const f = FILTERS_FOR_SERVER.has(filter) ? filter : "all";
  try {
    const answer = await DesktopApi.bvApiRequest(account.id, "GET", `/api/mail/unified-inbox?limit=${UNIFIED_SERVER_LIMIT}&includeExcluded=true&filter=${f}`, null);
    const sources = Array.isArray(answer?.availableSources) ? answer.availableSources : Array.isArray(answer?.sources) ? answer.sources : [];
    const byId = new Map();
    for (const s of sources) {
      if (!s?.isShared) continue;
      const mailboxId = String(s.id || s.mailboxId || "");
      if (!mailboxId) continue;
      const id = `remote:${account.id}:${mailboxId}`;
      const email = String(s.accountEmail ?? "");
      const source = {
        id,
        key: lowerTrim(email) || lowerTrim(id),
        email,
        label: String(s.label || s.accountName || s.accountEmail || pickText("Geteilt", "Shared")),
        color: safeHexColor(s.color || sourceColor(mailboxId), sourceColor(mailboxId)),
        unreadCount: Math.max(0, Number(s.unseenCount) || 0),
        isShared: true,
        mailboxId,
      };
      known.push(source);
      byId.set(mailboxId, source);
      if (!isExcludedSource([source.key, email, mailboxId, id, s.ownerPrincipalId])) loaded.push(source);
    }
    for (const item of Array.isArray(answer?.items) ? answer.items : []) {
      if (!item?.sourceIsShared) continue;
      const mailboxId = String(item.sourceId || item.mailboxId || "");
      const sourceId = `remote:${account.id}:${mailboxId}`;
      if (isExcludedSource([item.sourceAccount, mailboxId, sourceId, item.sourceOwnerPrincipalId])) continue;
      const label = String(item.sourceLabel || byId.get(mailboxId)?.label || "");
      const color = safeHexColor(item.sourceColor || sourceColor(label), sourceColor(label));
      const row = sharedRow(account, item, { id: sourceId, mailboxId, label, color, folderName: item.sourceFolder });
      if (row) rows.push(row);
    }
  } catch {
    // The server's merge failed: its cached shared inboxes stand in.
    for (const c of cachedSharedInboxes().filter((s) => s.accountId === account.id)) {
      const source = { ...c, mailboxId: c.folder.id };
      known.push(source);
      if (isExcludedSource([c.email, c.folder.remoteId, c.folder.id, c.id])) continue;
      loaded.push(source);
      try {
        const answer = await DesktopApi.bvApiRequest(account.id, "GET", c.folder.apiMessagesPath, null);
        const items = Array.isArray(answer) ? answer : Array.isArray(answer?.items) ? answer.items : [];
        for (const item of items) {
          const row = sharedRow(account, item, { id: c.id, mailboxId: c.folder.id, label: c.label, color: c.color, folderName: c.folder.name });
          if (row && keepForFilter(filter)(row)) rows.push(row);
        }
      } catch {
        // A folder that cannot be read contributes nothing.
      }
    }
  }
  return { known, loaded, rows };
}

// The unified branch of the list load; answers false when a newer load or a lock took over.
export async function loadUnifiedList({ furtherPage, limit, offset, sort, current }) {
  const filter = state.filter;
  const localRequest = listStoreRows({ folderId: null, unifiedInbox: true, filter, sort }, limit, offset, current);
  const servers = !furtherPage && !isOffline() && filter !== "zugferd" ? state.accounts.filter(isServerAccount) : [];
  const [local, ...shared] = await Promise.all([localRequest, ...servers.map((a) => loadSharedOfAccount(a, filter))]);
  if (!current()) return false;
  if (!furtherPage) {
    const seen = new Set();
    state.unifiedKnownSharedSources = shared.flatMap((s) => s.known).filter((s) => !seen.has(s.key) && seen.add(s.key));
  }
  const withShared = sharedSourcesExist();
  const inboxSources = localInboxSources(withShared, true);
  const byFolder = new Map(inboxSources.map((s) => [s.id, s]));
  const several = state.accounts.length > 1 || withShared;
  const localRows = [];
  for (const row of Array.isArray(local) ? local : []) {
    const account = state.accounts.find((a) => a.id === row.accountId);
    const sourceId = `local:${row.folderId}`;
    if (isExcludedSource([row.accountEmail, row.accountId, row.folderId, sourceId])) continue;
    const source = byFolder.get(sourceId);
    const inbox = specialUseOf(row) === "inbox";
    localRows.push({
      ...row,
      sourceId,
      sourceLabel: source?.label ?? (inbox ? (several ? String(row.accountEmail ?? "") : pickText("Posteingang", "Inbox")) : String(row.folderName || row.accountEmail || "")),
      sourceColor: source?.color ?? (normalizeHex(account?.color) ?? LOCAL_SOURCE_COLOR),
      sourceIsShared: false,
      sourceIsSubfolder: !source && !inbox,
    });
  }
  const once = (rows) => {
    const seen = new Set();
    return rows.filter((r) => !seen.has(r.id) && seen.add(r.id));
  };
  if (furtherPage) {
    const known = new Set(state.unifiedAllMessages.map((m) => m.id));
    state.unifiedAllMessages = [...state.unifiedAllMessages, ...localRows.filter((m) => !known.has(m.id))];
    state.hasMoreMessages = localRows.length === limit;
  } else {
    state.unifiedAllMessages = once([...localRows, ...shared.flatMap((s) => s.rows)]);
    state.hasMoreMessages = (Array.isArray(local) ? local.length : 0) >= limit;
  }
  state.unifiedSources = once([...inboxSources, ...shared.flatMap((s) => s.loaded)]);
  if (state.unifiedSourceFilter && !state.unifiedSources.some((s) => s.id === state.unifiedSourceFilter)) state.unifiedSourceFilter = "";
  renderFolderTree();
  applyUnifiedSourceFilter();
  return true;
}

export function applyUnifiedSourceFilter() {
  if (isUnifiedInboxShowing()) {
    const filter = state.unifiedSourceFilter;
    const rows = filter ? state.unifiedAllMessages.filter((m) => m.sourceId === filter) : state.unifiedAllMessages;
    state.messages = sortRowsOnClient(rows, uiPrefs().listSort);
    const count = $("activeFolderCount");
    if (count) count.textContent = state.hasMoreMessages && !filter ? `${state.messages.length}+` : String(state.messages.length);
  }
  renderUnifiedSourceBar();
  workspaceHooks.messageList.render();
}

const jumpTip = (label) => pickText(`Direkt zu „${label}“ springen`, `Jump directly to "${label}"`);

export function renderUnifiedSourceBar() {
  const bar = $("unifiedSourceBar");
  if (!bar) return;
  const sources = state.unifiedSources;
  const candidates = isUnifiedInboxShowing() ? unifiedSourceCandidates() : [];
  if (!isUnifiedInboxShowing() || (sources.length <= 1 && candidates.length <= 1)) {
    setHidden(bar, true);
    bar.replaceChildren();
    return;
  }
  const filter = state.unifiedSourceFilter;
  const count = (n) => (n > 0 ? `<span class="bv-usrc-cnt">${n}</span>` : "");
  const total = sources.reduce((sum, s) => sum + (Number(s.unreadCount) || 0), 0);
  const parts = [
    `<button type="button" class="bv-usrc-chip${filter ? "" : " active"}" data-usrc-id="">${escapeHtml(pickText("Alle Eingänge", "All Inboxes"))}${count(total)}</button>`,
  ];
  for (const s of sources) {
    const color = safeHexColor(s.color, LOCAL_SOURCE_COLOR);
    parts.push(
      `<span class="bv-usrc-group"><button type="button" class="bv-usrc-chip${filter === s.id ? " active" : ""}" data-usrc-id="${escapeHtml(s.id)}">` +
        `<span class="bv-usrc-dot" style="background:${color}"></span>${escapeHtml(s.label)}${count(Number(s.unreadCount) || 0)}</button>` +
        `<button type="button" class="bv-usrc-jump" data-usrc-jump="${escapeHtml(s.id)}" title="${escapeHtml(jumpTip(s.label))}">${icon("external", 12)}</button></span>`,
    );
  }
  const chosen = sources.find((s) => s.id === filter);
  if (chosen) parts.push(`<button type="button" class="bv-usrc-action" data-usrc-jump="${escapeHtml(chosen.id)}">${escapeHtml(pickText(`${chosen.label} öffnen`, `Open ${chosen.label}`))}</button>`);
  const fewer = sources.length < candidates.length ? ` (${sources.length}/${candidates.length})` : "";
  parts.push(
    `<button type="button" id="btnConfigUnifiedSources" class="bv-usrc-chip" title="${escapeHtml(pickText("Konten und geteilte Postfächer für „Alle Posteingänge“ auswählen", 'Choose accounts and shared mailboxes for "All Inboxes"'))}">` +
      `${icon("sliders", 12)}${escapeHtml(pickText("Konten", "Accounts") + fewer)}</button>`,
  );
  bar.innerHTML = parts.join("");
  renderIcons(bar);
  setHidden(bar, false);
}

function wireUnifiedSourceBar() {
  $("unifiedSourceBar")?.addEventListener("click", (event) => {
    const jump = event.target.closest("[data-usrc-jump]");
    if (jump) return jumpToSource(jump.dataset.usrcJump);
    if (event.target.closest("#btnConfigUnifiedSources")) return openUnifiedSourcePicker();
    const chip = event.target.closest("[data-usrc-id]");
    if (!chip) return;
    const id = chip.dataset.usrcId;
    state.unifiedSourceFilter = id && state.unifiedSourceFilter !== id ? id : "";
    applyUnifiedSourceFilter();
  });
}

export async function jumpToSource(sourceId, messageId) {
  const id = String(sourceId ?? "");
  const local = /^local:(.+)$/.exec(id);
  const shared = /^remote:([^:]+):(.+)$/.exec(id);
  if (!local && !shared) return;
  state.searchQuery = "";
  const search = $("globalSearchInput");
  if (search) search.value = "";
  setHidden($("btnClearSearch"), true);
  document.documentElement.removeAttribute("data-bv-reader-open");
  state.unifiedSourceFilter = "";
  const expand = (accountId) => {
    if (readIdSet(TREE_KEYS.accounts).has(accountId)) toggleStoredId(TREE_KEYS.accounts, accountId);
  };
  if (local) {
    const folder = folderById(local[1]);
    if (!folder) return;
    expand(folder.accountId);
    if (isServerAccount(state.accounts.find((a) => a.id === folder.accountId))) state.activeBrivantAccountId = folder.accountId;
    showOnly({ selectedFolderId: folder.id });
    renderUnifiedSourceBar();
    renderFolderTree();
    await workspaceHooks.messageList.reload();
    if (messageId && !isLocked()) await openMessage(messageId);
    return;
  }
  const [, accountId, mailboxId] = shared;
  const sources = remote.sources.get(accountId);
  const cached = sources?.shared.flatMap((g) => g.folders).find((f) => f.remoteId === mailboxId || f.id === mailboxId);
  const label = state.unifiedSources.find((s) => s.id === id)?.label;
  const folder = cached ?? {
    kind: "shared",
    accountId,
    id: `shared:${mailboxId}`,
    remoteId: mailboxId,
    parentId: null,
    depth: 0,
    name: label || pickText("Freigegebenes Postfach", "Shared Mailbox"),
    displayName: label || pickText("Freigegebenes Postfach", "Shared Mailbox"),
    specialUse: "inbox",
    ownerId: null,
    ownerLabel: "",
    ownerEmail: "",
    permissions: ["read"],
    unreadCount: 0,
    messageCount: 0,
    apiMessagesPath: `/api/mail/folders/${encodeURIComponent(mailboxId)}/messages?limit=80`,
    apiMessageDetailPrefix: "/api/mail/messages/",
  };
  if (cached?.ownerId && readIdSet(TREE_KEYS.shared).has(`${accountId}:${cached.ownerId}`)) toggleStoredId(TREE_KEYS.shared, `${accountId}:${cached.ownerId}`);
  expand(accountId);
  showOnly({ activeRemoteExtraFolder: folder, selectedFolderId: null });
  renderUnifiedSourceBar();
  renderFolderTree();
  await workspaceHooks.messageList.reload();
}

export function openUnifiedSourcePicker() {
  const candidates = unifiedSourceCandidates();
  if (candidates.length === 0) return;
  $("bvUnifiedPickerOverlay")?.remove();
  const overlay = document.createElement("div");
  overlay.id = "bvUnifiedPickerOverlay";
  overlay.className = "bv-compose-backdrop";
  const rows = candidates.map((c) => {
    const alts = [lowerTrim(c.id), lowerTrim(c.email)].filter(Boolean).join(" ");
    const ticked = !isExcludedSource([c.key, c.id, c.email]);
    return (
      `<label class="bv-up-row"><input type="checkbox" data-up-key="${escapeHtml(c.key)}" data-up-alts="${escapeHtml(alts)}"${ticked ? " checked" : ""}>` +
      `<span class="bv-usrc-dot" style="background:${safeHexColor(c.color, LOCAL_SOURCE_COLOR)}"></span><span>${escapeHtml(c.label)}</span>` +
      (c.isShared ? `<span class="bv-tag">${escapeHtml(pickText("Geteilt", "Shared"))}</span>` : "") +
      "</label>"
    );
  });
  overlay.innerHTML =
    `<div class="bv-modal bv-up-modal" role="dialog" aria-modal="true"><div class="bv-modal-head"><h2>${escapeHtml(pickText("Konten für „Alle Posteingänge“", 'Accounts for "All Inboxes"'))}</h2>` +
    `<span class="bv-preview-spacer"></span><button type="button" class="bv-icon-btn" data-up-close="1" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${icon("x", 16)}</button></div>` +
    `<div class="bv-modal-body"><p class="bv-hint">${escapeHtml(
      pickText(
        "Wählen Sie aus, welche Konten und geteilten Postfächer im Sammel-Posteingang erscheinen. Abgewählte Postfächer bleiben im Ordnerbaum normal erreichbar.",
        "Choose which accounts and shared mailboxes appear in the unified inbox. Unchecked mailboxes remain accessible in the folder tree.",
      ),
    )}</p>${rows.join("")}<button type="button" class="bv-btn-primary" data-up-close="1">${escapeHtml(pickText("Fertig", "Done"))}</button></div></div>`;
  document.body.append(overlay);
  renderIcons(overlay);
  const close = () => {
    overlay.remove();
    document.removeEventListener("keydown", onKey, true);
  };
  const onKey = (event) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    close();
  };
  document.addEventListener("keydown", onKey, true);
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay || event.target.closest("[data-up-close]")) close();
  });
  overlay.addEventListener("change", async (event) => {
    const box = event.target.closest("[data-up-key]");
    if (!box) return;
    const key = box.dataset.upKey;
    const alts = box.dataset.upAlts.split(" ").filter(Boolean);
    let list = uiPrefs().unifiedInboxExcludedSources.map(lowerTrim);
    if (box.checked) list = list.filter((v) => v !== key && !alts.includes(v));
    else if (!list.includes(key)) list = [...list, key];
    try {
      await updateUiPrefs({ unifiedInboxExcludedSources: list });
    } catch (err) {
      showToast(String(err));
      return;
    }
    await recheckUnifiedInbox();
    renderUnifiedSourceBar();
  });
}

// --- Unlock form --------------------------------------------------------------------------

async function submitUnlock(event) {
  event.preventDefault();
  const error = $("unlockError");
  const button = $("btnUnlockSubmit");
  const password = $("unlockPasswordInput");
  setHidden(error, true);
  button.disabled = true;
  button.textContent = pickText("Prüfe Master-Passwort (Argon2id) ...", "Verifying master password (Argon2id) ...");
  frame.unlockingFromForm = true;
  try {
    state.encryption = await DesktopApi.unlockLocalEncryption(password.value);
    frame.unlockAnswered = true;
    password.value = "";
    frame.activityStamp = Date.now();
    // The workspace's data is asked for beside the settings: one round trip less.
    const accountData = fetchAccountData();
    await loadSettings();
    await applySettings();
    applyLockState();
    await reloadMailWorkspace(accountData);
    startCalendarReminders();
    if (state.tab !== "mail") renderActiveView();
    showToast(pickText("Tresor entsperrt.", "Vault unlocked."));
  } catch (err) {
    error.textContent = String(err);
    setHidden(error, false);
    password.select();
  } finally {
    frame.unlockingFromForm = false;
    frame.unlockAnswered = false;
    if (frame.reloadAfterUnlock && !isLocked()) reloadMailWorkspace();
    frame.reloadAfterUnlock = false;
    button.disabled = false;
    button.replaceChildren();
    const icon = document.createElement("span");
    icon.className = "bv-ico";
    icon.dataset.icon = "unlock";
    button.append(icon, document.createTextNode(translateKey("desktop.unlockVault", pickText("Tresor entsperren", "Unlock Vault"))));
    renderIcons(button);
  }
}

// --- Events -------------------------------------------------------------------------------

// The form's unlock reloads the whole workspace once the core has answered: what the core
// reported before that answer is covered by it; what came after is reloaded when it is done.
function coveredByFormUnlock() {
  if (!frame.unlockingFromForm) return false;
  if (frame.unlockAnswered) frame.reloadAfterUnlock = true;
  return true;
}

function subscribeToCore() {
  DesktopApi.onSyncProgress((p) => {
    if (isLocked() || !p) return;
    if (p.phase === "syncing") setSyncStatus("busy", pickText("Sync ...", "Syncing ..."), p.message);
    else if (p.phase === "done") setSyncStatus("ok", upToDate(), state.jmapPushLive ? "JMAP Echtzeit-Push aktiv" : p.message);
    else if (p.phase === "error") {
      if (sync.running) sync.runError = String(p.message ?? "");
      setSyncStatus("err", pickText("Sync-Fehler", "Sync error"), p.message);
    }
  }).catch(() => {});
  DesktopApi.onJmapPushStatus((p) => {
    state.jmapPushLive = p?.connected === true;
    if (isLocked() || isOffline()) return;
    const detail = state.jmapPushLive
      ? pickText("JMAP Echtzeit-Push verbunden", "JMAP real-time push connected")
      : state.encryption.enabled
        ? pickText("Bereit (AES-256 lokal)", "Ready (local AES-256)")
        : "Auto-Sync aktiv";
    setSyncStatus("ok", upToDate(), detail);
  }).catch(() => {});
  DesktopApi.onMailUpdated(() => {
    if (isLocked() || coveredByFormUnlock()) return;
    clearTimeout(frame.mailUpdatedTimer);
    frame.mailUpdatedTimer = setTimeout(async () => {
      frame.mailUpdatedTimer = null;
      if (isLocked()) return;
      const generation = frame.lockGeneration;
      await refreshAccountData();
      if (stillCurrent(generation)) await workspaceHooks.messageList.reload();
    }, MAIL_UPDATED_DEBOUNCE_MS);
  }).catch(() => {});
  DesktopApi.onOutboxUpdated(async () => {
    if (isLocked()) return;
    await refreshAccountData();
    if (state.viewingOutbox && !isLocked()) workspaceHooks.messageList.render();
  }).catch(() => {});
  DesktopApi.onSettingsUpdated((settings) => {
    if (isObject(settings)) {
      settingsVersion++;
      state.settings = settings;
    }
    applySettings();
  }).catch(() => {});
  DesktopApi.onCryptoUpdated(() => {
    const host = $("cryptoSettingsHost");
    if (isLocked() || !host || state.tab !== "settings" || state.settingsCategory !== "crypto") return;
    import("./cryptoSettings.js").then((m) => m.renderCryptoSettingsSection(host));
  }).catch(() => {});
  DesktopApi.onChatUpdated(() => {
    if (isLocked()) return;
    DesktopApi.bvChatTotalUnread().then(updateChatUnreadBadge, () => {});
    if (state.tab === "chat") loadedViews.get("chat")?.then((m) => m.triggerChatBackgroundRefresh(), () => {});
  }).catch(() => {});
  DesktopApi.onAccountsChanged(() => {
    if (!isLocked() && !coveredByFormUnlock()) reloadMailWorkspace();
  }).catch(() => {});
  DesktopApi.onEncryptionChanged(async (status) => {
    const wasLocked = isLocked();
    if (isObject(status)) state.encryption = status;
    applyLockState();
    refreshUpdatePill();
    // The form's own unlock reloads by itself; the core's event must not run it twice.
    if (wasLocked && !isLocked() && !frame.unlockingFromForm) {
      frame.activityStamp = Date.now();
      await loadSettings();
      await applySettings();
      loadCachedUpdate();
      await reloadMailWorkspace();
      startCalendarReminders();
      if (state.tab !== "mail") renderActiveView();
    }
  }).catch(() => {});
  DesktopApi.onUpdateAvailable((info) => {
    state.latestUpdate = isObject(info) ? info : null;
    refreshUpdatePill();
    if (!isLocked() && state.latestUpdate?.updateAvailable)
      showToast(
        pickText(
          `brivant Desktop v${state.latestUpdate.latestVersion} verfügbar (Ed25519 verifiziert).`,
          `brivant Desktop v${state.latestUpdate.latestVersion} available (Ed25519 verified).`,
        ),
      );
  }).catch(() => {});
  DesktopApi.onUpdateProgress(showUpdateProgress).catch(() => {});
}

// --- Activity and the front-end auto-lock -----------------------------------------------

function noteActivity() {
  const now = Date.now();
  frame.activityStamp = now;
  if (!isLocked() && now - frame.lastActivityReport >= ACTIVITY_REPORT_MS) {
    frame.lastActivityReport = now;
    DesktopApi.recordUserActivity().catch(() => {});
  }
}

function trackActivity() {
  for (const type of ["pointerdown", "keydown", "wheel"]) window.addEventListener(type, noteActivity, { passive: true, capture: true });
  window.addEventListener(
    "mousemove",
    () => {
      const now = Date.now();
      if (now - frame.activityStamp >= MOUSEMOVE_STAMP_MS) frame.activityStamp = now;
    },
    { passive: true },
  );
  // Compose and reader windows pass their activity through storage.
  window.addEventListener("storage", (event) => {
    if (event.key !== "bv_last_activity" || !event.newValue) return;
    const stamp = Math.min(Number(event.newValue), Date.now());
    if (Number.isFinite(stamp) && stamp > frame.activityStamp) frame.activityStamp = stamp;
  });
  setInterval(() => {
    const minutes = Number(state.settings.autoLockMinutes);
    if (!state.encryption.enabled || isLocked() || !(minutes > 0)) return;
    if (Date.now() - frame.activityStamp >= minutes * 60_000) lockNow();
  }, AUTO_LOCK_CHECK_MS);
}

// --- Rail, top bar, keyboard ------------------------------------------------------------------

function openNewCompose() {
  if (isLocked()) return;
  DesktopApi.openComposeWindow({ accountId: state.accounts[0]?.id ?? null, replyToMessageId: null, mode: "new", to: null, subject: null }).catch((err) => showToast(String(err)));
}

async function toggleTheme() {
  if (isLocked()) return;
  const dark = document.documentElement.getAttribute("data-theme") === "dark";
  await saveSettings({ ...state.settings, theme: dark ? "light" : "dark" }).catch((err) => showToast(String(err)));
}

async function toggleOffline() {
  if (isLocked()) return;
  try {
    await saveSettings({ ...state.settings, offlineMode: !isOffline() });
  } catch (err) {
    showToast(String(err));
    return;
  }
  if (!isOffline()) {
    setSyncStatus("ok", upToDate(), pickText("Online (Auto-Sync aktiv)", "Online (Auto-sync active)"));
    triggerSync(true);
  }
  if (state.tab !== "mail") renderActiveView();
  showToast(isOffline() ? pickText("Offline-Modus aktiviert.", "Offline mode enabled.") : pickText("Wieder online - Synchronisation läuft automatisch.", "Back online - syncing automatically."));
}

// --- Design studio -------------------------------------------------------------------------

const withDesignStudio = lazyModule(() => import("./designStudio.js"));

// The studio's save: stored, applied, the unified inbox and the list brought up to date,
// and the server told. A lock meanwhile ends the change, so nothing is drawn after it.
async function saveDesignSettings(next) {
  const generation = lockGeneration();
  try {
    await saveSettings(next);
  } catch (err) {
    showToast(pickText(`Einstellungen konnten nicht gespeichert werden: ${err}`, `Settings could not be saved: ${err}`));
    throw err;
  }
  if (!stillCurrent(generation)) throw new Error("locked");
  await recheckUnifiedInbox();
  workspaceHooks.messageList.render();
  const account = getActiveBrivantAccount();
  if (account && !isOffline()) await pushServerDesignPrefs(account.id, state.settings);
}

// Draws the studio into `host` (the design dialog's body, or the settings view's design page).
export async function mountDesignStudio(host) {
  if (isLocked() || !host) return;
  await withDesignStudio((module) => {
    if (host.isConnected) module.renderDesignStudio(host, state.settings, saveDesignSettings, showToast, unifiedSourceCandidates);
  });
}

// --- Command palette ----------------------------------------------------------------------

const withPalette = lazyModule(() => import("./commandPalette.js"));
// Set once loaded: Escape and the lock ask it synchronously.
let paletteModule = null;

async function selectMessageFromPalette(id) {
  switchTab("mail");
  if (state.viewingOutbox) {
    state.viewingOutbox = false;
    renderFolderTree();
    await workspaceHooks.messageList.reload();
  }
  await openMessage(id);
}

const paletteCallbacks = () => ({
  onNewMail: openNewCompose,
  onSelectMessage: (id) => selectMessageFromPalette(id).catch((err) => showToast(String(err))),
  onToggleTheme: () => $("btnThemeToggle")?.click(),
  onToggleOffline: () => $("btnOfflineToggle")?.click(),
  onLockVault: () => $("btnLockVault")?.click(),
  isVaultEnabled: () => state.encryption.enabled === true,
  onOpenDesign: openDesignDialog,
  onOpenPst: () => openPstPickDialog(),
  isTabOffered: tabIsOffered,
});

async function toggleCommandPalette() {
  if (isLocked()) return;
  if (paletteModule?.isCommandPaletteOpen()) return paletteModule.closeCommandPalette();
  await withPalette((module) => {
    paletteModule = module;
    module.openCommandPalette(viewContext, paletteCallbacks());
  });
}

function openDesignDialog() {
  if (isLocked()) return;
  setHidden($("designModal"), false);
  return mountDesignStudio($("designModalBody"));
}

function wireRailAndTopBar() {
  const rail = $("appRail");
  rail?.classList.toggle("expanded", readStorage("bv_rail_expanded") === "1");
  $("btnRailExpand")?.addEventListener("click", () => {
    const expanded = rail.classList.toggle("expanded");
    writeStorage("bv_rail_expanded", expanded ? "1" : "0");
  });
  for (const button of document.querySelectorAll("#appRail [data-tab]")) button.addEventListener("click", () => switchTab(button.dataset.tab));
  $("btnNewMailWindow")?.addEventListener("click", openNewCompose);
  $("btnComposeSidebar")?.addEventListener("click", openNewCompose);
  $("btnThemeToggle")?.addEventListener("click", toggleTheme);
  $("btnOfflineToggle")?.addEventListener("click", toggleOffline);
  $("btnAddAccountSidebar")?.addEventListener("click", () => workspaceHooks.wizard.open(true));
  $("btnCloseAccountModal")?.addEventListener("click", () => setHidden($("accountModal"), true));
  $("btnQuickDesign")?.addEventListener("click", openDesignDialog);
  $("btnCommandPalette")?.addEventListener("click", toggleCommandPalette);
  $("btnCloseDesignModal")?.addEventListener("click", () => setHidden($("designModal"), true));
  $("btnClosePstMigrationModal")?.addEventListener("click", () => pst.controller?.closeMigrationModal());
  $("btnUpdateAvailable")?.addEventListener("click", () => openUpdateModal(state.latestUpdate));
  $("btnCloseUpdateModal")?.addEventListener("click", () => {
    if (!state.updateInstalling) setHidden($("updateModal"), true);
  });
  $("unlockForm")?.addEventListener("submit", submitUnlock);
  $("btnLockVault")?.addEventListener("click", () => {
    if (state.encryption.enabled) lockNow();
  });
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (state.settings.theme === "system") applySettings();
  });
  window.addEventListener("focus", () => triggerSync(false));
  window.addEventListener("online", () => triggerSync(true));
}

const isEditable = (el) => !!el && (el.matches?.("input, textarea, select") || el.isContentEditable);

function overlayOpen() {
  return (
    frame.contextMenuOpen ||
    ["commandPaletteOverlay", "accountModal", "updateModal", "designModal", "pstMigrationModal", "filePreviewOverlay"].some(isShown) ||
    !!$("bvGenericOverlay")
  );
}

// Escape closes the topmost thing only.
function closeOnEscape() {
  if (frame.contextMenuOpen) return closeContextMenu();
  if (isShown("filePreviewOverlay")) return closeFilePreview();
  if (paletteModule?.isCommandPaletteOpen()) return paletteModule.closeCommandPalette();
  if (isShown("accountModal")) return setHidden($("accountModal"), true);
  if (isShown("updateModal")) {
    if (!state.updateInstalling) setHidden($("updateModal"), true);
    return;
  }
  if (isShown("designModal")) return setHidden($("designModal"), true);
  if (isShown("pstMigrationModal")) return $("btnClosePstMigrationModal")?.click();
  if ($("bvGenericOverlay")) return $("bvGenericOverlay").remove();
  workspaceHooks.messageList.clearBulkSelection();
}

function tabIsOffered(tab) {
  const button = document.querySelector(`#appRail [data-tab="${tab}"]`);
  return !!button && !button.classList.contains("hidden");
}

function onKeyDown(event) {
  const root = document.documentElement;
  if (event.ctrlKey || event.metaKey || event.shiftKey) root.classList.add("bv-mod-select");
  const command = event.ctrlKey || event.metaKey;
  const key = event.key;
  if (command && !event.altKey && key.toLowerCase() === "l") {
    if (!state.encryption.enabled || isLocked()) return;
    event.preventDefault();
    lockNow();
    return;
  }
  if (isLocked()) return;
  if (command && !event.altKey && key.toLowerCase() === "k") {
    event.preventDefault();
    return toggleCommandPalette();
  }
  if (key === "Escape") return closeOnEscape();
  if (command && !event.altKey && key.toLowerCase() === "n") {
    event.preventDefault();
    return openNewCompose();
  }
  if (key === "F5") {
    event.preventDefault();
    triggerSync(true);
    return;
  }
  if (isEditable(event.target) || isEditable(document.activeElement)) return;
  if (command || event.altKey || overlayOpen()) {
    if (command && !overlayOpen() && workspaceHooks.messageList.handleKey(event)) event.preventDefault();
    return;
  }
  if (key === "?") return openShortcutOverview();
  if (key === "/") {
    event.preventDefault();
    $("globalSearchInput")?.focus();
    return;
  }
  if (key === "c" || key === "C") return openNewCompose();
  if (/^[1-9]$/.test(key)) {
    const tab = DIGIT_TABS[Number(key) - 1];
    if (tabIsOffered(tab)) switchTab(tab);
    return;
  }
  if (workspaceHooks.messageList.handleKey(event)) event.preventDefault();
}

function wireKeyboard() {
  window.addEventListener("keydown", onKeyDown);
  const clearModifiers = () => document.documentElement.classList.remove("bv-mod-select");
  window.addEventListener("keyup", (event) => {
    if (!event.ctrlKey && !event.metaKey && !event.shiftKey) clearModifiers();
  });
  window.addEventListener("blur", clearModifiers);
  document.addEventListener(
    "click",
    (event) => {
      if (frame.contextMenuOpen && !$("contextMenu")?.contains(event.target)) closeContextMenu();
      const link = event.target.closest?.("a.bv-ext-link[data-ext-url]");
      if (link) {
        event.preventDefault();
        DesktopApi.openExternalUrl(link.dataset.extUrl).catch((err) => showToast(pickText(`Link-Fehler: ${err}`, `Link error: ${err}`)));
      }
    },
    true,
  );
  document.addEventListener(
    "scroll",
    () => {
      if (frame.contextMenuOpen) closeContextMenu();
    },
    { capture: true, passive: true },
  );
}

// --- Start-up -----------------------------------------------------------------------------

async function start() {
  renderIcons();
  enhanceTableColumns();
  installErrorCapture(errorToast);
  state.encryption = await DesktopApi.getEncryptionStatus().catch(() => state.encryption);
  applyLockState();
  $("btnSupportReport")?.addEventListener("click", () => openSupportReport(supportDialogOptions()));
  // The accounts and folders are asked for while the settings and the language load.
  const accountData = isLocked() ? null : fetchAccountData();
  if (!isLocked()) {
    await loadSettings();
    await applySettings();
  } else {
    // Fails while locked; the detected language serves then.
    const stored = await DesktopApi.getSettings().catch(() => null);
    await loadCatalogue(stored?.language ?? "");
    relabelStaticShell();
    applyLockState();
  }
  // Listing crash records needs no open vault; the banner waits for the language only.
  showCrashRecoveryBanner(supportDialogOptions());
  wireRailAndTopBar();
  wireGrid();
  wireFolderTree();
  installMessageList();
  wireBulkBar();
  wireUnifiedSourceBar();
  installAccountWizard();
  subscribeToCore();
  trackActivity();
  wireKeyboard();
  if (isLocked()) return;
  await reloadMailWorkspace(accountData);
  startCalendarReminders();
  loadCachedUpdate();
  if (state.accounts.length === 0 && !isLocked()) workspaceHooks.wizard.open(true);
}

start();
