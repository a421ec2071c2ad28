// The shared runtime of every page: the bridge to the core (every command call and
// every event goes through here) and the small formatting helpers. Views never talk
// to the shell's host object themselves; they use DesktopApi.

function desktopHost() {
  const host = globalThis.__bvHost;
  if (!host) throw "Keine Verbindung zum Programm.";
  return host;
}

// Hands the command and its argument object to the shell; the promise resolves with
// the command's JSON value or rejects with its bare error text.
export function invokeCommand(command, args) {
  try {
    return desktopHost().invoke(command, args ?? {});
  } catch (err) {
    return Promise.reject(err);
  }
}

// Subscribes `handler` to the named event; it receives {event, id, payload}. The
// promise resolves with a function that ends the subscription.
export function listenEvent(event, handler) {
  try {
    return desktopHost().listen(event, handler);
  } catch (err) {
    return Promise.reject(err);
  }
}

const payloadOf = (event) => (callback) => listenEvent(event, (record) => callback(record.payload));
const signalOf = (event) => (callback) => listenEvent(event, () => callback());

const OPENABLE_SCHEMES = new Set(["https:", "http:", "mailto:"]);

async function openExternalUrl(text) {
  const trimmed = String(text ?? "").trim();
  if (!trimmed) throw "Leere URL abgelehnt.";
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    throw "Ungültiges URL-Format abgelehnt.";
  }
  if (!OPENABLE_SCHEMES.has(url.protocol)) throw "Unsicheres URL-Schema abgelehnt: " + url.protocol;
  await invokeCommand("shell:open_url", { url: url.href });
}

const autostart = Object.freeze({
  isEnabled: () => invokeCommand("shell:autostart_is_enabled").then((v) => v === true, () => false),
  enable: () => invokeCommand("shell:autostart_enable"),
  disable: () => invokeCommand("shell:autostart_disable"),
});

