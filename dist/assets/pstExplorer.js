// The Outlook archive explorer: mounted .pst/.ost files as a section of the folder
// sidebar, their folders' items in the message list and an item's detail in the reading
// pane. Everything read from an archive is file content: it reaches markup only escaped,
// mail HTML only through the sanitiser. The archive file itself is never written.
import {
  DesktopApi,
  avatarColor,
  escapeHtml,
  formatBytes,
  formatListTime,
  getLocaleTag,
  iconSvg,
  initialsOf,
  isSafeDataImage,
  pickText,
  renderMailHtml,
  sanitizeMailHtml,
} from "./themeEngine.js";
import { contentIdKey } from "./preview.js";
import { closeMigrationModal, openMigrationModal, transferredCount, updateMigrationProgressUi } from "./pstMigration.js";

const PAGE_SIZE = 200;
const FILTER_WAIT_MS = 180;
// The list draws the rows in view and this many beyond each edge; rows have one height.
const ROW_HEIGHT = 76;
const ROW_MARGIN = 12;

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);
// The mail list's own controls, hidden while the explorer owns the list.
const MAIL_CHROME_IDS = ["filterPills", "mailSortSelect", "btnToggleThreads", "bulkActionBar"];

const KIND_ICONS = { contact: "users", calendar: "calendar", task: "checkSquare", note: "note" };
const SPECIAL_ICONS = { inbox: "inbox", sent: "send", drafts: "edit", trash: "trash", junk: "shield", outbox: "upload" };

function kindLabel(kind) {
  if (kind === "contact") return pickText("Kontakt", "Contact");
  if (kind === "calendar") return pickText("Termin", "Event");
  if (kind === "task") return pickText("Aufgabe", "Task");
  if (kind === "note") return pickText("Notiz", "Note");
  return pickText("E-Mail", "Email");
}

function copyLabel(kind) {
  if (kind === "contact") return pickText("In brivant Kontakte übernehmen", "Import to brivant Contacts");
  if (kind === "calendar") return pickText("In brivant Kalender übernehmen", "Import to brivant Calendar");
  if (kind === "task") return pickText("In brivant Aufgaben übernehmen", "Import to brivant Tasks");
  if (kind === "note") return pickText("In brivant Notizen übernehmen", "Import to brivant Notes");
  return pickText("Nach brivant kopieren", "Copy to brivant");
}

const folderIcon = (folder) => KIND_ICONS[folder.itemKind] ?? SPECIAL_ICONS[folder.specialUse] ?? "folder";
const archiveName = (archive) => archive?.displayName || archive?.fileName || "";
const icon = (name, size = 16) => iconSvg(name, size);
const lines = (list) => (Array.isArray(list) ? list : []).map((v) => escapeHtml(v)).join("<br>");
const pre = (text) => `<pre class="bv-pst-pre">${escapeHtml(text)}</pre>`;
const badge = (text, title = "") => `<span class="bv-pst-badge"${title ? ` title="${escapeHtml(title)}"` : ""}>${escapeHtml(text)}</span>`;

// The cid references of a mail body, replaced by the archive's inline images; only image
// data URLs are taken, and the sanitiser checks each address again.
export function replaceInlineImages(html, inlineDataUrls) {
  const urls = new Map();
  for (const [id, url] of Object.entries(inlineDataUrls ?? {}))
    if (typeof url === "string" && url.startsWith("data:image/")) urls.set(contentIdKey(id), url);
  if (urls.size === 0) return html;
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const element of doc.querySelectorAll("[src]")) {
    const src = element.getAttribute("src");
    if (!/^\s*cid:/i.test(src)) continue;
    const url = urls.get(contentIdKey(src));
    if (url) element.setAttribute("src", url);
  }
  return doc.documentElement.outerHTML;
}

export class PstExplorerController {
  constructor(host) {
    this.host = host;
    this.archives = [];
    this.active = false;
    this.activeArchiveId = null;
    this.activeFolderNid = null;
    this.items = [];
    this.totalItems = 0;
    this.selectedBulkNids = new Set();
    this.selectedItemNid = null;
    this.selectedDetail = null;
    this.showHidden = false;
    this.searchQuery = "";
    this.allowRemoteImages = false;
    this.collapsedArchives = new Set();
    this.listSeq = 0;
    this.detailSeq = 0;
    this.filterTimer = null;
    this.listError = null;
    this.wired = false;
    this.migrating = false;
    this.progressUnlistenBound = false;
    this.draggedPayload = null;
  }

  activeArchive() {
    return this.archives.find((a) => a.id === this.activeArchiveId) ?? null;
  }

  activeFolder() {
    return this.activeArchive()?.folders?.find((f) => f.nid === this.activeFolderNid) ?? null;
  }

  async refreshArchives() {
    const listed = await DesktopApi.pstListArchives().catch(() => []);
    this.archives = Array.isArray(listed) ? listed : [];
    if (this.activeArchiveId !== null && !this.activeArchive()) {
      const wasActive = this.active;
      this.exitPstMode();
      this.activeArchiveId = null;
      this.activeFolderNid = null;
      if (wasActive) await this.host.onLeaveToMail();
    }
  }

  // --- Sidebar --------------------------------------------------------------------------

