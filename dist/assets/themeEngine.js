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