export const DesktopApi = Object.freeze({
  getSystemInfo: () => invokeCommand("get_system_info"),
  recordUserActivity: () => invokeCommand("record_user_activity"),
  syncUnreadBadge: (count) => invokeCommand("sync_unread_badge", { count }),
  getEncryptionStatus: () => invokeCommand("get_encryption_status"),
  enableLocalEncryption: (password) => invokeCommand("enable_local_encryption", { password }),
  unlockLocalEncryption: (password) => invokeCommand("unlock_local_encryption", { password }),
  lockLocalEncryption: () => invokeCommand("lock_local_encryption"),
  changeLocalEncryptionPassword: (currentPassword, newPassword) => invokeCommand("change_local_encryption_password", { currentPassword, newPassword }),
  disableLocalEncryption: (currentPassword) => invokeCommand("disable_local_encryption", { currentPassword }),
  getSettings: () => invokeCommand("get_settings"),
  saveSettings: (settings) => invokeCommand("save_settings", { settings }),
  discoverAccount: (emailOrHost) => invokeCommand("discover_account", { emailOrHost }),
  addAccount: (input) => invokeCommand("add_account", { input }),
  seedDemo: () => invokeCommand("seed_demo"),
  listAccounts: () => invokeCommand("list_accounts"),
  deleteAccount: (accountId) => invokeCommand("delete_account", { accountId }),
  syncAccount: (accountId) => invokeCommand("sync_account", { accountId }),
  syncAllAccounts: () => invokeCommand("sync_all_accounts"),
  flushOutboxNow: () => invokeCommand("flush_outbox_now"),
  listFolders: (accountId) => invokeCommand("list_folders", { accountId: accountId ?? null }),
  listMessages: (request) => invokeCommand("list_messages", request),
  searchMessages: (query, limit) => invokeCommand("search_messages", { query, limit: limit === undefined ? 150 : limit }),
  getMessageDetail: (messageId) => invokeCommand("get_message_detail", { messageId }),
  setMessageFlags: (messageId, isRead, isFlagged) => invokeCommand("set_message_flags", { messageId, isRead: isRead ?? null, isFlagged: isFlagged ?? null }),
  moveMessageSpecial: (messageId, specialUse) => invokeCommand("move_message_special", { messageId, specialUse }),
  moveMessageToFolder: (messageId, targetFolderId) => invokeCommand("move_message_to_folder", { messageId, targetFolderId }),
  deleteMessage: (messageId) => invokeCommand("delete_message", { messageId }),
  createFolder: (accountId, name, parentFolderId) => invokeCommand("create_folder", { accountId, name, parentFolderId: parentFolderId ?? null }),
  renameFolder: (folderId, newName) => invokeCommand("rename_folder", { folderId, newName }),
  moveFolderParent: (folderId, newParentFolderId) => invokeCommand("move_folder_parent", { folderId, newParentFolderId }),
  deleteFolder: (folderId) => invokeCommand("delete_folder", { folderId }),
  emptyFolder: (folderId) => invokeCommand("empty_folder", { folderId }),
  markFolderAllRead: (folderId) => invokeCommand("mark_folder_all_read", { folderId }),
  setMessageLabels: (messageId, labels) => invokeCommand("set_message_labels", { messageId, labels }),
  listSnoozedMessages: () => invokeCommand("list_snoozed_messages"),
  snoozeMessage: (messageId, untilUtc) => invokeCommand("snooze_message", { messageId, untilUtc }),
  unsnoozeMessage: (messageId) => invokeCommand("unsnooze_message", { messageId }),
  pickCustomWallpaper: () => invokeCommand("pick_custom_wallpaper"),
  getCustomWallpaper: () => invokeCommand("get_custom_wallpaper"),
  clearCustomWallpaper: () => invokeCommand("clear_custom_wallpaper"),
  pickContactPhoto: () => invokeCommand("pick_contact_photo"),
  readClipboardImage: () => invokeCommand("read_clipboard_image"),
  readClipboardFiles: () => invokeCommand("read_clipboard_files"),
  sendOrQueueEmail: (req) => invokeCommand("send_or_queue_email", { req }),
  sendReaderQuickReply: (messageId, textBody) => invokeCommand("send_reader_quick_reply", { messageId, textBody }),
  listOutbox: () => invokeCommand("list_outbox"),
  deleteOutboxItem: (id) => invokeCommand("delete_outbox_item", { id }),
  pickAndSaveAttachment: (attachmentId, suggestedName) => invokeCommand("pick_and_save_attachment", { attachmentId, suggestedName: suggestedName ?? null }),
  pickAndExportEml: (messageId, suggestedName) => invokeCommand("pick_and_export_eml", { messageId, suggestedName: suggestedName ?? null }),
  pickAndImportEmlOrMbox: (accountId) => invokeCommand("pick_and_import_eml_or_mbox", { accountId }),
  pickComposeAttachments: () => invokeCommand("pick_compose_attachments"),
  openComposeWindow: (request) => invokeCommand("open_compose_window", request),
  openReaderWindow: (messageId, title) => invokeCommand("open_reader_window", { messageId, title: title ?? null }),
  openMeetingWindow: (url, title) => invokeCommand("open_meeting_window", { url, title: title ?? null }),
  getAttachmentBase64: (attachmentId) => invokeCommand("get_attachment_base64", { attachmentId }),
  saveAttachmentToCloudFiles: (attachmentId) => invokeCommand("save_attachment_to_cloud_files", { attachmentId }),
  listEvents: () => invokeCommand("list_events"),
  saveEvent: (event) => invokeCommand("save_event", { event }),
  deleteEvent: (id) => invokeCommand("delete_event", { id }),
  pickAndExportIcs: () => invokeCommand("pick_and_export_ics"),
  pickAndImportIcs: (accountId) => invokeCommand("pick_and_import_ics", { accountId }),
  listContacts: (query) => invokeCommand("list_contacts", { query: query ?? null }),
  listContactsLight: (query) => invokeCommand("list_contacts_light", { query: query ?? null }),
  listContactPhotoMap: () => invokeCommand("list_contact_photo_map"),
  saveContact: (contact) => invokeCommand("save_contact", { contact }),
  deleteContact: (id) => invokeCommand("delete_contact", { id }),
  pickAndExportVcf: () => invokeCommand("pick_and_export_vcf"),
  pickAndImportVcf: (accountId) => invokeCommand("pick_and_import_vcf", { accountId }),
  listTasks: () => invokeCommand("list_tasks"),
  saveTask: (task) => invokeCommand("save_task", { task }),
  deleteTask: (id) => invokeCommand("delete_task", { id }),
  listNotes: (query) => invokeCommand("list_notes", { query: query ?? null }),
  saveNote: (note) => invokeCommand("save_note", { note }),
  deleteNote: (id) => invokeCommand("delete_note", { id }),
  bvApiRequest: (accountId, method, path, body) => invokeCommand("bv_api_request", { accountId, method, path, body: body === undefined ? null : body }),
  bvUploadBytesBase64: (accountId, spaceId, remotePath, contentType, contentBase64) => invokeCommand("bv_upload_bytes_base64", { accountId, spaceId, remotePath, contentType, contentBase64 }),
  bvDownloadBase64: (accountId, apiPath) => invokeCommand("bv_download_base64", { accountId, apiPath }),
  pickAndUploadSpaceFiles: (accountId, spaceId, folderPath) => invokeCommand("pick_and_upload_space_files", { accountId, spaceId, folderPath }),
  pickAndDownloadSpaceFile: (accountId, apiPath, suggestedName) => invokeCommand("pick_and_download_space_file", { accountId, apiPath, suggestedName: suggestedName ?? null }),
  bvChatCacheChannels: (accountId, channels) => invokeCommand("bv_chat_cache_channels", { accountId, channels }),
  bvChatListCachedChannels: (accountId) => invokeCommand("bv_chat_list_cached_channels", { accountId }),
  bvChatCacheMessages: (accountId, channelId, messages) => invokeCommand("bv_chat_cache_messages", { accountId, channelId, messages }),
  bvChatListCachedMessages: (accountId, channelId) => invokeCommand("bv_chat_list_cached_messages", { accountId, channelId }),
  bvChatTotalUnread: () => invokeCommand("bv_chat_total_unread"),
  cryptoListKeys: () => invokeCommand("crypto_list_keys"),
  cryptoGeneratePgp: (accountId, displayName, email) => invokeCommand("crypto_generate_pgp", { accountId, displayName, email }),
  cryptoImportPgp: (accountId, armored, emailOverride) => invokeCommand("crypto_import_pgp", { accountId, armored, emailOverride: emailOverride ?? null }),
  cryptoImportSmimeP12: (accountId, p12Base64, passphrase) => invokeCommand("crypto_import_smime_p12", { accountId, p12Base64, passphrase }),
  pickAndImportSmimeP12: (accountId, passphrase) => invokeCommand("pick_and_import_smime_p12", { accountId, passphrase }),
  cryptoImportSmimeCert: (accountId, pemOrBase64) => invokeCommand("crypto_import_smime_cert", { accountId, pemOrBase64 }),
  cryptoDeleteKey: (id) => invokeCommand("crypto_delete_key", { id }),
  cryptoSetDefaultKey: (id) => invokeCommand("crypto_set_default_key", { id }),
  cryptoLookupWkd: (email) => invokeCommand("crypto_lookup_wkd", { email }),
  cryptoCheckRecipients: (fromEmail, recipients) => invokeCommand("crypto_check_recipients", { fromEmail, recipients }),
  pstPickAndOpen: () => invokeCommand("pst_pick_and_open"),
  pstListArchives: () => invokeCommand("pst_list_archives"),
  pstCloseArchive: (archiveId) => invokeCommand("pst_close_archive", { archiveId }),
  pstListItems: (archiveId, folderNid, query, limit, offset, showHidden) => invokeCommand("pst_list_items", { archiveId, folderNid, query: query ?? null, limit: limit ?? 200, offset: offset ?? 0, showHidden: showHidden ?? false }),
  pstGetItemDetail: (archiveId, itemNid) => invokeCommand("pst_get_item_detail", { archiveId, itemNid }),
  pstPickAndSaveAttachment: (archiveId, itemNid, attachIndex) => invokeCommand("pst_pick_and_save_attachment", { archiveId, itemNid, attachIndex }),
  pstMigrateItems: (archiveId, itemNids, targetAccountId, targetFolderId, hideAfterTransfer) => invokeCommand("pst_migrate_items", { archiveId, itemNids, targetAccountId, targetFolderId: targetFolderId ?? null, hideAfterTransfer: hideAfterTransfer ?? false }),
  pstMigrateFolderTree: (archiveId, rootFolderNid, targetAccountId, targetParentFolderId, includeSubfolders, skipAlreadyMigrated, hideAfterTransfer) => invokeCommand("pst_migrate_folder_tree", { archiveId, rootFolderNid, targetAccountId, targetParentFolderId: targetParentFolderId ?? null, includeSubfolders: includeSubfolders ?? true, skipAlreadyMigrated: skipAlreadyMigrated ?? true, hideAfterTransfer: hideAfterTransfer ?? false }),
  pstCancelMigration: () => invokeCommand("pst_cancel_migration"),
  getCachedUpdateInfo: () => invokeCommand("get_cached_update_info"),
  checkForUpdate: () => invokeCommand("check_for_update"),
  downloadAndInstallUpdate: () => invokeCommand("download_and_install_update"),
  diagRecordFrontendError: (source, message, detail) => invokeCommand("diag_record_frontend_error", { source, message, detail: detail ?? null }),
  diagListPendingCrashes: () => invokeCommand("diag_list_pending_crashes"),
  diagDismissCrashes: () => invokeCommand("diag_dismiss_crashes"),
  diagGetPreview: (includeCrashes) => invokeCommand("diag_get_preview", { includeCrashes: includeCrashes === undefined ? true : includeCrashes }),
  diagExportBundle: () => invokeCommand("diag_export_bundle"),
  diagSubmitSupportReport: (request) => invokeCommand("diag_submit_support_report", { request }),

  onSyncProgress: payloadOf("sync:progress"),
  onJmapPushStatus: payloadOf("jmap:push-status"),
  onMailUpdated: signalOf("mail:updated"),
  onOutboxUpdated: payloadOf("outbox:updated"),
  onCryptoUpdated: signalOf("crypto:updated"),
  onChatUpdated: signalOf("chat:updated"),
  onAccountsChanged: signalOf("accounts:changed"),
  onSettingsUpdated: payloadOf("settings:updated"),
  onEncryptionChanged: payloadOf("encryption:changed"),
  onUpdateAvailable: payloadOf("update:available"),
  onUpdateProgress: payloadOf("update:progress"),
  onPstMigrationProgress: payloadOf("pst:migration-progress"),

  openExternalUrl,
  autostart,
});

