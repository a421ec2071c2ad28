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

// The core's program version, for texts drawn before or without its answer.
export const PROGRAM_VERSION = "1.2.17";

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

// Built once: the list formats a date per drawn row, and a formatter costs far more to
// make than to use.
const listTimeFormat = new Intl.DateTimeFormat("de-DE", { hour: "2-digit", minute: "2-digit" });
const listDateFormat = new Intl.DateTimeFormat("de-DE", { day: "2-digit", month: "2-digit", year: "2-digit" });

// German digits and separators in every UI language, by design of the lists.
export function formatListTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const now = new Date();
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return (today ? listTimeFormat : listDateFormat).format(date);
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

// ---------------------------------------------------------------------------
// Languages and texts. Most texts are German/English pairs in the page code;
// 136 of them come from the catalogues under /i18n/, with English and then the
// inline pair behind them. Every function here returns text: whoever puts it into
// markup escapes the outside values it carries, or sets it with textContent.

export const supportedLanguages = Object.freeze(
  [
    ["de", "Deutsch", "de-DE"],
    ["en", "English", "en-US"],
    ["fr", "Français", "fr-FR"],
    ["es", "Español", "es-ES"],
    ["it", "Italiano", "it-IT"],
    ["nl", "Nederlands", "nl-NL"],
    ["pt", "Português", "pt-PT"],
    ["pl", "Polski", "pl-PL"],
    ["cs", "Čeština", "cs-CZ"],
    ["da", "Dansk", "da-DK"],
    ["sv", "Svenska", "sv-SE"],
    ["no", "Norsk", "nb-NO"],
    ["fi", "Suomi", "fi-FI"],
    ["hu", "Magyar", "hu-HU"],
    ["ro", "Română", "ro-RO"],
    ["bg", "Български", "bg-BG"],
    ["hr", "Hrvatski", "hr-HR"],
    ["sr", "Srpski", "sr-RS"],
    ["sq", "Shqip", "sq-AL"],
    ["el", "Ελληνικά", "el-GR"],
    ["tr", "Türkçe", "tr-TR"],
    ["ru", "Русский", "ru-RU"],
    ["ar", "العربية (RTL)", "ar-SA", true],
    ["he", "עברית (RTL)", "he-IL", true],
    ["hi", "हिन्दी", "hi-IN"],
    ["th", "ไทย", "th-TH"],
    ["id", "Bahasa Indonesia", "id-ID"],
    ["ja", "日本語", "ja-JP"],
    ["ko", "한국어", "ko-KR"],
    ["zh", "简体中文", "zh-CN"],
    ["zh-tw", "繁體中文", "zh-TW"],
  ].map(([code, label, locale, rtl = false]) => Object.freeze({ code, label, locale, rtl })),
);

export const rtlLanguages = Object.freeze(supportedLanguages.filter((l) => l.rtl).map((l) => l.code));

const LANGUAGE_STORAGE_KEY = "bv_desktop_lang";
const languageByCode = new Map(supportedLanguages.map((l) => [l.code, l]));
const isLanguageCode = (code) => typeof code === "string" && languageByCode.has(code);
const EMPTY_CATALOG = Object.freeze(Object.create(null));

const texts = {
  language: "de",
  catalog: EMPTY_CATALOG,
  english: EMPTY_CATALOG,
  cache: new Map(),
  // Bumped by every setLanguage, so a slow catalogue of an older call never wins.
  generation: 0,
};

export function getLanguage() {
  return texts.language;
}

export function isGermanUi() {
  return texts.language === "de";
}

export function getLocaleTag() {
  return languageByCode.get(texts.language)?.locale ?? "en-US";
}

