// The transfer dialog of the PST explorer: it chooses the target account and folder,
// hands the options to the core's migration commands and follows their progress
// events. The transfer is the core's; the archive file stays unchanged.
import { DesktopApi, escapeHtml, pickText } from "./themeEngine.js";

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);

const accountKind = (account) => (account.kind === "brivant" ? "brivant · Mail + Groupware" : String(account.kind ?? "").toUpperCase());
export const transferredCount = (p) => ["emails", "contacts", "events", "tasks", "notes"].reduce((sum, key) => sum + (Number(p?.[key]) || 0), 0);

export function progressPercent(p) {
  const total = Number(p?.totalItems) || 0;
  if (total > 0) return Math.min(100, Math.round(((Number(p.doneItems) || 0) / total) * 100));
  return p?.phase === "done" ? 100 : 0;
}

function summaryText(o) {
  const arch = o.archiveName;
  if (o.mode === "full_archive")
    return pickText(
      `Gesamtes Outlook-Archiv "${arch}" (alle Ordner, E-Mails, Kontakte, Termine, Aufgaben & Notizen)`,
      `Entire Outlook archive "${arch}" (all folders, emails, contacts, events, tasks & notes)`,
    );
  if (o.mode === "folder_tree") return pickText(`Ordner "${o.folderName}" inkl. aller Unterordner aus "${arch}"`, `Folder "${o.folderName}" including all subfolders from "${arch}"`);
  if (o.mode === "folder") return pickText(`Ordner "${o.folderName}" (ohne Unterordner) aus "${arch}"`, `Folder "${o.folderName}" (without subfolders) from "${arch}"`);
  const label = o.itemLabel || pickText(`${o.itemNids.length} Element(e)`, `${o.itemNids.length} item(s)`);
  return pickText(`${label} aus "${arch}"`, `${label} from "${arch}"`);
}

function emptyFolderChoice(mode) {
  if (mode === "full_archive") return pickText("Automatisch zuordnen (Posteingang, Gesendet, Kontakte, Kalender ...)", "Map automatically (Inbox, Sent, Contacts, Calendar ...)");
  if (mode === "items") return pickText("Standard-Zielordner (Posteingang / Groupware automatisch)", "Default target folder (Inbox / Groupware automatically)");
  return pickText("Auf Stammebene des Zielkontos anlegen", "Create at root level of target account");
}

const checkbox = (id, checked, text) => `<label class="bv-pst-mig-opt"><input id="${id}" type="checkbox"${checked ? " checked" : ""}> ${escapeHtml(text)}</label>`;
const stat = (id, label) => `<div class="pstStat"><div id="${id}" class="pstStatNum">0</div><div class="pstStatLabel">${escapeHtml(label)}</div></div>`;