export function escapeHtml(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function formatBytes(value) {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n === 0) return "0 B";
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(2)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

// German digits and separators in every UI language, by design of the lists.
export function formatListTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const now = new Date();
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  if (today) return date.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" });
  return date.toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit", year: "2-digit" });
}

export function initialsOf(name, fallback) {
  const text = String(name ?? "").trim() || String(fallback ?? "").trim() || "?";
  const words = text.split(/\s+/).filter(Boolean);
  const initials =
    words.length >= 2
      ? Array.from(words[0])[0] + Array.from(words[words.length - 1])[0]
      : Array.from(text).slice(0, 2).join("");
  return initials.toUpperCase();
}

export function safeHexColor(text, fallback = "#2563B0") {
  const trimmed = String(text ?? "").trim();
  return /^#[0-9a-fA-F]{3,8}$/.test(trimmed) ? trimmed : fallback;
}

// ---- Language state -----------------------------------------------------------------
// The current UI language code; the texts built in the UI language (default labels
// and templates, the custom accent's name) follow it.

let currentLanguage = "de";

export function getLanguage() {
  return currentLanguage;
}

export function isGermanUi() {
  return currentLanguage === "de";
}

export function setLanguage(code) {
  currentLanguage = String(code ?? "").trim().toLowerCase() || "de";
}

