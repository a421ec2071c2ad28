#include "commands/command_table.h"

#include <algorithm>
#include <array>

#include "app/dispatcher.h"
#include "commands/account_commands.h"
#include "commands/app_commands.h"
#include "commands/attachment_commands.h"
#include "commands/calendar_commands.h"
#include "commands/chat_commands.h"
#include "commands/clipboard_commands.h"
#include "commands/compose_commands.h"
#include "commands/contact_commands.h"
#include "commands/crypto_key_commands.h"
#include "commands/diagnostics_commands.h"
#include "commands/encryption_commands.h"
#include "commands/folder_commands.h"
#include "commands/groupware_file_commands.h"
#include "commands/label_commands.h"
#include "commands/message_commands.h"
#include "commands/message_edit_commands.h"
#include "commands/message_file_commands.h"
#include "commands/note_commands.h"
#include "commands/outbox_commands.h"
#include "commands/pst_commands.h"
#include "commands/server_api_commands.h"
#include "commands/settings_commands.h"
#include "commands/snooze_commands.h"
#include "commands/sync_commands.h"
#include "commands/task_commands.h"
#include "commands/update_commands.h"
#include "commands/wallpaper_commands.h"
#include "commands/window_commands.h"
#include "diagnostics/support_report.h"
#include "groupware/groupware_records.h"
#include "store/accounts.h"
#include "store/compose_request.h"