function bodyHtml(o, accounts, accountId) {
  const folderLabel = o.mode === "items" ? pickText("Zielordner (für E-Mails)", "Target Folder (for emails)") : pickText("Übergeordneter Zielordner", "Parent Target Folder");
  const accountOptions = accounts
    .map((a) => `<option value="${escapeHtml(a.id)}"${a.id === accountId ? " selected" : ""}>${escapeHtml(`${a.email} (${accountKind(a)})`)}</option>`)
    .join("");
  const folderMode = o.mode === "folder_tree" || o.mode === "folder";
  return (
    `<p class="pstMigSummary"><b>${escapeHtml(summaryText(o))}</b></p>` +
    `<p class="bv-pst-muted">${escapeHtml(
      pickText(
        "E-Mails werden per JMAP oder IMAP mit Anhängen, Inline-Bildern und Ordnerstruktur übertragen; Kontakte, Termine, Aufgaben und Notizen gehen in die Groupware-Module.",
        "Emails are transferred over JMAP or IMAP with attachments, inline images and folder hierarchy; contacts, events, tasks and notes go into the groupware modules.",
      ),
    )}</p>` +
    `<div id="pstMigSetupPane" class="pstMigPane">` +
    `<label class="bv-pst-mig-field">${escapeHtml(pickText("Zielkonto", "Target Account"))}<select id="pstTargetAccount" class="bv-input">${accountOptions}</select></label>` +
    `<label class="bv-pst-mig-field">${escapeHtml(folderLabel)}<select id="pstTargetFolder" class="bv-input"></select></label>` +
    (folderMode ? checkbox("pstOptSubfolders", o.mode === "folder_tree", pickText("Alle Unterordner rekursiv mit identischer Ordnerstruktur übernehmen", "Include all subfolders recursively with identical folder structure")) : "") +
    (o.mode !== "items" ? checkbox("pstOptSkipDup", true, pickText("Bereits übertragene Elemente automatisch überspringen (Duplikat-Schutz)", "Automatically skip already transferred items (duplicate protection)")) : "") +
    checkbox(
      "pstOptHideAfter",
      o.defaultHideAfterTransfer === true,
      pickText("Verschieben-Modus: Übertragene Elemente in der PST-Ansicht ausblenden (Original-.pst bleibt schreibgeschützt & sicher)", "Move mode: Hide transferred items from the PST view (original .pst stays read-only & safe)"),
    ) +
    `<div class="pstMigBar"><button id="btnPstMigCancelSetup" type="button" class="bv-btn bv-btn-secondary">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button>` +
    `<button id="btnPstMigStart" type="button" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Übertragung starten", "Start Transfer"))}</button></div></div>` +
    `<div id="pstMigProgressPane" class="pstMigPane hidden">` +
    `<div class="pstProgHead"><span id="pstProgFolder">${escapeHtml(pickText("Bereite Übertragung vor ...", "Preparing transfer ..."))}</span><span id="pstProgPct">0%</span></div>` +
    `<div class="pstProgTrack"><div id="pstProgFill" class="pstProgFill" style="width:0%"></div></div>` +
    `<div id="pstProgCount" class="bv-pst-muted">${escapeHtml(pickText("0 / 0 Elemente", "0 / 0 items"))}</div>` +
    `<div class="pstStats">${stat("pstStatMails", pickText("E-Mails", "Emails"))}${stat("pstStatContacts", pickText("Kontakte", "Contacts"))}${stat("pstStatEvents", pickText("Termine", "Events"))}` +
    `${stat("pstStatTasks", pickText("Aufgaben", "Tasks"))}${stat("pstStatNotes", pickText("Notizen", "Notes"))}${stat("pstStatSkipped", pickText("Übersprungen", "Skipped"))}</div>` +
    `<div id="pstProgErrorBox" class="pstProgErrorBox hidden"></div>` +
    `<div class="pstMigBar"><button id="btnPstMigAbort" type="button" class="bv-btn bv-btn-secondary">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button>` +
    `<button id="btnPstMigDone" type="button" class="bv-btn bv-btn-primary hidden">${escapeHtml(pickText("Fertig", "Done"))}</button></div></div>`
  );
}

function fillFolders(folders, accountId, selectedId, mode) {
  const select = $("pstTargetFolder");
  if (!select) return;
  const own = folders.filter((f) => f.accountId === accountId).sort((a, b) => String(a.name).localeCompare(String(b.name)));
  select.innerHTML =
    `<option value="">${escapeHtml(emptyFolderChoice(mode))}</option>` +
    own.map((f) => `<option value="${escapeHtml(f.id)}"${f.id === selectedId ? " selected" : ""}>${escapeHtml(f.name)}</option>`).join("");
}

export function updateMigrationProgressUi(p) {
  if (!p || !$("pstMigProgressPane")) return;
  const pct = progressPercent(p);
  $("pstProgPct").textContent = `${pct}%`;
  $("pstProgFill").style.width = `${pct}%`;
  $("pstProgFolder").textContent =
    p.phase === "done"
      ? pickText("Übertragung erfolgreich abgeschlossen", "Transfer completed successfully")
      : p.phase === "cancelled"
        ? pickText("Übertragung abgebrochen", "Transfer cancelled")
        : p.currentFolder || pickText("Übertrage ...", "Transferring ...");
  const errors = Number(p.errors) || 0;
  const done = Number(p.doneItems) || 0;
  const total = Number(p.totalItems) || 0;
  $("pstProgCount").textContent = pickText(`${done} / ${total} Elemente${errors > 0 ? ` · ${errors} Fehler` : ""}`, `${done} / ${total} items${errors > 0 ? ` · ${errors} errors` : ""}`);
  const counters = { pstStatMails: p.emails, pstStatContacts: p.contacts, pstStatEvents: p.events, pstStatTasks: p.tasks, pstStatNotes: p.notes, pstStatSkipped: p.skipped };
  for (const [id, value] of Object.entries(counters)) $(id).textContent = String(Number(value) || 0);
  if (p.lastError) {
    const box = $("pstProgErrorBox");
    box.textContent = pickText(`Letzter Hinweis (${errors} Fehler): ${p.lastError}`, `Last notice (${errors} errors): ${p.lastError}`);
    setHidden(box, false);
  }
  if (p.phase === "done" || p.phase === "cancelled") {
    setHidden($("btnPstMigAbort"), true);
    setHidden($("btnPstMigDone"), false);
  }
}

