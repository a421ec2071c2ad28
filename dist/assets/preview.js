// Pieces shared by the main and reader windows: the folder tree's structure (which
// folders show, who is whose parent, the order), folder names as users read them, the
// file preview, the link check of a mail body and the small dialogs about a message.
// The preview never hands script-capable types (SVG, HTML) to a blob frame, which
// would run them with the application's origin.
import { DesktopApi, escapeHtml, getLocaleTag, iconSvg, pickText, translateKey } from "./themeEngine.js";

// ---- Folders ---------------------------------------------------------------------------

const SPECIAL_NAMES = {
  inbox: ["mail.inbox", "Posteingang", "Inbox"],
  drafts: ["mail.drafts", "Entwürfe", "Drafts"],
  sent: ["mail.sent", "Gesendet", "Sent"],
  archive: ["mail.archive", "Archiv", "Archive"],
  junk: ["mail.junk", "Spam", "Spam"],
  trash: ["mail.trash", "Papierkorb", "Trash"],
};

const SPECIAL_RANK = { inbox: 1, drafts: 2, sent: 3, archive: 4, junk: 5, trash: 6 };

// Folders other programs keep on the server for themselves; shown to nobody.
const SYSTEM_FOLDER_NAMES = new Set([
  "sync issues", "synchronisierungsprobleme", "problèmes de synchronisation", "problemas de sincronización",
  "problemi di sincronizzazione", "problemas de sincronização", "synchronisatieproblemen", "conflicts", "konflikte",
  "conflits", "conflictos", "conflitti", "conflitos", "conflicten", "local failures", "lokale fehler",
  "erreurs locales", "errores locales", "errori locali", "falhas locais", "lokale fouten", "server failures",
  "serverfehler", "erreurs de serveur", "errores del servidor", "errori del server", "falhas do servidor",
  "serverfouten", "rss feeds", "rss-feeds", "flux rss", "fuentes rss", "feed rss", "rss-abonnements",
  "rss subscriptions", "conversation history", "gesprächsverlauf", "conversation action settings",
  "externalcontacts", "files", "gal contacts", "journal", "quick step settings", "schnellschritte",
  "recipient cache", "social activity notifications", "suggested contacts", "vorgeschlagene kontakte",
  "yammer root", "outbox", "postausgang", "calendar", "kalender", "contacts", "kontakte", "tasks", "aufgaben",
  "notes", "notizen", "apple notes",
]);

const MAX_DEPTH = 6;
const MAX_ANCESTOR_STEPS = 64;
const keyOf = (text) => String(text ?? "").trim().toLowerCase();

export function folderDisplayName(folder) {
  const special = SPECIAL_NAMES[folder?.specialUse];
  if (special) return translateKey(special[0], pickText(special[1], special[2]));
  const name = String(folder?.name ?? "");
  if (name.trim().toLowerCase() === "inbox") return translateKey("mail.inbox", pickText("Posteingang", "Inbox"));
  const leaf = name.includes("/") ? name.slice(name.lastIndexOf("/") + 1) : "";
  return leaf || name;
}

function isSystemFolder(folder) {
  const name = keyOf(folder.name);
  if (name.startsWith("__deleted_")) return true;
  if (folder.specialUse !== "custom") return false;
  return SYSTEM_FOLDER_NAMES.has(name) || SYSTEM_FOLDER_NAMES.has(name.slice(name.lastIndexOf("/") + 1));
}

// Hidden folders and, transitively, everything below them by parent id.
function hiddenFolderIds(folders) {
  const hidden = new Set(folders.filter(isSystemFolder).map((f) => f.id));
  const hiddenRemote = new Set(folders.filter((f) => hidden.has(f.id)).map((f) => keyOf(f.remoteId)));
  for (let grew = true; grew; ) {
    grew = false;
    for (const f of folders) {
      if (hidden.has(f.id) || !f.parentRemoteId || !hiddenRemote.has(keyOf(f.parentRemoteId))) continue;
      hidden.add(f.id);
      hiddenRemote.add(keyOf(f.remoteId));
      grew = true;
    }
  }
  return hidden;
}