  renderSidebarHost() {
    const root = $("pstSidebarHost");
    if (!root) return;
    this.wireSidebar(root);
    if (this.archives.length === 0) {
      root.replaceChildren();
      return;
    }
    const out = [
      `<div class="bv-tree-section" title="${escapeHtml(pickText("Outlook-Datendateien (.pst / .ost) lokal öffnen, durchsuchen und nach brivant übernehmen", "Open Outlook data files (.pst / .ost) locally, browse, and migrate to brivant"))}">` +
        `${icon("database", 12)} ${escapeHtml(pickText("Outlook-Archive (.pst)", "Outlook Archives (.pst)"))}` +
        `<button type="button" id="btnPstSidebarAdd" class="bv-icon-btn" title="${escapeHtml(pickText("Outlook .pst / .ost Datei öffnen", "Open Outlook .pst / .ost file"))}">${icon("plus", 12)}</button></div>`,
    ];
    for (const archive of this.archives) {
      const collapsed = this.collapsedArchives.has(archive.id);
      const id = escapeHtml(archive.id);
      const name = archiveName(archive);
      const format = archive.isUnicode ? pickText("Unicode 64-Bit", "Unicode 64-bit") : pickText("ANSI 32-Bit", "ANSI 32-bit");
      const tip = `${archive.fileName ?? ""} · ${formatBytes(archive.fileSizeBytes)} · ${format}`;
      out.push(
        `<div class="bv-tree-item bv-pst-arch-head" data-pst-arch-head="${id}" title="${escapeHtml(tip)}">` +
          `<span class="bv-pst-toggle" data-pst-toggle="${id}" role="button" tabindex="0" aria-expanded="${!collapsed}">${icon(collapsed ? "chevronRight" : "chevronDown", 12)}</span>` +
          `${icon("database", 14)}<span class="bv-tree-lbl">${escapeHtml(name)}</span><span class="bv-pst-badge">PST</span>` +
          `<button type="button" class="bv-icon-btn" data-pst-migrate-arch="${id}" title="${escapeHtml(pickText("Gesamtes PST-Archiv nach brivant übertragen", "Migrate entire PST archive to brivant"))}">${icon("upload", 12)}</button>` +
          `<button type="button" class="bv-icon-btn" data-pst-close-arch="${id}" title="${escapeHtml(pickText("Archiv aus Seitenleiste aushängen", "Unmount archive from sidebar"))}">${icon("x", 12)}</button></div>`,
      );
      if (collapsed) continue;
      for (const folder of archive.folders ?? []) {
        const active = this.active && archive.id === this.activeArchiveId && folder.nid === this.activeFolderNid ? " active" : "";
        const count = Number(folder.contentCount) || 0;
        const folderTip = pickText(
          `${folder.path} (${count} Elemente · Rechtsklick zum Übertragen)`,
          `${folder.path} (${count} items · Right-click to transfer)`,
        );
        out.push(
          `<div class="bv-tree-item bv-pst-folder-item${active}" data-pst-arch="${id}" data-pst-folder="${escapeHtml(folder.nid)}" role="button" tabindex="0"` +
            ` style="padding-left:${14 + Math.min(4, Number(folder.depth) || 0) * 12}px" title="${escapeHtml(folderTip)}">` +
            `${icon(folderIcon(folder))}<span class="bv-tree-lbl">${escapeHtml(folder.name)}</span>${count > 0 ? `<span class="bv-tree-count">${count}</span>` : ""}</div>`,
        );
      }
    }
    root.innerHTML = out.join("");
  }

  wireSidebar(root) {
    if (root.dataset.pstWired) return;
    root.dataset.pstWired = "1";
    const activate = (event) => {
      const target = event.target;
      if (target.closest("#btnPstSidebarAdd")) return this.openPickDialog();
      const migrate = target.closest("[data-pst-migrate-arch]");
      if (migrate) return this.openArchiveTransfer(migrate.dataset.pstMigrateArch);
      const close = target.closest("[data-pst-close-arch]");
      if (close) return this.unmount(close.dataset.pstCloseArch);
      const toggle = target.closest("[data-pst-toggle]");
      if (toggle) {
        const id = toggle.dataset.pstToggle;
        if (this.collapsedArchives.has(id)) this.collapsedArchives.delete(id);
        else this.collapsedArchives.add(id);
        this.renderSidebarHost();
        return $("pstSidebarHost")?.querySelector(`[data-pst-toggle="${CSS.escape(id)}"]`)?.focus();
      }
      const folder = target.closest("[data-pst-folder]");
      if (folder) return this.selectFolder(folder.dataset.pstArch, Number(folder.dataset.pstFolder));
    };
    // The folder tree's own click handler must not see these rows.
    root.addEventListener("click", (event) => {
      event.stopPropagation();
      activate(event);
    });
    root.addEventListener("keydown", (event) => {
      if ((event.key === "Enter" || event.key === " ") && event.target.matches("[role=button]")) {
        event.preventDefault();
        event.stopPropagation();
        activate(event);
      }
    });
    root.addEventListener("contextmenu", (event) => {
      const head = event.target.closest("[data-pst-arch-head]");
      const folderRow = event.target.closest("[data-pst-folder]");
      if (!head && !folderRow) return;
      event.preventDefault();
      event.stopPropagation();
      if (head) {
        const id = head.dataset.pstArchHead;
        return this.openMenu(event, [
          ["copy-all", pickText("Gesamte PST nach brivant kopieren ...", "Copy entire PST to brivant ..."), () => this.openArchiveTransfer(id, false)],
          ["move-all", pickText("Gesamte PST verschieben (in PST ausblenden) ...", "Move entire PST (hide in PST) ..."), () => this.openArchiveTransfer(id, true)],
          null,
          ["unmount", pickText("Archiv aus Seitenleiste aushängen", "Unmount archive from sidebar"), () => this.unmount(id, true)],
        ]);
      }
      const archiveId = folderRow.dataset.pstArch;
      const nid = Number(folderRow.dataset.pstFolder);
      const open = (mode, hide) => this.openFolderTransferOf(archiveId, nid, mode, hide);
      this.openMenu(event, [
        ["copy-tree", pickText("Ordner + Unterordner nach brivant kopieren ...", "Copy folder + subfolders to brivant ..."), () => open("folder_tree", false)],
        ["move-tree", pickText("Ordner + Unterordner verschieben (in PST ausblenden) ...", "Move folder + subfolders (hide in PST) ..."), () => open("folder_tree", true)],
        null,
        ["copy-one", pickText("Nur diesen Ordner kopieren ...", "Copy only this folder ..."), () => open("folder", false)],
      ]);
    });
  }

