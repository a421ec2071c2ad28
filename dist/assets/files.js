// The cloud files tab: the storage spaces of the collaboration server (folders, uploads,
// previews, versions, trash, shares, links, online office) and Secure Share transfers.
// Everything stays on the server and is reached through the core's proxy and byte
// commands. Server texts reach markup only escaped; links are shown as text or opened
// through the shell. Every load remembers what it asked for and draws nothing once the
// account, space, path or sub-view changed meanwhile.
import { DesktopApi, escapeHtml, formatBytes, formatListTime, getLocaleTag, iconSvg, pickText, translateKey } from "./themeEngine.js";
import { copyToClipboard, renderConnectPage, runServerAction, serverAccountSelector, wireServerAccountSelector } from "./context.js";
import { promptDialog } from "./modalPrompt.js";
import { canPreviewFile, genericOverlay, listIn, openFilePreview } from "./preview.js";

// Drops and folder uploads go through the Base64 road, which takes at most this much.
export const DROP_LIMIT_BYTES = 26_214_400;
const LINK_EXPIRY_DAYS = 7;
const ROW_HEIGHT = 44;
const TILE_WIDTH = 168;
const TILE_HEIGHT = 156;
const OVERSCAN = 8;

const OFFICE_EXTENSIONS = new Set(["docx", "xlsx", "pptx", "odt", "ods", "odp", "doc", "xls", "ppt", "rtf"]);
const PILLS = [
  [["pdf"], "PDF", "#DC2626"],
  [["doc", "docx", "odt"], "DOC", "#2563EB"],
  [["xls", "xlsx", "csv", "ods"], "XLS", "#059669"],
  [["png", "jpg", "jpeg", "webp", "gif", "svg"], "IMG", "#7C3AED"],
  [["zip", "7z", "tar", "gz"], "ZIP", "#D97706"],
];
const TEXT_EXTENSIONS = new Set(["xml", "json", "md", "txt"]);
const SPACE_LABELS = {
  personal: ["Persönlich", "Personal"],
  team: ["Team-Ordner", "Team Folder"],
  shared: ["Mit mir geteilt", "Shared with Me"],
  external: ["Externer Speicher", "External Storage"],
};
const SPACE_ICONS = { personal: "folder", team: "users" };
const ROLES = [
  ["read", "Lesen", "Read"],
  ["write", "Bearbeiten", "Edit"],
  ["manage", "Verwalten", "Manage"],
];

const freshData = () => ({
  spaces: [],
  usage: null,
  spaceId: null,
  path: "/",
  items: [],
  trashItems: [],
  transfers: [],
  banner: null,
  versions: null,
  error: "",
});

const view = {
  sub: "drive",
  layout: "list",
  filter: "",
  trash: false,
  officeAvailable: false,
  officeAccountId: null,
  generation: 0,
  dragDepth: 0,
  shown: [],
  ctx: null,
  root: null,
  ...freshData(),
};

const text = (value) => (value === undefined || value === null ? "" : String(value));
const encode = encodeURIComponent;

export function resetFilesView() {
  view.generation += 1;
  view.trash = false;
  view.dragDepth = 0;
  view.shown = [];
  Object.assign(view, freshData());
}

// --- Small rules -------------------------------------------------------------------------

export function joinPath(parent, name) {
  return `${text(parent).replace(/\/$/, "")}/${text(name)}`.replace(/\/+/g, "/");
}

export function parentPath(path) {
  const segments = text(path).split("/").filter(Boolean);
  return `/${segments.slice(0, -1).join("/")}`;
}

const extensionOf = (name) => {
  const value = text(name);
  const dot = value.lastIndexOf(".");
  return dot < 0 ? "" : value.slice(dot + 1).toLowerCase();
};

export function typePill(item) {
  if (item?.isFolder) return { label: "DIR", color: "#2563B0" };
  const extension = extensionOf(item?.name);
  const known = PILLS.find(([extensions]) => extensions.includes(extension));
  if (known) return { label: known[1], color: known[2] };
  if (TEXT_EXTENSIONS.has(extension)) return { label: extension.toUpperCase(), color: "#0D9488" };
  return { label: extension ? extension.slice(0, 4).toUpperCase() : "FILE", color: "#64748B" };
}

export function storageShare(usage) {
  const used = Number(usage?.usedBytes) || 0;
  const quota = Number(usage?.quotaBytes) || 0;
  return Math.min(100, Math.max(0, Math.round((used / Math.max(1, quota)) * 100)));
}

// The save dialog gets a bare name: it reads a "/" typed into its name field as a folder.
export function saveName(name, fallback) {
  const last = text(name).split(/[/\\]/).pop().trim();
  return last === "" || last === "." || last === ".." ? fallback : last;
}

export function spaceLabel(space) {
  if (text(space?.providerBadge)) return text(space.providerBadge);
  const pair = SPACE_LABELS[space?.kind];
  return pair ? pickText(pair[0], pair[1]) : text(space?.kind);
}

export function webDavUrl(account) {
  const local = text(account?.email).split("@")[0] || "me";
  return `${text(account?.serverUrl).replace(/\/+$/, "")}/dav/files/${encode(local)}/`;
}

export function moveTarget(answer, currentPath) {
  const trimmed = text(answer).trim();
  const copy = /^copy:/i.test(trimmed);
  const rest = copy ? trimmed.slice(5).trim() : trimmed;
  return { copy, to: rest.startsWith("/") ? rest : joinPath(currentPath, rest) };
}

// Folders first, then by name in locale order; sorted once per listing, so a keystroke
// in the filter is one pass over the sorted items.
const sorted = { items: null, order: [] };

export function sortedItems(items, filter) {
  if (sorted.items !== items) {
    const order = new Intl.Collator(getLocaleTag());
    sorted.items = items;
    sorted.order = [...items].sort((a, b) => (a.isFolder === b.isFolder ? order.compare(a.name, b.name) : a.isFolder ? -1 : 1));
  }
  const needle = text(filter).toLowerCase();
  return needle ? sorted.order.filter((item) => item.lowerName.includes(needle)) : sorted.order;
}

// Every field defaulted, so a missing or odd one never breaks the drawing.
function readItem(raw, folderPath) {
  const name = text(raw?.name);
  return {
    name,
    lowerName: name.toLowerCase(),
    path: text(raw?.path) || joinPath(folderPath, name),
    isFolder: raw?.isFolder === true,
    size: Number(raw?.size) || 0,
    contentType: text(raw?.contentType),
    modifiedUtc: text(raw?.modifiedUtc),
    modifiedBy: text(raw?.modifiedBy),
    shared: raw?.shared === true,
  };
}

const selectedSpace = () => view.spaces.find((s) => s.id === view.spaceId) ?? null;
const readOnly = () => selectedSpace()?.readOnly === true;
const account = () => view.ctx?.getActiveBrivantAccount() ?? null;
const toast = (message) => view.ctx?.showToast(message);
const failText = (error) => text(error?.message ?? error);
const api = (method, path, body = null) => DesktopApi.bvApiRequest(account()?.id, method, path, body);
const downloadPath = (path, inline) => `/api/files/download?space=${encode(view.spaceId ?? "")}&path=${encode(path)}${inline ? "&inline=1" : ""}`;
const spaceQuery = (path) => `space=${encode(view.spaceId ?? "")}${path === undefined ? "" : `&path=${encode(path)}`}`;