function folderOrder() {
  const collator = new Intl.Collator(getLocaleTag(), { sensitivity: "base" });
  return (a, b) =>
    (SPECIAL_RANK[a.specialUse] ?? 100) - (SPECIAL_RANK[b.specialUse] ?? 100) ||
    (a.sortOrder ?? 0) - (b.sortOrder ?? 0) ||
    collator.compare(folderDisplayName(a), folderDisplayName(b));
}

// The root nodes of one account's folders: {folder, leafName, depth, children, aggregateUnread}.
export function buildFolderTree(folders) {
  const hidden = hiddenFolderIds(folders);
  const visible = folders.filter((f) => !hidden.has(f.id));
  const byRemote = new Map();
  const byName = new Map();
  for (const f of visible) {
    if (f.remoteId && !byRemote.has(keyOf(f.remoteId))) byRemote.set(keyOf(f.remoteId), f);
    if (!byName.has(keyOf(f.name))) byName.set(keyOf(f.name), f);
  }
  const parentOf = (f) => {
    const parentKey = keyOf(f.parentRemoteId);
    if (parentKey && parentKey !== keyOf(f.remoteId)) {
      const parent = byRemote.get(parentKey);
      if (parent) return parent;
    }
    const name = String(f.name ?? "");
    if (!name.includes("/")) return null;
    const parent = byName.get(keyOf(name.slice(0, name.lastIndexOf("/"))));
    return parent && parent !== f ? parent : null;
  };
  const children = new Map(visible.map((f) => [f.id, []]));
  const roots = [];
  for (const f of visible) {
    const parent = parentOf(f);
    (parent ? children.get(parent.id) : roots).push(f);
  }
  const order = folderOrder();
  const placed = new Set();
  const build = (folder, depth) => {
    placed.add(folder.id);
    const node = { folder, leafName: folderDisplayName(folder), depth, children: [], aggregateUnread: folder.unreadCount ?? 0 };
    for (const child of [...children.get(folder.id)].sort(order)) {
      if (placed.has(child.id)) continue;
      const sub = build(child, Math.min(MAX_DEPTH, depth + 1));
      node.children.push(sub);
      node.aggregateUnread += sub.aggregateUnread;
    }
    return node;
  };
  const nodes = [];
  for (const f of [...roots].sort(order)) if (!placed.has(f.id)) nodes.push(build(f, 0));
  // Folders only reachable through a cycle: drawn once, as roots.
  for (const f of [...visible].sort(order)) if (!placed.has(f.id)) nodes.push(build(f, 0));
  return nodes;
}

// ---- Remote folders of the server: shared mailboxes, online archive, public folders ---

const REMOTE_SPECIAL = { inbox: "inbox", drafts: "drafts", sent: "sent", archive: "archive", junk: "junk", spam: "junk", trash: "trash", deleted: "trash" };
const text = (value) => (value === undefined || value === null ? "" : String(value));
const firstText = (...values) => values.map(text).find((v) => v !== "") ?? "";
const firstNumber = (...values) => values.find((v) => v !== undefined && v !== null);
const count = (value) => Math.max(0, Number(value) || 0);
// The server answers a list bare or under one of a few keys.
export const listIn = (answer, keys) => {
  if (Array.isArray(answer)) return answer;
  for (const key of keys) if (Array.isArray(answer?.[key])) return answer[key];
  return [];
};

function remoteSpecialUse(specialUse, name) {
  const use = keyOf(specialUse);
  if (!use && keyOf(name) === "inbox") return "inbox";
  return REMOTE_SPECIAL[use] ?? "custom";
}

function remoteDisplayName(name, specialUse) {
  if (SPECIAL_NAMES[specialUse]) return folderDisplayName({ specialUse, name });
  const leaf = name.includes("/") ? name.slice(name.lastIndexOf("/") + 1) : "";
  return leaf || name;
}