  async unmount(archiveId, fromMenu = false) {
    const archive = this.archives.find((a) => a.id === archiveId);
    const name = archive?.fileName || "PST";
    try {
      await DesktopApi.pstCloseArchive(archiveId);
    } catch (err) {
      this.host.showToast(pickText(`Fehler beim Schließen: ${err}`, `Failed to close archive: ${err}`));
      return;
    }
    if (archiveId === this.activeArchiveId) {
      const wasActive = this.active;
      this.exitPstMode();
      this.activeArchiveId = null;
      this.activeFolderNid = null;
      await this.refreshArchives();
      if (wasActive) await this.host.onLeaveToMail();
      else this.host.onRenderSidebar();
    } else {
      await this.refreshArchives();
      this.host.onRenderSidebar();
    }
    this.host.showToast(
      fromMenu
        ? pickText(`Archiv "${name}" ausgehängt.`, `Archive "${name}" unmounted.`)
        : pickText(`Archiv "${name}" ausgehängt (Datei auf Festplatte unverändert).`, `Archive "${name}" unmounted (file on disk unchanged).`),
    );
  }

  // --- Opening -------------------------------------------------------------------------

  async openPickDialog() {
    let archive;
    try {
      archive = await DesktopApi.pstPickAndOpen();
    } catch (err) {
      this.host.showToast(pickText(`PST-Datei konnte nicht geöffnet werden: ${err}`, `Could not open PST file: ${err}`));
      return;
    }
    if (!archive) return;
    await this.refreshArchives();
    this.collapsedArchives.delete(archive.id);
    const name = archive.fileName ?? archiveName(archive);
    this.host.showToast(
      pickText(`PST-Archiv "${name}" geöffnet (${archive.folderCount} Ordner, ${archive.totalItems} Elemente).`, `PST archive "${name}" opened (${archive.folderCount} folders, ${archive.totalItems} items).`),
    );
    this.host.onRenderSidebar();
    const folders = (this.archives.find((a) => a.id === archive.id) ?? archive).folders ?? [];
    const folder = folders.find((f) => f.specialUse === "inbox") ?? folders.find((f) => Number(f.contentCount) > 0) ?? folders[0];
    if (folder) await this.selectFolder(archive.id, folder.nid);
  }

  // --- PST mode ------------------------------------------------------------------------

  async selectFolder(archiveId, folderNid) {
    this.active = true;
    this.activeArchiveId = archiveId;
    this.activeFolderNid = folderNid;
    this.selectedItemNid = null;
    this.selectedDetail = null;
    this.selectedBulkNids.clear();
    this.searchQuery = "";
    this.items = [];
    this.totalItems = 0;
    this.listError = null;
    this.detailSeq += 1;
    this.host.onEnterPstMode();
    this.host.onRenderSidebar();
    this.renderEmptyPreview();
    await this.loadItems(false);
  }

  exitPstMode() {
    clearTimeout(this.filterTimer);
    if (!this.active) return;
    this.active = false;
    this.listSeq += 1;
    this.detailSeq += 1;
    this.selectedItemNid = null;
    this.selectedDetail = null;
    this.selectedBulkNids.clear();
    // The bulk bar comes back with the mail list's own drawing, when it has a selection.
    for (const id of MAIL_CHROME_IDS.slice(0, 3)) setHidden($(id), false);
  }

  scrubOnLock() {
    clearTimeout(this.filterTimer);
    this.active = false;
    this.listSeq += 1;
    this.detailSeq += 1;
    Object.assign(this, { draggedPayload: null, archives: [], activeArchiveId: null, activeFolderNid: null, items: [], totalItems: 0, selectedItemNid: null, selectedDetail: null, searchQuery: "", listError: null });
    this.collapsedArchives.clear();
    this.selectedBulkNids.clear();
    $("pstSidebarHost")?.replaceChildren();
    setHidden($("pstMigrationModal"), true);
  }

  // --- Item list ------------------------------------------------------------------------

  async loadItems(append) {
    if (!this.active || this.activeArchiveId === null || this.activeFolderNid === null) return;
    const seq = ++this.listSeq;
    const offset = append ? this.items.length : 0;
    for (const id of MAIL_CHROME_IDS) setHidden($(id), true);
    const folder = this.activeFolder();
    const title = $("activeFolderTitle");
    if (title) title.textContent = folder ? `${folder.name} (PST)` : pickText("Outlook PST-Archiv", "Outlook PST Archive");
    const query = this.searchQuery.trim() || null;
    try {
      const answer = await DesktopApi.pstListItems(this.activeArchiveId, this.activeFolderNid, query, PAGE_SIZE, offset, this.showHidden);
      if (seq !== this.listSeq || !this.active) return;
      const items = Array.isArray(answer?.items) ? answer.items : [];
      this.items = append ? this.items.concat(items) : items;
      this.totalItems = Number(answer?.total) || 0;
      this.listError = null;
      const count = $("activeFolderCount");
      if (count) count.textContent = String(this.totalItems);
    } catch (err) {
      if (seq !== this.listSeq || !this.active) return;
      this.listError = String(err);
    }
    this.renderList(!append);
  }

  listBarHtml() {
    const folder = this.activeFolder();
    const archive = this.activeArchive();
    return (
      `<div class="bv-pst-list-bar"><div class="bv-pst-list-head"><span class="bv-pst-badge">${escapeHtml(kindLabel(folder?.itemKind))}</span>` +
      `<span class="bv-pst-list-file">${escapeHtml(archive?.fileName ?? "")} · ${escapeHtml(pickText("Nur-Lesen", "Read-only"))}</span>` +
      `<button type="button" id="btnPstMigrateFolder" class="bv-btn bv-btn-secondary bv-btn-sm" title="${escapeHtml(pickText("Diesen Ordner inkl. Unterordner nach brivant übernehmen", "Transfer this folder and its subfolders to brivant"))}">${escapeHtml(pickText("Ordner übertragen", "Transfer Folder"))}</button></div>` +
      `<div class="bv-pst-list-tools"><input id="pstFolderSearchInput" type="search" class="bv-input" placeholder="${escapeHtml(pickText("In diesem PST-Ordner filtern ...", "Filter in this PST folder ..."))}">` +
      `<label class="bv-pst-hidden-toggle" title="${escapeHtml(pickText("Elemente anzeigen, die im Verschieben-Modus ausgeblendet wurden", "Show items that were hidden in Move mode"))}">` +
      `<input id="chkPstShowHidden" type="checkbox"${this.showHidden ? " checked" : ""}> ${escapeHtml(pickText("Ausgeblendete", "Hidden"))}</label></div></div>`
    );
  }