// --- Loading -----------------------------------------------------------------------------

// Answers older than the newest request, or for another account, space or path, are stale.
function stamp(newRequest = true) {
  if (newRequest) view.generation += 1;
  const taken = { generation: view.generation, accountId: account()?.id, spaceId: view.spaceId, path: view.path, sub: view.sub, trash: view.trash };
  return () =>
    !view.ctx.isLocked() &&
    taken.generation === view.generation &&
    taken.accountId === account()?.id &&
    taken.spaceId === view.spaceId &&
    taken.path === view.path &&
    taken.sub === view.sub &&
    taken.trash === view.trash;
}

function askOfficeStatus(ctx, accountId) {
  if (view.officeAccountId === accountId || ctx.isOffline()) return;
  view.officeAccountId = accountId;
  view.officeAvailable = false;
  DesktopApi.bvApiRequest(accountId, "GET", "/api/mail/wopi/status", null)
    .then((answer) => {
      if (view.officeAccountId !== accountId) return;
      view.officeAvailable = answer?.enabled === true || answer?.available === true;
      if (view.root && !ctx.isLocked() && ctx.getActiveTab() === "files") drawListing();
    })
    .catch(() => {});
}

async function loadDrive(current) {
  const answer = await api("GET", "/api/files/spaces");
  if (!current()) return false;
  view.spaces = listIn(answer, ["spaces"]).map((s) => ({
    id: text(s?.id),
    name: text(s?.name),
    kind: text(s?.kind),
    providerBadge: text(s?.providerBadge),
    rootPath: text(s?.rootPath) || "/",
    readOnly: s?.readOnly === true,
  }));
  view.usage = answer?.usage && typeof answer.usage === "object" ? answer.usage : null;
  if (!selectedSpace()) {
    const first = view.spaces[0];
    view.spaceId = first?.id ?? null;
    view.path = first?.rootPath ?? "/";
  }
  if (!view.spaceId) return true;
  // Same request, now for the space and path the spaces answer settled on.
  const next = stamp(false);
  if (view.trash) {
    const trash = await api("GET", `/api/files/trash?${spaceQuery()}`);
    if (!next()) return false;
    view.trashItems = listIn(trash, ["items"]).map((t) => ({
      trashId: text(t?.trashId),
      name: text(t?.name),
      originalPath: text(t?.originalPath),
      size: Number(t?.size) || 0,
    }));
    return true;
  }
  const listing = await api("GET", `/api/files/list?${spaceQuery(view.path)}`);
  if (!next()) return false;
  view.path = text(listing?.path) || view.path;
  view.items = listIn(listing, ["items"]).map((i) => readItem(i, view.path));
  return true;
}

async function loadTransfers(current) {
  const answer = await api("GET", "/api/mail/secureshare/transfers");
  if (!current()) return false;
  view.transfers = listIn(answer, ["transfers"]);
  return true;
}

export async function renderFilesView(ctx, renderOnly = false) {
  view.ctx = ctx;
  if (ctx.isLocked()) return;
  const root = document.getElementById("tabFiles");
  if (!root) return;
  view.root = root;
  const active = account();
  if (!active) {
    renderConnectPage(root, ctx, {
      icon: "cloud",
      headerTitle: "Dateien & Secure Share",
      title: pickText("Cloud-Dateien & Secure Share", "Cloud Files & Secure Share"),
      subtitle: pickText("Verbinden Sie ein brivant-Konto, um die Dateien Ihres Servers zu nutzen.", "Connect a brivant account to use your server's files."),
      highlights: [
        pickText("Speicherbereiche durchsuchen, hoch- und herunterladen", "Browse, upload and download storage spaces"),
        pickText("Interne Freigaben und Teilen-Links mit Passwort", "Internal shares and password-protected share links"),
        pickText("Office-Dokumente online bearbeiten", "Edit office documents online"),
        pickText("Secure Share: verschlüsselte Transfers mit Audit-Zertifikat", "Secure Share: encrypted transfers with an audit certificate"),
      ],
    });
    return;
  }
  if (!renderOnly) {
    view.error = "";
    askOfficeStatus(ctx, active.id);
    const current = stamp();
    const generation = view.generation;
    drawPage();
    try {
      const drawn = view.sub === "drive" ? await loadDrive(current) : await loadTransfers(current);
      if (!drawn) return;
    } catch (error) {
      if (generation !== view.generation || ctx.isLocked()) return;
      view.error = failText(error);
    }
  }
  if (ctx.isLocked()) return;
  drawPage();
}

const reload = () => renderFilesView(view.ctx);

// --- Drawing -----------------------------------------------------------------------------

const tButton = (attrs, iconName, label, title = label, cls = "bv-btn bv-btn-ghost bv-btn-sm") =>
  `<button type="button" class="${cls}" ${attrs} title="${escapeHtml(title)}" aria-label="${escapeHtml(title)}">${iconSvg(iconName, 14)}${label ? `<span>${escapeHtml(label)}</span>` : ""}</button>`;

function pillHtml(item) {
  const pill = typePill(item);
  return `<span class="bv-file-pill" style="color:${pill.color};background:${pill.color}18;border-color:${pill.color}38">${escapeHtml(pill.label)}</span>`;
}

function bannerHtml() {
  const banner = view.banner;
  if (!banner) return "";
  const password = banner.password
    ? `<span class="bv-share-banner-label">${escapeHtml(pickText("Passwort:", "Password:"))}</span><code class="bv-share-banner-value">${escapeHtml(banner.password)}</code>`
    : "";
  return `<div class="bv-share-banner" id="filesShareBanner" role="status">${iconSvg("link", 14)}
  <span class="bv-share-banner-label">${escapeHtml(pickText("Teilen-Link erstellt:", "Share link created:"))}</span><code class="bv-share-banner-value">${escapeHtml(banner.url)}</code>${password}
  <span class="bv-preview-spacer"></span>
  ${tButton('id="btnCopyShareUrl"', "copy", pickText("Kopieren", "Copy"))}
  ${tButton('id="btnDismissShareBanner"', "x", "", pickText("Schließen", "Close"), "bv-icon-btn")}
</div>`;
}

function drawPage() {
  const root = view.root;
  const ctx = view.ctx;
  const transfers = view.transfers.length;
  const sub = (id, label) => `<button type="button" class="bv-seg-btn${view.sub === id ? " active" : ""}" data-files-sub="${id}">${escapeHtml(label)}</button>`;
  root.innerHTML = `<div class="bv-suite-page-flex bv-files-page">
  <div class="bv-suite-top-bar">${iconSvg("cloud", 18)}<h2 class="bv-files-title">${escapeHtml(pickText("Dateien & Secure Share", "Files & Secure Share"))}</h2>
    <div class="bv-seg-group">${sub("drive", pickText("Cloud-Dateien", "Cloud Files"))}${sub("secureshare", `Secure Share${transfers ? ` (${transfers})` : ""}`)}</div>
    <span class="bv-preview-spacer"></span>${serverAccountSelector(ctx, "filesAccountPicker")}</div>
  ${view.error ? `<div class="bv-files-error" id="filesError" role="alert">${iconSvg("alertTriangle", 14)}<span>${escapeHtml(view.error)}</span></div>` : ""}
  ${bannerHtml()}
  ${view.sub === "drive" ? driveHtml() : secureShareHtml()}
</div>`;
  wirePage(root);
  if (view.sub === "drive") drawListing();
}