// ---- Theme engine: UI preferences -----------------------------------------------------
// Reads the UI preferences record out of the settings' JSON text. Reading never fails
// and always yields all fields in normalised form; the record is memoised per (text,
// language), so callers that change it must copy it first.

export const defaultTableCols = Object.freeze(["flag", "attach", "source", "from", "subject", "labels", "date", "size"]);

const DEFAULT_HOVER_ACTIONS = Object.freeze(["read", "flag", "archive", "trash"]);
const LIST_SORTS = [
  "date_desc", "date_asc", "from_asc", "from_desc", "subject_asc", "subject_desc",
  "source_asc", "source_desc", "size_desc", "size_asc", "flagged_first",
];

export function defaultCustomLabels() {
  const de = isGermanUi();
  return [
    { id: "wichtig", name: de ? "Wichtig" : "Important", color: "#DC2626" },
    { id: "kunde", name: de ? "Kunde" : "Customer", color: "#2563B0" },
    { id: "finanzen", name: de ? "Finanzen" : "Finance", color: "#059669" },
    { id: "projekt", name: de ? "Projekt" : "Project", color: "#7C3AED" },
    { id: "nachfassen", name: de ? "Nachfassen" : "Follow up", color: "#D97706" },
  ];
}

export function defaultCannedTemplates() {
  const de = isGermanUi();
  return [
    {
      id: "tpl-ack",
      name: de ? "Eingangsbestätigung" : "Acknowledgment of Receipt",
      body: de
        ? "Vielen Dank für Ihre Nachricht. Wir haben Ihr Anliegen erhalten und melden uns kurzfristig bei Ihnen."
        : "Thank you for your message. We have received your inquiry and will get back to you shortly.",
    },
    {
      id: "tpl-call",
      name: de ? "Rückruf anbieten" : "Offer a Callback",
      body: de
        ? "Vielen Dank für Ihre Rückmeldung. Gerne können wir die Details kurz telefonisch besprechen. Wann passt es Ihnen am besten?"
        : "Thank you for your reply. We would be glad to briefly discuss the details by phone. When is the best time to reach you?",
    },
  ];
}

// JSON truthiness: true, a non-zero number, a non-empty string, any array or object.
const truthy = (v) => Boolean(v);
const trueUnlessFalse = (v) => v !== false;
const onlyTrue = (v) => v === true;
const oneOf = (v, kept, fallback) => (typeof v === "string" && kept.includes(v) ? v : fallback);
const textEntries = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
const numberIn = (v, kept, fallback) => (typeof v === "number" && kept.includes(v) ? v : fallback);

function readTableCols(value, hideSource) {
  const cols = Array.isArray(value) && value.length > 0 ? textEntries(value) : [...defaultTableCols];
  if (!truthy(hideSource) && !cols.includes("source")) {
    const from = cols.indexOf("from");
    cols.splice(from < 0 ? 0 : from, 0, "source");
  }
  return cols;
}

function readColWidths(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  const kept = [];
  for (const [name, raw] of Object.entries(value)) {
    const width = Number(raw);
    if (Number.isFinite(width) && width >= 36 && width <= 680) kept.push([name, Math.round(width)]);
  }
  return Object.fromEntries(kept);
}

// Inbox source keys: text, trimmed, lower-cased, 1 to 254 characters, first of each, at most 200.
export function normalizeSourceList(value) {
  if (!Array.isArray(value)) return [];
  const seen = new Set();
  for (const entry of value) {
    const key = String(entry ?? "").trim().toLowerCase();
    const length = Array.from(key).length;
    if (length >= 1 && length <= 254) seen.add(key);
    if (seen.size === 200) break;
  }
  return [...seen];
}