  // Draws the bar and the list body; the bar (and with it the filter field the user types
  // in) is drawn only when the folder changes.
  renderList(resetScroll) {
    const root = $("messageList");
    if (!root || !this.active) return;
    this.wireList(root);
    root.classList.remove("bv-list-table-mode", "bv-bulk-active");
    let bar = root.querySelector(".bv-pst-list-bar");
    let body = $("pstListBody");
    if (!bar || !body || root.dataset.pstFolder !== `${this.activeArchiveId}:${this.activeFolderNid}`) {
      root.innerHTML = `${this.listBarHtml()}<div id="pstBulkBar" class="bv-pst-bulk-bar hidden"></div><div id="pstListBody" class="bv-pst-list-body"></div>`;
      root.dataset.pstFolder = `${this.activeArchiveId}:${this.activeFolderNid}`;
      bar = root.querySelector(".bv-pst-list-bar");
      body = $("pstListBody");
      const input = $("pstFolderSearchInput");
      if (input) input.value = this.searchQuery;
    }
    if (resetScroll) root.scrollTop = 0;
    this.renderBulkBar();
    if (this.listError !== null) {
      body.innerHTML = `<div class="bv-empty-state bv-pst-error">${escapeHtml(pickText(`PST-Ordner konnte nicht gelesen werden: ${this.listError}`, `Could not read PST folder: ${this.listError}`))}</div>`;
      return;
    }
    if (this.items.length === 0) {
      const hint = this.searchQuery.trim()
        ? pickText("Keine Treffer für den aktuellen Filter.", "No matches for the current filter.")
        : pickText(
            "Dieser Ordner enthält keine sichtbaren Elemente (oder alle wurden bereits im Verschieben-Modus übertragen).",
            "This folder has no visible items (or all were already transferred in Move mode).",
          );
      body.innerHTML = `<div class="bv-empty-state">${icon("folder", 28)}<p>${escapeHtml(pickText("Keine Einträge in diesem PST-Ordner", "No items in this PST folder"))}</p><p class="bv-pst-muted">${escapeHtml(hint)}</p></div>`;
      return;
    }
    this.drawWindow(true);
  }

  // The rows in view plus a margin, between two spacers that keep the list's full height.
  drawWindow(force = false) {
    const root = $("messageList");
    const body = $("pstListBody");
    if (!root || !body || this.items.length === 0) return;
    const top = Math.max(0, root.scrollTop - body.offsetTop);
    const start = Math.max(0, Math.floor(top / ROW_HEIGHT) - ROW_MARGIN);
    const end = Math.min(this.items.length, Math.ceil((top + root.clientHeight) / ROW_HEIGHT) + ROW_MARGIN);
    if (!force && this.window && this.window[0] === start && this.window[1] === end) return;
    this.window = [start, end];
    const rows = [];
    for (let i = start; i < end; i++) rows.push(this.rowHtml(this.items[i]));
    const more =
      this.items.length < this.totalItems
        ? `<button type="button" id="btnPstLoadMore" class="bv-btn bv-pst-load-more">${escapeHtml(pickText(`Weitere Elemente laden (${this.items.length} von ${this.totalItems})`, `Load more items (${this.items.length} of ${this.totalItems})`))}</button>`
        : "";
    body.innerHTML =
      `<div style="height:${start * ROW_HEIGHT}px"></div>${rows.join("")}<div style="height:${(this.items.length - end) * ROW_HEIGHT}px"></div>${more}`;
  }

  renderBulkBar() {
    const bar = $("pstBulkBar");
    if (!bar) return;
    const n = this.selectedBulkNids.size;
    setHidden(bar, n === 0);
    bar.innerHTML =
      n === 0
        ? ""
        : `<span>${escapeHtml(pickText(`${n} ausgewählt`, `${n} selected`))}</span>` +
          `<button type="button" id="btnPstBulkCopy" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Kopieren", "Copy"))}</button>` +
          `<button type="button" id="btnPstBulkMove" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Verschieben", "Move"))}</button>` +
          `<button type="button" id="btnPstBulkClear" class="bv-icon-btn" title="${escapeHtml(pickText("Auswahl aufheben", "Clear selection"))}">${icon("x", 12)}</button>`;
  }

  toggleBulk(nid, on) {
    if (on) this.selectedBulkNids.add(nid);
    else this.selectedBulkNids.delete(nid);
    this.renderBulkBar();
  }

  // The ticked items, or the one row when it is not ticked.
  rowSet(nid) {
    return this.selectedBulkNids.has(nid) ? [...this.selectedBulkNids] : [nid];
  }

  openItemsTransfer(nids, hide, label) {
    this.openMigrationModal({ mode: "items", archiveId: this.activeArchiveId, archiveName: archiveName(this.activeArchive()), itemNids: nids, itemLabel: label, defaultHideAfterTransfer: hide });
  }