function sidebarHtml() {
  const spaces = view.spaces
    .map((space) => {
      const active = space.id === view.spaceId && !view.trash;
      return `<button type="button" class="bv-files-space${active ? " active" : ""}" data-file-space="${escapeHtml(space.id)}" title="${escapeHtml(space.name)}">${iconSvg(SPACE_ICONS[space.kind] ?? "cloud", 15)}<span class="bv-files-space-name">${escapeHtml(space.name || spaceLabel(space))}</span><span class="bv-files-space-badge">${escapeHtml(spaceLabel(space))}</span></button>`;
    })
    .join("");
  const quota = Number(view.usage?.quotaBytes) || 0;
  const share = storageShare(view.usage);
  const bar =
    quota > 0
      ? `<div class="bv-quota" id="filesStorageBar"><div class="bv-quota-head"><span>${escapeHtml(pickText("Speicherplatz", "Storage"))}</span><span>${escapeHtml(formatBytes(Number(view.usage.usedBytes) || 0))} / ${escapeHtml(formatBytes(quota))}</span></div>
  <div class="bv-quota-track" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${share}"><div class="bv-quota-fill" style="width:${share}%"></div></div><div class="bv-quota-share">${share} %</div></div>`
      : "";
  const dav = account()?.serverUrl ? tButton('id="btnWebDavMountInfo"', "globe", pickText("WebDAV-Netzlaufwerk", "WebDAV Network Drive"), undefined, "bv-files-space") : "";
  return `<aside class="bv-suite-sidebar bv-files-sidebar">
  <div class="bv-files-side-title">${escapeHtml(pickText("Speicherbereiche", "Storage Spaces"))}</div>
  ${spaces}
  ${tButton(`id="btnToggleTrash"`, "trash", pickText("Papierkorb", "Trash"), undefined, `bv-files-space${view.trash ? " active" : ""}`)}
  ${dav}
  ${bar}
</aside>`;
}

function crumbsHtml() {
  const space = selectedSpace();
  const rootName = space?.name || pickText("Stamm", "Root");
  const segments = view.path.split("/").filter(Boolean);
  const crumbs = [`<button type="button" class="bv-crumb" data-crumb="/">${iconSvg("folder", 13)}<span>${escapeHtml(rootName)}</span></button>`];
  if (view.trash) crumbs.push(`<span class="bv-crumb-sep">/</span><span class="bv-crumb bv-crumb-current">${escapeHtml(pickText("Papierkorb", "Trash"))}</span>`);
  else {
    segments.forEach((segment, i) => {
      crumbs.push(`<span class="bv-crumb-sep">/</span><button type="button" class="bv-crumb" data-crumb="${escapeHtml(`/${segments.slice(0, i + 1).join("/")}`)}">${escapeHtml(segment)}</button>`);
    });
  }
  return `<nav class="bv-breadcrumbs" aria-label="${escapeHtml(pickText("Pfad", "Path"))}">${crumbs.join("")}</nav>`;
}

function toolbarHtml() {
  if (view.trash) return `<div class="bv-files-toolbar">${crumbsHtml()}</div>`;
  const layout = (id, iconName, label) =>
    `<button type="button" class="bv-seg-btn${view.layout === id ? " active" : ""}" data-file-layout="${id}" title="${escapeHtml(label)}" aria-label="${escapeHtml(label)}">${iconSvg(iconName, 14)}</button>`;
  const writes = readOnly()
    ? `<span class="bv-tag" id="filesReadOnlyTag">${iconSvg("lock", 12)} ${escapeHtml(pickText("Nur Lesen", "Read-only"))}</span>`
    : `${tButton('id="btnFileUpload"', "upload", translateKey("common.files", pickText("Dateien", "Files")), undefined, "bv-btn bv-btn-primary bv-btn-sm")}
       ${tButton('id="btnFileUploadFolder"', "folderOpen", pickText("Ordner", "Folder"))}
       ${tButton('id="btnFileNewFolder"', "folderPlus", pickText("Neu", "New"))}
       <input type="file" id="filesFolderInput" class="hidden" webkitdirectory multiple tabindex="-1" />`;
  return `<div class="bv-files-toolbar">${crumbsHtml()}<span class="bv-preview-spacer"></span>
  <input type="search" id="filesFilterInput" class="bv-input bv-files-filter" placeholder="${escapeHtml(pickText("Dateien filtern ...", "Filter files ..."))}" value="${escapeHtml(view.filter)}" />
  <div class="bv-seg-group">${layout("list", "list", pickText("Liste", "List"))}${layout("grid", "grid", pickText("Kacheln", "Grid"))}</div>
  ${writes}</div>`;
}

function versionsHtml() {
  const panel = view.versions;
  if (!panel) return "";
  const rows = panel.versions.length
    ? panel.versions
        .map(
          (v, i) =>
            `<div class="bv-files-version"><strong>Version ${escapeHtml(text(v?.versionNo ?? 1))}</strong><span>${escapeHtml(formatBytes(Number(v?.size) || 0))}</span><span>${escapeHtml(formatListTime(v?.createdUtc))}</span><span>${escapeHtml(text(v?.createdBy))}</span>${tButton(`data-version-restore="${i}"`, "history", pickText("Wiederherstellen", "Restore"))}</div>`,
        )
        .join("")
    : `<p class="bv-muted-xs">${escapeHtml(pickText("Noch keine älteren Versionen gespeichert.", "No older versions saved yet."))}</p>`;
  return `<section class="bv-files-versions" id="filesVersionPanel"><div class="bv-files-versions-head"><strong>${escapeHtml(pickText("Versionsverlauf: {name}", "Version History: {name}", { name: panel.name }))}</strong>${tButton('id="btnCloseVersions"', "x", "", pickText("Schließen", "Close"), "bv-icon-btn")}</div>${rows}</section>`;
}

function driveHtml() {
  const dropAllowed = !view.trash && view.spaceId && !readOnly();
  const overlay = dropAllowed
    ? `<div class="bv-drop-overlay hidden" id="filesDropOverlay">${iconSvg("upload", 28)}<span>${escapeHtml(pickText("Dateien hier ablegen zum Hochladen nach {path}", "Drop files here to upload to {path}", { path: view.path }))}</span></div>`
    : "";
  return `<div class="bv-two-pane-suite bv-files-suite">${sidebarHtml()}
  <div class="bv-files-main">${toolbarHtml()}${versionsHtml()}
    <div class="bv-files-drop" id="filesDropZone">${overlay}<div class="bv-files-scroll" id="filesScroll"></div></div>
  </div></div>`;
}

// --- The listing, drawn near the viewport only ---------------------------------------------

function listingEntries() {
  const entries = sortedItems(view.items, view.filter);
  return view.path !== "/" && view.path !== "" ? [{ up: true }, ...entries] : entries;
}