function readUiPrefs(raw) {
  const o = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
  return {
    background: typeof o.background === "string" ? o.background : "",
    bgStyle: oneOf(o.bgStyle, ["cards"], "immersive"),
    railStyle: oneOf(o.railStyle, ["pill", "dock"], "clean"),
    bgInk: oneOf(o.bgInk, ["light", "dark"], "auto"),
    bgOpacity: oneOf(o.bgOpacity, ["airy", "solid"], "balanced"),
    pureMail: truthy(o.pureMail),
    hiddenRailTabs: textEntries(o.hiddenRailTabs),
    readingPaneLayout: oneOf(o.readingPaneLayout, ["bottom", "off"], "right"),
    listDensity: oneOf(o.listDensity, ["compact"], "comfortable"),
    folderDensity: oneOf(o.folderDensity, ["compact", "xcompact"], "normal"),
    listViewMode: oneOf(o.listViewMode, ["table"], "cards"),
    tableCols: readTableCols(o.tableCols, o.tableColsHideSource),
    tableColWidths: readColWidths(o.tableColWidths),
    tableColsHideSource: truthy(o.tableColsHideSource),
    showUnifiedInbox: trueUnlessFalse(o.showUnifiedInbox),
    unifiedInboxOnlyWhenMultiple: onlyTrue(o.unifiedInboxOnlyWhenMultiple),
    unifiedInboxExcludedSources: normalizeSourceList(o.unifiedInboxExcludedSources),
    focusedInboxEnabled: truthy(o.focusedInboxEnabled),
    markReadDelaySecs: numberIn(o.markReadDelaySecs, [-1, 0, 3, 5], 0),
    syncDesignWithServer: trueUnlessFalse(o.syncDesignWithServer),
    groupByDate: trueUnlessFalse(o.groupByDate),
    listSort: oneOf(o.listSort, LIST_SORTS, "date_desc"),
    conversationMode: truthy(o.conversationMode),
    hoverActions: Array.isArray(o.hoverActions) && o.hoverActions.length > 0 ? o.hoverActions.slice(0, 4) : [...DEFAULT_HOVER_ACTIONS],
    undoSendSeconds: numberIn(o.undoSendSeconds, [0, 5, 10, 20, 30], 5),
    customLabels: Array.isArray(o.customLabels) ? o.customLabels : defaultCustomLabels(),
    showLabelsInSidebar: onlyTrue(o.showLabelsInSidebar),
    trustedImageSenders: textEntries(o.trustedImageSenders),
    signatureHtml: typeof o.signatureHtml === "string" ? o.signatureHtml : "",
    signatureAutoNew: trueUnlessFalse(o.signatureAutoNew),
    signatureAutoReply: truthy(o.signatureAutoReply),
    cannedTemplates: Array.isArray(o.cannedTemplates) ? o.cannedTemplates : defaultCannedTemplates(),
  };
}

const prefsMemo = { text: undefined, language: undefined, prefs: null };

export function parseUiPrefs(text) {
  const language = getLanguage();
  if (prefsMemo.prefs !== null && prefsMemo.text === text && prefsMemo.language === language) return prefsMemo.prefs;
  let raw = null;
  if (typeof text === "string" && text !== "") {
    try {
      raw = JSON.parse(text);
    } catch {
      raw = null;
    }
  }
  const prefs = readUiPrefs(raw);
  prefsMemo.text = text;
  prefsMemo.language = language;
  prefsMemo.prefs = prefs;
  return prefs;
}

// ---- Theme engine: accent colours -----------------------------------------------------

const preset = (id, name, hex, hover, c50, c100, c200, c400, c500, c600, c700) =>
  Object.freeze({ id, name, hex, hover, c50, c100, c200, c400, c500, c600, c700 });

export const accentPresets = Object.freeze([
  preset("brivant", "brivant Blue", "#2563B0", "#1E4F8F", "239 245 252", "220 232 247", "188 211 240", "91 155 234", "37 99 176", "37 99 176", "30 79 143"),
  preset("midnight", "Midnight Navy", "#1D4ED8", "#1E3A8A", "239 246 255", "219 234 254", "191 219 254", "96 165 250", "37 99 235", "29 78 216", "30 64 175"),
  preset("vscode", "VS Code Blue", "#007ACC", "#005A9E", "240 248 255", "224 240 254", "186 224 253", "55 148 255", "0 122 204", "0 122 204", "0 90 158"),
  preset("sky", "Cobalt Sky", "#0EA5E9", "#0284C7", "240 249 255", "224 242 254", "186 230 253", "56 189 248", "14 165 233", "2 132 199", "3 105 161"),
  preset("cyan", "Cyan Ocean", "#06B6D4", "#0891B2", "236 254 255", "207 250 254", "165 243 252", "34 211 238", "6 182 212", "8 145 178", "14 116 144"),
  preset("teal", "Teal Cyber", "#14B8A6", "#0D9488", "240 253 250", "204 251 241", "153 246 228", "45 212 191", "20 184 166", "13 148 136", "15 118 110"),
  preset("emerald", "Emerald Forest", "#10B981", "#059669", "236 253 245", "209 250 229", "167 243 208", "52 211 153", "16 185 129", "5 150 105", "4 120 87"),
  preset("meadow", "Fresh Meadow", "#16A34A", "#15803D", "240 253 244", "220 252 231", "187 247 208", "74 222 128", "34 197 94", "22 163 74", "21 128 61"),
  preset("lime", "Lime Matrix", "#84CC16", "#65A30D", "247 254 231", "236 252 203", "217 249 157", "163 230 53", "132 204 22", "101 163 13", "77 124 15"),
  preset("olive", "Sage Olive", "#4D7C0F", "#3F6212", "247 254 231", "236 252 203", "217 249 157", "132 204 22", "101 163 13", "77 124 15", "63 98 18"),
  preset("gold", "Honey Gold", "#CA8A04", "#A16207", "254 252 232", "254 249 195", "254 240 138", "250 204 21", "234 179 8", "202 138 4", "161 98 7"),
  preset("amber", "Warm Amber", "#F29C50", "#D97706", "255 251 235", "254 243 199", "253 230 138", "245 176 96", "242 156 80", "224 128 44", "180 83 9"),
  preset("orange", "Tangerine Blaze", "#F97316", "#EA580C", "255 247 237", "255 237 213", "254 215 170", "251 146 60", "249 115 22", "234 88 12", "194 65 12"),
  preset("coral", "Sunset Coral", "#FB7185", "#E11D48", "255 241 242", "255 228 230", "254 205 211", "253 164 175", "251 113 133", "244 63 94", "225 29 72"),
  preset("crimson", "Crimson Ruby", "#D93D3D", "#B91C1C", "254 242 242", "254 226 226", "254 202 202", "248 113 113", "217 61 61", "217 61 61", "185 28 28"),
  preset("rose", "Rose Quartz", "#F43F5E", "#E11D48", "255 241 242", "255 228 230", "254 205 211", "251 113 133", "244 63 94", "225 29 72", "190 18 60"),
  preset("magenta", "Berry Magenta", "#DB2777", "#BE185D", "253 242 248", "252 231 243", "251 207 232", "244 114 182", "236 72 153", "219 39 119", "190 24 93"),
  preset("fuchsia", "Fuchsia Neon", "#D946EF", "#C026D3", "253 244 255", "250 232 255", "245 208 254", "232 121 249", "217 70 239", "192 38 211", "162 28 175"),
  preset("plum", "Deep Plum", "#9333EA", "#7E22CE", "250 245 255", "243 232 255", "233 213 255", "192 132 252", "168 85 247", "147 51 234", "126 34 206"),
  preset("violet", "Violet Royal", "#8B5CF6", "#7C3AED", "245 243 255", "237 233 254", "221 214 254", "167 139 250", "139 92 246", "124 58 237", "109 40 217"),
  preset("indigo", "Indigo Pulse", "#6366F1", "#4F46E5", "238 242 255", "224 231 255", "199 210 254", "129 140 248", "99 102 241", "79 70 229", "67 56 202"),
  preset("espresso", "Warm Espresso", "#92400E", "#78350F", "255 251 235", "254 243 199", "253 230 138", "217 119 6", "180 83 9", "146 64 14", "120 53 15"),
  preset("graphite", "Graphite Steel", "#737373", "#575757", "250 250 250", "243 243 243", "229 229 229", "157 157 157", "115 115 115", "87 87 87", "64 64 64"),
]);

