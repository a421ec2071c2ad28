// The main window's frame: start-up, the lock screen and what locking wipes, the view
// state the mail workspace shares, full reloads guarded by generation counters, the
// core's events, user activity with the front-end auto-lock, badges, toasts and the
// context menu. Nothing loaded before a lock may be drawn after it.
import {
  DesktopApi,
  applyTheme,
  clearSanitizerCache,
  detectLanguage,
  getLanguage,
  pickText,
  relabelStaticShell,
  renderIcons,
  setLanguage,
  translateKey,
} from "./themeEngine.js";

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

// The mail workspace's regions are drawn by their own modules; each registers here.
// Until one does, its region keeps its empty state.
export const workspaceHooks = {
  renderFolderTree: () => {},
  reloadMessageList: async () => {},
  reopenSelectedMessage: async () => {},
  openFirstMessage: async () => {},
  renderReadingPane: () => {},
};

const ACTIVITY_REPORT_MS = 30_000;
const MOUSEMOVE_STAMP_MS = 5_000;
const AUTO_LOCK_CHECK_MS = 15_000;
const MAIL_UPDATED_DEBOUNCE_MS = 150;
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

const frame = {
  activityStamp: Date.now(),
  lastActivityReport: 0,
  toastTimer: null,
  mailUpdatedTimer: null,
  contextMenuOpen: false,
  catalogLoaded: false,
  locking: false,
  lockGeneration: 0,
  chatUnread: 0,
  lastBadgeSent: null,
};

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);
const isLocked = () => state.encryption.locked === true;

// --- Status pill, toasts, context menu -------------------------------------------