// Depth-first order by parent id: [item, depth] pairs; roots in answer order, each item once.
function flattenByParent(items, idOf, parentOf) {
  const ids = new Set(items.map((item) => keyOf(idOf(item))));
  const children = new Map();
  const roots = [];
  for (const item of items) {
    const parent = keyOf(parentOf(item));
    if (!parent || parent === keyOf(idOf(item)) || !ids.has(parent)) roots.push(item);
    else children.set(parent, [...(children.get(parent) ?? []), item]);
  }
  const out = [];
  const placed = new Set();
  const walk = (item, depth) => {
    if (placed.has(item)) return;
    placed.add(item);
    out.push([item, depth]);
    for (const child of children.get(keyOf(idOf(item))) ?? []) walk(child, Math.min(MAX_DEPTH, depth + 1));
  };
  for (const root of roots) walk(root, 0);
  for (const item of items) walk(item, 0);
  return out;
}

function remoteFolder(kind, accountId, id, item, depth, fields) {
  const name = fields.name;
  const specialUse = fields.specialUse ?? remoteSpecialUse(item.specialUse, name);
  return {
    kind,
    accountId,
    id,
    remoteId: fields.remoteId,
    parentId: text(item.parentId) || null,
    depth,
    name,
    displayName: remoteDisplayName(name, specialUse),
    specialUse,
    ownerId: fields.ownerId ?? null,
    ownerLabel: fields.ownerLabel,
    ownerEmail: fields.ownerEmail ?? "",
    permissions: fields.permissions,
    unreadCount: specialUse === "drafts" ? 0 : fields.unread ?? count(firstNumber(item.unseenCount, item.unreadCount, 0)),
    messageCount: count(firstNumber(item.messageCount, item.totalCount, 0)),
    apiMessagesPath: `/api/mail/folders/${encodeURIComponent(fields.remoteId)}/messages?limit=80`,
    apiMessageDetailPrefix: "/api/mail/messages/",
  };
}

function sharedGroups(accountId, answer) {
  const groups = [];
  for (const box of listIn(answer, ["mailboxes", "items"])) {
    const ownerEmail = firstText(box?.email, box?.ownerEmail, box?.address).trim();
    const owner = firstText(box?.displayName, box?.ownerName) || ownerEmail || pickText("Freigegebenes Postfach", "Shared Mailbox");
    const ownerId = firstText(box?.ownerId, box?.ownerPrincipalId, box?.mailboxId, box?.principalId, box?.id) || ownerEmail;
    const permissions = (Array.isArray(box?.permissions) ? box.permissions : []).map((p) => text(p).trim()).filter(Boolean);
    if (!ownerId || !Array.isArray(box?.folders) || box.folders.length === 0) continue;
    const items = box.folders.filter((f) => firstText(f?.id, f?.folderId) !== "");
    const folders = flattenByParent(items, (f) => firstText(f.id, f.folderId), (f) => f.parentId).map(([f, depth]) => {
      const own = (Array.isArray(f.permissions) ? f.permissions : []).map((p) => text(p).trim()).filter(Boolean);
      const folderId = firstText(f.id, f.folderId);
      return remoteFolder("shared", accountId, `shared:${ownerId}:${folderId}`, f, depth, {
        name: text(f.name) || pickText("Ordner", "Folder"),
        remoteId: folderId,
        ownerId,
        ownerLabel: owner,
        ownerEmail,
        permissions: own.length > 0 ? own : permissions,
      });
    });
    groups.push({ ownerId, owner, ownerEmail, permissions, sendAs: box.sendAs === true, sendOnBehalf: box.sendOnBehalf === true, folders });
  }
  return groups;
}

function archiveFolders(accountId, answer) {
  if (answer === null || answer === undefined || answer.enabled === false) return { archive: [], archiveDisplayName: null };
  const archiveDisplayName = text(answer.displayName).trim() || null;
  const items = listIn(answer, ["folders", "items"]).filter((f) => firstText(f?.id, f?.folderId) !== "");
  const archive = flattenByParent(items, (f) => firstText(f.id, f.folderId), (f) => f.parentId).map(([f, depth]) => {
    const folderId = firstText(f.id, f.folderId);
    return remoteFolder("archive", accountId, `archive:${folderId}`, f, depth, {
      name: text(f.name) || folderId,
      remoteId: folderId,
      ownerLabel: archiveDisplayName ?? pickText("Online-Archiv", "Online Archive"),
      permissions: ["read", "write", "delete"],
    });
  });
  return { archive, archiveDisplayName };
}