function drawListing() {
  const scroll = view.root?.querySelector("#filesScroll");
  if (!scroll) return;
  if (view.trash) {
    scroll.innerHTML = trashHtml();
    return;
  }
  view.shown = listingEntries();
  if (view.items.length === 0 && view.shown.length <= 1) {
    const upRow = view.shown.length ? listTableHtml() : "";
    scroll.innerHTML = `${upRow}<div class="bv-empty-state bv-files-empty"><span class="bv-ico">${iconSvg("folderOpen", 32)}</span><p>${escapeHtml(
      pickText('Dieser Ordner ist leer. Ziehen Sie Dateien per Drag & Drop hierher oder klicken Sie auf "Hochladen".', 'This folder is empty. Drag & drop files here or click "Files" to upload.'),
    )}</p></div>`;
    if (upRow) drawVisibleRows();
    return;
  }
  if (view.shown.length === 0) {
    scroll.innerHTML = "";
    return;
  }
  // The table (with the column enhancer's work on it) or the grid stays; only its entries go.
  const kept = view.layout === "grid" ? scroll.querySelector("#filesGrid") : scroll.querySelector("#filesRows");
  if (kept && !scroll.querySelector(".bv-files-empty")) kept.replaceChildren();
  else scroll.innerHTML = view.layout === "grid" ? `<div class="bv-files-grid" id="filesGrid"></div>` : listTableHtml();
  drawVisibleRows();
}

function listTableHtml() {
  return `<table class="bv-table bv-files-table" data-bv-table="desktop-files"><thead><tr><th data-bv-col-id="name">Name</th><th data-bv-col-id="size">${escapeHtml(pickText("Größe", "Size"))}</th><th data-bv-col-id="modified">${escapeHtml(pickText("Geändert", "Modified"))}</th><th data-bv-col-id="actions">${escapeHtml(pickText("Aktionen", "Actions"))}</th></tr></thead><tbody id="filesRows"></tbody></table>`;
}

function actionButtons(item, index, compact) {
  const ro = readOnly();
  const buttons = [];
  const add = (act, iconName, label) => buttons.push(tButton(`data-file-act="${act}" data-file-idx="${index}"`, iconName, compact ? "" : "", label, "bv-icon-btn bv-file-act"));
  if (!item.isFolder && view.officeAvailable && OFFICE_EXTENSIONS.has(extensionOf(item.name)) && !compact) add("office", "edit", "Office");
  if (!item.isFolder && canPreviewFile(item.name, item.contentType)) add("preview", "eye", pickText("Vorschau", "Preview"));
  if (!item.isFolder) add("download", "download", pickText("Herunterladen", "Download"));
  if (compact) {
    add("link", "link", pickText("Teilen-Link", "Share link"));
    return buttons.join("");
  }
  if (!item.isFolder && !ro) add("versions", "history", pickText("Versionen", "Versions"));
  add("share", "users", pickText("Intern freigeben", "Share internally"));
  add("link", "link", pickText("Teilen-Link", "Share link"));
  if (!ro) {
    add("move", "folderMove", pickText("Verschieben oder kopieren", "Move or Copy"));
    add("rename", "pencil", pickText("Umbenennen", "Rename"));
    add("delete", "trash", pickText("Löschen", "Delete"));
  }
  return buttons.join("");
}

function rowCells(entry, index) {
  if (entry.up) {
    const label = escapeHtml(pickText("Eine Ebene höher (..)", "Up one level (..)"));
    return { name: `<span class="bv-file-name bv-file-up">${iconSvg("arrowUp", 14)}<span>${label}</span></span>`, size: "", modified: "", actions: "" };
  }
  const shared = entry.shared ? ` <span class="bv-tag bv-share-tag">${escapeHtml(pickText("Geteilt", "Shared"))}</span>` : "";
  return {
    name: `<span class="bv-file-name">${pillHtml(entry)}<span class="bv-file-label" title="${escapeHtml(entry.name)}">${escapeHtml(entry.name)}</span>${shared}</span>`,
    size: entry.isFolder ? escapeHtml(pickText("Ordner", "Folder")) : escapeHtml(formatBytes(entry.size)),
    modified: `${escapeHtml(formatListTime(entry.modifiedUtc))}${entry.modifiedBy ? ` <span class="bv-muted-xs">${escapeHtml(entry.modifiedBy)}</span>` : ""}`,
    actions: `<span class="bv-file-actions">${actionButtons(entry, index, false)}</span>`,
  };
}

// The rows follow the header's current column order, which the column enhancer may change.
function rowHtml(entry, index, order) {
  const cells = rowCells(entry, index);
  const opens = entry.up || entry.isFolder;
  const tds = order.map((id) => `<td data-bv-col-id="${id}" class="bv-files-cell-${id}">${cells[id] ?? ""}</td>`).join("");
  return `<tr class="bv-file-row${opens ? " bv-file-row-folder" : ""}" tabindex="0" data-file-row="${index}" style="height:${ROW_HEIGHT}px">${tds}</tr>`;
}

function tileHtml(entry, index) {
  if (entry.up) {
    return `<div class="bv-file-tile bv-file-tile-up" tabindex="0" data-file-row="${index}">${iconSvg("arrowUp", 22)}<span class="bv-file-tile-name">${escapeHtml(pickText(".. (Eine Ebene höher)", ".. (Up one level)"))}</span></div>`;
  }
  return `<div class="bv-file-tile" tabindex="0" data-file-row="${index}" title="${escapeHtml(entry.name)}">
  <div class="bv-file-tile-top">${pillHtml(entry)}<span class="bv-file-actions">${actionButtons(entry, index, true)}</span></div>
  <span class="bv-file-tile-name">${escapeHtml(entry.name)}</span>
  <span class="bv-muted-xs">${entry.isFolder ? escapeHtml(pickText("Ordner", "Folder")) : escapeHtml(formatBytes(entry.size))}</span>
  <span class="bv-muted-xs">${escapeHtml(formatListTime(entry.modifiedUtc))}</span></div>`;
}

function gridColumns(scroll) {
  return Math.max(1, Math.floor((scroll.clientWidth - 24) / TILE_WIDTH));
}

// Draws the rows or tile rows near the viewport plus overscan; spacers stand for the rest.
function drawVisibleRows() {
  const scroll = view.root?.querySelector("#filesScroll");
  if (!scroll) return;
  const focused = scroll.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  drawRowsNearViewport(scroll);
  if (focused) scroll.querySelector(focused)?.focus({ preventScroll: true });
}

// What is focused in the listing, as a selector that finds it again after a redraw.
function focusKey(active) {
  const row = active.closest("[data-file-row]");
  if (!row) return null;
  const base = `[data-file-row="${row.dataset.fileRow}"]`;
  return active.dataset.fileAct ? `${base} [data-file-act="${active.dataset.fileAct}"]` : base;
}

function drawRowsNearViewport(scroll) {
  const total = view.shown.length;
  const top = scroll.scrollTop;
  const height = scroll.clientHeight || 600;
  const grid = scroll.querySelector("#filesGrid");
  if (grid) {
    const columns = gridColumns(scroll);
    const rows = Math.ceil(total / columns);
    const first = Math.max(0, Math.floor(top / TILE_HEIGHT) - 2);
    const last = Math.min(rows, Math.ceil((top + height) / TILE_HEIGHT) + 2);
    grid.style.setProperty("--bv-files-columns", String(columns));
    grid.style.paddingTop = `${first * TILE_HEIGHT}px`;
    grid.style.paddingBottom = `${Math.max(0, rows - last) * TILE_HEIGHT}px`;
    patchEntries(grid, null, first * columns, Math.min(total, last * columns), tileHtml);
    return;
  }
  const body = scroll.querySelector("#filesRows");
  if (!body) return;
  const order = [...body.closest("table").tHead.rows[0].cells].map((c) => c.dataset.bvColId);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  if (!body.firstElementChild?.matches(".bv-files-spacer")) {
    body.innerHTML = `<tr class="bv-files-spacer" aria-hidden="true"><td colspan="4"></td></tr><tr class="bv-files-spacer" aria-hidden="true"><td colspan="4"></td></tr>`;
  }
  body.firstElementChild.firstElementChild.style.height = `${first * ROW_HEIGHT}px`;
  body.lastElementChild.firstElementChild.style.height = `${(total - last) * ROW_HEIGHT}px`;
  patchEntries(body, body.lastElementChild, first, last, (entry, i) => rowHtml(entry, i, order));
}