// "#" and six upper-case hex digits, or null.
export function normalizeHex(text) {
  let digits = String(text ?? "").trim();
  if (digits.startsWith("#")) digits = digits.slice(1);
  if (/^[0-9a-fA-F]{6}$/.test(digits)) return "#" + digits.toUpperCase();
  if (/^[0-9a-fA-F]{3}$/.test(digits)) return "#" + Array.from(digits, (d) => d + d).join("").toUpperCase();
  return null;
}

// Per channel round(c + (target - c) * percent / 100), halves upwards, in integers so
// that no binary fraction tips a half.
const mixChannels = (channels, target, percent) =>
  channels.map((c) => Math.floor((c * 100 + (target - c) * percent + 50) / 100));
const channelText = (channels) => channels.join(" ");
const channelHex = (channels) =>
  "#" + channels.map((c) => Math.min(255, Math.max(0, c)).toString(16).padStart(2, "0")).join("").toUpperCase();

function customAccent(text) {
  const hex = normalizeHex(text) ?? "#2563B0";
  const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const c700 = mixChannels(c, 0, 24);
  return {
    id: "custom:" + hex,
    name: (isGermanUi() ? "Eigene Farbe ({hex})" : "Custom Color ({hex})").replace("{hex}", hex),
    hex,
    hover: channelHex(c700),
    c50: channelText(mixChannels(c, 255, 92)),
    c100: channelText(mixChannels(c, 255, 82)),
    c200: channelText(mixChannels(c, 255, 64)),
    c400: channelText(mixChannels(c, 255, 28)),
    c500: channelText(c),
    c600: channelText(mixChannels(c, 0, 8)),
    c700: channelText(c700),
    isCustom: true,
  };
}

export function resolveAccent(text) {
  const accent = String(text ?? "").trim() || "brivant";
  if (accent.startsWith("custom:")) return customAccent(accent.slice("custom:".length));
  if (accent.startsWith("#") && normalizeHex(accent)) return customAccent(accent);
  return accentPresets.find((p) => p.id === accent) ?? accentPresets[0];
}

// ---- Theme engine: wallpaper ------------------------------------------------------------

export const cardOpacityLevels = Object.freeze({
  airy: Object.freeze({ card: 0.78, reader: 0.86 }),
  balanced: Object.freeze({ card: 0.87, reader: 0.93 }),
  solid: Object.freeze({ card: 0.95, reader: 0.97 }),
});

const PICTURE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];
const BASE64_TEXT = /^[A-Za-z0-9+/=]+$/;

// A picture's data URL goes into a style only when its type is a picture type and its
// payload is plain Base64, so no text of a server or a file can end the url("…").
function pictureDataUrl(type, base64) {
  return PICTURE_TYPES.includes(type) && BASE64_TEXT.test(base64) ? `data:${type};base64,${base64}` : null;
}

function customWallpaperCss(dataUrl) {
  const match = /^data:([^;,]+);base64,(.*)$/s.exec(String(dataUrl ?? ""));
  const safe = match && pictureDataUrl(match[1], match[2]);
  return safe ? `url("${safe}") center / cover no-repeat, #1E293B` : "";
}