function publicFolders(accountId, answer) {
  const items = listIn(answer, ["folders", "items"]).filter((f) => text(f?.mailboxId) !== "");
  return flattenByParent(items, (f) => firstText(f.id, f.mailboxId), (f) => f.parentId).map(([f, depth]) =>
    remoteFolder("public", accountId, `public:${text(f.mailboxId)}`, f, depth, {
      name: firstText(f.name, f.path) || pickText("Öffentlicher Ordner", "Public Folder"),
      specialUse: "custom",
      remoteId: text(f.mailboxId),
      ownerLabel: pickText("Öffentliche Ordner", "Public Folders"),
      permissions: [...(f.canRead === false ? [] : ["read"]), ...(f.canWrite ? ["write"] : []), ...(f.canDelete ? ["delete"] : [])],
      unread: count(firstNumber(f.unseenCount, f.unreadCount)),
    }),
  );
}

// One server account's remote folders; a request that fails counts as absent.
export async function loadRemoteSources(accountId) {
  const get = (path) => DesktopApi.bvApiRequest(accountId, "GET", path, null).catch(() => null);
  const [shared, archive, pub] = await Promise.all([get("/api/mail/shared-mailboxes"), get("/api/mail/archive"), get("/api/mail/public-folders")]);
  return { shared: sharedGroups(accountId, shared), ...archiveFolders(accountId, archive), publicFolders: publicFolders(accountId, pub) };
}

// Whether folder `folderId` is `ancestorId` or lies below it, by parent ids.
export function isFolderDescendant(folders, folderId, ancestorId) {
  if (folderId === ancestorId) return true;
  const byRemote = new Map(folders.map((f) => [keyOf(f.remoteId), f]));
  let current = folders.find((f) => f.id === folderId);
  for (let step = 0; current && step < MAX_ANCESTOR_STEPS; step++) {
    const parentKey = keyOf(current.parentRemoteId);
    if (!parentKey) return false;
    current = byRemote.get(parentKey);
    if (current?.id === ancestorId) return true;
  }
  return false;
}

// ---- File preview ----------------------------------------------------------------------

const TEXT_PREVIEW_BYTES = 250_000;
const RASTER_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", gif: "image/gif", bmp: "image/bmp" };
const PREVIEW_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif", "bmp", "pdf", "txt", "md", "csv", "json", "xml", "log", "yml", "yaml", "ini", "ics", "vcf"]);
const previewState = { objectUrl: null };

const extensionOf = (fileName) => {
  const name = String(fileName ?? "");
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
};

function decodeBase64(text) {
  try {
    const binary = atob(String(text ?? "").replace(/\s+/g, ""));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return new Uint8Array(0);
  }
}

// The raster type a blob may carry, from the content type or else the extension.
function rasterType(type, extension) {
  const fromType = Object.values(RASTER_TYPES).find((t) => type === t || (t === "image/jpeg" && type === "image/jpg"));
  return fromType ?? RASTER_TYPES[extension] ?? "application/octet-stream";
}

function startsWithPdfSignature(bytes) {
  const signature = [0x25, 0x50, 0x44, 0x46, 0x2d]; // "%PDF-"
  const offset = bytes.length >= 8 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  return signature.every((b, i) => bytes[offset + i] === b);
}

export function canPreviewFile(fileName, contentType) {
  const type = String(contentType ?? "").toLowerCase();
  const extension = extensionOf(fileName);
  if (type.includes("svg") || extension === "svg") return false;
  if (type.startsWith("image/") || type.startsWith("text/")) return true;
  if (type.includes("pdf") || type.includes("json") || type.includes("xml")) return true;
  return PREVIEW_EXTENSIONS.has(extension);
}