// Keeps the drawn entries still in [first, last) and makes only the new ones: a scroll
// step then builds the rows it uncovers, not the whole window. The container is made
// afresh whenever the listing changes, so every kept entry is current.
function patchEntries(container, end, first, last, build) {
  const kept = new Map();
  for (const el of [...container.children]) {
    if (el.dataset.fileRow === undefined) continue;
    const index = Number(el.dataset.fileRow);
    if (index >= first && index < last) kept.set(index, el);
    else el.remove();
  }
  let fresh = "";
  for (let i = first; i < last; i++) if (!kept.has(i)) fresh += build(view.shown[i], i);
  const made = new Map();
  if (fresh) {
    const template = document.createElement("template");
    template.innerHTML = fresh;
    for (const el of template.content.children) made.set(Number(el.dataset.fileRow), el);
  }
  let next = container.firstElementChild?.matches(".bv-files-spacer") ? container.firstElementChild.nextElementSibling : container.firstElementChild;
  for (let i = first; i < last; i++) {
    const el = kept.get(i) ?? made.get(i);
    if (el !== next) container.insertBefore(el, next ?? end);
    else next = next.nextElementSibling;
  }
}

// Moves keyboard focus to entry `index`, drawing it first when it is outside the drawn rows.
function focusEntry(index) {
  const scroll = view.root?.querySelector("#filesScroll");
  if (!scroll || index < 0 || index >= view.shown.length) return;
  const grid = !!scroll.querySelector("#filesGrid");
  const rowTop = grid ? Math.floor(index / gridColumns(scroll)) * TILE_HEIGHT : index * ROW_HEIGHT;
  const rowHeight = grid ? TILE_HEIGHT : ROW_HEIGHT;
  const header = grid ? 0 : (scroll.querySelector("thead")?.offsetHeight ?? 0);
  if (rowTop < scroll.scrollTop) scroll.scrollTop = rowTop;
  else if (rowTop + rowHeight + header > scroll.scrollTop + scroll.clientHeight) scroll.scrollTop = rowTop + rowHeight + header - scroll.clientHeight;
  drawVisibleRows();
  scroll.querySelector(`[data-file-row="${index}"]`)?.focus();
}

function trashHtml() {
  if (view.trashItems.length === 0) return `<div class="bv-empty-state bv-files-empty"><span class="bv-ico">${iconSvg("trash", 32)}</span><p>${escapeHtml(pickText("Der Papierkorb ist leer.", "Trash is empty."))}</p></div>`;
  const rows = view.trashItems
    .map(
      (t, i) =>
        `<tr><td><span class="bv-file-name">${pillHtml(t)}<span class="bv-file-label">${escapeHtml(t.name)}</span></span></td><td>${escapeHtml(t.originalPath)}</td><td>${escapeHtml(formatBytes(t.size))}</td><td><span class="bv-file-actions">${tButton(`data-trash-restore="${i}"`, "history", pickText("Wiederherstellen", "Restore"))}${tButton(`data-trash-purge="${i}"`, "trash", pickText("Endgültig", "Delete Forever"), undefined, "bv-btn bv-btn-danger bv-btn-sm")}</span></td></tr>`,
    )
    .join("");
  return `<table class="bv-table bv-files-table" data-bv-table="desktop-files-trash"><thead><tr><th>Name</th><th>${escapeHtml(pickText("Ursprung", "Origin"))}</th><th>${escapeHtml(pickText("Größe", "Size"))}</th><th>${escapeHtml(pickText("Aktionen", "Actions"))}</th></tr></thead><tbody>${rows}</tbody></table>`;
}

// --- Secure Share ----------------------------------------------------------------------------

function transferHtml(t, i) {
  const revoked = t?.isRevoked === true;
  const tag = revoked
    ? `<span class="bv-tag bv-tag-danger">${escapeHtml(pickText("Widerrufen", "Revoked"))}</span>`
    : t?.mode === "UploadRequest"
      ? `<span class="bv-tag">${escapeHtml(pickText("Upload-Link", "Upload Link"))}</span>`
      : `<span class="bv-tag">Download</span>`;
  const recipients = Array.isArray(t?.recipients) ? t.recipients.map((r) => text(typeof r === "object" ? (r?.email ?? r?.address) : r)).join(", ") : text(t?.recipients);
  const until = text(t?.expiresAtUtc).split("T")[0] || "-";
  const downloads = typeof t?.downloadCount === "number" ? `<span>${escapeHtml(`${t.downloadCount} Downloads`)}</span>` : "";
  const url = text(t?.portalUrl) || text(t?.publicUrl);
  return `<div class="bv-card bv-share-transfer">
  <div class="bv-share-transfer-head"><strong>${escapeHtml(text(t?.subject) || "Transfer")}</strong>${tag}</div>
  <div class="bv-muted-xs">${escapeHtml(pickText("Empfänger:", "Recipients:"))} ${escapeHtml(recipients)}</div>
  <div class="bv-muted-xs">${escapeHtml(pickText("Gültig bis:", "Valid until:"))} ${escapeHtml(until)} ${downloads}</div>
  <div class="bv-row">${url ? tButton(`data-ss-copy="${i}"`, "copy", pickText("Link kopieren", "Copy Link")) : ""}${tButton(`data-ss-audit="${i}"`, "fileText", "Audit-PDF")}${tButton(`data-ss-revoke="${i}"`, "ban", pickText("Widerrufen", "Revoke"), undefined, "bv-btn bv-btn-danger bv-btn-sm")}</div>
</div>`;
}

function secureShareHtml() {
  const list = view.transfers.length
    ? view.transfers.map(transferHtml).join("")
    : `<p class="bv-muted-xs">${escapeHtml(pickText("Noch keine Secure-Share-Transfers vorhanden.", "No Secure Share transfers yet."))}</p>`;
  const field = (label, control) => `<label class="bv-field"><span class="bv-field-label">${escapeHtml(label)}</span>${control}</label>`;
  return `<div class="bv-files-secure">
  <form id="ssCreateForm" class="bv-card bv-share-form">
    <h3>${escapeHtml(pickText("Neuen Secure-Share-Link erstellen", "Create New Secure Share Link"))}</h3>
    ${field(pickText("Modus", "Mode"), `<select id="ssMode" class="bv-input"><option value="UploadRequest">Upload-Anfrage (Externe laden Dateien sicher an Sie hoch)</option><option value="Outbound">Datei-Transfer (Sicherer Download-Link ohne Anhangs-Limit)</option></select>`)}
    ${field(pickText("Betreff", "Subject"), `<input id="ssSubject" class="bv-input" required autocomplete="off" />`)}
    ${field(pickText("Empfänger (durch Komma getrennt)", "Recipients (comma-separated)"), `<input id="ssRecipients" class="bv-input" autocomplete="off" />`)}
    ${field("Passwort (leer = automatisch)", `<input id="ssPassword" class="bv-input" type="password" autocomplete="new-password" />`)}
    ${field(pickText("Gültigkeit (Tage)", "Validity (days)"), `<input id="ssExpiry" class="bv-input" type="number" min="1" max="90" value="7" />`)}
    ${field(translateKey("common.files", pickText("Dateien", "Files")), `<input id="ssFilesInput" class="bv-input" type="file" multiple />`)}
    <div class="bv-row"><button type="submit" class="bv-btn bv-btn-primary">${iconSvg("shield", 14)}<span>${escapeHtml(pickText("Erstellen", "Create"))}</span></button></div>
  </form>
  <section class="bv-share-list"><h3>${escapeHtml(pickText("Aktive & vergangene Transfers", "Active & Past Transfers"))} (${view.transfers.length})</h3>${list}</section>
</div>`;
}