  rowHtml(item) {
    const mail = item.itemKind === "mail";
    const selected = item.nid === this.selectedItemNid ? " selected" : "";
    const unread = mail && item.isRead === false ? " unread" : "";
    const avatarKey = item.subtitle || item.title || "PST";
    const avatar = mail || item.itemKind === "contact" ? escapeHtml(initialsOf(mail ? item.subtitle : item.title, item.title)) : icon(KIND_ICONS[item.itemKind] ?? "mail", 16);
    const first = mail ? item.subtitle : item.title;
    const second = mail ? item.title : item.subtitle || kindLabel(item.itemKind);
    const clip = item.hasAttachments ? `<span class="bv-pst-clip" title="${escapeHtml(pickText("Hat Anhänge", "Has attachments"))}">${icon("paperclip", 12)}</span>` : "";
    const pill = item.migrated
      ? `<span class="bv-pst-pill" title="${escapeHtml(pickText("Bereits nach brivant übertragen", "Already transferred to brivant"))}">${escapeHtml(pickText("Übertragen", "Transferred"))}</span>`
      : "";
    return (
      `<div class="bv-mail-row bv-pst-row${unread}${selected}" data-pst-item-nid="${escapeHtml(item.nid)}" role="option" tabindex="0" draggable="true" aria-selected="${selected !== ""}">` +
      `<input type="checkbox" class="bv-pst-chk" data-pst-chk="${escapeHtml(item.nid)}"${this.selectedBulkNids.has(item.nid) ? " checked" : ""} aria-label="${escapeHtml(pickText("Auswählen", "Select"))}">` +
      `<span class="bv-avatar bv-pst-avatar" style="background:${avatarColor(avatarKey)}">${avatar}</span><div class="bv-pst-row-text">` +
      `<div class="bv-pst-row-line"><span class="bv-pst-row-from">${escapeHtml(first ?? "")}</span><span class="bv-pst-row-date">${escapeHtml(item.dateUtc ? formatListTime(item.dateUtc) : "")}</span></div>` +
      `<div class="bv-pst-row-line"><span class="bv-pst-row-subject">${escapeHtml(second ?? "")}</span>${clip}${pill}</div>` +
      `<div class="bv-pst-row-snippet">${escapeHtml(item.snippet ?? "")}</div></div></div>`
    );
  }

  wireList(root) {
    if (this.wired) return;
    this.wired = true;
    const rowOf = (target) => target.closest?.("[data-pst-item-nid]");
    // Capturing: the mail list's own handlers on this element never see the explorer's rows.
    root.addEventListener(
      "click",
      (event) => {
        if (!this.active) return;
        event.stopPropagation();
        if (event.target.closest("#btnPstLoadMore")) return this.loadItems(true);
        if (event.target.closest("#btnPstMigrateFolder")) return this.openFolderTransfer("folder_tree", false);
        if (event.target.closest("[data-pst-chk]")) return;
        const bulkLabel = () => pickText(`${this.selectedBulkNids.size} ausgewählte Elemente`, `${this.selectedBulkNids.size} selected items`);
        if (event.target.closest("#btnPstBulkCopy")) return this.openItemsTransfer([...this.selectedBulkNids], false, bulkLabel());
        if (event.target.closest("#btnPstBulkMove")) return this.openItemsTransfer([...this.selectedBulkNids], true, bulkLabel());
        if (event.target.closest("#btnPstBulkClear")) {
          this.selectedBulkNids.clear();
          for (const box of root.querySelectorAll("[data-pst-chk]")) box.checked = false;
          return this.renderBulkBar();
        }
        const row = rowOf(event.target);
        if (row) this.selectItem(Number(row.dataset.pstItemNid));
      },
      true,
    );
    root.addEventListener(
      "keydown",
      (event) => {
        if (!this.active || event.key !== "Enter" || event.target.matches("[data-pst-chk]")) return;
        const row = rowOf(event.target);
        if (!row) return;
        event.preventDefault();
        event.stopPropagation();
        this.selectItem(Number(row.dataset.pstItemNid));
      },
      true,
    );
    root.addEventListener(
      "input",
      (event) => {
        if (!this.active || event.target.id !== "pstFolderSearchInput") return;
        this.searchQuery = event.target.value;
        clearTimeout(this.filterTimer);
        this.filterTimer = setTimeout(() => this.loadItems(false), FILTER_WAIT_MS);
      },
      true,
    );
    root.addEventListener(
      "change",
      (event) => {
        if (!this.active) return;
        event.stopPropagation();
        const box = event.target.closest("[data-pst-chk]");
        if (box) return this.toggleBulk(Number(box.dataset.pstChk), box.checked);
        if (event.target.id !== "chkPstShowHidden") return;
        this.showHidden = event.target.checked;
        this.loadItems(false);
      },
      true,
    );
    root.addEventListener(
      "contextmenu",
      (event) => {
        const row = this.active ? rowOf(event.target) : null;
        if (!row) return;
        event.preventDefault();
        event.stopPropagation();
        const nids = this.rowSet(Number(row.dataset.pstItemNid));
        const item = this.items.find((i) => i.nid === nids[0]);
        const label = nids.length > 1 ? pickText(`${nids.length} Elemente`, `${nids.length} items`) : item?.title || pickText("Element", "Item");
        this.openMenu(event, [
          ["copy", pickText("Nach brivant kopieren ...", "Copy to brivant ..."), () => this.openItemsTransfer(nids, false, label)],
          ["move", pickText("Nach brivant verschieben (in PST ausblenden) ...", "Move to brivant (hide in PST) ..."), () => this.openItemsTransfer(nids, true, label)],
        ]);
      },
      true,
    );
    root.addEventListener(
      "dragstart",
      (event) => {
        const row = this.active ? rowOf(event.target) : null;
        if (!row) return;
        event.stopPropagation();
        const nids = this.rowSet(Number(row.dataset.pstItemNid));
        this.draggedPayload = { archiveId: this.activeArchiveId, nids };
        event.dataTransfer.setData("text/plain", `pst-items:${this.activeArchiveId}:${nids.join(",")}`);
        event.dataTransfer.effectAllowed = "copy";
      },
      true,
    );
    root.addEventListener("dragend", () => (this.draggedPayload = null), true);
    root.addEventListener("scroll", () => {
      if (!this.active || this.frameQueued) return;
      this.frameQueued = true;
      requestAnimationFrame(() => {
        this.frameQueued = false;
        if (this.active) this.drawWindow();
      });
    });
  }

  // --- Reading pane ---------------------------------------------------------------------

  paneHost() {
    const pane = $("readerPane");
    if (pane) this.wirePane(pane);
    return pane;
  }