export function closeFilePreview() {
  if (previewState.objectUrl) URL.revokeObjectURL(previewState.objectUrl);
  previewState.objectUrl = null;
  const overlay = document.getElementById("filePreviewOverlay");
  if (!overlay) return;
  overlay.classList.add("hidden");
  overlay.replaceChildren();
}

export function openFilePreview(file) {
  closeFilePreview();
  const overlay = document.getElementById("filePreviewOverlay");
  if (!overlay) return;
  const bytes = decodeBase64(file?.base64);
  const type = String(file?.contentType ?? "").toLowerCase() || "application/octet-stream";
  const extension = extensionOf(file?.fileName);
  let stage;
  const isSvg = type.includes("svg") || extension === "svg";
  if (!isSvg && (type.startsWith("image/") || RASTER_TYPES[extension])) {
    previewState.objectUrl = URL.createObjectURL(new Blob([bytes], { type: rasterType(type, extension) }));
    stage = `<img class="bv-preview-img" alt="" src="${previewState.objectUrl}">`;
  } else if ((type.includes("pdf") || extension === "pdf") && startsWithPdfSignature(bytes)) {
    previewState.objectUrl = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
    stage = `<iframe class="bv-preview-pdf" title="PDF" referrerpolicy="no-referrer" src="${previewState.objectUrl}"></iframe>`;
  } else {
    const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes.subarray(0, TEXT_PREVIEW_BYTES));
    stage = `<pre class="bv-preview-text">${escapeHtml(text)}</pre>`;
  }
  const download = file?.onDownload
    ? `<button id="btnPreviewDownload" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("download", 14)} ${escapeHtml(translateKey("desktop.save", pickText("Speichern", "Save")))}</button>`
    : "";
  const closeTitle = `${translateKey("common.close", pickText("Schließen", "Close"))} (ESC)`;
  overlay.innerHTML = `<div class="bv-preview-card" role="dialog" aria-modal="true">
  <div class="bv-preview-head">${iconSvg("eye", 16)}<span class="bv-preview-name">${escapeHtml(file?.fileName ?? "")}</span>
    <span class="bv-tag">${escapeHtml(type.split(";")[0])}</span><span class="bv-preview-spacer"></span>${download}
    <button id="btnClosePreview" type="button" class="bv-icon-btn" title="${escapeHtml(closeTitle)}">${iconSvg("x", 16)}</button></div>
  <div class="bv-preview-stage">${stage}</div>
</div>`;
  overlay.querySelector("#btnClosePreview").addEventListener("click", closeFilePreview);
  overlay.querySelector("#btnPreviewDownload")?.addEventListener("click", () => file.onDownload());
  overlay.onclick = (event) => {
    if (event.target === overlay) closeFilePreview();
  };
  overlay.classList.remove("hidden");
}

// ---- Link analysis -------------------------------------------------------------------

