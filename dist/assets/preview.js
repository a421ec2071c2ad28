// Pieces shared by the main and reader windows: the folder tree's structure (which
// folders show, who is whose parent, the order) and folder names as users read them.
import { getLocaleTag, pickText, translateKey } from "./themeEngine.js";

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