// --- Wiring ---------------------------------------------------------------------------------

function wirePage(root) {
  wireServerAccountSelector(root, "filesAccountPicker", view.ctx, () => {
    resetFilesView();
    reload();
  });
  root.querySelector(".bv-files-page").addEventListener("click", onClick);
  root.querySelector(".bv-files-page").addEventListener("keydown", onKey);
  const filter = root.querySelector("#filesFilterInput");
  filter?.addEventListener("input", () => {
    view.filter = filter.value;
    const scroll = root.querySelector("#filesScroll");
    if (scroll) scroll.scrollTop = 0;
    drawListing();
  });
  root.querySelector("#filesFolderInput")?.addEventListener("change", (event) => uploadFolder(event.target));
  root.querySelector("#ssCreateForm")?.addEventListener("submit", (event) => {
    event.preventDefault();
    createTransfer(event.target);
  });
  const scroll = root.querySelector("#filesScroll");
  let queued = false;
  scroll?.addEventListener("scroll", () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      drawVisibleRows();
    });
  });
  const zone = root.querySelector("#filesDropZone");
  const overlay = root.querySelector("#filesDropOverlay");
  if (zone && overlay) wireDrop(zone, overlay);
}

const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");

function wireDrop(zone, overlay) {
  view.dragDepth = 0;
  zone.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    view.dragDepth += 1;
    overlay.classList.remove("hidden");
  });
  zone.addEventListener("dragover", (event) => {
    if (carriesFiles(event)) event.preventDefault();
  });
  zone.addEventListener("dragleave", (event) => {
    if (!carriesFiles(event)) return;
    view.dragDepth = Math.max(0, view.dragDepth - 1);
    if (view.dragDepth === 0) overlay.classList.add("hidden");
  });
  zone.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    view.dragDepth = 0;
    overlay.classList.add("hidden");
    uploadDropped([...(event.dataTransfer.files ?? [])]);
  });
}

function onKey(event) {
  const row = event.target.closest?.("[data-file-row]");
  if (!row || event.target !== row) return;
  const index = Number(row.dataset.fileRow);
  const step = row.classList.contains("bv-file-tile") ? gridColumns(view.root.querySelector("#filesScroll")) : 1;
  const moves = { ArrowDown: index + step, ArrowUp: index - step, Home: 0, End: view.shown.length - 1 };
  if (step > 1) Object.assign(moves, { ArrowRight: index + 1, ArrowLeft: index - 1 });
  if (event.key === "Enter") {
    event.preventDefault();
    openEntry(index, row.classList.contains("bv-file-tile"));
  } else if (event.key in moves) {
    event.preventDefault();
    focusEntry(Math.max(0, Math.min(view.shown.length - 1, moves[event.key])));
  }
}

function onClick(event) {
  const target = event.target.closest?.("button, [data-file-row]");
  if (!target) return;
  const data = target.dataset;
  if (data.filesSub) {
    if (data.filesSub === view.sub) return;
    view.sub = data.filesSub;
    return reload();
  }
  if (data.fileSpace !== undefined) {
    const space = view.spaces.find((s) => s.id === data.fileSpace);
    if (!space) return;
    view.spaceId = space.id;
    view.trash = false;
    return openFolder(space.rootPath);
  }
  if (data.crumb !== undefined) {
    view.trash = false;
    return openFolder(data.crumb);
  }
  if (data.fileLayout) {
    view.layout = data.fileLayout;
    return renderFilesView(view.ctx, true);
  }
  if (data.fileAct) return runAction(data.fileAct, view.shown[Number(data.fileIdx)]);
  if (data.trashRestore !== undefined) return trashAction("restore", view.trashItems[Number(data.trashRestore)]);
  if (data.trashPurge !== undefined) return trashAction("purge", view.trashItems[Number(data.trashPurge)]);
  if (data.versionRestore !== undefined) return restoreVersion(view.versions?.versions[Number(data.versionRestore)]);
  if (data.ssCopy !== undefined) return copyTransfer(view.transfers[Number(data.ssCopy)]);
  if (data.ssAudit !== undefined) return saveAudit(view.transfers[Number(data.ssAudit)]);
  if (data.ssRevoke !== undefined) return revokeTransfer(view.transfers[Number(data.ssRevoke)]);
  if (data.fileRow !== undefined && target.tagName !== "BUTTON") return openEntry(Number(data.fileRow), target.classList.contains("bv-file-tile"));
  const handlers = {
    btnCopyShareUrl: copyBanner,
    btnDismissShareBanner: () => {
      view.banner = null;
      renderFilesView(view.ctx, true);
    },
    btnToggleTrash: () => {
      view.trash = !view.trash;
      view.versions = null;
      reload();
    },
    btnWebDavMountInfo: () => {
      const url = webDavUrl(account());
      copyToClipboard(url, toast, pickText("WebDAV-URL kopiert: {url}", "WebDAV URL copied: {url}", { url }));
    },
    btnFileUpload: uploadPicked,
    btnFileUploadFolder: () => view.root.querySelector("#filesFolderInput")?.click(),
    btnFileNewFolder: newFolder,
    btnCloseVersions: () => {
      view.versions = null;
      renderFilesView(view.ctx, true);
    },
  };
  handlers[target.id]?.();
}

// The old folder's items are not shown under the new path while its listing loads.
function openFolder(path) {
  view.path = path;
  view.items = [];
  view.versions = null;
  return reload();
}

function openEntry(index, tile) {
  const entry = view.shown[index];
  if (!entry) return;
  if (entry.up) return openFolder(parentPath(view.path));
  if (entry.isFolder) return openFolder(entry.path);
  if (tile && canPreviewFile(entry.name, entry.contentType)) preview(entry);
}

// --- Actions --------------------------------------------------------------------------------

function runAction(act, item) {
  if (!item || item.up) return;
  const actions = { office: openOffice, preview, download, versions: showVersions, share: shareInternally, link: createShareLink, move: moveOrCopy, rename, delete: remove };
  return actions[act]?.(item);
}

const attempt = (work, success, failFrame) => runServerAction(work, { showToast: toast, success, failFrame, onSuccess: reload });