const LOOKALIKE_HOST = /(?:https?:\/\/)?(?:www\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?/i;
const FILE_LIKE_ENDINGS = [".png", ".jpg", ".jpeg", ".gif", ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".zip", ".eml"];
const SEVERITY_RANK = { danger: 0, warn: 1, ok: 2 };

const siteOf = (host) => host.replace(/\.$/, "").split(".").slice(-2).join(".");

function shownHostOf(text) {
  for (const token of text.split(/\s+/)) {
    const match = token.match(LOOKALIKE_HOST);
    if (!match || match.index !== 0) continue;
    try {
      return new URL(/^https?:\/\//i.test(match[0]) ? match[0] : `https://${match[0]}`).hostname.toLowerCase();
    } catch {
      return null;
    }
  }
  return null;
}

function linkWarnings(url, text) {
  const host = url.hostname.toLowerCase();
  const warnings = [];
  let severity = "ok";
  const danger = (de, en, params) => {
    warnings.push(pickText(de, en, params));
    severity = "danger";
  };
  if (url.username || url.password) danger("Enthält Benutzerinfo (@) vor dem Hostnamen (Phishing-Technik)", "Contains user info (@) before the hostname (phishing technique)");
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(":")) danger("Verweist direkt auf eine IP-Adresse statt auf eine Domain", "Points directly to an IP address instead of a domain");
  if (host.split(".").some((label) => label.startsWith("xn--"))) danger("Punycode / IDN-Domain (mögliche Homograph-Täuschung)", "Punycode / IDN domain (possible homograph spoofing)");
  if (url.protocol === "http:") {
    warnings.push(pickText("Unverschlüsselter HTTP-Link (kein HTTPS)", "Unencrypted HTTP link (not HTTPS)"));
    if (severity !== "danger") severity = "warn";
  }
  const shownHost = shownHostOf(text);
  if (shownHost && shownHost.includes(".") && !FILE_LIKE_ENDINGS.some((e) => shownHost.endsWith(e)) && siteOf(shownHost) !== siteOf(host))
    danger('Link-Text zeigt "{shownHost}", Ziel ist aber "{host}"!', 'Link text shows "{shownHost}", but destination is "{host}"!', { shownHost, host });
  return { host, warnings, severity };
}

export function analyzeLinks(html) {
  const doc = new DOMParser().parseFromString(String(html ?? ""), "text/html");
  const seen = new Set();
  const links = [];
  for (const anchor of doc.querySelectorAll("a[href]")) {
    const href = anchor.getAttribute("href").trim();
    if (!href || href.startsWith("#")) continue;
    let url;
    try {
      url = new URL(href);
    } catch {
      continue;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") continue;
    const text = (anchor.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, 120);
    const pair = `${href}\n${text}`;
    if (seen.has(pair)) continue;
    seen.add(pair);
    links.push({ href, text, protocol: url.protocol, ...linkWarnings(url, text) });
  }
  links.sort((a, b) => SEVERITY_RANK[a.severity] - SEVERITY_RANK[b.severity]);
  return {
    links,
    dangerCount: links.filter((l) => l.severity === "danger").length,
    warnCount: links.filter((l) => l.severity === "warn").length,
  };
}

// ---- Dialogs in the shared overlay ------------------------------------------------------

export function genericOverlay(maxWidth, title, headButtons, body) {
  document.getElementById("bvGenericOverlay")?.remove();
  const overlay = document.createElement("div");
  overlay.id = "bvGenericOverlay";
  overlay.className = "bv-modal-backdrop";
  overlay.innerHTML = `<div class="bv-modal bv-generic-modal" role="dialog" aria-modal="true" style="max-width:${maxWidth}px;width:94vw">
  <div class="bv-modal-head"><h2>${escapeHtml(title)}</h2><span class="bv-preview-spacer"></span>${headButtons}
    <button id="bvCloseGenModal" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${iconSvg("x", 16)}</button></div>
  <div class="bv-modal-body">${body}</div>
</div>`;
  overlay.querySelector("#bvCloseGenModal").addEventListener("click", () => overlay.remove());
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) overlay.remove();
  });
  document.body.append(overlay);
  return overlay;
}

async function copyText(text) {
  await navigator.clipboard.writeText(text);
}

const SEVERITY_BADGE = { danger: "bv-auth-fail", warn: "bv-auth-none", ok: "bv-auth-pass" };