namespace bv {
namespace {

// Argument lists, in decoding order.
constexpr ArgSpec k_sync_unread_badge[] = {{"count", ArgType::i64}};
constexpr ArgSpec k_save_settings[] = {{"settings", ArgType::record, "AppSettings"}};
constexpr ArgSpec k_open_compose_window[] = {{"accountId", ArgType::opt_text}, {"replyToMessageId", ArgType::opt_text}, {"mode", ArgType::opt_text}, {"to", ArgType::opt_text}, {"subject", ArgType::opt_text}};
constexpr ArgSpec k_open_reader_window[] = {{"messageId", ArgType::text}, {"title", ArgType::opt_text}};
constexpr ArgSpec k_unlock_local_encryption[] = {{"password", ArgType::secret_text}};
constexpr ArgSpec k_enable_local_encryption[] = {{"password", ArgType::secret_text}};
constexpr ArgSpec k_disable_local_encryption[] = {{"currentPassword", ArgType::secret_text}};
constexpr ArgSpec k_change_local_encryption_password[] = {{"currentPassword", ArgType::secret_text}, {"newPassword", ArgType::secret_text}};
constexpr ArgSpec k_add_account[] = {{"input", ArgType::record, "AccountInput"}};
constexpr ArgSpec k_discover_account[] = {{"emailOrHost", ArgType::text}};
constexpr ArgSpec k_delete_account[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_list_folders[] = {{"accountId", ArgType::opt_text}};
constexpr ArgSpec k_create_folder[] = {{"accountId", ArgType::text}, {"name", ArgType::text}, {"parentFolderId", ArgType::opt_text}};
constexpr ArgSpec k_rename_folder[] = {{"folderId", ArgType::text}, {"newName", ArgType::text}};
constexpr ArgSpec k_move_folder_parent[] = {{"folderId", ArgType::text}, {"newParentFolderId", ArgType::opt_text}};
constexpr ArgSpec k_delete_folder[] = {{"folderId", ArgType::text}};
constexpr ArgSpec k_empty_folder[] = {{"folderId", ArgType::text}};
constexpr ArgSpec k_mark_folder_all_read[] = {{"folderId", ArgType::text}};
constexpr ArgSpec k_list_messages[] = {{"folderId", ArgType::opt_text}, {"unifiedInbox", ArgType::boolean}, {"filter", ArgType::opt_text}, {"sort", ArgType::opt_text}, {"limit", ArgType::opt_i64}, {"offset", ArgType::opt_i64}};
constexpr ArgSpec k_search_messages[] = {{"query", ArgType::text}, {"limit", ArgType::opt_i64}};
constexpr ArgSpec k_get_message_detail[] = {{"messageId", ArgType::text}};
constexpr ArgSpec k_set_message_flags[] = {{"messageId", ArgType::text}, {"isRead", ArgType::opt_boolean}, {"isFlagged", ArgType::opt_boolean}};
constexpr ArgSpec k_set_message_labels[] = {{"messageId", ArgType::text}, {"labels", ArgType::text_list}};
constexpr ArgSpec k_move_message_to_folder[] = {{"messageId", ArgType::text}, {"targetFolderId", ArgType::text}};
constexpr ArgSpec k_move_message_special[] = {{"messageId", ArgType::text}, {"specialUse", ArgType::text}};
constexpr ArgSpec k_delete_message[] = {{"messageId", ArgType::text}};
constexpr ArgSpec k_snooze_message[] = {{"messageId", ArgType::text}, {"untilUtc", ArgType::text}};
constexpr ArgSpec k_unsnooze_message[] = {{"messageId", ArgType::text}};
constexpr ArgSpec k_pick_and_import_eml_or_mbox[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_pick_and_export_eml[] = {{"messageId", ArgType::text}, {"suggestedName", ArgType::opt_text}};
constexpr ArgSpec k_send_or_queue_email[] = {{"req", ArgType::record, "ComposeRequest"}};
constexpr ArgSpec k_send_reader_quick_reply[] = {{"messageId", ArgType::text}, {"textBody", ArgType::text}};
constexpr ArgSpec k_pick_and_save_attachment[] = {{"attachmentId", ArgType::text}, {"suggestedName", ArgType::opt_text}};
constexpr ArgSpec k_get_attachment_base64[] = {{"attachmentId", ArgType::text}};
constexpr ArgSpec k_delete_outbox_item[] = {{"id", ArgType::text}};
constexpr ArgSpec k_sync_account[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_bv_api_request[] = {{"accountId", ArgType::text}, {"method", ArgType::text}, {"path", ArgType::text}, {"body", ArgType::opt_json}};
constexpr ArgSpec k_bv_download_base64[] = {{"accountId", ArgType::text}, {"apiPath", ArgType::text}};
constexpr ArgSpec k_bv_upload_bytes_base64[] = {{"accountId", ArgType::text}, {"spaceId", ArgType::text}, {"remotePath", ArgType::text}, {"contentType", ArgType::text}, {"contentBase64", ArgType::text}};
constexpr ArgSpec k_pick_and_download_space_file[] = {{"accountId", ArgType::text}, {"apiPath", ArgType::text}, {"suggestedName", ArgType::opt_text}};
constexpr ArgSpec k_pick_and_upload_space_files[] = {{"accountId", ArgType::text}, {"spaceId", ArgType::text}, {"folderPath", ArgType::text}};
constexpr ArgSpec k_save_attachment_to_cloud_files[] = {{"attachmentId", ArgType::text}};
constexpr ArgSpec k_open_meeting_window[] = {{"url", ArgType::text}, {"title", ArgType::opt_text}};
constexpr ArgSpec k_bv_chat_list_cached_channels[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_bv_chat_cache_channels[] = {{"accountId", ArgType::text}, {"channels", ArgType::json_list}};
constexpr ArgSpec k_bv_chat_list_cached_messages[] = {{"accountId", ArgType::text}, {"channelId", ArgType::text}};
constexpr ArgSpec k_bv_chat_cache_messages[] = {{"accountId", ArgType::text}, {"channelId", ArgType::text}, {"messages", ArgType::json_list}};
constexpr ArgSpec k_crypto_generate_pgp[] = {{"accountId", ArgType::opt_text}, {"displayName", ArgType::text}, {"email", ArgType::text}};
constexpr ArgSpec k_crypto_import_pgp[] = {{"accountId", ArgType::opt_text}, {"armored", ArgType::secret_text}, {"emailOverride", ArgType::opt_text}};
constexpr ArgSpec k_crypto_lookup_wkd[] = {{"email", ArgType::text}};
constexpr ArgSpec k_crypto_import_smime_cert[] = {{"accountId", ArgType::opt_text}, {"pemOrBase64", ArgType::text}};
constexpr ArgSpec k_crypto_import_smime_p12[] = {{"accountId", ArgType::opt_text}, {"p12Base64", ArgType::text}, {"passphrase", ArgType::secret_text}};
constexpr ArgSpec k_pick_and_import_smime_p12[] = {{"accountId", ArgType::opt_text}, {"passphrase", ArgType::secret_text}};
constexpr ArgSpec k_crypto_set_default_key[] = {{"id", ArgType::text}};
constexpr ArgSpec k_crypto_delete_key[] = {{"id", ArgType::text}};
constexpr ArgSpec k_crypto_check_recipients[] = {{"fromEmail", ArgType::text}, {"recipients", ArgType::text_list}};
constexpr ArgSpec k_save_event[] = {{"event", ArgType::record, "CalendarEvent"}};
constexpr ArgSpec k_delete_event[] = {{"id", ArgType::text}};
constexpr ArgSpec k_pick_and_import_ics[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_list_contacts[] = {{"query", ArgType::opt_text}};
constexpr ArgSpec k_list_contacts_light[] = {{"query", ArgType::opt_text}};
constexpr ArgSpec k_save_contact[] = {{"contact", ArgType::record, "Contact"}};
constexpr ArgSpec k_delete_contact[] = {{"id", ArgType::text}};
constexpr ArgSpec k_pick_and_import_vcf[] = {{"accountId", ArgType::text}};
constexpr ArgSpec k_save_task[] = {{"task", ArgType::record, "TaskItem"}};
constexpr ArgSpec k_delete_task[] = {{"id", ArgType::text}};
constexpr ArgSpec k_list_notes[] = {{"query", ArgType::opt_text}};
constexpr ArgSpec k_save_note[] = {{"note", ArgType::record, "NoteItem"}};
constexpr ArgSpec k_delete_note[] = {{"id", ArgType::text}};
constexpr ArgSpec k_pst_close_archive[] = {{"archiveId", ArgType::text}};
constexpr ArgSpec k_pst_list_items[] = {{"archiveId", ArgType::text}, {"folderNid", ArgType::u32}, {"query", ArgType::opt_text}, {"limit", ArgType::opt_u64}, {"offset", ArgType::opt_u64}, {"showHidden", ArgType::opt_boolean}};
constexpr ArgSpec k_pst_get_item_detail[] = {{"archiveId", ArgType::text}, {"itemNid", ArgType::u32}};
constexpr ArgSpec k_pst_pick_and_save_attachment[] = {{"archiveId", ArgType::text}, {"itemNid", ArgType::u32}, {"attachIndex", ArgType::u64}};
constexpr ArgSpec k_pst_migrate_folder_tree[] = {{"archiveId", ArgType::text}, {"rootFolderNid", ArgType::opt_u32}, {"targetAccountId", ArgType::text}, {"targetParentFolderId", ArgType::opt_text}, {"includeSubfolders", ArgType::opt_boolean}, {"skipAlreadyMigrated", ArgType::opt_boolean}, {"hideAfterTransfer", ArgType::opt_boolean}};
constexpr ArgSpec k_pst_migrate_items[] = {{"archiveId", ArgType::text}, {"itemNids", ArgType::u32_list}, {"targetAccountId", ArgType::text}, {"targetFolderId", ArgType::opt_text}, {"hideAfterTransfer", ArgType::opt_boolean}};
constexpr ArgSpec k_diag_get_preview[] = {{"includeCrashes", ArgType::opt_boolean}};
constexpr ArgSpec k_diag_submit_support_report[] = {{"request", ArgType::record, "SupportReportRequest"}};
constexpr ArgSpec k_diag_record_frontend_error[] = {{"source", ArgType::text}, {"message", ArgType::text}, {"detail", ArgType::opt_text}};

// Grouped by the subsystem that owns the work.
constexpr CommandSpec kCommands[] = {
    // App shell and command layer
    {"record_user_activity", true, {}, WindowGuard::app, false, VaultGuard::none, &record_user_activity},
    {"sync_unread_badge", true, k_sync_unread_badge, WindowGuard::main, false, VaultGuard::none, &sync_unread_badge},
    {"get_encryption_status", true, {}, WindowGuard::app, false, VaultGuard::none, &get_encryption_status_command},
    {"focus_main_window", true, {}, WindowGuard::app, false, VaultGuard::none, &focus_main_window, false},
    {"get_settings", false, {}, WindowGuard::app, false, VaultGuard::after_window, &get_settings_command},
    {"save_settings", false, k_save_settings, WindowGuard::main, false, VaultGuard::after_window, &save_settings_command},
    {"open_compose_window", false, k_open_compose_window, WindowGuard::app, true, VaultGuard::after_window, &open_compose_window},
    {"open_reader_window", false, k_open_reader_window, WindowGuard::main, false, VaultGuard::after_window, &open_reader_window},
    {"read_clipboard_image", false, {}, WindowGuard::main_or_compose, false, VaultGuard::after_window, &read_clipboard_image},
    {"read_clipboard_files", false, {}, WindowGuard::main_or_compose, false, VaultGuard::after_window, &read_clipboard_files},
    {"pick_custom_wallpaper", false, {}, WindowGuard::main, false, VaultGuard::after_window, &pick_custom_wallpaper},
    {"get_custom_wallpaper", false, {}, WindowGuard::main, false, VaultGuard::none, &get_custom_wallpaper},
    {"clear_custom_wallpaper", false, {}, WindowGuard::main, false, VaultGuard::after_window, &clear_custom_wallpaper},
    // Local storage and vault
    {"unlock_local_encryption", false, k_unlock_local_encryption, WindowGuard::main, false, VaultGuard::none, &unlock_local_encryption_command},
    {"lock_local_encryption", false, {}, WindowGuard::main, false, VaultGuard::none, &lock_local_encryption_command},
    {"enable_local_encryption", false, k_enable_local_encryption, WindowGuard::main, false, VaultGuard::after_window, &enable_local_encryption_command},
    {"disable_local_encryption", false, k_disable_local_encryption, WindowGuard::main, false, VaultGuard::after_window, &disable_local_encryption_command},
    {"change_local_encryption_password", false, k_change_local_encryption_password, WindowGuard::main, false, VaultGuard::after_window, &change_local_encryption_password_command},
    // Accounts and mail store
    {"add_account", false, k_add_account, WindowGuard::main, false, VaultGuard::after_window, &add_account_command},
    {"discover_account", false, k_discover_account, WindowGuard::main, false, VaultGuard::after_window, &discover_account_command},
    {"list_accounts", false, {}, WindowGuard::app, true, VaultGuard::after_window, &list_accounts_command},
    {"delete_account", false, k_delete_account, WindowGuard::main, false, VaultGuard::after_window, &delete_account_command},
    {"list_folders", false, k_list_folders, WindowGuard::folder_list_rule, false, VaultGuard::first, &list_folders_command},
    {"create_folder", false, k_create_folder, WindowGuard::main, false, VaultGuard::after_window, &create_folder_command},
    {"rename_folder", false, k_rename_folder, WindowGuard::main, false, VaultGuard::after_window, &rename_folder_command},
    {"move_folder_parent", false, k_move_folder_parent, WindowGuard::main, false, VaultGuard::after_window, &move_folder_parent_command},
    {"delete_folder", false, k_delete_folder, WindowGuard::main, false, VaultGuard::after_window, &delete_folder_command},
    {"empty_folder", false, k_empty_folder, WindowGuard::main, false, VaultGuard::after_window, &empty_folder_command},
    {"mark_folder_all_read", false, k_mark_folder_all_read, WindowGuard::main, false, VaultGuard::after_window, &mark_folder_all_read_command},
    {"list_messages", false, k_list_messages, WindowGuard::main, false, VaultGuard::after_window, list_messages_command},
    {"search_messages", false, k_search_messages, WindowGuard::main, false, VaultGuard::after_window, search_messages_command},
    {"get_message_detail", false, k_get_message_detail, WindowGuard::app, true, VaultGuard::after_window, get_message_detail_command},
    {"set_message_flags", false, k_set_message_flags, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &set_message_flags_command},
    {"set_message_labels", false, k_set_message_labels, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &set_message_labels_command},
    {"move_message_to_folder", false, k_move_message_to_folder, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &move_message_to_folder_command},
    {"move_message_special", false, k_move_message_special, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &move_message_special_command},
    {"delete_message", false, k_delete_message, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &delete_message_command},
    {"snooze_message", false, k_snooze_message, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &snooze_message_command},
    {"unsnooze_message", false, k_unsnooze_message, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &unsnooze_message_command},
    {"list_snoozed_messages", false, {}, WindowGuard::snooze_list_rule, false, VaultGuard::first, &list_snoozed_messages_command},
    {"pick_and_import_eml_or_mbox", false, k_pick_and_import_eml_or_mbox, WindowGuard::main, false, VaultGuard::after_window, pick_and_import_eml_or_mbox_command},
    {"pick_and_export_eml", false, k_pick_and_export_eml, WindowGuard::app, true, VaultGuard::after_window, pick_and_export_eml_command},
    // Mail transport and synchronisation
    {"send_or_queue_email", false, k_send_or_queue_email, WindowGuard::main_or_compose, false, VaultGuard::after_window, &send_or_queue_email_command},
    {"send_reader_quick_reply", false, k_send_reader_quick_reply, WindowGuard::main_or_reader_of_message, false, VaultGuard::first, &send_reader_quick_reply_command},
    {"pick_compose_attachments", false, {}, WindowGuard::main_or_compose, false, VaultGuard::after_window, &pick_compose_attachments_command},
    {"pick_and_save_attachment", false, k_pick_and_save_attachment, WindowGuard::app, true, VaultGuard::after_window, pick_and_save_attachment_command},
    {"get_attachment_base64", false, k_get_attachment_base64, WindowGuard::app, true, VaultGuard::after_window, get_attachment_base64_command},
    {"list_outbox", false, {}, WindowGuard::main, false, VaultGuard::after_window, &list_outbox_command},
    {"delete_outbox_item", false, k_delete_outbox_item, WindowGuard::main, false, VaultGuard::after_window, &delete_outbox_item_command},
    {"flush_outbox_now", false, {}, WindowGuard::main, false, VaultGuard::after_window, &flush_outbox_now_command},
    {"sync_account", false, k_sync_account, WindowGuard::main, false, VaultGuard::after_window, &sync_account_command},
    {"sync_all_accounts", false, {}, WindowGuard::main, false, VaultGuard::after_window, &sync_all_accounts_command},
    // Server API and collaboration
    {"bv_api_request", false, k_bv_api_request, WindowGuard::app, true, VaultGuard::in_account_check, &bv_api_request_command},
    {"bv_download_base64", false, k_bv_download_base64, WindowGuard::main_or_compose, true, VaultGuard::in_account_check, &bv_download_base64_command},
    {"bv_upload_bytes_base64", false, k_bv_upload_bytes_base64, WindowGuard::main, false, VaultGuard::in_account_check, &bv_upload_bytes_base64_command},
    {"pick_and_download_space_file", false, k_pick_and_download_space_file, WindowGuard::main_or_reader_by_own_rule, true, VaultGuard::in_account_check, &pick_and_download_space_file_command},
    {"pick_and_upload_space_files", false, k_pick_and_upload_space_files, WindowGuard::main, false, VaultGuard::in_account_check, &pick_and_upload_space_files_command},
    {"save_attachment_to_cloud_files", false, k_save_attachment_to_cloud_files, WindowGuard::app, true, VaultGuard::after_window, &save_attachment_to_cloud_files_command},
    {"open_meeting_window", false, k_open_meeting_window, WindowGuard::main, false, VaultGuard::after_window, &open_meeting_window_command},
    {"bv_chat_total_unread", false, {}, WindowGuard::main, false, VaultGuard::none, &bv_chat_total_unread_command},
    {"bv_chat_list_cached_channels", false, k_bv_chat_list_cached_channels, WindowGuard::main, false, VaultGuard::after_window, &bv_chat_list_cached_channels_command},
    {"bv_chat_cache_channels", false, k_bv_chat_cache_channels, WindowGuard::main, false, VaultGuard::after_window, &bv_chat_cache_channels_command},
    {"bv_chat_list_cached_messages", false, k_bv_chat_list_cached_messages, WindowGuard::main, false, VaultGuard::after_window, &bv_chat_list_cached_messages_command},
    {"bv_chat_cache_messages", false, k_bv_chat_cache_messages, WindowGuard::main, false, VaultGuard::after_window, &bv_chat_cache_messages_command},
    // Mail security
    {"crypto_list_keys", false, {}, WindowGuard::main, false, VaultGuard::after_window, &crypto_list_keys_command},
    {"crypto_generate_pgp", false, k_crypto_generate_pgp, WindowGuard::main_or_compose, false, VaultGuard::after_window, crypto_generate_pgp_command},
    {"crypto_import_pgp", false, k_crypto_import_pgp, WindowGuard::main_or_compose, false, VaultGuard::after_window, crypto_import_pgp_command},
    {"crypto_lookup_wkd", false, k_crypto_lookup_wkd, WindowGuard::main_or_compose, false, VaultGuard::after_window, &crypto_lookup_wkd_command},
    {"crypto_import_smime_cert", false, k_crypto_import_smime_cert, WindowGuard::main, false, VaultGuard::after_window, crypto_import_smime_cert_command},
    {"crypto_import_smime_p12", false, k_crypto_import_smime_p12, WindowGuard::main, false, VaultGuard::after_window, crypto_import_smime_p12_command},
    {"pick_and_import_smime_p12", false, k_pick_and_import_smime_p12, WindowGuard::main_or_compose, false, VaultGuard::after_window, pick_and_import_smime_p12_command},
    {"crypto_set_default_key", false, k_crypto_set_default_key, WindowGuard::main, false, VaultGuard::after_window, &crypto_set_default_key_command},
    {"crypto_delete_key", false, k_crypto_delete_key, WindowGuard::main, false, VaultGuard::after_window, &crypto_delete_key_command},
    {"crypto_check_recipients", false, k_crypto_check_recipients, WindowGuard::main_or_compose, false, VaultGuard::after_window, &crypto_check_recipients_command},
    // Groupware
    {"list_events", false, {}, WindowGuard::main, false, VaultGuard::after_window, &list_events_command},
    {"save_event", false, k_save_event, WindowGuard::main, false, VaultGuard::after_window, &save_event_command},
    {"delete_event", false, k_delete_event, WindowGuard::main, false, VaultGuard::after_window, &delete_event_command},
    {"pick_and_import_ics", false, k_pick_and_import_ics, WindowGuard::main, false, VaultGuard::after_window, &pick_and_import_ics_command},
    {"pick_and_export_ics", false, {}, WindowGuard::main, false, VaultGuard::after_window, &pick_and_export_ics_command},
    {"list_contacts", false, k_list_contacts, WindowGuard::main_or_compose, false, VaultGuard::after_window, &list_contacts_command},
    {"list_contacts_light", false, k_list_contacts_light, WindowGuard::main_or_compose, false, VaultGuard::after_window, &list_contacts_light_command},
    {"list_contact_photo_map", false, {}, WindowGuard::main, false, VaultGuard::after_window, &list_contact_photo_map_command},
    {"save_contact", false, k_save_contact, WindowGuard::main, false, VaultGuard::after_window, &save_contact_command},
    {"delete_contact", false, k_delete_contact, WindowGuard::main, false, VaultGuard::after_window, &delete_contact_command},
    {"pick_contact_photo", false, {}, WindowGuard::main_or_compose, false, VaultGuard::after_window, &pick_contact_photo_command},
    {"pick_and_import_vcf", false, k_pick_and_import_vcf, WindowGuard::main, false, VaultGuard::after_window, &pick_and_import_vcf_command},
    {"pick_and_export_vcf", false, {}, WindowGuard::main, false, VaultGuard::after_window, &pick_and_export_vcf_command},
    {"list_tasks", false, {}, WindowGuard::main, false, VaultGuard::after_window, &list_tasks_command},
    {"save_task", false, k_save_task, WindowGuard::main, false, VaultGuard::after_window, &save_task_command},
    {"delete_task", false, k_delete_task, WindowGuard::main, false, VaultGuard::after_window, &delete_task_command},
    {"list_notes", false, k_list_notes, WindowGuard::main, false, VaultGuard::after_window, &list_notes_command},
    {"save_note", false, k_save_note, WindowGuard::main, false, VaultGuard::after_window, &save_note_command},
    {"delete_note", false, k_delete_note, WindowGuard::main, false, VaultGuard::after_window, &delete_note_command},
    // PST archives
    {"pst_pick_and_open", false, {}, WindowGuard::main, false, VaultGuard::after_window, &pst_pick_and_open},
    {"pst_list_archives", false, {}, WindowGuard::main, false, VaultGuard::after_window, &pst_list_archives},
    {"pst_close_archive", false, k_pst_close_archive, WindowGuard::main, false, VaultGuard::after_window, &pst_close_archive},
    {"pst_list_items", false, k_pst_list_items, WindowGuard::main, false, VaultGuard::after_window, &pst_list_items},
    {"pst_get_item_detail", false, k_pst_get_item_detail, WindowGuard::main, false, VaultGuard::after_window, &pst_get_item_detail},
    {"pst_pick_and_save_attachment", false, k_pst_pick_and_save_attachment, WindowGuard::main, false, VaultGuard::after_window, &pst_pick_and_save_attachment},
    {"pst_migrate_folder_tree", false, k_pst_migrate_folder_tree, WindowGuard::main, false, VaultGuard::after_window, &pst_migrate_folder_tree},
    {"pst_migrate_items", false, k_pst_migrate_items, WindowGuard::main, false, VaultGuard::after_window, &pst_migrate_items},
    {"pst_cancel_migration", false, {}, WindowGuard::main, false, VaultGuard::none, &pst_cancel_migration},
    // Diagnostics, updates and demo data
    {"get_system_info", false, {}, WindowGuard::main, false, VaultGuard::none, get_system_info_command},
    {"diag_get_preview", false, k_diag_get_preview, WindowGuard::main, false, VaultGuard::after_window, diag_get_preview_command},
    {"diag_export_bundle", false, {}, WindowGuard::main, false, VaultGuard::after_window, diag_export_bundle_command},
    {"diag_submit_support_report", false, k_diag_submit_support_report, WindowGuard::main, false, VaultGuard::after_window, diag_submit_support_report_command},
    {"diag_list_pending_crashes", false, {}, WindowGuard::main, false, VaultGuard::none, diag_list_pending_crashes_command},
    {"diag_dismiss_crashes", false, {}, WindowGuard::main, false, VaultGuard::none, diag_dismiss_crashes_command},
    {"diag_record_frontend_error", false, k_diag_record_frontend_error, WindowGuard::app, false, VaultGuard::none, diag_record_frontend_error_command},
    {"check_for_update", false, {}, WindowGuard::main, false, VaultGuard::after_window, &check_for_update_command},
    {"get_cached_update_info", false, {}, WindowGuard::main, false, VaultGuard::after_window, &get_cached_update_info_command},
    {"download_and_install_update", false, {}, WindowGuard::main, false, VaultGuard::after_window, &download_and_install_update_command},
    {"seed_demo", false, {}, WindowGuard::main, false, VaultGuard::after_window, seed_demo_command},
};

constexpr std::size_t kCommandCount = std::size(kCommands);
static_assert(kCommandCount == 113);

struct NameIndex {
  std::array<const CommandSpec*, kCommandCount> sorted{};
  NameIndex() {
    for (std::size_t i = 0; i < kCommandCount; ++i) sorted[i] = &kCommands[i];
    std::sort(sorted.begin(), sorted.end(), [](const CommandSpec* a, const CommandSpec* b) { return a->name < b->name; });
  }
};

const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  const auto& sorted = name_index().sorted;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const CommandSpec* c, std::string_view n) { return c->name < n; });
  if (it == sorted.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace bv

namespace bv {

RecordReader record_reader_for(std::string_view record_name) {
  struct Entry {
    std::string_view name;
    RecordReader reader;
  };
  // One row per record whose reader is built.
  static constexpr Entry kReaders[] = {
      {"AppSettings", [](const Json& v) -> std::any { return app_settings_from_json(v); }},
      {"AccountInput", [](const Json& v) -> std::any { return account_input_from_json(v); }},
      {"ComposeRequest", [](const Json& v) -> std::any { return compose_request_from_json(v); }},
      {"CalendarEvent", [](const Json& v) -> std::any { return calendar_event_from_json(v); }},
      {"NoteItem", [](const Json& v) -> std::any { return note_from_json(v); }},
      {"Contact", [](const Json& v) -> std::any { return contact_from_json(v); }},
      {"TaskItem", [](const Json& v) -> std::any { return task_from_json(v); }},
      {"SupportReportRequest", [](const Json& v) -> std::any { return support_report_request_from_json(v); }},
  };
  for (const auto& e : kReaders) {
    if (e.name == record_name) return e.reader;
  }
  return nullptr;
}

bool command_dispatcher(const std::shared_ptr<AppHandle>& app, CommandCall& call) {
  const CommandSpec* desc = find_command(call.name);
  if (desc == nullptr) return false;
  dispatch_command(*desc, app, call);
  return true;
}

}  // namespace bv