async function uploadPicked() {
  const id = account()?.id;
  try {
    const count = Number(await DesktopApi.pickAndUploadSpaceFiles(id, view.spaceId, view.path)) || 0;
    if (count > 0) toast(pickText("{n} Datei(en) erfolgreich hochgeladen.", "{n} file(s) uploaded successfully.", { n: count }));
    reload();
  } catch (error) {
    toast(failText(error));
  }
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error ?? new Error(pickText("Datei konnte nicht gelesen werden.", "The file could not be read.")));
    reader.readAsDataURL(file);
  });
}

const uploadFile = async (accountId, spaceId, remotePath, file) =>
  DesktopApi.bvUploadBytesBase64(accountId, spaceId, remotePath, file.type || "application/octet-stream", await readBase64(file));

async function uploadDropped(files) {
  if (files.length === 0) return;
  const accountId = account()?.id;
  const spaceId = view.spaceId;
  const folder = view.path;
  toast(pickText("Lade {n} Datei(en) hoch ...", "Uploading {n} file(s) ...", { n: files.length }));
  let stored = 0;
  for (const file of files) {
    if (file.size > DROP_LIMIT_BYTES) {
      toast(pickText('{name} > 25 MB: Bitte den "Hochladen"-Button für Streaming-Upload verwenden.', '{name} > 25 MB: Please use the "Files" upload button for streaming uploads.', { name: file.name }));
      continue;
    }
    try {
      await uploadFile(accountId, spaceId, joinPath(folder, file.name), file);
      stored += 1;
    } catch (error) {
      toast(pickText("Upload-Fehler ({name}): {err}", "Upload error ({name}): {err}", { name: file.name, err: failText(error) }));
    }
  }
  if (stored > 0) {
    toast(pickText("{ok} von {total} Datei(en) hochgeladen.", "{ok} of {total} file(s) uploaded.", { ok: stored, total: files.length }));
    reload();
  }
}

async function uploadFolder(input) {
  const files = [...(input.files ?? [])];
  input.value = "";
  const accountId = account()?.id;
  const spaceId = view.spaceId;
  const base = view.path;
  const made = new Set();
  let stored = 0;
  for (const file of files) {
    if (file.size > DROP_LIMIT_BYTES) continue;
    const relative = (file.webkitRelativePath || file.name).split("/").filter(Boolean);
    for (let depth = 1; depth < relative.length; depth++) {
      const folder = joinPath(base, relative.slice(0, depth).join("/"));
      if (made.has(folder)) continue;
      made.add(folder);
      await DesktopApi.bvApiRequest(accountId, "POST", "/api/files/mkdir", { space: spaceId, path: folder }).catch(() => {});
    }
    try {
      await uploadFile(accountId, spaceId, joinPath(base, relative.join("/")), file);
      stored += 1;
    } catch {
      // A failed file is left out of the count; the others go on.
    }
  }
  toast(pickText("{n} Datei(en) aus Ordner hochgeladen.", "{n} file(s) uploaded from folder.", { n: stored }));
  reload();
}

async function newFolder() {
  const name = String((await promptDialog({ title: pickText("Neuer Ordner", "New Folder"), label: "Ordnername", required: true })) ?? "").trim();
  if (!name) return;
  const path = joinPath(view.path, name);
  await attempt(() => api("POST", "/api/files/folder", { space: view.spaceId, path }), pickText('Ordner "{name}" angelegt.', 'Folder "{name}" created.', { name }));
}

async function saveDownload(apiPath, name) {
  const fallback = pickText("datei.bin", "file.bin");
  try {
    const written = await DesktopApi.pickAndDownloadSpaceFile(account()?.id, apiPath, saveName(name, fallback));
    if (written !== null && written !== undefined) toast(pickText("Gespeichert: {name}", "Saved: {name}", { name: saveName(name, fallback) }));
  } catch (error) {
    toast(failText(error));
  }
}

const download = (item) => saveDownload(downloadPath(item.path, false), item.name);

async function preview(item) {
  const ctx = view.ctx;
  toast(pickText("Öffne Vorschau: {name} ...", "Opening preview: {name} ...", { name: item.name }));
  const inline = downloadPath(item.path, true);
  try {
    const answer = await DesktopApi.bvDownloadBase64(account()?.id, inline);
    if (ctx.isLocked()) return;
    openFilePreview({ fileName: item.name, contentType: text(answer?.contentType) || item.contentType, base64: text(answer?.base64), onDownload: () => saveDownload(inline, item.name) });
  } catch (error) {
    toast(failText(error));
  }
}

async function showVersions(item) {
  try {
    const answer = await api("GET", `/api/files/versions?${spaceQuery(item.path)}`);
    view.versions = { path: item.path, name: item.name, versions: listIn(answer, ["versions"]) };
    renderFilesView(view.ctx, true);
  } catch (error) {
    toast(failText(error));
  }
}

function restoreVersion(version) {
  if (!version || !view.versions) return;
  const body = { space: view.spaceId, path: view.versions.path, versionId: text(version.id) };
  view.versions = null;
  return attempt(() => api("POST", "/api/files/versions/restore", body), pickText("Dateiversion wiederhergestellt.", "File version restored."));
}

const roleLabel = (role) => {
  const known = ROLES.find(([id]) => id === role);
  return known ? pickText(known[1], known[2]) : role;
};

async function shareInternally(item) {
  const grants = await api("GET", `/api/files/shares?${spaceQuery(item.path)}`)
    .then((answer) => listIn(answer, ["shares", "grants"]))
    .catch(() => []);
  const rows = grants.length
    ? grants
        .map((g, i) => {
          const role = text(g?.role) || text(g?.access) || "read";
          return `<div class="bv-share-grant"><span>${escapeHtml(text(g?.granteeEmail) || text(g?.grantee))}</span><span class="bv-tag">${escapeHtml(roleLabel(role))}</span><span class="bv-preview-spacer"></span>${tButton(`data-share-revoke="${i}"`, "trash", "", pickText("Freigabe widerrufen", "Revoke share"), "bv-icon-btn")}</div>`;
        })
        .join("")
    : `<p class="bv-muted-xs">${escapeHtml(pickText("Aktuell mit niemandem intern geteilt.", "Not currently shared internally with anyone."))}</p>`;
  const options = ROLES.map(([id, de, en]) => `<option value="${id}">${escapeHtml(pickText(de, en))}</option>`).join("");
  const overlay = genericOverlay(
    480,
    pickText("Intern freigeben: {name}", "Share Internally: {name}", { name: item.name }),
    "",
    `<form id="shareForm" class="bv-dialog-form"><input id="shareEmailInput" class="bv-input" type="email" required placeholder="name@example.org" autocomplete="off" />
  <select id="shareRoleSelect" class="bv-input">${options}</select>
  <button type="submit" id="btnShareSubmit" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Freigeben", "Share"))}</button></form>
<div class="bv-share-grants">${rows}</div>`,
  );
  overlay.querySelector("#shareEmailInput").focus();
  overlay.querySelector("#shareForm").addEventListener("submit", async (event) => {
    event.preventDefault();
    const email = overlay.querySelector("#shareEmailInput").value.trim();
    const access = overlay.querySelector("#shareRoleSelect").value;
    if (!email) return;
    overlay.remove();
    await attempt(
      () => api("PUT", "/api/files/shares", { space: view.spaceId, path: item.path, granteeEmail: email, access }),
      pickText("Freigegeben für {email} ({role}).", "Shared with {email} ({role}).", { email, role: roleLabel(access) }),
      ["Freigabe fehlgeschlagen: {err}", "Sharing failed: {err}"],
    );
  });
  for (const button of overlay.querySelectorAll("[data-share-revoke]")) {
    button.addEventListener("click", async () => {
      const grant = grants[Number(button.dataset.shareRevoke)];
      overlay.remove();
      // Only a confirmed DELETE may say the right is gone.
      await attempt(() => api("DELETE", `/api/files/shares/${encode(text(grant?.id))}`), pickText("Freigabe widerrufen.", "Share revoked."), [
        "Widerruf fehlgeschlagen: {err}",
        "Revoke failed: {err}",
      ]);
    });
  }
}