export function openLinkShieldDialog(analysis, showToast) {
  const links = analysis?.links ?? [];
  let summary;
  if (analysis.dangerCount > 0)
    summary = `<div class="bv-alert-err">${escapeHtml(pickText("Achtung: {count} verdächtige(r) Link(s) mit Domain-Abweichung, IP-Ziel oder Punycode erkannt! Öffnen Sie diese nur bei absoluter Sicherheit.", "Warning: {count} suspicious link(s) detected with domain mismatch, IP target, or punycode! Only open if you are completely certain.", { count: analysis.dangerCount }))}</div>`;
  else if (analysis.warnCount > 0)
    summary = `<div class="bv-banner-warn">${escapeHtml(pickText("{count} unverschlüsselte(r) HTTP-Link(s) gefunden. Keine Domain-Täuschung erkannt.", "{count} unencrypted HTTP link(s) found. No domain spoofing detected.", { count: analysis.warnCount }))}</div>`;
  else
    summary = `<div class="bv-alert-info">${escapeHtml(pickText("Alle Links in dieser Nachricht wurden lokal geprüft. Keine Domain-Abweichung oder Phishing-Muster erkannt.", "All links in this message were checked locally. No domain mismatch or phishing patterns detected."))}</div>`;
  const rows = links
    .map(
      (link, index) => `<div class="bv-linkshield-row bv-ls-${link.severity}">
  <div class="bv-row"><span class="bv-tag ${SEVERITY_BADGE[link.severity]}">${escapeHtml(link.host)}</span><span class="bv-truncate">${escapeHtml(link.text)}</span></div>
  <code class="bv-ls-href">${escapeHtml(link.href)}</code>
  ${link.warnings.map((w) => `<div class="bv-ls-warning">${iconSvg("alertTriangle", 12)} ${escapeHtml(w)}</div>`).join("")}
  <div class="bv-row"><button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-ls-copy="${index}">${escapeHtml(pickText("Kopieren", "Copy"))}</button>
  <button type="button" class="bv-btn bv-btn-sm ${link.severity === "danger" ? "bv-btn-danger" : "bv-btn-secondary"}" data-ls-open="${index}">${escapeHtml(pickText("Öffnen", "Open"))}</button></div>
</div>`,
    )
    .join("");
  const title = pickText("Link-Shield Analyse ({count} Links)", "Link Shield Analysis ({count} links)", { count: links.length });
  const overlay = genericOverlay(680, title, "", `${summary}<div class="bv-linkshield-list">${rows}</div>`);
  overlay.addEventListener("click", async (event) => {
    const copy = event.target.closest("[data-ls-copy]");
    const open = event.target.closest("[data-ls-open]");
    if (copy) {
      try {
        await copyText(links[Number(copy.dataset.lsCopy)].href);
        showToast?.(pickText("URL in die Zwischenablage kopiert.", "URL copied to clipboard."));
      } catch {
        // The dialog's copy buttons stay quiet when the clipboard refuses.
      }
    } else if (open) {
      const link = links[Number(open.dataset.lsOpen)];
      if (link.severity === "danger" && !window.confirm(`${pickText("Verdächtigen Link wirklich öffnen?", "Are you sure you want to open this suspicious link?")}\n\n${link.href}`)) return;
      try {
        await DesktopApi.openExternalUrl(link.href);
      } catch (err) {
        showToast?.(pickText("Link-Fehler: {err}", "Link error: {err}", { err: String(err) }));
      }
    }
  });
}

export function openRawHeadersDialog(detail, showToast) {
  const raw = String(detail?.rawHeaders ?? "");
  const button = `<button id="bvCopyRawHeaders" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("copy", 14)} ${escapeHtml(pickText("Kopieren", "Copy"))}</button>`;
  const body = `<pre class="bv-raw-headers-pre">${escapeHtml(raw || pickText("(Keine Roh-Header für diese Nachricht gespeichert)", "(No raw headers stored for this message)"))}</pre>`;
  const overlay = genericOverlay(760, pickText("Original-Header & Metadaten", "Original Headers & Metadata"), button, body);
  overlay.querySelector("#bvCopyRawHeaders").addEventListener("click", async () => {
    try {
      await copyText(raw);
      showToast?.(pickText("Roh-Header kopiert.", "Raw headers copied."));
    } catch {
      // As above: a refused clipboard is not worth a message here.
    }
  });
}