const customWallpaper = { loaded: false, dataUrl: null };

export function setCustomWallpaperCache(dataUrl) {
  customWallpaper.loaded = true;
  customWallpaper.dataUrl = typeof dataUrl === "string" && dataUrl !== "" ? dataUrl : null;
}

export async function loadCustomWallpaper() {
  if (!customWallpaper.loaded) {
    let answer = null;
    try {
      answer = await DesktopApi.getCustomWallpaper();
    } catch {
      answer = null;
    }
    // A second caller may have finished first; the first answer stays.
    if (!customWallpaper.loaded) setCustomWallpaperCache(answer);
  }
  return customWallpaper.dataUrl;
}

let wallpaperCatalog = null;
let wallpaperCatalogLoad = null;

export function loadWallpaperCatalog() {
  wallpaperCatalogLoad ??= import("./wallpaperCatalog.js").then(
    (module) => (wallpaperCatalog = module),
    () => {
      throw "not available yet: wallpaperCatalog";
    },
  );
  return wallpaperCatalogLoad;
}

// ---- Theme engine: applying the theme ---------------------------------------------------

const prefersDark = () => globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches === true;
const RAIL_ALWAYS_SHOWN = ["mail", "settings"];
// What the most recent full applyTheme asked for; late wallpaper answers check it.
let requestedBackground = "";

function showWallpaper(root, css, background) {
  root.style.setProperty("--bv-bg", css);
  root.setAttribute("data-bv-bg", background);
}

function applyBackground(root, prefs, dark) {
  const background = prefs.background;
  requestedBackground = background;
  let css = "";
  let tone = "dark";
  if (background === "custom") {
    if (customWallpaper.loaded && customWallpaper.dataUrl) {
      css = customWallpaperCss(customWallpaper.dataUrl);
    } else {
      loadCustomWallpaper().then((dataUrl) => {
        const late = customWallpaperCss(dataUrl);
        if (late && requestedBackground === "custom") showWallpaper(root, late, "custom");
      });
    }
  } else if (background.startsWith("preset:")) {
    const id = background.slice("preset:".length);
    const known = wallpaperCatalog?.findWallpaperPreset(id);
    if (known) {
      css = known.css;
      tone = known.tone === "light" ? "light" : "dark";
    } else {
      root.setAttribute("data-bv-bg", background);
      loadWallpaperCatalog().then(
        (catalog) => {
          const late = catalog.findWallpaperPreset(id);
          if (!late || root.getAttribute("data-bv-bg") !== background) return;
          root.style.setProperty("--bv-bg", late.css);
          if (prefs.bgInk === "auto" && !dark) root.setAttribute("data-bv-bg-ink", late.tone === "light" ? "dark" : "light");
        },
        () => {},
      );
    }
  }
  if (css) {
    showWallpaper(root, css, background);
  } else if (!background.startsWith("preset:")) {
    root.style.removeProperty("--bv-bg");
    root.removeAttribute("data-bv-bg");
  }
  return tone;
}

function applyRailVisibility(prefs) {
  const hidden = new Set(prefs.hiddenRailTabs);
  for (const button of document.querySelectorAll("#appRail .bv-rail-nav .bv-rail-btn[data-tab]")) {
    const tab = button.getAttribute("data-tab");
    const hide = !RAIL_ALWAYS_SHOWN.includes(tab) && (prefs.pureMail || hidden.has(tab));
    button.classList.toggle("bv-rail-user-hidden", hide);
  }
}

// Turns the settings into the root's attributes and custom properties. Without `full`
// (compose and reader windows) only the scheme and the accent; with it also the
// wallpaper, the surfaces, the layout attributes and the rail.
export function applyTheme(settings, full = true) {
  const root = document.documentElement;
  const dark = settings?.theme === "dark" || (settings?.theme === "system" && prefersDark());
  root.setAttribute("data-theme", dark ? "dark" : "light");

  const accent = resolveAccent(settings?.accent);
  const tints = { 50: accent.c50, 100: accent.c100, 200: accent.c200, 400: accent.c400, 500: accent.c500, 600: accent.c600, 700: accent.c700 };
  for (const [step, value] of Object.entries(tints)) root.style.setProperty(`--b-${step}`, value);
  root.style.setProperty("--accent", accent.hex);
  root.style.setProperty("--accent-hover", accent.hover);
  root.style.setProperty("--accent-soft", `rgb(${accent.c500} / ${dark ? "0.20" : "0.12"})`);
  root.style.setProperty("--accent-border", `rgb(${accent.c500} / ${dark ? "0.45" : "0.32"})`);
  root.style.setProperty("accent-color", accent.hex);

  const prefs = parseUiPrefs(settings?.uiPrefsJson ?? null);
  if (!full) return prefs;

  const tone = applyBackground(root, prefs, dark);
  const ink = prefs.bgInk !== "auto" ? prefs.bgInk : dark ? "light" : tone === "light" ? "dark" : "light";
  root.setAttribute("data-bv-bg-style", prefs.bgStyle);
  root.setAttribute("data-bv-rail-style", prefs.railStyle);
  root.setAttribute("data-bv-bg-ink", ink);
  root.setAttribute("data-bv-layout", prefs.readingPaneLayout);
  root.setAttribute("data-bv-list-density", prefs.listDensity);
  root.setAttribute("data-bv-folder-density", prefs.folderDensity);

  const level = cardOpacityLevels[prefs.bgOpacity] ?? cardOpacityLevels.balanced;
  const surface = dark ? "24, 25, 29" : "255, 255, 255";
  root.style.setProperty("--bv-bg-card", `rgba(${surface}, ${level.card})`);
  root.style.setProperty("--bv-bg-reader", `rgba(${surface}, ${level.reader})`);

  applyRailVisibility(prefs);
  return prefs;
}