async function createShareLink(item) {
  const typed = await promptDialog({ title: pickText("Teilen-Link erstellen", "Create Share Link"), label: "Optionales Passwort (leer = automatisch / ohne)", inputType: "password" });
  if (typed === null || typed === undefined) return;
  const password = String(typed).trim();
  try {
    const answer = await api("POST", "/api/files/link", { space: view.spaceId, paths: [item.path], password: password || null, expiryDays: LINK_EXPIRY_DAYS });
    const url = text(answer?.url) || text(answer?.portalUrl) || text(answer?.transfer?.portalUrl) || text(answer?.transfer?.publicUrl);
    if (!url) {
      toast(pickText("Teilen-Link wurde erstellt.", "Share link created."));
      return;
    }
    view.banner = { url, password: text(answer?.passwordUsed) || text(answer?.generatedPassword) || password };
    await copyToClipboard(url, toast, pickText("Teilen-Link erstellt und kopiert.", "Share link created and copied."));
    reload();
  } catch (error) {
    toast(failText(error));
  }
}

function copyBanner() {
  const banner = view.banner;
  if (!banner) return;
  const value = banner.password ? `${banner.url}\n${pickText("Passwort:", "Password:")} ${banner.password}` : banner.url;
  copyToClipboard(value, toast, pickText("Teilen-Link kopiert.", "Share link copied."));
}

async function moveOrCopy(item) {
  const answer = await promptDialog({
    title: pickText("Verschieben oder kopieren", "Move or Copy"),
    label: item.path,
    hint: pickText("Ziel-Pfad. Mit dem Präfix copy: wird kopiert statt verschoben.", "Target path. The prefix copy: copies instead of moving."),
    defaultValue: item.path,
  });
  const trimmed = text(answer).trim();
  if (!trimmed || trimmed === item.path) return;
  const { copy, to } = moveTarget(trimmed, view.path);
  await attempt(
    () => api("POST", copy ? "/api/files/copy" : "/api/files/move", { space: view.spaceId, from: item.path, to }),
    copy ? pickText("Kopiert.", "Copied.") : pickText("Verschoben.", "Moved."),
    ["Vorgang fehlgeschlagen: {err}", "Operation failed: {err}"],
  );
}

async function rename(item) {
  const answer = String((await promptDialog({ title: pickText("Umbenennen", "Rename"), label: pickText("Neuer Name", "New name"), defaultValue: item.name, required: true })) ?? "").trim();
  if (!answer || answer === item.name) return;
  await attempt(() => api("POST", "/api/files/rename", { space: view.spaceId, path: item.path, newName: answer }), pickText("Umbenannt.", "Renamed."));
}

const remove = (item) => attempt(() => api("POST", "/api/files/delete", { space: view.spaceId, paths: [item.path] }), pickText("In den Papierkorb verschoben.", "Moved to trash."));

// Failures here go on to the window's global error capture, as the trash has no toast for them.
async function trashAction(kind, entry) {
  if (!entry) return;
  await api("POST", `/api/files/trash/${kind}`, { space: view.spaceId, trashId: entry.trashId });
  toast(kind === "restore" ? pickText("Wiederhergestellt.", "Restored.") : pickText("Endgültig gelöscht.", "Permanently deleted."));
  reload();
}

async function openOffice(item) {
  try {
    const answer = await api("POST", "/api/mail/wopi/session/file", { space: view.spaceId, path: item.path, mode: readOnly() ? "view" : "edit" });
    const url = text(answer?.editorUrl) || text(answer?.url) || text(answer?.actionUrl);
    if (!url) {
      toast(pickText("WOPI-Server lieferte keine Editor-URL zurück.", "WOPI server did not return an editor URL."));
      return;
    }
    await DesktopApi.openMeetingWindow(url, `Office: ${item.name || pickText("Dokument", "Document")}`);
  } catch (error) {
    toast(pickText("Online Office Fehler: {err}", "Online Office error: {err}", { err: failText(error) }));
  }
}

// --- Secure Share actions ---------------------------------------------------------------------

export function splitRecipients(value) {
  return text(value)
    .split(/[,;]/)
    .map((r) => r.trim())
    .filter(Boolean);
}

export function validityDays(value) {
  const days = Number.parseInt(text(value), 10);
  return Number.isFinite(days) ? days : 7;
}

async function createTransfer(form) {
  const field = (id) => form.querySelector(`#${id}`);
  const subject = field("ssSubject").value.trim();
  if (!subject) return;
  let files = null;
  try {
    const picked = [...(field("ssFilesInput").files ?? [])];
    if (picked.length) files = await Promise.all(picked.map(async (file) => ({ fileName: file.name, contentType: file.type || "application/octet-stream", contentBase64: await readBase64(file) })));
  } catch (error) {
    toast(failText(error));
    return;
  }
  const recipients = splitRecipients(field("ssRecipients").value);
  const password = field("ssPassword").value.trim();
  const body = {
    mode: field("ssMode").value,
    subject,
    messageText: "",
    recipients,
    password: password || null,
    expiryDays: validityDays(field("ssExpiry").value),
    maxDownloadsPerRecipient: 10,
    notifyOnOpen: true,
    notifyOnDownload: true,
    notifyOnUpload: true,
    sendSeparatePasswordMail: false,
    files,
    linkOnly: recipients.length === 0,
  };
  try {
    const answer = await api("POST", "/api/mail/secureshare/transfers", body);
    const url = text(answer?.transfer?.portalUrl) || text(answer?.transfer?.publicUrl);
    if (url) view.banner = { url, password: text(answer?.passwordUsed) || text(answer?.generatedPassword) || password };
    toast(pickText("Secure-Share-Transfer erstellt.", "Secure Share transfer created."));
    reload();
  } catch (error) {
    toast(failText(error));
  }
}

function copyTransfer(t) {
  copyToClipboard(text(t?.portalUrl) || text(t?.publicUrl), toast, pickText("Transfer-Link kopiert.", "Transfer link copied."));
}

async function saveAudit(t) {
  const id = text(t?.id);
  try {
    const written = await DesktopApi.pickAndDownloadSpaceFile(account()?.id, `/api/mail/secureshare/transfers/${encode(id)}/audit-pdf`, saveName(`secureshare-audit-${id}.pdf`, "secureshare-audit.pdf"));
    if (written !== null && written !== undefined) toast(pickText("Audit-Zertifikat gespeichert.", "Audit certificate saved."));
  } catch (error) {
    toast(failText(error));
  }
}

const revokeTransfer = (t) =>
  attempt(() => api("DELETE", `/api/mail/secureshare/transfers/${encode(text(t?.id))}?deleteFiles=true`), pickText("Transfer widerrufen.", "Transfer revoked."));