export function setSyncStatus(kind, text, detail) {
  const dot = $("syncDot");
  if (dot) dot.className = `bv-dot-${kind}`;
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

function sendTaskbarBadge(total) {
  if (isLocked() || total === frame.lastBadgeSent) return;
  frame.lastBadgeSent = total;
  DesktopApi.syncUnreadBadge(total).catch(() => {});
}

// --- Language and settings -----------------------------------------------------------

async function applyLanguage(language) {
  const wanted = language || detectLanguage();
  if (!frame.catalogLoaded || wanted !== getLanguage()) await setLanguage(wanted);
  frame.catalogLoaded = true;
}

export async function applySettings() {
  await applyLanguage(state.settings.language);
  applyTheme(state.settings);
  relabelStaticShell();
}

// --- Lock state ------------------------------------------------------------------------

export function scrubWorkspaceOnLock() {
  frame.lockGeneration += 1;
  clearTimeout(frame.mailUpdatedTimer);
  frame.mailUpdatedTimer = null;
  clearSanitizerCache();
  try {
    localStorage.removeItem("bv_compose_recovery_v1");
  } catch {
    // Storage refused: nothing of the draft can be read either.
  }
  state.activeRemoteExtraFolder = null;
  closeContextMenu();
  for (const id of LOCK_OVERLAY_IDS) $(id)?.remove();
  Object.assign(state, unloadedWorkspace());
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
  } else if (enabled && !state.settings.offlineMode) {
    const detail = state.jmapPushLive ? "JMAP Push Live · AES-256 Page-VFS" : pickText("Bereit (AES-256 Page-VFS)", "Ready (AES-256 Page-VFS)");
    setSyncStatus("ok", translateKey("desktop.upToDate", pickText("Aktuell", "Up to date")), detail);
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

export async function refreshAccountData() {
  if (isLocked()) return;
  const generation = frame.lockGeneration;
  const [accounts, folders, outbox, snoozed, chatUnread] = await Promise.all([
    DesktopApi.listAccounts().catch(() => []),
    DesktopApi.listFolders(null).catch(() => []),
    DesktopApi.listOutbox().catch(() => []),
    DesktopApi.listSnoozedMessages().catch(() => []),
    DesktopApi.bvChatTotalUnread().catch(() => 0),
  ]);
  if (generation !== frame.lockGeneration || isLocked()) return;
  state.accounts = Array.isArray(accounts) ? accounts : [];
  state.folders = Array.isArray(folders) ? folders : [];
  state.outbox = Array.isArray(outbox) ? outbox : [];
  state.snoozed = Array.isArray(snoozed) ? snoozed : [];
  if (state.unifiedInbox && state.accounts.length === 1 && !state.selectedFolderId) {
    const own = state.folders.filter((f) => f.accountId === state.accounts[0].id);
    const inbox = own.find((f) => String(f.specialUse ?? "").toLowerCase() === "inbox") ?? own[0];
    if (inbox) {
      state.unifiedInbox = false;
      state.selectedFolderId = inbox.id;
    }
  }
  workspaceHooks.renderFolderTree();
  updateMailUnreadBadge();
  updateChatUnreadBadge(chatUnread);
}

export async function reloadMailWorkspace() {
  if (isLocked()) return;
  const generation = frame.lockGeneration;
  await refreshAccountData();
  if (generation !== frame.lockGeneration || isLocked()) return;
  await workspaceHooks.reloadMessageList();
  if (generation !== frame.lockGeneration || isLocked()) return;
  if (state.selectedMessageId) await workspaceHooks.reopenSelectedMessage();
  else if (state.messages.length > 0 && !state.viewingOutbox) await workspaceHooks.openFirstMessage();
  if (generation !== frame.lockGeneration || isLocked()) return;
  workspaceHooks.renderReadingPane();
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
  try {
    state.encryption = await DesktopApi.unlockLocalEncryption(password.value);
    password.value = "";
    frame.activityStamp = Date.now();
    state.settings = await DesktopApi.getSettings().catch(() => state.settings);
    await applySettings();
    applyLockState();
    await reloadMailWorkspace();
    showToast(pickText("Tresor entsperrt.", "Vault unlocked."));
  } catch (err) {
    error.textContent = String(err);
    setHidden(error, false);
    password.select();
  } finally {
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

function subscribeToCore() {
  DesktopApi.onSyncProgress((p) => {
    if (isLocked() || !p) return;
    if (p.phase === "syncing") setSyncStatus("busy", pickText("Sync ...", "Syncing ..."), p.message);
    else if (p.phase === "done")
      setSyncStatus("ok", translateKey("desktop.upToDate", pickText("Aktuell", "Up to date")), state.jmapPushLive ? "JMAP Echtzeit-Push aktiv" : p.message);
    else if (p.phase === "error") setSyncStatus("err", pickText("Sync-Fehler", "Sync error"), p.message);
  }).catch(() => {});
  DesktopApi.onJmapPushStatus((p) => {
    state.jmapPushLive = p?.connected === true;
    if (isLocked() || state.settings.offlineMode) return;
    const detail = state.jmapPushLive
      ? pickText("JMAP Echtzeit-Push verbunden", "JMAP real-time push connected")
      : state.encryption.enabled
        ? pickText("Bereit (AES-256 lokal)", "Ready (local AES-256)")
        : "Auto-Sync aktiv";
    setSyncStatus("ok", translateKey("desktop.upToDate", pickText("Aktuell", "Up to date")), detail);
  }).catch(() => {});
  DesktopApi.onMailUpdated(() => {
    if (isLocked()) return;
    clearTimeout(frame.mailUpdatedTimer);
    frame.mailUpdatedTimer = setTimeout(async () => {
      frame.mailUpdatedTimer = null;
      if (isLocked()) return;
      const generation = frame.lockGeneration;
      await refreshAccountData();
      if (generation === frame.lockGeneration && !isLocked()) await workspaceHooks.reloadMessageList();
    }, MAIL_UPDATED_DEBOUNCE_MS);
  }).catch(() => {});
  DesktopApi.onOutboxUpdated(() => {
    if (!isLocked()) refreshAccountData();
  }).catch(() => {});
  DesktopApi.onSettingsUpdated((settings) => {
    if (settings && typeof settings === "object") state.settings = settings;
    applySettings();
  }).catch(() => {});
  DesktopApi.onChatUpdated(() => {
    if (!isLocked()) DesktopApi.bvChatTotalUnread().then(updateChatUnreadBadge, () => {});
  }).catch(() => {});
  DesktopApi.onAccountsChanged(() => {
    if (!isLocked()) reloadMailWorkspace();
  }).catch(() => {});
  DesktopApi.onEncryptionChanged(async (status) => {
    const wasLocked = isLocked();
    if (status && typeof status === "object") state.encryption = status;
    applyLockState();
    if (wasLocked && !isLocked()) {
      frame.activityStamp = Date.now();
      state.settings = await DesktopApi.getSettings().catch(() => state.settings);
      await applySettings();
      await reloadMailWorkspace();
    }
  }).catch(() => {});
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

// --- Keyboard and clicks ------------------------------------------------------------------

function wireFrame() {
  $("unlockForm")?.addEventListener("submit", submitUnlock);
  $("btnLockVault")?.addEventListener("click", () => {
    if (state.encryption.enabled) lockNow();
  });
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "l") {
      if (!state.encryption.enabled || isLocked()) return;
      event.preventDefault();
      lockNow();
    }
  });
  document.addEventListener(
    "click",
    (event) => {
      if (frame.contextMenuOpen && !$("contextMenu")?.contains(event.target)) closeContextMenu();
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
  state.encryption = await DesktopApi.getEncryptionStatus().catch(() => state.encryption);
  applyLockState();
  if (!isLocked()) {
    state.settings = await DesktopApi.getSettings().catch(() => state.settings);
    await applySettings();
  } else {
    // Fails while locked; the detected language serves then.
    const stored = await DesktopApi.getSettings().catch(() => null);
    await applyLanguage(stored?.language);
    applyLockState();
  }
  wireFrame();
  subscribeToCore();
  trackActivity();
  if (!isLocked()) await reloadMailWorkspace();
}

start();