  renderEmptyPreview() {
    const pane = this.paneHost();
    if (!pane) return;
    const place = this.activeFolder()?.path || this.activeArchive()?.fileName || pickText("Outlook PST-Archiv", "Outlook PST Archive");
    pane.innerHTML =
      `<div class="bv-empty-state bv-pst-empty">${icon("database", 32)}<h3>${escapeHtml(place)}</h3>` +
      `<p class="bv-pst-muted">${escapeHtml(pickText("Wählen Sie links ein Element, um es hier schreibgeschützt anzusehen, oder übertragen Sie den Ordner nach brivant.", "Choose an item on the left to view it here, read-only, or transfer the folder to brivant."))}</p>` +
      (this.activeArchiveId !== null && this.activeFolderNid !== null
        ? `<div class="bv-pst-empty-actions"><button type="button" id="btnPstEmptyMigrateFolder" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Ordner (+ Unterordner) nach brivant übertragen", "Transfer Folder (+ Subfolders) to brivant"))}</button>` +
          `<button type="button" id="btnPstEmptyMigrateAll" class="bv-btn bv-btn-secondary">${escapeHtml(pickText("Gesamte PST migrieren", "Migrate Entire PST"))}</button></div>`
        : "") +
      `</div>`;
  }

  async selectItem(nid) {
    if (!this.active) return;
    this.selectedItemNid = nid;
    this.allowRemoteImages = false;
    for (const row of document.querySelectorAll("#pstListBody [data-pst-item-nid]")) {
      const on = Number(row.dataset.pstItemNid) === nid;
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", String(on));
    }
    const seq = ++this.detailSeq;
    const pane = this.paneHost();
    if (pane) pane.innerHTML = `<div class="bv-empty-state"><p>${escapeHtml(pickText("Lese PST-Element ...", "Reading PST item ..."))}</p></div>`;
    try {
      const detail = await DesktopApi.pstGetItemDetail(this.activeArchiveId, nid);
      if (seq !== this.detailSeq || !this.active) return;
      this.selectedDetail = detail;
      this.renderDetail();
    } catch (err) {
      if (seq !== this.detailSeq || !this.active) return;
      if (pane) pane.innerHTML = `<div class="bv-empty-state bv-pst-error">${escapeHtml(pickText(`PST-Element konnte nicht geladen werden: ${err}`, `Could not load PST item: ${err}`))}</div>`;
    }
  }

  renderDetail() {
    const pane = this.paneHost();
    const d = this.selectedDetail;
    if (!pane || !d) return;
    const kind = d.itemKind;
    const toolbar =
      `<div class="bv-pst-detail-bar">${badge(`PST · ${kindLabel(kind)}`)}` +
      `<button type="button" id="btnPstCopyItem" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(copyLabel(kind))}</button>` +
      `<button type="button" id="btnPstMoveItem" class="bv-btn bv-btn-secondary bv-btn-sm" title="${escapeHtml(pickText("Übertragen und danach aus der PST-Ansicht ausblenden (Originaldatei bleibt unverändert)", "Transfer and hide from the PST view afterward (original file stays unchanged)"))}">${escapeHtml(pickText("Verschieben", "Move"))}</button>` +
      `<button type="button" id="btnPstPrint" class="bv-icon-btn" title="${escapeHtml(pickText("Drucken", "Print"))}">${icon("printer")}</button></div>`;
    let body;
    if (kind === "contact" && d.contactFields) body = this.contactHtml(d);
    else if (kind === "calendar" && d.eventFields) body = this.eventHtml(d);
    else if (kind === "task" && d.taskFields) body = this.taskHtml(d);
    else if (kind === "note" && d.noteFields) body = this.noteHtml(d);
    else body = this.mailHtml(d);
    pane.innerHTML = `<div class="bv-pst-detail">${toolbar}${body}</div>`;
    if (kind !== "contact" && kind !== "calendar" && kind !== "task" && kind !== "note") this.drawMailBody(d);
  }

  contactHtml(d) {
    const c = d.contactFields;
    const name = c.displayName || d.title || "";
    const photo = isSafeDataImage(c.photoDataUrl)
      ? `<img class="bv-pst-photo" src="${escapeHtml(c.photoDataUrl)}" alt="">`
      : `<span class="bv-avatar bv-pst-big-avatar" style="background:${avatarColor(name)}">${escapeHtml(initialsOf(name, c.emails?.[0]))}</span>`;
    const role = [c.role, c.department, c.organization].filter(Boolean).join(" · ");
    const tags = (Array.isArray(c.categories) ? c.categories : []).map((t) => `<span class="bv-pst-tag">${escapeHtml(t)}</span>`).join("");
    const row = (label, value) => (value ? `<dt>${escapeHtml(label)}</dt><dd>${value}</dd>` : "");
    return (
      `<div class="bv-pst-gw-card">${photo}<h2>${escapeHtml(name)}</h2>${role ? `<div class="bv-pst-muted">${escapeHtml(role)}</div>` : ""}<div>${tags}</div>` +
      `<dl class="bv-pst-kv-grid">${row(pickText("E-Mail", "Email"), lines(c.emails))}${row(pickText("Telefon", "Phone"), lines(c.phones))}` +
      `${row(pickText("Adresse", "Address"), lines(c.addresses))}${row(pickText("Geburtstag", "Birthday"), escapeHtml(c.birthday ?? ""))}${row("Website", escapeHtml(c.website ?? ""))}</dl>` +
      `${c.notes ? `<h4>${escapeHtml(pickText("Notizen", "Notes"))}</h4>${pre(c.notes)}` : ""}</div>`
    );
  }