export function detectLanguage() {
  let stored = null;
  try {
    stored = globalThis.localStorage?.getItem(LANGUAGE_STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (isLanguageCode(stored)) return stored;
  const browser = String(globalThis.navigator?.language ?? "").toLowerCase();
  if (browser === "zh-tw" || browser === "zh-hk") return "zh-tw";
  const primary = browser.split("-")[0];
  // Browsers name Norwegian by its written standards; the table has one entry.
  if (primary === "nb" || primary === "nn") return "no";
  return isLanguageCode(primary) ? primary : "de";
}

// Dotted keys, string values only; nested objects are flattened, everything else dropped.
function flattenCatalog(node, prefix, out) {
  for (const [key, value] of Object.entries(node)) {
    if (typeof value === "string") out[prefix + key] = value;
    else if (value && typeof value === "object" && !Array.isArray(value)) flattenCatalog(value, `${prefix}${key}.`, out);
  }
  return out;
}

export async function loadCatalog(code) {
  const key = String(code ?? "");
  const cached = texts.cache.get(key);
  if (cached) return cached;
  let parsed;
  try {
    const response = await fetch(`/i18n/${encodeURIComponent(key)}.json`);
    if (!response.ok) return EMPTY_CATALOG;
    parsed = await response.json();
  } catch {
    // Unreachable, or not JSON (an unknown code is answered with the main page).
    return EMPTY_CATALOG;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return EMPTY_CATALOG;
  const catalog = Object.freeze(flattenCatalog(parsed, "", Object.create(null)));
  texts.cache.set(key, catalog);
  if (key === "en") texts.english = catalog;
  return catalog;
}

export async function setLanguage(code) {
  const language = isLanguageCode(code) ? code : "de";
  const generation = ++texts.generation;
  texts.language = language;
  try {
    globalThis.localStorage?.setItem(LANGUAGE_STORAGE_KEY, language);
  } catch {
    // Storage refused: the language still holds for this page.
  }
  const root = globalThis.document?.documentElement;
  if (root) {
    root.setAttribute("lang", language);
    root.setAttribute("dir", languageByCode.get(language).rtl ? "rtl" : "ltr");
  }
  const catalog = await loadCatalog(language);
  if (generation !== texts.generation) return;
  texts.catalog = catalog;
  if (language !== "de" && language !== "en" && Object.keys(texts.english).length === 0) {
    await loadCatalog("en");
    if (generation !== texts.generation) return;
  }
  relabelStaticShell();
}

function catalogText(catalog, key) {
  const text = catalog[key];
  return typeof text === "string" && text !== "" ? text : undefined;
}

export function interpolate(text, params) {
  let out = String(text ?? "");
  if (!params) return out;
  for (const [name, value] of Object.entries(params)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

export function pickText(de, en, params) {
  return interpolate(isGermanUi() ? de : en, params);
}

export function translateKey(key, fallback, params) {
  let text = catalogText(texts.catalog, key);
  // German never falls back to English: the inline German text is better.
  if (text === undefined && !isGermanUi()) text = catalogText(texts.english, key);
  return interpolate(text ?? fallback ?? "", params);
}

// The main page's static texts: [data-tab, label key, German, English, tooltip German, tooltip English].
const RAIL_TABS = [
  ["mail", "common.mail", "E-Mail", "Mail", "E-Mail (1)", "Mail (1)"],
  ["chat", "desktop.teamChat", "Team-Chat", "Team Chat", "Team-Chat & Video-Meetings (2)", "Team Chat & Video Meetings (2)"],
  ["teaminbox", "desktop.teamInbox", "Team-Inbox", "Team Inbox", "Team-Inbox · Geteilte Postfächer (3)", "Team Inbox · Shared Mailboxes (3)"],
  ["calendar", "common.calendar", "Kalender", "Calendar", "Kalender (4)", "Calendar (4)"],
  ["contacts", "desktop.contacts", "Kontakte", "Contacts", "Kontakte (5)", "Contacts (5)"],
  ["tasks", "desktop.tasks", "Aufgaben", "Tasks", "Aufgaben (6)", "Tasks (6)"],
  ["notes", "desktop.notes", "Notizen", "Notes", "Notizen (7)", "Notes (7)"],
  ["files", "common.files", "Dateien", "Files", "Dateien & Secure Share (8)", "Files & Secure Share (8)"],
  ["workspace", "desktop.planning", "Planung", "Scheduling", "Terminumfragen, Buchungen & Formulare (9)", "Meeting Polls, Bookings & Forms (9)"],
  ["settings", "common.settings", "Einstellungen", "Settings", "Einstellungen, Konten & Verschlüsselung", "Settings, Accounts & Encryption"],
];

const SORT_OPTIONS = [
  ["date_desc", "desktop.sortNewest", "Neueste", "Newest"],
  ["date_asc", "desktop.sortOldest", "Älteste", "Oldest"],
  ["source_asc", "desktop.sortSourceAsc", "Eingang A-Z", "Inbox A-Z"],
  ["source_desc", "desktop.sortSourceDesc", "Eingang Z-A", "Inbox Z-A"],
  ["from_asc", "desktop.sortFromAsc", "Absender A-Z", "Sender A-Z"],
  ["subject_asc", "desktop.sortSubjectAsc", "Betreff A-Z", "Subject A-Z"],
  ["size_desc", "desktop.sortSize", "Größe", "Size"],
  ["flagged_first", "desktop.sortFlagged", "Markierte zuerst", "Flagged first"],
];

const FILTER_CHIPS = [
  ["all", "desktop.filterAll", "Alle", "All"],
  ["unread", "desktop.filterUnread", "Ungelesen", "Unread"],
  ["flagged", "desktop.filterFlagged", "Markiert", "Flagged"],
  ["attachments", "desktop.filterAttachments", "Anhänge", "Attachments"],
];

const FOCUSED_TABS = [
  ["focused", "desktop.focused", "Relevant", "Focused"],
  ["other", "desktop.other", "Sonstige", "Other"],
  ["all", "desktop.filterAll", "Alle", "All"],
];

// [element id, label key or null, German, English] for texts written into an element.
const SHELL_LABELS = [
  ["lockHeading", "desktop.lockHeading", "Lokaler Tresor gesperrt", "Local Vault Locked"],
  ["lockSubtitle", "desktop.lockSubtitle", "Geben Sie Ihr Master-Passwort ein, um Ihre lokalen Daten zu entschlüsseln.", "Enter your master password to decrypt your local data."],
  ["unlockPasswordLabel", "desktop.masterPassword", "Master-Passwort", "Master password"],
  ["btnUnlockSubmit", "desktop.unlockVault", "Tresor entsperren", "Unlock Vault"],
  ["accountModalTitle", "desktop.accountConnectTitle", "Konto verbinden", "Connect account"],
  ["updateModalTitle", "desktop.updateModalTitle", "Software-Update für brivant Desktop", "Software Update for brivant Desktop"],
  ["designModalTitle", "desktop.designModalTitle", "Design, Farben & Wallpapers", "Design, Colors & Wallpapers"],
  ["pstMigrationTitle", "desktop.pstModalTitle", "Aus Outlook-Archiv (.pst) nach brivant übertragen", "Import from Outlook Archive (.pst) to brivant"],
  ["btnUndoSendCancel", "common.undo", "Rückgängig", "Undo"],
  ["btnUndoSendNow", "desktop.sendNow", "Jetzt senden", "Send now"],
  ["updatePillText", "desktop.updateAvailable", "Update verfügbar", "Update available"],
  ["readerEmptyTitle", "desktop.selectMessage", "Wählen Sie eine Nachricht aus", "Select a message"],
  ["commandPaletteLabel", "desktop.commands", "Befehle", "Commands"],
  ["commandPaletteKey", "desktop.kbdCtrl", "Strg+K", "Ctrl+K"],
];

// [element id, label key or null, German, English] for the label span inside a button.
const BUTTON_LABELS = [
  ["btnLockVault", "desktop.lockNow", "Jetzt sperren", "Lock now"],
  ["btnSupportReport", "desktop.feedback", "Feedback", "Feedback"],
  ["btnComposeSidebar", "mail.composeBtn", "Neue E-Mail", "New email"],
  ["btnNewMailWindow", "mail.composeBtn", "Neue E-Mail", "New email"],
  ["btnAddAccountSidebar", "desktop.addAccount", "Konto hinzufügen", "Add Account"],
];

// [element id, label key or null, German, English] for tooltips.
const SHELL_TOOLTIPS = [
  ["btnRailExpand", null, "Navigation ein- oder ausklappen", "Expand or collapse navigation"],
  ["btnLockVault", null, "Lokalen Tresor jetzt sperren (Strg+L)", "Lock local vault now (Ctrl+L)"],
  ["btnSupportReport", null, "Support-Anfrage & Feedback senden", "Send a support request & feedback"],
  ["btnThemeToggle", null, "Hell / Dunkel umschalten", "Switch light / dark"],
  ["btnComposeSidebar", null, "Neue E-Mail schreiben (Strg+N / C)", "Compose new email (Ctrl+N / C)"],
  ["btnNewMailWindow", null, "Neue E-Mail im eigenen Fenster (Strg+N)", "Compose new email in separate window (Ctrl+N)"],
  ["btnQuickDesign", null, "Design, Farben & Wallpapers anpassen", "Customize design, colors & wallpapers"],
  ["btnCommandPalette", null, "Befehlspalette öffnen (Strg+K)", "Open command palette (Ctrl+K)"],
  ["btnSearchFilters", null, "Erweiterte Suche", "Advanced search"],
  ["btnClearSearch", null, "Suche leeren", "Clear search"],
  ["splitSidebarList", null, "Ziehen für Breite · Doppelklick setzt zurück", "Drag to resize · double-click to reset"],
  ["splitListReader", null, "Ziehen für Breite · Doppelklick setzt zurück", "Drag to resize · double-click to reset"],
  ["mailSortSelect", null, "Sortierung", "Sort order"],
  ["btnToggleTableView", null, "Tabellen- oder Kartenansicht", "Table or card view"],
  ["btnToggleThreads", null, "Konversationen ein / aus", "Conversations on / off"],
  ["btnCycleLayout", null, "Lesebereich wechseln", "Cycle reading pane"],
  ["btnUpdateAvailable", null, "Neue Version verfügbar - Details anzeigen", "New version available - show details"],
  ["encTopbarBadge", null, "Lokale Verschlüsselung aktiv", "Local encryption active"],
  ["syncStatusPill", null, "Synchronisationsstatus", "Synchronisation status"],
  ["bulkSelectAll", null, "Alle auswählen (Strg+A)", "Select all (Ctrl+A)"],
  ["bulkRead", "common.markAsRead", "Als gelesen markieren", "Mark as read"],
  ["bulkUnread", "common.markAsUnread", "Als ungelesen markieren", "Mark as unread"],
  ["bulkFlag", "common.flag", "Markieren", "Flag"],
  ["bulkMove", "desktop.moveToFolder", "In Ordner verschieben", "Move to folder"],
  ["bulkArchive", "mail.archiveBtn", "Archivieren (E)", "Archive (E)"],
  ["bulkTrash", "common.delete", "Löschen (Entf)", "Delete (Del)"],
  ["bulkClear", null, "Auswahl aufheben (Esc)", "Clear selection (Esc)"],
];

const READER_EMPTY_HINT = [
  "Tastenkürzel: <code>Strg+K</code> Befehle, <code>J</code>/<code>K</code> navigieren, <code>R</code> antworten, <code>E</code> archivieren, <code>C</code> neu, <code>/</code> suchen.",
  "Shortcuts: <code>Ctrl+K</code> commands, <code>J</code>/<code>K</code> navigate, <code>R</code> reply, <code>E</code> archive, <code>C</code> compose, <code>/</code> search.",
];

const textOf = (key, de, en) => (key ? translateKey(key, pickText(de, en)) : pickText(de, en));

export function relabelStaticShell() {
  const doc = globalThis.document;
  if (!doc?.getElementById("appRail")) return;
  const byId = (id) => doc.getElementById(id);
  const setText = (el, text) => {
    if (el) el.textContent = text;
  };

  for (const [tab, key, de, en, tipDe, tipEn] of RAIL_TABS) {
    const button = doc.querySelector(`#appRail [data-tab="${tab}"]`);
    if (!button) continue;
    setText(button.querySelector(".bv-rail-lbl"), translateKey(key, pickText(de, en)));
    button.title = pickText(tipDe, tipEn);
  }
  for (const [id, key, de, en] of BUTTON_LABELS) setText(byId(id)?.querySelector(".bv-rail-lbl, .bv-btn-lbl"), textOf(key, de, en));
  for (const [id, key, de, en] of SHELL_LABELS) setText(byId(id), textOf(key, de, en));
  for (const [id, key, de, en] of SHELL_TOOLTIPS) {
    const el = byId(id);
    if (el) el.title = textOf(key, de, en);
  }

  const dark = doc.documentElement.getAttribute("data-theme") === "dark";
  setText(byId("railThemeLabel"), dark ? textOf("desktop.light", "Hell", "Light") : textOf("desktop.dark", "Dunkel", "Dark"));

  for (const [value, key, de, en] of SORT_OPTIONS) setText(doc.querySelector(`#mailSortSelect option[value="${value}"]`), textOf(key, de, en));
  for (const [value, key, de, en] of FILTER_CHIPS) setText(doc.querySelector(`#filterPills [data-filter="${value}"]`), textOf(key, de, en));
  for (const [value, key, de, en] of FOCUSED_TABS) setText(doc.querySelector(`#focusedInboxBar [data-focused-tab="${value}"]`), textOf(key, de, en));

  // Only the idle text: a live sync status must not be overwritten.
  const status = byId("syncStatusText");
  if (status && ["", "Aktuell", "Up to date"].includes(status.textContent.trim())) status.textContent = textOf("desktop.upToDate", "Aktuell", "Up to date");

  const search = byId("globalSearchInput");
  if (search) search.placeholder = textOf("desktop.searchPlaceholder", "E-Mails durchsuchen ...", "Search emails ...");
  const password = byId("unlockPasswordInput");
  if (password) password.placeholder = textOf("desktop.masterPasswordPh", "Master-Passwort eingeben ...", "Enter master password ...");
  byId("unifiedSourceBar")?.setAttribute("aria-label", pickText("Posteingang filtern", "Filter inbox"));
  byId("messageList")?.setAttribute("aria-label", pickText("Nachrichtenliste", "Message list"));
  const hint = byId("readerEmptyHint");
  // A fixed text of our own, no outside value: markup is safe here.
  if (hint) hint.innerHTML = pickText(...READER_EMPTY_HINT);
}

// ---------------------------------------------------------------------------
// Mail HTML sanitiser. Received markup is cleaned on a parsed document that is never
// attached (nothing loads, nothing runs), and is checked once more when it is shown,
// because parsing the cleaned text again can build what the first parse did not.

const KEPT_TAGS = new Set(
  ("a abbr address article aside b bdi bdo big blockquote br caption center cite code col colgroup dd del " +
    "details dfn dir div dl dt em figcaption figure font footer h1 h2 h3 h4 h5 h6 header hr i img ins kbd li " +
    "main mark nav ol p pre q s samp section small span strike strong sub summary sup table tbody td tfoot th " +
    "thead time tr tt u ul var wbr").split(" "),
);
const REMOVED_TAGS = new Set(
  ("script style iframe frame frameset object embed applet form input button textarea select option optgroup " +
    "fieldset meta base link svg math template noscript noembed noframes portal audio video source track " +
    "canvas dialog map area xmp plaintext title head marquee").split(" "),
);
const KEPT_ATTRIBUTES = new Set(
  ("href src alt title style dir lang align valign bgcolor width height border cellpadding cellspacing colspan " +
    "rowspan color face size start type role datetime").split(" "),
);
const KEPT_CSS_PROPERTIES = new Set(
  ("color background-color background background-image background-repeat background-size font font-family " +
    "font-size font-weight font-style font-variant line-height letter-spacing word-spacing word-break " +
    "overflow-wrap white-space text-align text-decoration text-indent text-transform vertical-align direction " +
    "display float clear box-sizing overflow overflow-x overflow-y width min-width max-width height min-height " +
    "max-height margin margin-top margin-right margin-bottom margin-left padding padding-top padding-right " +
    "padding-bottom padding-left border border-top border-right border-bottom border-left border-width " +
    "border-style border-color border-radius border-collapse border-spacing list-style list-style-type " +
    "table-layout opacity visibility").split(" "),
);
const KEPT_DISPLAY_VALUES = new Set(
  ("block inline inline-block table table-row table-cell table-header-group table-footer-group table-row-group " +
    "table-column table-column-group flex inline-flex grid list-item none contents").split(" "),
);
const FORBIDDEN_CSS_TOKENS = ["expression(", "javascript:", "vbscript:", "@import", "var(", "behavior", "-moz-binding"];
const BLOCKED_IMAGE_ALT = "[Externes Bild blockiert]";

// Blanks, tabs and line breaks inside a scheme must not hide it.
const stripControls = (value) => String(value).replace(/[\u0000-\u0020]/g, "");

function isRemoteReference(value) {
  const v = stripControls(value).toLowerCase();
  return v.startsWith("http://") || v.startsWith("https://") || v.startsWith("//");
}

function isSafeLinkTarget(raw) {
  const v = stripControls(raw);
  if (v === "" || v.startsWith("#")) return true;
  const lower = v.toLowerCase();
  if (lower.startsWith("//")) return false;
  if (lower.startsWith("https://") || lower.startsWith("http://")) {
    try {
      const { protocol } = new URL(v);
      return protocol === "https:" || protocol === "http:";
    } catch {
      return false;
    }
  }
  // A line break in the raw value could smuggle headers into the compose window.
  if (lower.startsWith("mailto:")) return v.length > "mailto:".length && !/[\r\n\0]/.test(raw);
  return false;
}

const DATA_IMAGE_SOURCE = /^data:image\/(?:png|jpe?g|gif|webp)(?:;base64)?,/;

function isSafeImageSource(raw) {
  const v = stripControls(raw).toLowerCase();
  if (v === "" || v.startsWith("//")) return false;
  return v.startsWith("https://") || v.startsWith("http://") || v.startsWith("cid:") || DATA_IMAGE_SOURCE.test(v);
}

export function isSafeDataImage(text) {
  return /^data:image\/(?:png|jpe?g|webp|gif);base64,[a-z0-9+/=\r\n]+$/i.test(String(text ?? "").trim());
}

// Chromium reads CSS function names in any case and with blanks before the parenthesis;
// the prefixed and unprefixed image-set and cross-fade all take image addresses.
const CSS_IMAGE_FUNCTION = /(?:url|image-set|cross-fade)\s*\(/i;
const CSS_SET_FUNCTION = /(?:image-set|cross-fade)\s*\(/i;

// True when every url( opening in the value is a whole call whose address is http(s).
function cssUrlsAreWebAddresses(value) {
  const opening = /url\s*\(/gi;
  while (opening.exec(value) !== null) {
    const rest = value.slice(opening.lastIndex);
    const call = /^\s*(?:"([^"]*)"|'([^']*)'|([^\s"'()]*))\s*\)/.exec(rest);
    if (!call) return false;
    const address = stripControls(call[1] ?? call[2] ?? call[3]).toLowerCase();
    if (!address.startsWith("http://") && !address.startsWith("https://")) return false;
    opening.lastIndex += call[0].length;
  }
  return true;
}

function sanitizeStyle(text, allowRemote) {
  let blocked = 0;
  const kept = [];
  const withoutComments = String(text).replace(/\/\*[\s\S]*?(?:\*\/|$)/g, "");
  for (const declaration of withoutComments.split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    const property = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).trim();
    if (!property || !value || !KEPT_CSS_PROPERTIES.has(property) || value.includes("\\")) continue;
    const lower = value.toLowerCase();
    if (FORBIDDEN_CSS_TOKENS.some((token) => lower.includes(token))) continue;
    // Negative margins pull content over the surrounding page (fake banners).
    if (property.startsWith("margin") && /(?:^|[\s,])-\s*\d/.test(value)) continue;
    if (property === "display" && !KEPT_DISPLAY_VALUES.has(lower)) continue;
    if (CSS_IMAGE_FUNCTION.test(value)) {
      if (!allowRemote) {
        blocked += 1;
        continue;
      }
      if (CSS_SET_FUNCTION.test(value) || !cssUrlsAreWebAddresses(value)) continue;
    }
    kept.push(`${property}: ${value}`);
  }
  return { style: kept.join("; "), blocked };
}

// Removes or rewrites the element's attributes in place; answers the blocked count.
function sanitizeAttributes(element, allowRemote) {
  if (!element.hasAttributes()) return 0;
  let blocked = 0;
  let imageBlocked = false;
  const tag = element.localName;
  // Attribute names and values as strings: Attr nodes are costly to create.
  for (const attributeName of element.getAttributeNames()) {
    const name = attributeName.toLowerCase();
    const raw = element.getAttribute(attributeName);
    const value = raw.trim();
    let kept = null;
    if (name === "srcset") {
      if (!allowRemote && value) blocked += 1;
    } else if (name === "background") {
      if (!allowRemote && isRemoteReference(value)) blocked += 1;
    } else if (!KEPT_ATTRIBUTES.has(name)) {
      // dropped
    } else if (name === "href") {
      if (tag === "a" && isSafeLinkTarget(raw)) kept = value;
    } else if (name === "src") {
      if (tag !== "img") {
        // src belongs to images only
      } else if (!isRemoteReference(value)) {
        if (isSafeImageSource(value)) kept = value;
      } else if (!allowRemote) {
        blocked += 1;
        imageBlocked = true;
      } else if (!stripControls(value).startsWith("//")) {
        kept = value;
      }
    } else if (name === "style") {
      const clean = sanitizeStyle(value, allowRemote);
      blocked += clean.blocked;
      if (clean.style) kept = clean.style;
    } else {
      kept = value;
    }
    if (kept === null) element.removeAttribute(attributeName);
    else if (kept !== raw) element.setAttribute(attributeName, kept);
  }
  if (imageBlocked) {
    element.setAttribute("data-blocked-src", "1");
    if (!element.getAttribute("alt")) element.setAttribute("alt", BLOCKED_IMAGE_ALT);
  }
  const href = element.getAttribute("href");
  if (href !== null && href !== "" && !href.startsWith("#")) {
    element.setAttribute("target", "_blank");
    element.setAttribute("rel", "noopener noreferrer");
  }
  return blocked;
}

const sanitizerMemo = new Map();
const MEMO_LIMIT = 20;

function memoKey(text, allowRemote) {
  const length = text.length;
  const step = length <= 4095 ? 1 : Math.floor(length / 2048);
  let hash = 0x811c9dc5;
  for (let i = 0; i < length; i += step) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return `${allowRemote ? "1" : "0"}:${length}:${hash}:${text.slice(0, 64)}`;
}

export function clearSanitizerCache() {
  sanitizerMemo.clear();
}

export function sanitizeMailHtml(html, allowRemote) {
  const text = String(html ?? "");
  const remote = allowRemote === true;
  const key = memoKey(text, remote);
  const hit = sanitizerMemo.get(key);
  if (hit && hit.text === text && hit.remote === remote) {
    sanitizerMemo.delete(key);
    sanitizerMemo.set(key, hit);
    return hit.result;
  }

  const body = new DOMParser().parseFromString(text, "text/html").body;
  let blockedRemoteImages = 0;
  // A frameset document has no body: nothing of it is shown.
  const elements = body?.localName === "body" ? Array.from(body.querySelectorAll("*")) : [];
  for (const element of elements) {
    if (!element.isConnected) continue;
    const tag = element.localName;
    if (REMOVED_TAGS.has(tag)) {
      element.remove();
    } else if (!KEPT_TAGS.has(tag)) {
      element.replaceWith(...element.childNodes);
    } else {
      blockedRemoteImages += sanitizeAttributes(element, remote);
    }
  }
  const result = Object.freeze({ html: body?.localName === "body" ? body.innerHTML : "", blockedRemoteImages });

  sanitizerMemo.delete(key);
  sanitizerMemo.set(key, { text, remote, result });
  if (sanitizerMemo.size > MEMO_LIMIT) sanitizerMemo.delete(sanitizerMemo.keys().next().value);
  return result;
}

const CHECKED_EXTRA_ATTRIBUTES = new Set(["target", "rel", "data-blocked-src"]);

// The second look at already sanitised markup, on what a fresh parse built: kept tags
// only, known attributes only, and every address and style passing its test again.
function attributePassesAgain(element, name, value) {
  if (name === "href") return element.localName === "a" && isSafeLinkTarget(value);
  if (name === "src") {
    if (element.localName !== "img") return false;
    return isRemoteReference(value) ? !stripControls(value).startsWith("//") : isSafeImageSource(value);
  }
  if (name === "style") return sanitizeStyle(value, true).style === value;
  if (name === "target") return value === "_blank";
  if (name === "rel") return value === "noopener noreferrer";
  if (name === "data-blocked-src") return value === "1";
  return KEPT_ATTRIBUTES.has(name);
}

// Parses sanitised markup into an inert template, removes whatever fails the second
// check, and only then moves the nodes into `target`. Answers how many elements or
// attributes it had to remove (0 for anything sanitizeMailHtml produced).
export function insertCheckedHtml(target, markup) {
  const template = document.createElement("template");
  template.innerHTML = String(markup ?? "");
  let removed = 0;
  for (const element of Array.from(template.content.querySelectorAll("*"))) {
    if (!template.content.contains(element)) continue;
    if (!KEPT_TAGS.has(element.localName) || element.namespaceURI !== "http://www.w3.org/1999/xhtml") {
      element.remove();
      removed += 1;
      continue;
    }
    for (const attributeName of element.getAttributeNames()) {
      const name = attributeName.toLowerCase();
      if (!(KEPT_ATTRIBUTES.has(name) || CHECKED_EXTRA_ATTRIBUTES.has(name)) || !attributePassesAgain(element, name, element.getAttribute(attributeName))) {
        element.removeAttribute(attributeName);
        removed += 1;
      }
    }
  }
  target.append(template.content);
  return removed;
}

const MAIL_SHADOW_STYLE = `
:host { display: block; position: relative; contain: layout paint; overflow: hidden; color: inherit; font: inherit; line-height: 1.55; overflow-wrap: anywhere; word-break: break-word; }
img { max-width: 100%; height: auto; }
img[width="1"][height="1"], img[width="0"], img[height="0"] { display: none !important; }
table { max-width: 100%; border-collapse: collapse; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; font-family: ui-monospace, "DejaVu Sans Mono", "Liberation Mono", Consolas, monospace; font-size: 13px; margin: 0; }
blockquote { margin: 8px 0; padding-left: 12px; border-left: 3px solid rgba(128, 128, 128, 0.35); opacity: 0.9; }
a[href] { color: #2563b0; text-decoration: underline; cursor: pointer; }
[data-blocked-src] { display: inline-block; padding: 3px 8px; border: 1px dashed #888; border-radius: 6px; font-size: 12px; opacity: 0.75; }
`;

export function renderMailHtml(host, html, onLink) {
  const root = host.shadowRoot ?? host.attachShadow({ mode: "open" });
  const style = document.createElement("style");
  style.textContent = MAIL_SHADOW_STYLE;
  const container = document.createElement("div");
  container.className = "bv-shadow-email";
  insertCheckedHtml(container, html);
  const follow = (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || !container.contains(link)) return;
    const href = link.getAttribute("href").trim();
    if (href === "" || href.startsWith("#")) return;
    event.preventDefault();
    if (event.type === "click" && typeof onLink === "function") onLink(href);
  };
  container.addEventListener("click", follow);
  // A middle click would open the link in a window of its own.
  container.addEventListener("auxclick", follow);
  root.replaceChildren(style, container);
}

// ---------------------------------------------------------------------------
// Icons: the application's line drawings on a 24 by 24 grid, stroked in the text colour.

const FOLDER_SHAPE = '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>';
const FILE_SHAPE = '<path d="M6 2h8l5 5v13a2 2 0 0 1-2 2H6a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1z"/><path d="M14 2v5h5"/>';
const CIRCLE_SHAPE = '<circle cx="12" cy="12" r="9"/>';
const LINES = (d) => `<path d="${d}"/>`;

const ICONS = Object.freeze({
  __proto__: null,
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3.5 7 8.5 6 8.5-6"/>',
  chat: '<path d="M21 11.5a8 8 0 0 1-11.7 7.1L4 20l1.3-4.6A8 8 0 1 1 21 11.5z"/>',
  teamInbox: '<path d="M22 13h-5l-2 3H9l-2-3H2"/><path d="M5.5 6h13L22 13v5a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2v-5z"/><path d="M9 10h6M10.5 3h3"/>',
  calendar: '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18M8 3v4M16 3v4"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4 3.6-7 8-7s8 3 8 7"/>',
  users: '<circle cx="9" cy="8" r="3.5"/><path d="M2 20c0-3.5 3-6 7-6s7 2.5 7 6"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14.2c2.4.7 4 2.8 4 5.8"/>',
  checkSquare: '<rect x="3" y="3" width="18" height="18" rx="3"/><path d="m8 12 3 3 5-6"/>',
  note: '<path d="M4 5a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v9l-6 6H5a1 1 0 0 1-1-1z"/><path d="M14 20v-5a1 1 0 0 1 1-1h5M8 9h8"/>',
  cloud: '<path d="M7 19a5 5 0 0 1-.6-10A6.5 6.5 0 0 1 18.8 9.5 4.8 4.8 0 0 1 18 19z"/>',
  poll: '<path d="M4 20h16"/><rect x="5" y="11" width="3" height="6" rx=".5"/><rect x="10.5" y="5" width="3" height="12" rx=".5"/><rect x="16" y="8" width="3" height="9" rx=".5"/>',
  video: '<rect x="2" y="6" width="14" height="12" rx="2"/><path d="m16 10 6-3.5v11L16 14z"/>',
  hash: LINES("M4 9h16M4 15h16M10 3 8 21M16 3l-2 18"),
  pin: '<path d="M9 3h6l-1 6 4 4H6l4-4z"/><path d="M12 13v8"/>',
  thread: '<path d="M3 5a1 1 0 0 1 1-1h11a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H8l-5 3.5z"/><path d="M19 8h1a1 1 0 0 1 1 1v11l-4-3h-6a1 1 0 0 1-1-1v-1"/>',
  thumbsUp: '<path d="M7 10v11H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z"/><path d="M7 10l4-7a3 3 0 0 1 3 3v3h5a2 2 0 0 1 2 2.3l-1.3 7.4A2 2 0 0 1 17.7 21H7"/>',
  copy: '<rect x="8" y="8" width="13" height="13" rx="2"/><path d="M16 8V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h3"/>',
  link: '<path d="M10 14a4.2 4.2 0 0 0 6 0l3.5-3.5a4.2 4.2 0 0 0-6-6L12 6"/><path d="M14 10a4.2 4.2 0 0 0-6 0l-3.5 3.5a4.2 4.2 0 0 0 6 6L12 18"/>',
  folderPlus: `${FOLDER_SHAPE}<path d="M12 10v6M9 13h6"/>`,
  folderMove: `${FOLDER_SHAPE}<path d="M8 13h8M13 10l3 3-3 3"/>`,
  file: FILE_SHAPE,
  clipboard: '<rect x="5" y="4" width="14" height="18" rx="2"/><rect x="9" y="2" width="6" height="4" rx="1"/><path d="M9 12h6M9 16h4"/>',
  info: `${CIRCLE_SHAPE}<path d="M12 11v6M12 7.5v.01"/>`,
  settings: '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="7"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-4-4"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.4-4.8L4 8"/><path d="M4 3v5h5"/><path d="M4 13a8 8 0 0 0 14.4 4.8L20 16"/><path d="M20 21v-5h-5"/>',
  edit: '<path d="M11 4H5a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2h13a2 2 0 0 0 2-2v-6"/><path d="M18.5 2.5a2.1 2.1 0 0 1 3 3L12 15l-4 1 1-4z"/>',
  plus: LINES("M12 5v14M5 12h14"),
  x: LINES("M6 6l12 12M18 6 6 18"),
  moon: '<path d="M20 14.5A8.5 8.5 0 1 1 9.5 4a6.8 6.8 0 0 0 10.5 10.5z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
  globe: `${CIRCLE_SHAPE}<path d="M3 12h18"/><path d="M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z"/>`,
  globeOff: `${CIRCLE_SHAPE}<path d="M3 12h9M12 3c2.5 2.5 3.8 5.5 3.8 9M3 3l18 18"/>`,
  inbox: '<path d="M22 12h-6l-2 3h-4l-2-3H2"/><path d="M5.5 5h13L22 12v6a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2v-6z"/>',
  send: '<path d="M22 2 11 13"/><path d="M22 2 15 22l-4-9-9-4z"/>',
  archive: '<rect x="2" y="3" width="20" height="5" rx="1"/><path d="M4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8M10 12h4"/>',
  trash: LINES("M3 6h18M8 6V4h8v2M6 6l1 15h10l1-15M10 11v6M14 11v6"),
  star: '<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3l-5.6 2.9 1.1-6.2L3 9.6l6.2-.9z"/>',
  reply: '<path d="M9 14 4 9l5-5"/><path d="M4 9h10a6 6 0 0 1 6 6v4"/>',
  replyAll: '<path d="M7 14 2 9l5-5"/><path d="M12 14 7 9l5-5"/><path d="M7 9h8a6 6 0 0 1 6 6v4"/>',
  forward: '<path d="m15 14 5-5-5-5"/><path d="M20 9H10a6 6 0 0 0-6 6v4"/>',
  external: '<path d="M14 3h7v7M21 3l-9 9"/><path d="M19 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h5"/>',
  paperclip: LINES("M21 11.5 12.5 20a5 5 0 0 1-7-7L14 4.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.7-7.7"),
  shield: LINES("M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5z"),
  fileText: `${FILE_SHAPE}<path d="M9 13h6M9 17h6M9 9h1"/>`,
  download: LINES("M12 3v12M7 10l5 5 5-5M4 20h16"),
  upload: LINES("M12 15V3M7 8l5-5 5 5M4 20h16"),
  folder: FOLDER_SHAPE,
  clock: `${CIRCLE_SHAPE}<path d="M12 7v5l3 2"/>`,
  printer: '<path d="M6 9V3h12v6"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M6 14h12v7H6z"/>',
  mailOpen: '<path d="M3 10 12 4l9 6v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/><path d="m3 10 9 6 9-6"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  unlock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.7-1.5"/>',
  key: '<circle cx="7.5" cy="15.5" r="4.5"/><path d="m10.7 12.3 9.3-9.3M16 7l3 3M18.5 4.5l2 2"/>',
  fingerprint: LINES("M12 11v3a8 8 0 0 1-2 5.5M8.3 8.7A5 5 0 0 1 17 12v2a13 13 0 0 1-1 5M5 12a7 7 0 0 1 12.5-4.4M7.6 14.5A12 12 0 0 1 7 18M20 12v1.5"),
  check: LINES("m4 12 5 5L20 6"),
  arrowUp: LINES("M12 20V4M5 11l7-7 7 7"),
  alertTriangle: '<path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 17v.01"/>',
  userPlus: '<circle cx="9" cy="8" r="4"/><path d="M2 21c0-4 3.1-7 7-7s7 3 7 7"/><path d="M19 8v6M16 11h6"/>',
  sidebar: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16"/>',
  command: LINES("M9 9V6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z"),
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  grid: '<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><rect x="14" y="14" width="7" height="7" rx="1"/>',
  list: LINES("M9 6h12M9 12h12M9 18h12M4 6h.01M4 12h.01M4 18h.01"),
  columns: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16M15 4v16"/>',
  history: LINES("M3 12a9 9 0 1 0 2.6-6.4L3 8M3 3v5h5M12 7v5l4 2"),
  quote: LINES("M3 18c2.5-1 4-3.5 4-6.5V7H3v5h4M14 18c2.5-1 4-3.5 4-6.5V7h-4v5h4"),
  code: LINES("m8 7-5 5 5 5M16 7l5 5-5 5M14 4l-4 16"),
  chevronLeft: LINES("m15 18-6-6 6-6"),
  chevronRight: LINES("m9 18 6-6-6-6"),
  chevronDown: LINES("m6 9 6 6 6-6"),
  arrowRight: LINES("M4 12h16M13 5l7 7-7 7"),
  mapPin: '<path d="M12 22s7-6.2 7-12a7 7 0 0 0-14 0c0 5.8 7 12 7 12z"/><circle cx="12" cy="10" r="2.5"/>',
  repeat: LINES("M17 2l4 4-4 4M3 11V9a3 3 0 0 1 3-3h15M7 22l-4-4 4-4M21 13v2a3 3 0 0 1-3 3H3"),
  phone: LINES("M5 3h4l2 5-2.5 1.5a11 11 0 0 0 6 6L16 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 5a2 2 0 0 1 2-2z"),
  building: '<rect x="4" y="2" width="16" height="20" rx="1"/><path d="M9 22v-4h6v4M8 6h.01M12 6h.01M16 6h.01M8 10h.01M12 10h.01M16 10h.01M8 14h.01M12 14h.01M16 14h.01"/>',
  logOut: '<path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4"/><path d="m16 17 5-5-5-5M21 12H9"/>',
  sparkles: LINES("M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8zM18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z"),
  monitor: '<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/>',
  palette: '<path d="M12 3a9 9 0 0 0 0 18c1 0 1.7-.8 1.7-1.6 0-.5-.2-.8-.5-1.2s-.5-.7-.5-1.2c0-.9.8-1.7 1.7-1.7H16a5 5 0 0 0 5-5c0-4-4-7.3-9-7.3z"/><circle cx="7.5" cy="11" r="1"/><circle cx="10" cy="7" r="1"/><circle cx="15" cy="7.5" r="1"/>',
  tag: '<path d="M3 12V4a1 1 0 0 1 1-1h8l9 9-9 9z"/><circle cx="7.5" cy="7.5" r="1.5"/>',
  layers: LINES("m12 2 9 5-9 5-9-5zM3 12l9 5 9-5M3 16.5l9 5 9-5"),
  database: '<ellipse cx="12" cy="5" rx="8" ry="3"/><path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"/>',
  sliders: LINES("M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6"),
  layout: '<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M3 9h18M9 21V9"/>',
  table: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 10h18M3 15h18M10 10v10"/>',
  pencil: LINES("M17 3a2.8 2.8 0 0 1 4 4L7.5 20.5 2 22l1.5-5.5zM15 5l4 4"),
  share: '<circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/><circle cx="18" cy="19" r="3"/><path d="m8.6 13.5 6.8 4M15.4 6.5l-6.8 4"/>',
  filter: LINES("M3 4h18l-7 8.5V19l-4 2v-8.5z"),
  mic: '<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0M12 17v5M8 22h8"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="2"/>',
  volume: LINES("M11 5 6 9H2v6h4l5 4zM15.5 8.5a5 5 0 0 1 0 7M19 5a10 10 0 0 1 0 14"),
  bell: LINES("M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9M10.3 21a1.9 1.9 0 0 0 3.4 0"),
  bellOff: LINES("M8.7 3.2A6 6 0 0 1 18 8c0 3.5.8 5.8 1.6 7.2M17 17H3s3-2 3-9c0-.7.1-1.3.3-1.9M10.3 21a1.9 1.9 0 0 0 3.4 0M2 2l20 20"),
  smile: `${CIRCLE_SHAPE}<path d="M8 14s1.5 2 4 2 4-2 4-2M9 9h.01M15 9h.01"/>`,
  camera: '<path d="M3 8a2 2 0 0 1 2-2h2.5L9 4h6l1.5 2H19a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3.5"/>',
  languages: LINES("M4 5h8M8 3v2M6 5c0 4 3 7 6 8M10 5c0 4-3 7-6 8M12 21l4.5-10 4.5 10M13.8 17h5.4"),
  ban: `${CIRCLE_SHAPE}<path d="m5.6 5.6 12.8 12.8"/>`,
  sweep: LINES("M20 3l-7.5 7.5M9.5 9.5l5 5M9.5 9.5C6.5 9 4 11 3 14l7 7c3-1 5-3.5 4.5-6.5M6 16.5 8.5 14M8.5 19.5 11 17"),
  checkCircle: `${CIRCLE_SHAPE}<path d="m8 12 3 3 5-6"/>`,
  xCircle: `${CIRCLE_SHAPE}<path d="m9 9 6 6M15 9l-6 6"/>`,
  helpCircle: `${CIRCLE_SHAPE}<path d="M9.5 9a2.5 2.5 0 0 1 4.9.8c0 1.7-2.4 2.2-2.4 3.7M12 17v.01"/>`,
  image: '<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="m21 15-5-5L5 21"/>',
  folderOpen: LINES("M3 19V6a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v2M3 19l3-8h16l-3 8z"),
  bug: '<rect x="7" y="8" width="10" height="13" rx="5"/><path d="M9 8a3 3 0 0 1 6 0M12 12v9M3 13h4M17 13h4M4 7l3 2M20 7l-3 2M4 20l3-2.5M20 20l-3-2.5"/>',
  undo: LINES("M9 14 4 9l5-5M4 9h11a5 5 0 0 1 0 10h-4"),
  redo: LINES("m15 14 5-5-5-5M20 9H9a5 5 0 0 0 0 10h4"),
  bold: LINES("M7 4h6a4 4 0 0 1 0 8H7zM7 12h7a4 4 0 0 1 0 8H7z"),
  italic: LINES("M10 4h9M5 20h9M15 4 9 20"),
  underline: LINES("M7 4v6a5 5 0 0 0 10 0V4M5 21h14"),
  strikethrough: LINES("M17 7.5C16.4 5.5 14.5 4 12 4 9 4 7 5.6 7 8c0 1.6 1 2.6 2.6 3.3M4 12h16M15.5 14.5c1 .7 1.5 1.6 1.5 2.7 0 2.2-2.2 3.8-5 3.8-2.6 0-4.6-1.4-5.2-3.4"),
  listOrdered: LINES("M10 6h11M10 12h11M10 18h11M4 4h1v5M4 9h2M4 14.5a1.5 1.5 0 0 1 3 0c0 1.5-3 2-3 4.5h3"),
  alignLeft: LINES("M3 6h18M3 10h12M3 14h18M3 18h12"),
  alignCenter: LINES("M3 6h18M6 10h12M3 14h18M6 18h12"),
  alignRight: LINES("M3 6h18M9 10h12M3 14h18M9 18h12"),
  indentIncrease: LINES("M3 5h18M11 10h10M11 14h10M3 19h18M3 9l4 3-4 3"),
  indentDecrease: LINES("M3 5h18M11 10h10M11 14h10M3 19h18M7 9l-4 3 4 3"),
  highlighter: LINES("M14.5 3.5l6 6L11 19H5v-6zM9 9.5l5.5 5.5M3 21h8"),
  removeFormat: LINES("M4 7V5h14v2M11 5 8 19M6 19h5M15 14l6 6M21 14l-6 6"),
});

export function iconSvg(name, size = 16) {
  const inner = typeof name === "string" && Object.hasOwn(ICONS, name) ? ICONS[name] : ICONS.folder;
  const n = Number(size);
  const px = Number.isFinite(n) && n > 0 ? n : 16;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 24 24" fill="none" ` +
    `stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${inner}</svg>`
  );
}

export function renderIcons(root = document) {
  for (const placeholder of root.querySelectorAll("[data-icon]")) {
    const size = placeholder.hasAttribute("data-size") ? placeholder.getAttribute("data-size") : 16;
    placeholder.innerHTML = iconSvg(placeholder.getAttribute("data-icon"), size);
  }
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
  wallpaperCatalogLoad ??= import("./wallpaperCatalog.js").then((module) => (wallpaperCatalog = module));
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

let sentWindowScheme = null;

// Turns the settings into the root's attributes and custom properties. Without `full`
// (compose and reader windows) only the scheme and the accent; with it also the
// wallpaper, the surfaces, the layout attributes and the rail.
export function applyTheme(settings, full = true) {
  const root = document.documentElement;
  const dark = settings?.theme === "dark" || (settings?.theme === "system" && prefersDark());
  root.setAttribute("data-theme", dark ? "dark" : "light");
  // The next page of this profile starts in this scheme (earlyTheme.js).
  try {
    localStorage.setItem("bv_theme_scheme", dark ? "dark" : "light");
  } catch {
    // No storage: the next page starts light until its settings arrive.
  }
  // The windows show the same background before their pages have drawn (the main
  // window's page speaks for all of them).
  if (full && sentWindowScheme !== dark && globalThis.__bvHost) {
    sentWindowScheme = dark;
    invokeCommand("shell:window_scheme", { dark }).catch(() => {});
  }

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