// `controller` is the explorer: its host, `migrating`, the list reload and the
// one progress subscription.
export function openMigrationModal(controller, o) {
  const host = controller.host;
  if (!controller.progressUnlistenBound) {
    controller.progressUnlistenBound = true;
    DesktopApi.onPstMigrationProgress((p) => updateMigrationProgressUi(p)).catch(() => {
      controller.progressUnlistenBound = false;
    });
  }
  const accounts = host.getAccounts();
  if (accounts.length === 0) {
    host.showToast(pickText("Bitte verbinden Sie zuerst ein brivant-, JMAP- oder IMAP-Zielkonto.", "Please connect a brivant, JMAP, or IMAP target account first."));
    return;
  }
  const account = accounts.find((a) => a.id === o.defaultTargetAccountId) ?? accounts.find((a) => a.kind === "brivant") ?? accounts[0];
  $("pstMigrationTitle").textContent = o.defaultHideAfterTransfer ? pickText("Aus PST nach brivant verschieben", "Move from PST to brivant") : pickText("Aus PST nach brivant übertragen", "Transfer from PST to brivant");
  const body = $("pstMigrationBody");
  body.innerHTML = bodyHtml(o, accounts, account.id);
  fillFolders(host.getFolders(), account.id, o.defaultTargetFolderId ?? null, o.mode);
  $("pstTargetAccount").addEventListener("change", (event) => fillFolders(host.getFolders(), event.target.value, null, o.mode));
  $("btnPstMigCancelSetup").addEventListener("click", () => closeMigrationModal(controller));
  $("btnPstMigStart").addEventListener("click", () => startTransfer(controller, o));
  $("btnPstMigAbort").addEventListener("click", async () => {
    const button = $("btnPstMigAbort");
    await DesktopApi.pstCancelMigration().catch(() => {});
    button.disabled = true;
    button.textContent = pickText("Wird abgebrochen ...", "Cancelling ...");
  });
  $("btnPstMigDone").addEventListener("click", () => setHidden($("pstMigrationModal"), true));
  setHidden($("pstMigrationModal"), false);
  $("pstTargetAccount").focus();
}

// The header button, the setup's cancel and Escape: a running transfer is asked to stop
// (not awaited); its answer is still handled when it comes.
export function closeMigrationModal(controller) {
  if (controller.migrating) DesktopApi.pstCancelMigration().catch(() => {});
  setHidden($("pstMigrationModal"), true);
}

async function startTransfer(controller, o) {
  const accountId = $("pstTargetAccount").value;
  const folderId = $("pstTargetFolder").value || null;
  const box = (id, absent) => ($(id) ? $(id).checked : absent);
  const subfolders = box("pstOptSubfolders", true);
  const skip = box("pstOptSkipDup", true);
  const hide = box("pstOptHideAfter", false);
  setHidden($("pstMigSetupPane"), true);
  setHidden($("pstMigProgressPane"), false);
  controller.migrating = true;
  try {
    const result =
      o.mode === "items"
        ? await DesktopApi.pstMigrateItems(o.archiveId, o.itemNids, accountId, folderId, hide)
        : await DesktopApi.pstMigrateFolderTree(o.archiveId, o.mode === "full_archive" ? null : o.folderNid, accountId, folderId, o.mode === "full_archive" ? true : subfolders, skip, hide);
    updateMigrationProgressUi(result);
    await controller.afterTransfer();
    const n = transferredCount(result);
    controller.host.showToast(
      result?.phase === "cancelled"
        ? pickText(`Übertragung abgebrochen (${n} Elemente bereits übertragen).`, `Transfer cancelled (${n} items already transferred).`)
        : pickText(`PST-Übertragung abgeschlossen: ${n} Elemente übertragen.`, `PST transfer complete: ${n} items transferred.`),
    );
  } catch (err) {
    const errorBox = $("pstProgErrorBox");
    if (errorBox) {
      errorBox.textContent = String(err);
      setHidden(errorBox, false);
    }
    setHidden($("btnPstMigAbort"), true);
    setHidden($("btnPstMigDone"), false);
  } finally {
    controller.migrating = false;
  }
}