const SHORTCUTS = [
  [["J / K oder Pfeil auf/ab", "J / K or Up/Down arrows"], ["Nächste / vorherige Nachricht auswählen", "Select next / previous message"]],
  [["R", "R"], ["Auf gewählte Nachricht antworten", "Reply to selected message"]],
  [["C oder Strg+N", "C or Ctrl+N"], ["Neue E-Mail im eigenen Fenster schreiben", "Compose new email in separate window"]],
  [["E", "E"], ["Ausgewählte Nachricht archivieren", "Archive selected message"]],
  [["Entf", "Del"], ["Nachricht in Papierkorb verschieben / löschen", "Move message to trash / delete"]],
  [["/", "/"], ["Offline-Volltextsuche (FTS5) fokussieren", "Focus offline full-text search (FTS5)"]],
  [["Strg+K", "Ctrl+K"], ["Globale Befehlspalette öffnen", "Open global command palette"]],
  [["Strg+L", "Ctrl+L"], ["Lokalen AES-256-Tresor sofort sperren", "Lock local AES-256 vault immediately"]],
  [["1 bis 9", "1 to 9"], ["Zwischen E-Mail, Chat, Team-Inbox, Kalender, Kontakten, Aufgaben, Notizen, Dateien und Planung wechseln", "Switch between Mail, Chat, Team Inbox, Calendar, Contacts, Tasks, Notes, Files, and Scheduling"]],
  [["?", "?"], ["Diese Tastenkürzel-Übersicht anzeigen", "Show this keyboard shortcuts overview"]],
  [["Esc", "Esc"], ["Menü, Suche oder Dialog schließen", "Close menu, search, or dialog"]],
];

export function openShortcutOverview() {
  const rows = SHORTCUTS.map(([key, text]) => `<div class="bv-row-between bv-shortcut-row"><span>${escapeHtml(pickText(...text))}</span><kbd class="bv-kbd">${escapeHtml(pickText(...key))}</kbd></div>`).join("");
  genericOverlay(560, pickText("Tastenkürzel", "Keyboard Shortcuts"), "", rows);
}

// ---- Message header helpers ----------------------------------------------------------------

export function parseListUnsubscribe(rawHeaders) {
  if (!rawHeaders) return null;
  const unfolded = String(rawHeaders).replace(/\r?\n[ \t]+/g, " ");
  const line = unfolded.split(/\r?\n/).find((l) => l.toLowerCase().startsWith("list-unsubscribe:"));
  if (!line) return null;
  const entries = [...line.slice("list-unsubscribe:".length).matchAll(/<([^>]*)>/g)].map((m) => m[1].trim());
  const httpsUrl = entries.find((e) => e.toLowerCase().startsWith("https://"));
  const mailtoUrl = entries.find((e) => e.toLowerCase().startsWith("mailto:"));
  if (!httpsUrl && !mailtoUrl) return null;
  return { ...(httpsUrl ? { httpsUrl } : {}), ...(mailtoUrl ? { mailtoUrl } : {}) };
}

const INLINE_IMAGE_TYPES = new Set(["image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp"]);
export const contentIdKey = (text) =>
  String(text ?? "")
    .trim()
    .replace(/^cid:/i, "")
    .replace(/^<|>$/g, "")
    .trim()
    .toLowerCase();

// Fills the body's "cid:" images from the message's attachments; `cancelled()` says when a
// newer drawing of the pane took over.
export async function resolveInlineImages(bodyHost, detail, cancelled) {
  const root = bodyHost?.shadowRoot;
  const attachments = detail?.attachments ?? [];
  if (!root || attachments.length === 0) return;
  const images = [...root.querySelectorAll("img[src]")].filter((img) => /^cid:/i.test(img.getAttribute("src")));
  if (images.length === 0) return;
  const lookup = new Map();
  for (const a of attachments) if (a.contentId) lookup.set(contentIdKey(a.contentId), a.id);
  for (const a of attachments) {
    const name = String(a.fileName ?? "").toLowerCase();
    if (a.isInline && name && !lookup.has(name)) lookup.set(name, a.id);
  }
  const fetched = new Map();
  for (const img of images) {
    if (cancelled()) return;
    const id = lookup.get(contentIdKey(img.getAttribute("src")));
    if (id === undefined) continue;
    if (!fetched.has(id)) fetched.set(id, DesktopApi.getAttachmentBase64(id).catch(() => null));
    const answer = await fetched.get(id);
    if (cancelled()) return;
    const type = String(answer?.contentType ?? "").split(";")[0].trim().toLowerCase();
    if (!answer || typeof answer.base64 !== "string" || !INLINE_IMAGE_TYPES.has(type)) continue;
    img.setAttribute("src", `data:${type};base64,${answer.base64}`);
  }
}