  eventHtml(d) {
    const e = d.eventFields;
    const options = e.allDay ? { weekday: "short", year: "numeric", month: "2-digit", day: "2-digit" } : { weekday: "short", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" };
    const when = (text) => {
      const date = new Date(text ?? "");
      return Number.isNaN(date.getTime()) ? String(text ?? "") : new Intl.DateTimeFormat(getLocaleTag(), options).format(date);
    };
    const row = (label, value) => (value ? `<dt>${escapeHtml(label)}</dt><dd>${value}</dd>` : "");
    const attendees = Array.isArray(e.attendees) ? e.attendees.join(", ") : "";
    return (
      `<div class="bv-pst-gw-card"><div>${badge(pickText("Kalendertermin", "Calendar Event"))}${e.allDay ? badge(pickText("Ganztägig", "All-day")) : ""}${e.rrule ? badge(pickText("Serie", "Recurring"), e.rrule) : ""}</div>` +
      `<h2>${escapeHtml(d.title ?? "")}</h2><dl class="bv-pst-kv-grid">${row(pickText("Beginn", "Start"), escapeHtml(when(e.startUtc)))}${row(pickText("Ende", "End"), escapeHtml(when(e.endUtc)))}` +
      `${row(pickText("Ort", "Location"), escapeHtml(e.location ?? ""))}${row(pickText("Wiederholung", "Recurrence"), e.rrule ? `<code>${escapeHtml(e.rrule)}</code>` : "")}${row(pickText("Teilnehmer", "Attendees"), escapeHtml(attendees))}</dl>` +
      `${e.description ? `<h4>${escapeHtml(pickText("Beschreibung", "Description"))}</h4>${pre(e.description)}` : ""}</div>`
    );
  }

  taskHtml(d) {
    const t = d.taskFields;
    const priority = t.priority === "high" ? pickText("Hoch", "High") : t.priority === "low" ? pickText("Niedrig", "Low") : pickText("Normal", "Normal");
    const due = t.dueDate ? badge(pickText(`Fällig: ${t.dueDate}`, `Due: ${t.dueDate}`)) : "";
    const tags = (Array.isArray(t.categories) ? t.categories : []).map((c) => `<span class="bv-pst-tag">${escapeHtml(c)}</span>`).join("");
    return (
      `<div class="bv-pst-gw-card"><div>${badge(pickText("Aufgabe", "Task"))}${badge(t.completed ? pickText("Erledigt", "Completed") : pickText("Offen", "Open"))}` +
      `${badge(pickText(`Priorität: ${priority}`, `Priority: ${priority}`))}${due}</div><h2>${escapeHtml(t.title || d.title || "")}</h2><div>${tags}</div>` +
      `${t.notes ? pre(t.notes) : `<p class="bv-pst-muted">${escapeHtml(pickText("Keine Beschreibung hinterlegt.", "No description provided."))}</p>`}</div>`
    );
  }

  noteHtml(d) {
    const n = d.noteFields;
    const meta = [n.category, n.updatedAtUtc ? formatListTime(n.updatedAtUtc) : ""].filter(Boolean).join(" · ");
    return (
      `<div class="bv-pst-note-card"><div class="bv-pst-muted">${escapeHtml(pickText("Outlook-Notiz", "Outlook Note"))}${meta ? ` · ${escapeHtml(meta)}` : ""}</div>` +
      `<h2>${escapeHtml(n.title || d.title || "")}</h2>${pre(n.body ?? "")}</div>`
    );
  }

  mailHtml(d) {
    const name = d.fromName || d.fromAddr || pickText("Unbekannter Absender", "Unknown Sender");
    const address = d.fromAddr && d.fromName && d.fromName !== d.fromAddr ? ` <span class="bv-pst-muted">&lt;${escapeHtml(d.fromAddr)}&gt;</span>` : "";
    const list = (label, addrs) => (Array.isArray(addrs) && addrs.length > 0 ? `<div class="bv-pst-muted">${escapeHtml(label)} ${escapeHtml(addrs.join(", "))}</div>` : "");
    const attachments = (Array.isArray(d.attachments) ? d.attachments : [])
      .filter((a) => !a.isInline)
      .map((a) => {
        const size = formatBytes(a.sizeBytes);
        return `<button type="button" class="bv-pst-pill bv-pst-att" data-pst-save-att="${escapeHtml(a.index)}" title="${escapeHtml(pickText(`Anhang speichern (${size})`, `Save attachment (${size})`))}">${icon("paperclip", 12)} ${escapeHtml(a.fileName)} <span class="bv-pst-muted">${escapeHtml(size)}</span></button>`;
      })
      .join("");
    return (
      `<h2 class="bv-pst-subject">${escapeHtml(d.title || pickText("(Kein Betreff)", "(No subject)"))}</h2>` +
      `<div class="bv-pst-sender"><span class="bv-avatar bv-pst-avatar" style="background:${avatarColor(d.fromAddr || d.fromName || "PST")}">${escapeHtml(initialsOf(d.fromName, d.fromAddr))}</span>` +
      `<div><div><b>${escapeHtml(name)}</b>${address}</div><div class="bv-pst-muted">${escapeHtml(d.dateUtc ? formatListTime(d.dateUtc) : "")}</div>` +
      `${list(pickText("An:", "To:"), d.toAddrs)}${list(pickText("CC:", "Cc:"), d.ccAddrs)}</div></div>` +
      `${attachments ? `<div class="bv-pst-atts">${attachments}</div>` : ""}` +
      `<div id="pstRemoteImgBanner" class="bv-pst-banner hidden">${escapeHtml(pickText("Externe Bilder wurden zum Schutz Ihrer Privatsphäre blockiert.", "Remote images were blocked to protect your privacy."))}` +
      ` <button type="button" id="btnPstLoadRemoteImgs" class="bv-btn">${escapeHtml(pickText("Bilder laden", "Load Images"))}</button></div>` +
      `<div id="pstMailBodyHost" class="bv-pst-body"></div>`
    );
  }

  drawMailBody(d) {
    const host = $("pstMailBodyHost");
    if (!host) return;
    if (!String(d.htmlBody ?? "").trim()) {
      host.innerHTML = String(d.textBody ?? "").trim() ? pre(d.textBody) : `<p class="bv-pst-muted">${escapeHtml(pickText("(Kein Textinhalt)", "(No text content)"))}</p>`;
      return;
    }
    const remote = !this.host.getBlockRemoteImages() || this.allowRemoteImages;
    const clean = sanitizeMailHtml(replaceInlineImages(d.htmlBody, d.inlineDataUrls), remote);
    setHidden($("pstRemoteImgBanner"), clean.blockedRemoteImages === 0);
    renderMailHtml(host, clean.html, (href) => DesktopApi.openExternalUrl(href).catch((err) => this.host.showToast(String(err))));
  }

  wirePane(pane) {
    if (pane.dataset.pstWired) return;
    pane.dataset.pstWired = "1";
    pane.addEventListener(
      "click",
      (event) => {
        if (!this.active) return;
        const target = event.target;
        if (target.closest("#btnPstPrint")) return window.print();
        if (target.closest("#btnPstCopyItem")) return this.openItemTransfer(false);
        if (target.closest("#btnPstMoveItem")) return this.openItemTransfer(true);
        if (target.closest("#btnPstEmptyMigrateFolder")) return this.openFolderTransfer("folder_tree", false);
        if (target.closest("#btnPstEmptyMigrateAll")) return this.openArchiveTransfer(this.activeArchiveId);
        if (target.closest("#btnPstLoadRemoteImgs")) {
          this.allowRemoteImages = true;
          return this.renderDetail();
        }
        const att = target.closest("[data-pst-save-att]");
        if (att) return this.saveAttachment(Number(att.dataset.pstSaveAtt));
      },
      true,
    );
  }

  // --- Transfers ------------------------------------------------------------------------

  openMigrationModal(options) {
    openMigrationModal(this, options);
  }

  updateMigrationProgressUi(progress) {
    updateMigrationProgressUi(progress);
  }

  closeMigrationModal() {
    closeMigrationModal(this);
  }

  openArchiveTransfer(archiveId, hide = false) {
    const archive = this.archives.find((a) => a.id === archiveId);
    if (!archive) return;
    this.openMigrationModal({ mode: "full_archive", archiveId, archiveName: archiveName(archive), defaultHideAfterTransfer: hide });
  }

  openFolderTransfer(mode, hide) {
    this.openFolderTransferOf(this.activeArchiveId, this.activeFolderNid, mode, hide);
  }

  openFolderTransferOf(archiveId, nid, mode, hide) {
    const archive = this.archives.find((a) => a.id === archiveId);
    const folder = archive?.folders?.find((f) => f.nid === nid);
    if (!folder) return;
    this.openMigrationModal({ mode, archiveId, archiveName: archiveName(archive), folderNid: nid, folderName: folder.name, defaultHideAfterTransfer: hide });
  }

  // `entries`: [act, text, run] or null for a separator.
  openMenu(event, entries) {
    const markup = entries
      .map((e) => (e ? `<button type="button" data-menu-act="${e[0]}"><span>${escapeHtml(e[1])}</span></button>` : '<div class="bv-ctx-sep"></div>'))
      .join("");
    this.host.openContextMenuAt(markup, event.clientX, event.clientY, (menu) => {
      menu.onclick = (click) => {
        const act = click.target.closest("[data-menu-act]")?.dataset.menuAct;
        const entry = entries.find((e) => e && e[0] === act);
        if (!entry) return;
        this.host.closeContextMenu();
        entry[2]();
      };
    });
  }

  openItemTransfer(hide) {
    const d = this.selectedDetail;
    if (!d) return;
    this.openMigrationModal({
      mode: "items",
      archiveId: this.activeArchiveId,
      archiveName: archiveName(this.activeArchive()),
      itemNids: [d.nid],
      itemLabel: `${kindLabel(d.itemKind)}: ${d.title ?? ""}`,
      defaultHideAfterTransfer: hide,
    });
  }

  hasActiveDrag() {
    return this.draggedPayload !== null;
  }

  // PST rows dropped on an account folder are copied at once. The payload is the one
  // held here, never the drag's text.
  async handleDropOnAccountFolder(folder) {
    const payload = this.draggedPayload;
    this.draggedPayload = null;
    if (!payload || !folder) return;
    const n = payload.nids.length;
    const name = folder.name ?? "";
    this.host.showToast(pickText(`Kopiere ${n} PST-Element(e) nach "${name}" ...`, `Copying ${n} PST item(s) to "${name}" ...`));
    try {
      const result = await DesktopApi.pstMigrateItems(payload.archiveId, payload.nids, folder.accountId, folder.id, false);
      const moved = transferredCount(result);
      const errors = Number(result?.errors) || 0;
      // The list shows the transfer by the time its toast does.
      this.selectedBulkNids.clear();
      await this.afterTransfer();
      if (errors > 0 && moved === 0) {
        const err = result?.lastError || pickText("Unbekannter Fehler", "Unknown error");
        this.host.showToast(pickText(`Übertragung fehlgeschlagen: ${err}`, `Transfer failed: ${err}`));
      } else {
        const suffix = errors > 0 ? pickText(` (${errors} Fehler)`, ` (${errors} errors)`) : "";
        this.host.showToast(pickText(`${moved} Element(e) nach "${name}" übertragen${suffix}.`, `${moved} item(s) transferred to "${name}"${suffix}.`));
      }
    } catch (err) {
      this.host.showToast(pickText(`Drag & Drop Übertragung fehlgeschlagen: ${err}`, `Drag & drop transfer failed: ${err}`));
    }
  }

  // After a transfer's answer: the account data and, in PST mode, the list again.
  async afterTransfer() {
    await this.host.onRefreshAccountData();
    if (this.active) await this.loadItems(false);
  }

  async saveAttachment(index) {
    const d = this.selectedDetail;
    if (!d) return;
    const name = (d.attachments ?? []).find((a) => a.index === index)?.fileName ?? "";
    try {
      const saved = await DesktopApi.pstPickAndSaveAttachment(this.activeArchiveId, d.nid, index);
      if (saved) this.host.showToast(pickText(`Anhang "${name}" gespeichert.`, `Attachment "${name}" saved.`));
    } catch (err) {
      this.host.showToast(pickText(`Speichern fehlgeschlagen: ${err}`, `Save failed: ${err}`));
    }
  }
}