// ---- Theme engine: design choices on the server ------------------------------------------

const SERVER_CHOICES = {
  bgStyle: ["immersive", "cards"],
  railStyle: ["clean", "pill", "dock"],
  bgOpacity: ["airy", "balanced", "solid"],
  bgInk: ["auto", "light", "dark"],
  folderDensity: ["normal", "compact", "xcompact"],
};

const sameSet = (a, b) => [...a].sort().join("\n") === [...b].sort().join("\n");

async function downloadServerBackground(accountId) {
  const answer = await DesktopApi.bvDownloadBase64(accountId, "/api/mail/settings/background");
  if (!answer || typeof answer.base64 !== "string") return null;
  let type = (typeof answer.contentType === "string" ? answer.contentType : "image/jpeg").split(";")[0].trim().toLowerCase();
  if (type === "image/jpg") type = "image/jpeg";
  return pictureDataUrl(type, answer.base64.replace(/\s+/g, ""));
}

// The server's design choices merged into a copy of the settings; null when nothing
// changed or anything failed.
export async function pullServerDesignPrefs(accountId, settings) {
  try {
    const answer = await DesktopApi.bvApiRequest(accountId, "GET", "/api/mail/settings/preferences", null);
    if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
    const next = { ...settings };
    const prefs = structuredClone(parseUiPrefs(settings?.uiPrefsJson ?? null));
    let changed = false;

    const accent = typeof answer.accent === "string" ? answer.accent : typeof answer.accentColor === "string" ? answer.accentColor : "";
    if (accent !== "" && accent !== settings?.accent) {
      next.accent = accent;
      changed = true;
    }

    const background = typeof answer.background === "string" ? answer.background : "";
    if (background !== "" && background !== prefs.background) {
      if (background.startsWith("preset:")) {
        prefs.background = background;
        changed = true;
      } else if (background === "custom") {
        const dataUrl = await downloadServerBackground(accountId).catch(() => null);
        if (dataUrl) {
          setCustomWallpaperCache(dataUrl);
          prefs.background = "custom";
          changed = true;
        }
      }
    }

    for (const [field, kept] of Object.entries(SERVER_CHOICES)) {
      const value = answer[field];
      if (kept.includes(value) && value !== prefs[field]) {
        prefs[field] = value;
        changed = true;
      }
    }
    for (const field of ["showUnifiedInbox", "unifiedInboxOnlyWhenMultiple"]) {
      if (typeof answer[field] === "boolean" && answer[field] !== prefs[field]) {
        prefs[field] = answer[field];
        changed = true;
      }
    }
    if (Array.isArray(answer.unifiedInboxExcludedSources)) {
      const sources = normalizeSourceList(answer.unifiedInboxExcludedSources);
      if (!sameSet(sources, prefs.unifiedInboxExcludedSources)) {
        prefs.unifiedInboxExcludedSources = sources;
        changed = true;
      }
    }

    if (!changed) return null;
    next.uiPrefsJson = JSON.stringify(prefs);
    return next;
  } catch {
    return null;
  }
}

// Sends the design choices when the user keeps them in step with the server; a failure
// changes nothing here.
export async function pushServerDesignPrefs(accountId, settings) {
  try {
    const prefs = parseUiPrefs(settings?.uiPrefsJson ?? null);
    if (!prefs.syncDesignWithServer) return;
    const body = { accent: settings?.accent, theme: settings?.theme };
    if (prefs.background !== "custom") body.background = prefs.background;
    for (const field of [
      "bgStyle", "railStyle", "bgOpacity", "bgInk", "folderDensity", "listDensity", "readingPaneLayout",
      "showUnifiedInbox", "unifiedInboxOnlyWhenMultiple", "unifiedInboxExcludedSources",
    ]) {
      body[field] = prefs[field];
    }
    await DesktopApi.bvApiRequest(accountId, "PUT", "/api/mail/settings/preferences", body);
  } catch {
    // The next design change sends everything again.
  }
}

// ---- Theme engine: avatar colours -------------------------------------------------------

const avatarPalette = Object.freeze([
  "#2563B0", "#059669", "#7C3AED", "#DB2777", "#D97706", "#0891B2", "#DC2626", "#4F46E5", "#0D9488", "#EA580C",
]);

// FNV-1a over the UTF-16 code units of the trimmed, lower-cased name.
export function avatarColor(name) {
  const text = String(name ?? "").trim().toLowerCase() || "x";
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul((h ^ text.charCodeAt(i)) >>> 0, 16777619) >>> 0;
  return avatarPalette[h % 10];
}
