// Mail power tools shared by the main and reader windows. Loaded on first use; it never
// imports main.js, because the reader window loads it too.
import { DesktopApi, pickText } from "./themeEngine.js";

// Stores an attachment in the personal space of its account's server. The core finds
// the account from the attachment itself; the account id stays for callers' symmetry
// with the other tools.
export async function saveAttachmentToCloudFiles(_accountId, attachmentId, fileName, showToast) {
  try {
    const stored = await DesktopApi.saveAttachmentToCloudFiles(attachmentId);
    const name = String(stored ?? "") || fileName;
    showToast(pickText('"{name}" in Ihren brivant Dateien gespeichert.', 'Saved "{name}" to your brivant Files.', { name }));
  } catch (error) {
    showToast(pickText("Speichern in Dateien fehlgeschlagen: {err}", "Failed to save to Files: {err}", { err: String(error?.message ?? error) }));
  }
}
