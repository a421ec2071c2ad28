// The settings tab: a searchable navigation of the categories in their groups, and one
// panel per category kept on this machine (labels, accounts and import, system, local
// encryption, engine and updates, feedback). A category is listed once its page exists:
// a local panel in LOCAL_PANELS, or a server page once a server settings module is
// there. The page is rebuilt whole on every draw; the category, the settings copy and
// the active server account live in the main window's state.
import {
  DesktopApi,
  escapeHtml,
  formatBytes,
  formatListTime,
  getLocaleTag,
  iconSvg,
  pickText,
  safeHexColor,
  supportedLanguages,
  translateKey,
} from "./themeEngine.js";
import {
  applyLockState,
  getActiveBrivantAccount,
  isLocked,
  isUnifiedInboxAvailable,
  lockGeneration,
  openPstPickDialog,
  refreshUpdatePill,
  reloadMailWorkspace,
  saveSettings,
  showToast,
  state,
  supportDialogOptions,
  uiPrefs,
  updateUiPrefs,
  viewContext,
  workspaceHooks,
} from "./main.js";
import { renderDiagnosticsSection } from "./supportDialogs.js";
import { openUpdateModal } from "./updateDialog.js";

const de = (german, english, params) => pickText(german, english, params);

export const SettingsGroup = Object.freeze([
  { id: "general", icon: "settings", label: () => de("Allgemein", "General") },
  { id: "mail", icon: "mail", label: () => translateKey("common.mail", de("E-Mail", "Mail")) },
  { id: "calendar", icon: "calendar", label: () => translateKey("common.calendar", de("Kalender", "Calendar")) },
  { id: "desktop", icon: "monitor", label: () => "Desktop & System" },
]);

const SUB_HEADINGS = {
  auto: () => de("Automatische Verarbeitung", "Automatic Processing"),
  layout: () => de("Verfassen & Ansicht", "Compose & Layout"),
};

const category = (id, group, sub, icon, labelDe, labelEn, descDe, descEn, extra = {}) =>
  Object.freeze({ id, group, sub, icon, label: () => de(labelDe, labelEn), desc: () => de(descDe, descEn), serverPage: false, badge: () => "", ...extra });
const server = { serverPage: true };

export const SettingsCategory = Object.freeze([
  category("account", "general", null, "users", "Mein Konto & Speicher", "My Account & Storage",
    "Persönliche Angaben, Postfach-Speicherplatz und DSGVO-Datenexport", "Personal details, mailbox storage quota, and GDPR data export", server),
  category("design", "general", null, "palette", "Design-Studio & Layout", "Design Studio & Layout",
    "Farbschema, Hintergründe, Akzentfarben, Lesebereich, Listendichte und Alle Posteingänge", "Color theme, backgrounds, accent colors, reading pane, list density, and All Inboxes"),
  category("region", "general", null, "globe", "Sprache, Region & Zeitzone", "Language, Region & Time Zone",
    "31 Sprachen (inkl. RTL), Datums- und Zeitformat sowie Zeitzone", "31 languages (incl. RTL), date and time format, and time zone", server),
  category("security", "general", null, "shield", "Sicherheit, 2FA & Passwort", "Security, 2FA & Password",
    "Authenticator 2FA (QR), Passkeys, Konto-Passwort und Geräte-App-Passwörter", "Authenticator 2FA (QR), passkeys, account password, and device app passwords", server),
  category("sessions", "general", null, "monitor", "Geräte & Sitzungen", "Devices & Sessions",
    "Aktive Anmeldungen und mobile ActiveSync-Geräte (Sperren & Fernlöschen)", "Active sign-ins and mobile ActiveSync devices (lock & remote wipe)", server),
  category("sharing", "general", null, "share", "Freigaben & Stellvertretung", "Sharing & Delegation",
    "Postfach für Kollegen freigeben (Lesen, Bearbeiten, Senden als)", "Share your mailbox with colleagues (read, edit, send as)", server),
  category("groups", "general", null, "users", "Verteilerlisten & Gruppen", "Distribution Lists & Groups",
    "Mitgliedschaften verwalten, offenen Gruppen beitreten oder Mitglieder pflegen", "Manage memberships, join open groups, or manage members", server),
  category("rules", "mail", "auto", "filter", "Posteingangsregeln (Sieve)", "Inbox Rules (Sieve)",
    "Serverseitige Sieve-Regeln (RFC 5228) und KI-gestützte Sortierregeln mit Probelauf", "Server-side Sieve rules (RFC 5228) and AI-assisted sorting rules with a dry run", server),
  category("autoReply", "mail", "auto", "sun", "Automatische Antworten", "Automatic Replies",
    "Abwesenheitsnotiz (Intern & Extern getrennt) inkl. Kalender-Blockierung", "Out-of-office notice (internal & external separately) incl. calendar blocking", server),
  category("forwarding", "mail", "auto", "forward", "Weiterleitung", "Forwarding",
    "Eingehende Nachrichten automatisch an eine andere Adresse weiterleiten", "Automatically forward incoming messages to another address", server),
  category("junk", "mail", "auto", "ban", "Junk & Absenderlisten", "Junk & Sender Lists",
    "Blockierte Absender, sichere Absender, Aufräumregeln und Fokussierter Posteingang", "Blocked senders, safe senders, sweep rules, and Focused Inbox", server),
  category("signature", "mail", "layout", "edit", "Signatur & Vorlagen", "Signature & Templates",
    "WYSIWYG Rich-HTML-Signatur (mit Server synchronisiert) und Textbausteine", "WYSIWYG rich-HTML signature (synced with server) and canned templates"),
  category("addresses", "mail", "layout", "eye", "Aliase & Masked E-Mails", "Aliases & Masked Emails",
    "Hauptadresse, Aliase und jederzeit löschbare Einweg-Adressen (Masked Emails)", "Primary address, aliases, and disposable Masked Email addresses", server),
  category("reading", "mail", "layout", "mailOpen", "Lesen, Antworten & Bilder", "Reading, Replies & Images",
    "Als gelesen markieren, Lesebestätigungen, Standard-Antwort und externe Bilder", "Mark as read, read receipts, default reply behavior, and external images", server),
  category("labels", "mail", "layout", "tag", "Labels & Kategorien", "Labels & Categories",
    "Farbige E-Mail-Labels anlegen, umfärben oder in der Seitenleiste einblenden", "Create, recolor, or show color email labels in the sidebar"),
  category("crypto", "mail", "layout", "key", "S/MIME & OpenPGP", "S/MIME & OpenPGP",
    "Lokale Ende-zu-Ende-Kryptografie nach RFC 3156 (OpenPGP) und RFC 8551 (S/MIME)", "Local end-to-end cryptography per RFC 3156 (OpenPGP) and RFC 8551 (S/MIME)"),
  category("calendarPrefs", "calendar", null, "calendar", "Kalender & Erinnerungen", "Calendar & Reminders",
    "Wochenstart, Kalenderwochen, Arbeitszeiten, Standarddauer und Erinnerungen", "Week start, week numbers, working hours, default duration, and reminders", server),
  category("accounts", "desktop", null, "mail", "Konten & Import (.pst/.eml)", "Accounts & Import (.pst/.eml)",
    "Verbundene JMAP-, brivant- & IMAP-Konten, .eml/.mbox-Import und Outlook .pst/.ost", "Connected JMAP, brivant & IMAP accounts, .eml/.mbox import, and Outlook .pst/.ost",
    { badge: () => String(state.accounts.length) }),
  category("system", "desktop", null, "sliders", "System & Benachrichtigungen", "System & Notifications",
    "System-Tray, Autostart, Desktop-Meldungen, Rückgängig-Puffer beim Senden", "System tray, autostart, desktop notifications, and undo-send delay"),
  category("encryption", "desktop", null, "lock", "Lokale Verschlüsselung", "Local Encryption",
    "Seitenverschlüsselte SQLite-VFS (Argon2id + AES-256-GCM) und Auto-Sperre", "Page-encrypted SQLite-VFS (Argon2id + AES-256-GCM) and auto-lock",
    { badge: () => (state.encryption.enabled ? "AES" : "") }),
  category("updates", "desktop", null, "download", "Engine & Updates", "Engine & Updates",
    "Lokale Offline-Datenbank und kryptografisch signierte Ed25519 In-App-Updates", "Local offline database and cryptographically signed Ed25519 in-app updates",
    { badge: () => (state.latestUpdate?.updateAvailable === true ? de("NEU", "NEW") : "") }),
  category("feedback", "desktop", null, "bug", "Feedback & Absturzbericht", "Feedback & Crash Report",
    "Diagnosepaket exportieren oder Support-Ticket direkt senden", "Export diagnostic bundle or send a support ticket directly"),
]);

// What one build of the page knows: the answers of its first step and which panels were
// opened (and so built) in it.
const page = { root: null, systemInfo: null, autostart: false, filled: new Set(), search: "" };

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);
// Drawn inline: a page build is one parse, without a second pass over placeholders.
const icon = (name, size = 16) => `<span class="bv-ico">${iconSvg(name, size)}</span>`;
const isServerAccount = (account) => account?.kind === "brivant";
const onlineServerContext = () => state.settings.offlineMode !== true && getActiveBrivantAccount() !== null;

// --- Local panels -------------------------------------------------------------------------
// id → { html(): markup of the panel's content, wire(panel), open(panel) optional }. A
// panel is built and wired when it is first opened in a page build, so that drawing the
// page costs one panel, not all of them.

const LOCAL_PANELS = {
  labels: { html: labelsPanelHtml, wire: wireLabelsPanel },
  accounts: { html: accountsPanelHtml, wire: wireAccountsPanel },
  system: { html: systemPanelHtml, wire: wireSystemPanel },
  encryption: { html: () => `<div id="encryptionCard" class="bv-card bv-stack"></div>`, wire: () => renderEncryptionCard() },
  crypto: {
    html: () => `<div id="cryptoSettingsHost"></div>`,
    open: (panel) => import("./cryptoSettings.js").then((m) => m.renderCryptoSettingsSection(panel.querySelector("#cryptoSettingsHost"))),
  },
  updates: { html: updatesPanelHtml, wire: wireUpdatesPanel },
  feedback: {
    html: () => `<div id="feedbackDiagnosticsHost"></div>`,
    open: (panel) => renderDiagnosticsSection(panel.querySelector("#feedbackDiagnosticsHost"), supportDialogOptions()),
  },
};

// The server pages that the server settings module draws so far.
const SERVER_PAGES = new Set(["account", "region", "security", "sessions"]);
let serverSettingsModule = null;
let serverSettingsLoaded = null;
const loadServerSettings = () => (serverSettingsModule ??= import("./serverSettings.js").then((module) => (serverSettingsLoaded = module)));

// The lock forgets the server pages' cached settings records.
export function scrubServerSettings() {
  serverSettingsLoaded?.invalidateServerSettingsCache();
}

// A category is listed once its page exists: a local panel here or a server page.
const isListed = (cat) => Object.hasOwn(LOCAL_PANELS, cat.id) || (cat.serverPage && SERVER_PAGES.has(cat.id));
export const listedCategories = () => SettingsCategory.filter(isListed);

// The panel's first opening in this page build draws, wires and fills it.
function buildPanelOnce(id, panel) {
  if (page.filled.has(id)) return;
  page.filled.add(id);
  const local = LOCAL_PANELS[id];
  panel.innerHTML = local.html();
  local.wire?.(panel);
  local.open?.(panel);
}

// --- Drawing --------------------------------------------------------------------------------

// Draws the page into `root` (the settings tab). Nothing while locked; a failed first
// step leaves what was there.
export async function renderSettingsPage(root) {
  if (isLocked() || !root) return;
  const generation = lockGeneration();
  const asking = Promise.all([DesktopApi.getSystemInfo(), DesktopApi.getEncryptionStatus(), DesktopApi.autostart.isEnabled().catch(() => false)]);
  // The page's frame is made while the core answers; it is shown once they are in.
  const frame = document.createElement("div");
  frame.innerHTML = pageHtml();
  let answers;
  try {
    answers = await asking;
  } catch {
    return;
  }
  if (generation !== lockGeneration() || isLocked()) return;
  const [systemInfo, encryption, autostart] = answers;
  page.systemInfo = systemInfo && typeof systemInfo === "object" ? systemInfo : {};
  page.autostart = autostart === true;
  if (encryption && typeof encryption === "object") state.encryption = encryption;
  applyLockState();
  if (isLocked()) return;
  state.settingsCategory = startCategory(state.settingsCategory);
  page.root = root;
  page.filled = new Set();
  root.replaceChildren(...frame.childNodes);
  renderNavigation();
  wirePage();
  openCategory(state.settingsCategory);
}

// Draws the page again where it is shown.
function redraw() {
  if (page.root && state.tab === "settings") return renderSettingsPage(page.root);
}

function startCategory(remembered) {
  let id = remembered;
  if (!SettingsCategory.some((c) => c.id === id)) id = onlineServerContext() ? "account" : "design";
  if (id === "account" && !onlineServerContext()) id = "design";
  const listed = listedCategories();
  if (listed.some((c) => c.id === id)) return id;
  // Until the design page is listed, the first local panel stands in for it.
  return (listed.find((c) => !c.serverPage) ?? listed[0])?.id ?? id;
}

function pageHtml() {
  const panels = listedCategories()
    .filter((c) => Object.hasOwn(LOCAL_PANELS, c.id))
    .map((c) => `<section class="bv-settings-panel hidden" data-set-panel="${c.id}"></section>`)
    .join("");
  return (
    `<div class="bv-settings-page">` +
    `<div class="bv-settings-top"><div><h1 class="bv-settings-title">${escapeHtml(translateKey("common.settings", de("Einstellungen", "Settings")))}</h1>` +
    `<div class="bv-muted-xs">${escapeHtml(de("Self-Service Hub · Allgemein, E-Mail, Kalender & Desktop", "Self-Service Hub · General, Mail, Calendar & Desktop"))}</div></div>` +
    `<div class="bv-settings-top-actions">${openPstButton("btnSettingsOpenPst")}` +
    `<button id="btnSettingsAddAccount" class="bv-btn bv-btn-primary bv-btn-sm" type="button">${icon("plus", 14)}${escapeHtml(translateKey("desktop.addAccount", de("Konto hinzufügen", "Add Account")))}</button></div></div>` +
    `<div class="bv-settings-hub">` +
    `<nav class="bv-settings-nav"><input id="settingsNavSearch" class="bv-input bv-settings-search" type="search" autocomplete="off" placeholder="${escapeHtml(de("Einstellungen durchsuchen ...", "Search settings ..."))}" value="${escapeHtml(page.search)}">` +
    `<div id="settingsNavList" class="bv-settings-nav-list"></div></nav>` +
    `<div class="bv-settings-content bv-settings-body">` +
    `<div class="bv-sh-head"><h2 id="shPageTitle" class="bv-sh-title"></h2><p id="shPageDesc" class="bv-sh-desc"></p><div id="shAccountContextHost"></div></div>` +
    panels +
    `<section id="bvServerPagePanel" class="bv-settings-panel hidden" data-set-panel="__server__"><div id="bvServerPageHost"></div></section>` +
    `</div></div></div>`
  );
}

// The navigation for the current search text: each group with its matching categories;
// the group's own label matching lists all of them.
export function navigationEntries(search) {
  const needle = String(search ?? "").trim().toLowerCase();
  const groups = [];
  for (const group of SettingsGroup) {
    const groupMatches = needle !== "" && group.label().toLowerCase().includes(needle);
    const items = listedCategories().filter(
      (c) => c.group === group.id && (needle === "" || groupMatches || c.label().toLowerCase().includes(needle) || c.desc().toLowerCase().includes(needle)),
    );
    if (items.length > 0) groups.push({ group, items });
  }
  return groups;
}

function renderNavigation() {
  const list = $("settingsNavList");
  if (!list) return;
  const groups = navigationEntries(page.search);
  if (groups.length === 0) {
    list.innerHTML = `<div class="bv-settings-nav-empty">${escapeHtml(de("Keine passende Einstellung gefunden.", "No matching setting found."))}</div>`;
    return;
  }
  let html = "";
  for (const { group, items } of groups) {
    html += `<div class="bv-settings-nav-group">${icon(group.icon, 14)}<span>${escapeHtml(group.label())}</span></div>`;
    let sub = null;
    for (const c of items) {
      if (c.sub && c.sub !== sub) html += `<div class="bv-settings-nav-sub">${escapeHtml(SUB_HEADINGS[c.sub]())}</div>`;
      sub = c.sub;
      const badge = c.badge();
      html +=
        `<button type="button" class="bv-settings-nav-btn${c.sub ? " bv-sh-deep" : ""}${c.id === state.settingsCategory ? " active" : ""}" data-set-cat="${c.id}">` +
        `${icon(c.icon, 15)}<span class="bv-settings-nav-lbl bv-truncate">${escapeHtml(c.label())}</span>` +
        (badge !== "" ? `<span class="bv-tag bv-settings-badge">${escapeHtml(badge)}</span>` : "") +
        `</button>`;
    }
  }
  list.innerHTML = html;
}

function wirePage() {
  $("settingsNavSearch").addEventListener("input", (event) => {
    page.search = event.target.value;
    renderNavigation();
  });
  $("settingsNavList").addEventListener("click", (event) => {
    const button = event.target.closest("[data-set-cat]");
    if (button) openCategory(button.dataset.setCat);
  });
  $("btnSettingsAddAccount").addEventListener("click", () => workspaceHooks.wizard.open(true));
  $("btnSettingsOpenPst").addEventListener("click", () => openPstPickDialog());
}

function openCategory(id) {
  const cat = SettingsCategory.find((c) => c.id === id);
  if (!cat || !isListed(cat)) return;
  state.settingsCategory = id;
  $("shPageTitle").textContent = cat.label();
  $("shPageDesc").textContent = cat.desc();
  for (const button of document.querySelectorAll("#settingsNavList [data-set-cat]")) button.classList.toggle("active", button.dataset.setCat === id);
  for (const panel of document.querySelectorAll(".bv-settings-body [data-set-panel]"))
    setHidden(panel, cat.serverPage ? panel.dataset.setPanel !== "__server__" : panel.dataset.setPanel !== id);
  renderAccountContext(cat);
  const panel = document.querySelector(`.bv-settings-body [data-set-panel="${id}"]`);
  if (panel && Object.hasOwn(LOCAL_PANELS, id)) buildPanelOnce(id, panel);
  if (cat.serverPage) openServerPage(id);
  const body = document.querySelector(".bv-settings-body");
  if (body) body.scrollTop = 0;
}

// --- Server pages and their account context ---------------------------------------------------

async function openServerPage(id) {
  const host = $("bvServerPageHost");
  const module = await loadServerSettings();
  // Another category, another page build or the lock may have come meanwhile.
  if (isLocked() || state.settingsCategory !== id || $("bvServerPageHost") !== host) return;
  await module.renderServerSettingsPage(id, host, viewContext, {
    activeLanguage: state.settings.language || "de",
    supportedLanguages: supportedLanguages.map(({ code, label }) => ({ code, label })),
    onChangeLanguage: (code) => changeLanguage(code),
    onNavigatePage: (pageId) => openCategory(pageId),
  });
}

// Server pages name the server account they show: a pill for one, a select for several.
function renderAccountContext(cat) {
  const host = $("shAccountContextHost");
  if (!host) return;
  const servers = viewContext.getBrivantAccounts();
  if (!cat.serverPage || servers.length === 0) {
    host.replaceChildren();
    return;
  }
  const active = getActiveBrivantAccount();
  const dot = (account) => `<span id="shAccountDot" class="bv-sh-dot" style="background:${safeHexColor(account?.color, "#2563EB")}"></span>`;
  const label = `<span class="bv-muted-xs">${escapeHtml(de("Konto:", "Account:"))}</span>`;
  if (servers.length === 1) {
    host.innerHTML = `<div class="bv-sh-account-ctx" title="${escapeHtml(active.serverUrl ?? "")}">${dot(active)}${label}<strong>${escapeHtml(active.email)}</strong></div>`;
    return;
  }
  host.innerHTML =
    `<div class="bv-sh-account-ctx">${dot(active)}${label}<select id="shAccountSelect" class="bv-select" aria-label="${escapeHtml(de("Konto", "Account"))}">` +
    servers.map((a) => `<option value="${escapeHtml(a.id)}"${a.id === active.id ? " selected" : ""}>${escapeHtml(a.email)}</option>`).join("") +
    `</select></div>`;
  $("shAccountSelect").addEventListener("change", (event) => {
    const chosen = servers.find((a) => a.id === event.target.value);
    if (!chosen) return;
    viewContext.setActiveBrivantAccountId(chosen.id);
    $("shAccountDot").style.background = safeHexColor(chosen.color, "#2563EB");
    showToast(de("Einstellungen für {address} geladen.", "Settings loaded for {address}.", { address: chosen.email }));
    openCategory(state.settingsCategory);
  });
}

// The region page's language choice: stored and applied here, told to the server.
async function changeLanguage(code) {
  try {
    await saveSettings({ ...state.settings, language: code });
  } catch (error) {
    showToast(String(error?.message ?? error));
    return;
  }
  const account = getActiveBrivantAccount();
  if (account && onlineServerContext()) DesktopApi.bvApiRequest(account.id, "PUT", "/api/mail/settings/preferences", { language: code }).catch(() => null);
  const label = supportedLanguages.find((l) => l.code === code)?.label ?? code;
  showToast(de("Sprache gewechselt: {label}", "Language switched to {label}", { label }));
  redraw();
}

// --- Labels ----------------------------------------------------------------------------------

function labelsPanelHtml() {
  const labels = uiPrefs().customLabels;
  const rows =
    labels.length === 0
      ? `<div class="bv-muted-xs">${escapeHtml(de("Keine eigenen Labels angelegt.", "No custom labels created yet."))}</div>`
      : labels
          .map(
            (l, i) =>
              `<div class="bv-settings-row"><input type="color" class="bv-settings-color" data-set-lbl-color="${i}" value="${escapeHtml(safeHexColor(l?.color))}" aria-label="${escapeHtml(String(l?.name ?? ""))}">` +
              `<span class="bv-settings-row-main bv-truncate">${escapeHtml(String(l?.name ?? ""))}</span>` +
              `<button type="button" class="bv-icon-btn" data-set-lbl-del="${i}" title="${escapeHtml(de("Entfernen", "Remove"))}">${icon("trash", 14)}</button></div>`,
          )
          .join("");
  return (
    `<div class="bv-card bv-stack"><div><h3>${escapeHtml(de("Farbige E-Mail-Labels", "Color Email Labels"))}</h3>` +
    `<div class="bv-muted-xs">${escapeHtml(de("Labels anlegen, umfärben oder entfernen (im Lesebereich über das Label-Symbol zuweisbar)", "Create, recolor, or remove labels (assignable via the label icon in the reading pane)"))}</div></div>` +
    `<div class="bv-row"><input id="setNewLabelName" class="bv-input bv-settings-grow" type="text" maxlength="60" placeholder="${escapeHtml(de("Neues Label (z. B. Steuer, VIP)", "New label (e.g. Tax, VIP)"))}">` +
    `<input id="setNewLabelColor" class="bv-settings-color" type="color" value="#2563B0">` +
    `<button id="btnSettingsAddLabel" class="bv-btn bv-btn-primary bv-btn-sm" type="button">${icon("plus", 14)}${escapeHtml(de("Label anlegen", "Add label"))}</button></div>` +
    `<div id="setLabelsList" class="bv-stack bv-settings-list">${rows}</div>` +
    `<label class="bv-settings-check"><input id="setShowLabelsSidebar" type="checkbox"${uiPrefs().showLabelsInSidebar ? " checked" : ""}>` +
    `<span>${escapeHtml(de("Labels auch in der Mail-Ordnerleiste links anzeigen", "Also show labels in the left mail folder sidebar"))}</span></label></div>`
  );
}

async function addLabel() {
  const name = $("setNewLabelName").value.trim();
  if (!name) return;
  const labels = uiPrefs().customLabels;
  if (labels.some((l) => String(l?.name ?? "").toLowerCase() === name.toLowerCase())) {
    showToast(de(`Label "${name}" existiert bereits.`, `Label "${name}" already exists.`));
    return;
  }
  await updateUiPrefs({ customLabels: [...labels, { id: `lbl-${Date.now()}`, name, color: safeHexColor($("setNewLabelColor").value) }] });
  workspaceHooks.folderTree.render();
  await redraw();
  showToast(de(`Label "${name}" angelegt.`, `Label "${name}" created.`));
}

async function recolourLabel(index, colour) {
  const labels = uiPrefs().customLabels.map((l, i) => (i === index ? { ...l, color: safeHexColor(colour) } : l));
  await updateUiPrefs({ customLabels: labels });
  workspaceHooks.folderTree.render();
  workspaceHooks.messageList.render();
}

async function removeLabel(index) {
  const labels = uiPrefs().customLabels;
  const name = String(labels[index]?.name ?? "");
  const wasFilter = state.activeLabelFilter !== null && state.activeLabelFilter === name;
  if (wasFilter) {
    state.activeLabelFilter = null;
    if (isUnifiedInboxAvailable()) {
      state.unifiedInbox = true;
      state.selectedFolderId = null;
    }
  }
  await updateUiPrefs({ customLabels: labels.filter((_, i) => i !== index) });
  workspaceHooks.folderTree.render();
  if (wasFilter) workspaceHooks.messageList.reload();
  await redraw();
  showToast(de(`Label "${name}" entfernt.`, `Label "${name}" removed.`));
}

function wireLabelsPanel(panel) {
  panel.querySelector("#btnSettingsAddLabel").addEventListener("click", addLabel);
  panel.querySelector("#setNewLabelName").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      addLabel();
    }
  });
  panel.addEventListener("change", (event) => {
    const colour = event.target.closest("[data-set-lbl-color]");
    if (colour) recolourLabel(Number(colour.dataset.setLblColor), colour.value);
    if (event.target.id === "setShowLabelsSidebar")
      updateUiPrefs({ showLabelsInSidebar: event.target.checked }).then(() => workspaceHooks.folderTree.render());
  });
  panel.addEventListener("click", (event) => {
    const remove = event.target.closest("[data-set-lbl-del]");
    if (remove) removeLabel(Number(remove.dataset.setLblDel));
  });
}

// --- Accounts and import ------------------------------------------------------------------------

function protocolOf(account) {
  if (isServerAccount(account)) return "brivant (JMAP + Push + Suite)";
  if (account.kind === "jmap") return "JMAP (RFC 8620/8621 + Push)";
  return "IMAP / SMTP (Legacy)";
}

function lastSyncText(account) {
  const date = account.lastSyncUtc ? new Date(account.lastSyncUtc) : null;
  if (!date || Number.isNaN(date.getTime())) return de("ausstehend", "pending");
  return date.toLocaleString(getLocaleTag());
}

// Both open a PST file in the mail tab.
const openPstButton = (id) =>
  `<button id="${id}" class="bv-btn bv-btn-secondary bv-btn-sm" type="button">${icon("database", 14)}${escapeHtml(de("Outlook .pst / .ost öffnen", "Open Outlook .pst / .ost"))}</button>`;

function accountsPanelHtml() {
  const rows = state.accounts
    .map((a) => {
      const push = isServerAccount(a) || a.kind === "jmap";
      const error = a.lastError ? ` · ${escapeHtml(de("Fehler", "Error"))}: ${escapeHtml(a.lastError)}` : "";
      return (
        `<div class="bv-settings-row bv-settings-account">` +
        `<span class="bv-acc-dot" style="background:${safeHexColor(a.color, "#2563EB")}"></span>` +
        `<div class="bv-settings-row-main"><div class="bv-settings-acc-name bv-truncate">${escapeHtml(a.displayName)} <span class="bv-muted-xs">${escapeHtml(a.email)}</span></div>` +
        `<div class="bv-muted-xs">${escapeHtml(de("Protokoll", "Protocol"))}: ${escapeHtml(protocolOf(a))} · ${escapeHtml(de("Letzter Sync", "Last sync"))}: ${escapeHtml(lastSyncText(a))}${error}</div></div>` +
        `<span class="bv-tag">${push ? "JMAP Push" : "Auto-Sync"}</span>` +
        `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-imp-acc="${escapeHtml(a.id)}">${icon("upload", 13)}.eml/.mbox Import</button>` +
        `<button type="button" class="bv-btn bv-btn-danger bv-btn-sm" data-del-acc="${escapeHtml(a.id)}">${escapeHtml(de("Entfernen", "Remove"))}</button></div>`
      );
    })
    .join("");
  return (
    `<div class="bv-card bv-stack"><div class="bv-row-between"><h3>${escapeHtml(de(`Verbundene Konten (${state.accounts.length})`, `Connected Accounts (${state.accounts.length})`))}</h3>` +
    `<div class="bv-settings-top-actions">${openPstButton("btnSettingsOpenPstCard")}` +
    `<button id="btnSettingsAddAccountCard" class="bv-btn bv-btn-primary bv-btn-sm" type="button">${icon("plus", 14)}${escapeHtml(translateKey("desktop.addAccount", de("Konto hinzufügen", "Add Account")))}</button></div></div>` +
    `<div class="bv-stack bv-settings-list">${rows}</div></div>`
  );
}

export async function importInto(accountId) {
  let count;
  try {
    count = await DesktopApi.pickAndImportEmlOrMbox(accountId);
  } catch (err) {
    showToast(de(`Import fehlgeschlagen: ${err}`, `Import failed: ${err}`));
    return;
  }
  if (count === null || count === undefined) return;
  showToast(de(`${count} Nachricht(en) in SQLite/FTS5 importiert.`, `${count} message(s) imported into SQLite/FTS5.`));
  await reloadMailWorkspace();
}

// A failing removal is not caught: it reaches the window's error capture.
async function removeAccount(accountId) {
  const account = state.accounts.find((a) => a.id === accountId);
  if (!account) return;
  const question = de(
    `Konto "${account.email}" wirklich lokal aus brivant Desktop entfernen? (Auf dem Server werden keine E-Mails gelöscht.)`,
    `Remove account "${account.email}" locally from brivant Desktop? (No emails on the server will be deleted.)`,
  );
  if (!window.confirm(question)) return;
  await DesktopApi.deleteAccount(accountId);
  if (state.activeBrivantAccountId === accountId) state.activeBrivantAccountId = null;
  Object.assign(state, { selectedFolderId: null, selectedMessageId: null, selectedDetail: null, selectedBulkIds: new Set(), selectionAnchorId: null, selectionCursorId: null });
  if (isUnifiedInboxAvailable()) state.unifiedInbox = true;
  showToast(de("Konto lokal entfernt.", "Account removed locally."));
  await reloadMailWorkspace();
  await redraw();
}

function wireAccountsPanel(panel) {
  panel.querySelector("#btnSettingsAddAccountCard").addEventListener("click", () => workspaceHooks.wizard.open(true));
  panel.querySelector("#btnSettingsOpenPstCard").addEventListener("click", () => openPstPickDialog());
  panel.addEventListener("click", (event) => {
    const imp = event.target.closest("[data-imp-acc]");
    if (imp) importInto(imp.dataset.impAcc);
    const del = event.target.closest("[data-del-acc]");
    if (del) removeAccount(del.dataset.delAcc);
  });
}

// --- System and notifications ----------------------------------------------------------------------

const UNDO_CHOICES = [
  [0, "Sofort senden (0 Sek.)", "Send immediately (0 sec)"],
  [5, "5 Sekunden (Standard)", "5 seconds (default)"],
  [10, "10 Sekunden", "10 seconds"],
  [20, "20 Sekunden", "20 seconds"],
  [30, "30 Sekunden", "30 seconds"],
];

const checkRow = (id, checked, text) =>
  `<label class="bv-settings-check"><input id="${id}" type="checkbox"${checked ? " checked" : ""}><span>${escapeHtml(text)}</span></label>`;

function systemPanelHtml() {
  const s = state.settings;
  const undo = uiPrefs().undoSendSeconds;
  const options = UNDO_CHOICES.map(([n, g, e]) => `<option value="${n}"${n === undo ? " selected" : ""}>${escapeHtml(de(g, e))}</option>`).join("");
  return (
    `<div class="bv-card bv-stack"><h3>${escapeHtml(de("Desktop-Verhalten, Datenschutz & Sync", "Desktop Behavior, Privacy & Sync"))}</h3>` +
    checkRow("setBlockImg", s.blockRemoteImages !== false, de("Externe Bilder & Tracking-Pixel standardmäßig blockieren", "Block external images & tracking pixels by default")) +
    checkRow("setTray", s.minimizeToTray !== false, de("Beim Schließen in den System-Tray minimieren", "Minimize to system tray when closing")) +
    checkRow("setNotif", s.desktopNotifications !== false, de("Native Desktop-Benachrichtigungen bei neuen E-Mails", "Native desktop notifications for new emails")) +
    checkRow("setAutostart", page.autostart, de("Automatisch bei Systemanmeldung starten", "Launch automatically at system login")) +
    checkRow("setAutoUpdates", s.autoCheckUpdates !== false, de("Automatisch nach signierten In-App-Updates suchen (Zero-Telemetry)", "Automatically check for signed in-app updates (zero telemetry)")) +
    `<div class="bv-field"><label for="setUndoSendSecs">${escapeHtml(de("Rückgängig-Puffer beim Senden", "Undo send delay"))}</label>` +
    `<select id="setUndoSendSecs" class="bv-select">${options}</select></div>` +
    `<div><button id="btnSaveSettings" class="bv-btn bv-btn-primary" type="button">${icon("check", 14)}${escapeHtml(de("Einstellungen speichern", "Save settings"))}</button></div></div>`
  );
}

async function saveSystemPanel() {
  const undo = Number($("setUndoSendSecs")?.value);
  if (Number.isFinite(undo) && undo >= 0) await updateUiPrefs({ undoSendSeconds: undo });
  const checked = (id) => $(id)?.checked === true;
  await saveSettings({
    ...state.settings,
    blockRemoteImages: checked("setBlockImg"),
    minimizeToTray: checked("setTray"),
    desktopNotifications: checked("setNotif"),
    autoCheckUpdates: $("setAutoUpdates") ? checked("setAutoUpdates") : true,
  });
  await (checked("setAutostart") ? DesktopApi.autostart.enable() : DesktopApi.autostart.disable()).catch(() => {});
  showToast(de("Einstellungen gespeichert.", "Settings saved."));
}

function wireSystemPanel(panel) {
  panel.querySelector("#btnSaveSettings").addEventListener("click", saveSystemPanel);
}

// --- Engine and updates ------------------------------------------------------------------------------

function updateStatusText() {
  const info = state.latestUpdate;
  if (info?.updateAvailable === true)
    return de(`Update v${info.latestVersion} verifiziert verfügbar (Ed25519 + SHA-256).`, `Verified update v${info.latestVersion} available (Ed25519 + SHA-256).`);
  if (info)
    return de(`Aktuell (v${info.currentVersion}, geprüft ${formatListTime(info.checkedAtUtc)}).`, `Up to date (v${info.currentVersion}, checked ${formatListTime(info.checkedAtUtc)}).`);
  return de(
    "Updates werden mit dem eingebetteten Ed25519-Schlüssel und SHA-256 geprüft und kommen über den brivant-Server.",
    "Updates are verified with the embedded Ed25519 key and SHA-256 and are delivered through the brivant server.",
  );
}

function updatesPanelHtml() {
  const info = page.systemInfo;
  const fact = (label, value) => `<div class="bv-settings-fact"><span class="bv-muted-xs">${escapeHtml(label)}</span><span>${value}</span></div>`;
  const mode = info.encrypted
    ? de("Seitenverschlüsselte SQLite-VFS (.bvvfs · AES-256-GCM · max. 32 MiB Cache)", "Page-encrypted SQLite-VFS (.bvvfs · AES-256-GCM · max. 32 MiB cache)")
    : de("Unverschlüsselte SQLite-WAL Datenbank", "Unencrypted SQLite-WAL database");
  const latest = state.latestUpdate;
  return (
    `<div class="bv-card bv-stack"><h3>${escapeHtml(de("Lokale Offline-Engine & In-App-Updates", "Local Offline Engine & In-App Updates"))}</h3>` +
    `<div class="bv-settings-facts">` +
    fact("Version", escapeHtml(`brivant Desktop v${info.appVersion ?? ""}`)) +
    fact(de("Plattform", "Platform"), escapeHtml(`${info.os ?? ""} / ${info.arch ?? ""}`)) +
    fact(de("Schlüsseltresor", "Key Vault"), escapeHtml(info.vaultBackend ?? "")) +
    fact(de("Speichermodus", "Storage Mode"), escapeHtml(mode)) +
    fact(de("SQLite + FTS5 Datenbank", "SQLite + FTS5 Database"), escapeHtml(`${formatBytes(info.dbSizeBytes)} (${Number(info.totalMessages) || 0} ${de("Nachrichten", "messages")})`)) +
    `</div><code class="bv-mono bv-settings-path">${escapeHtml(info.dbPath ?? "")}</code>` +
    `<div class="bv-upd-settings"><strong>${escapeHtml(de("Kryptografisches In-App-Update", "Cryptographic In-App Update"))}</strong>` +
    `<div id="settingsUpdateStatus" class="bv-muted-xs">${escapeHtml(updateStatusText())}</div>` +
    `<div class="bv-row"><button id="btnCheckUpdateNow" class="bv-btn bv-btn-secondary bv-btn-sm" type="button">${icon("refresh", 13)}${escapeHtml(de("Jetzt prüfen", "Check now"))}</button>` +
    (latest?.updateAvailable === true
      ? `<button id="btnOpenUpdateFromSettings" class="bv-btn bv-btn-primary bv-btn-sm" type="button">${icon("download", 13)}${escapeHtml(de(`v${latest.latestVersion} installieren`, `Install v${latest.latestVersion}`))}</button>`
      : "") +
    `</div></div></div>`
  );
}

async function checkNow() {
  const button = $("btnCheckUpdateNow");
  const status = $("settingsUpdateStatus");
  if (button) button.disabled = true;
  if (status) status.textContent = de("Prüfe Ed25519-signiertes Update-Manifest ...", "Checking Ed25519-signed update manifest ...");
  let info;
  try {
    info = await DesktopApi.checkForUpdate();
  } catch (err) {
    if (status) status.textContent = de(`Prüfung fehlgeschlagen: ${err}`, `Check failed: ${err}`);
    showToast(de(`Update-Prüfung fehlgeschlagen: ${err}`, `Update check failed: ${err}`));
    if (button) button.disabled = false;
    return;
  }
  if (isLocked()) return;
  state.latestUpdate = info && typeof info === "object" ? info : null;
  refreshUpdatePill();
  if (state.latestUpdate?.updateAvailable === true) {
    showToast(de(`Update v${info.latestVersion} (Ed25519 verifiziert) verfügbar!`, `Update v${info.latestVersion} (Ed25519 verified) available!`));
    openUpdateModal(state.latestUpdate);
  } else showToast(de(`brivant Desktop v${info?.currentVersion ?? ""} ist auf dem neuesten Stand.`, `brivant Desktop v${info?.currentVersion ?? ""} is up to date.`));
  await redraw();
}

function wireUpdatesPanel(panel) {
  panel.querySelector("#btnCheckUpdateNow").addEventListener("click", checkNow);
  panel.querySelector("#btnOpenUpdateFromSettings")?.addEventListener("click", () => openUpdateModal(state.latestUpdate));
}

// --- Local encryption card --------------------------------------------------------------------------

const codePoints = (text) => Array.from(String(text ?? ""));

// The five rules on code points; the score grows with each rule met and with length.
export function ratePasswordStrength(password) {
  const chars = codePoints(password);
  const length = chars.length;
  const lenOk = length >= 12;
  const upperOk = chars.some((c) => /\p{Lu}/u.test(c));
  const lowerOk = chars.some((c) => /\p{Ll}/u.test(c));
  const digitOk = chars.some((c) => c >= "0" && c <= "9");
  const specialOk = chars.some((c) => !/[\p{L}\p{N}]/u.test(c));
  const met = [lenOk, upperOk, lowerOk, digitOk, specialOk].filter(Boolean).length;
  const valid = met === 5;
  const score = length === 0 ? 0 : Math.min(100, 16 * met + Math.min(20, 2 * Math.max(0, length - 8)));
  let label;
  let color;
  if (valid && length >= 16) [label, color] = [de("Sehr stark", "Very strong"), "#059669"];
  else if (valid) [label, color] = [de("Stark (BSI-konform)", "Strong (BSI-compliant)"), "#10B981"];
  else if (score >= 45) [label, color] = [de("Mittel (Anforderungen noch nicht erfüllt)", "Fair (requirements not yet met)"), "#D97706"];
  else [label, color] = [de("Sehr schwach", "Very weak"), "#DC2626"];
  return { lenOk, upperOk, lowerOk, digitOk, specialOk, valid, score, label, color };
}

const METER_RULES = [
  ["ReqLen", "lenOk", "Mind. 12 Zeichen", "At least 12 characters"],
  ["ReqUpper", "upperOk", "Großbuchstabe (A-Z)", "Uppercase letter (A-Z)"],
  ["ReqLower", "lowerOk", "Kleinbuchstabe (a-z)", "Lowercase letter (a-z)"],
  ["ReqDigit", "digitOk", "Ziffer (0-9)", "Digit (0-9)"],
  ["ReqSpec", "specialOk", "Sonderzeichen (!@#...)", "Special character (!@#...)"],
];

export function renderPasswordMeter(prefix) {
  return (
    `<div class="bv-pw-meter"><div class="bv-row-between"><span class="bv-muted-xs">${escapeHtml(de("Passwortstärke", "Password strength"))}</span>` +
    `<span id="${prefix}Label" class="bv-pw-label">${escapeHtml(de("Noch nicht eingegeben", "Not entered yet"))}</span></div>` +
    `<div class="bv-pw-meter-track"><div id="${prefix}Fill" class="bv-pw-meter-fill"></div></div>` +
    `<div class="bv-pw-reqs">${METER_RULES.map(([id, , g, e]) => `<span id="${prefix}${id}" class="bv-pw-req">${escapeHtml(de(g, e))}</span>`).join("")}</div></div>`
  );
}

// Re-rates on every input; the returned function re-rates and answers the rating.
export function wirePasswordMeter(input, prefix) {
  const rate = () => {
    const strength = ratePasswordStrength(input.value);
    const label = $(`${prefix}Label`);
    if (label) {
      label.textContent = input.value === "" ? de("Noch nicht eingegeben", "Not entered yet") : strength.label;
      label.style.color = input.value === "" ? "var(--text-muted)" : strength.color;
    }
    const fill = $(`${prefix}Fill`);
    if (fill) {
      fill.style.width = `${strength.score}%`;
      fill.style.background = strength.color;
    }
    for (const [id, key] of METER_RULES) $(`${prefix}${id}`)?.classList.toggle("ok", strength[key]);
    return strength;
  };
  input.addEventListener("input", rate);
  rate();
  return rate;
}

const passwordField = (id, labelDe, labelEn, autocomplete, placeholder = "") =>
  `<div class="bv-field"><label for="${id}">${escapeHtml(de(labelDe, labelEn))}</label>` +
  `<input id="${id}" class="bv-input" type="password" autocomplete="${autocomplete}" required${placeholder ? ` placeholder="${escapeHtml(placeholder)}"` : ""}></div>`;

const AUTO_LOCK_CHOICES = [5, 15, 30, 60, 0];

function encryptionOffHtml() {
  return (
    `<div class="bv-row-between"><h3>${icon("shield", 16)} ${escapeHtml(de("Lokale Datenverschlüsselung (Optional)", "Local Data Encryption (Optional)"))}</h3>` +
    `<span class="bv-tag">${escapeHtml(de("Nicht aktiviert", "Not enabled"))}</span></div>` +
    `<div class="bv-alert-info">${escapeHtml(
      de(
        "Die gesamte lokale Datenbank wird seitenweise auf dem Datenträger verschlüsselt (BVVFS02, 4-KiB-Seiten, AES-256-GCM, Schlüssel per Argon2id mit 64 MiB), alle Anhänge als Streaming-Blobs (BVBLB01). Der Arbeitsspeicher-Cache bleibt auch bei Postfächern ab 10 GB bei höchstens 32 MiB, und keine unverschlüsselte SQLite-Datei bleibt auf dem Datenträger. ",
        "The whole local database is encrypted page by page on disk (BVVFS02, 4-KiB pages, AES-256-GCM, key by Argon2id with 64 MiB), all attachments as streaming blobs (BVBLB01). The memory cache stays at most 32 MiB even for mailboxes of 10 GB and more, and no plain SQLite file remains on disk. ",
      ),
    )}<strong>${escapeHtml(
      de(
        "Es gibt keine Hintertür: Lokal verschlüsselte Daten lassen sich ohne das Master-Passwort nicht wiederherstellen.",
        "There is no back door: locally encrypted data cannot be restored without the master password.",
      ),
    )}</strong></div>` +
    `<form id="enableEncForm" class="bv-stack" novalidate>` +
    passwordField("encNewPw", "Sicheres Master-Passwort", "Strong Master Password", "new-password", de("Mind. 12 Zeichen, Groß/Klein, Ziffer, Sonderzeichen", "Min. 12 chars, upper/lower, digit, special char")) +
    passwordField("encNewPwConfirm", "Master-Passwort wiederholen", "Confirm Master Password", "new-password", de("Passwort bestätigen", "Confirm password")) +
    renderPasswordMeter("encEnable") +
    `<div id="encEnableErr" class="bv-alert-err hidden" role="alert"></div>` +
    `<div><button id="btnEnableEnc" class="bv-btn bv-btn-primary" type="submit">${enableLabel()}</button></div></form>`
  );
}

const enableLabel = () => `${icon("shield", 14)}${escapeHtml(de("Lokale Verschlüsselung jetzt aktivieren", "Enable local encryption now"))}`;

function encryptionOnHtml() {
  const e = state.encryption;
  const minutes = Number(state.settings.autoLockMinutes);
  const options = AUTO_LOCK_CHOICES.map(
    (n) => `<option value="${n}"${n === minutes ? " selected" : ""}>${escapeHtml(n > 0 ? de(`Auto-Sperre: ${n} Min`, `Auto-lock: ${n} min`) : de("Auto-Sperre: Aus", "Auto-lock: Off"))}</option>`,
  ).join("");
  return (
    `<div class="bv-row-between"><h3>${icon("shield", 16)} ${escapeHtml(de("Lokale Datenverschlüsselung", "Local Data Encryption"))}</h3>` +
    `<span class="bv-enc-pill">${icon("lock", 12)}${escapeHtml(de("Aktiv", "Active"))}: ${escapeHtml(e.algorithm)}</span></div>` +
    `<div class="bv-row-between bv-enc-status"><div><div><strong>${escapeHtml(de("Seitenverschlüsselte SQLite-VFS Datenbank aktiv", "Page-encrypted SQLite-VFS database active"))}</strong> (${escapeHtml(formatBytes(e.encryptedFileBytes))})</div>` +
    `<div class="bv-muted-xs">${escapeHtml(de("Schlüsselableitung", "Key derivation"))}: ${escapeHtml(e.kdf)} · ${escapeHtml(de("Max. 32 MiB RAM-Cache · Null Klartext auf dem Datenträger", "Max. 32 MiB RAM cache · Zero plaintext on disk"))}</div></div>` +
    `<div class="bv-row"><select id="setAutoLock" class="bv-select" title="${escapeHtml(de("Automatische Sperre nach Inaktivität", "Auto-lock after inactivity"))}">${options}</select>` +
    `<button id="btnLockNowSettings" class="bv-btn bv-btn-secondary" type="button">${icon("lock", 14)}${escapeHtml(de("Jetzt sperren (Strg+L)", "Lock now (Ctrl+L)"))}</button></div></div>` +
    `<form id="changeEncPwForm" class="bv-stack bv-enc-form" novalidate><h4>${escapeHtml(de("Master-Passwort ändern", "Change Master Password"))}</h4>` +
    passwordField("chgCurPw", "Aktuelles Master-Passwort", "Current Master Password", "current-password") +
    passwordField("chgNewPw", "Neues Master-Passwort", "New Master Password", "new-password") +
    passwordField("chgNewPwConfirm", "Neues Passwort wiederholen", "Confirm New Password", "new-password") +
    renderPasswordMeter("encChg") +
    `<div id="encChgErr" class="bv-alert-err hidden" role="alert"></div>` +
    `<div><button id="btnChangeEncPw" class="bv-btn bv-btn-primary" type="submit">${escapeHtml(de("Master-Passwort ändern", "Change Master Password"))}</button></div></form>` +
    `<form id="disableEncForm" class="bv-stack bv-enc-form" novalidate><h4>${escapeHtml(de("Verschlüsselung deaktivieren", "Disable Encryption"))}</h4>` +
    `<div class="bv-muted-xs">${escapeHtml(
      de(
        "Stellt die lokale Datenbank wieder als reguläre unverschlüsselte SQLite-Datei her und entfernt den verschlüsselten Container. Zur Bestätigung ist Ihr aktuelles Master-Passwort erforderlich.",
        "Restores the local database as a standard unencrypted SQLite file and removes the encrypted container. Your current master password is required to confirm.",
      ),
    )}</div>` +
    passwordField("disCurPw", "Aktuelles Master-Passwort", "Current Master Password", "current-password") +
    `<div id="encDisErr" class="bv-alert-err hidden" role="alert"></div>` +
    `<div><button id="btnDisableEnc" class="bv-btn bv-btn-danger" type="submit">${escapeHtml(de("Lokale Verschlüsselung deaktivieren", "Disable Local Encryption"))}</button></div></form>`
  );
}

function showError(id, text) {
  const box = $(id);
  if (!box) return;
  box.textContent = String(text);
  setHidden(box, false);
}

// Runs one card operation: the button disabled with its working label, the core's
// refusal in the error box with the button restored; the answer becomes the status.
async function runEncryptionStep({ button, workingLabel, restore, errorId, call, success }) {
  button.disabled = true;
  button.textContent = workingLabel;
  let status;
  try {
    status = await call();
  } catch (err) {
    showError(errorId, err);
    button.disabled = false;
    button.innerHTML = restore;
    return;
  }
  if (status && typeof status === "object") state.encryption = status;
  applyLockState();
  showToast(success);
  await redraw();
}

function wireEnableForm(card) {
  const rate = wirePasswordMeter(card.querySelector("#encNewPw"), "encEnable");
  card.querySelector("#enableEncForm").addEventListener("submit", (event) => {
    event.preventDefault();
    setHidden($("encEnableErr"), true);
    if (!rate().valid) return showError("encEnableErr", de("Bitte wählen Sie ein Passwort, das alle 5 Sicherheitsanforderungen erfüllt.", "Please choose a password that meets all 5 security requirements."));
    const password = $("encNewPw").value;
    if (password !== $("encNewPwConfirm").value) return showError("encEnableErr", de("Die beiden eingegebenen Passwörter stimmen nicht überein.", "The two entered passwords do not match."));
    runEncryptionStep({
      button: $("btnEnableEnc"),
      workingLabel: de("Verschlüssele Datenbank (Argon2id + AES-256-GCM) ...", "Encrypting database (Argon2id + AES-256-GCM) ..."),
      restore: enableLabel(),
      errorId: "encEnableErr",
      call: () => DesktopApi.enableLocalEncryption(password),
      success: de("Lokale Datenverschlüsselung erfolgreich aktiviert.", "Local data encryption enabled successfully."),
    });
  });
}

function wireEnabledCard(card) {
  const rate = wirePasswordMeter(card.querySelector("#chgNewPw"), "encChg");
  card.querySelector("#changeEncPwForm").addEventListener("submit", (event) => {
    event.preventDefault();
    setHidden($("encChgErr"), true);
    if (!rate().valid) return showError("encChgErr", de("Das neue Passwort erfüllt noch nicht alle 5 Sicherheitsanforderungen.", "The new password does not yet meet all 5 security requirements."));
    const current = $("chgCurPw").value;
    const next = $("chgNewPw").value;
    if (next !== $("chgNewPwConfirm").value) return showError("encChgErr", de("Das neue Passwort und die Bestätigung stimmen nicht überein.", "The new password and confirmation do not match."));
    runEncryptionStep({
      button: $("btnChangeEncPw"),
      workingLabel: de("Schlüssle neu um (Argon2id) ...", "Re-keying database (Argon2id) ..."),
      restore: escapeHtml(de("Master-Passwort ändern", "Change Master Password")),
      errorId: "encChgErr",
      call: () => DesktopApi.changeLocalEncryptionPassword(current, next),
      success: de("Master-Passwort erfolgreich geändert.", "Master password changed successfully."),
    });
  });
  card.querySelector("#disableEncForm").addEventListener("submit", (event) => {
    event.preventDefault();
    setHidden($("encDisErr"), true);
    const current = $("disCurPw").value;
    runEncryptionStep({
      button: $("btnDisableEnc"),
      workingLabel: de("Entschlüssle Datenbank ...", "Decrypting database ..."),
      restore: escapeHtml(de("Lokale Verschlüsselung deaktivieren", "Disable Local Encryption")),
      errorId: "encDisErr",
      call: () => DesktopApi.disableLocalEncryption(current),
      success: de("Lokale Verschlüsselung deaktiviert.", "Local encryption disabled."),
    });
  });
  card.querySelector("#btnLockNowSettings").addEventListener("click", async () => {
    try {
      state.encryption = await DesktopApi.lockLocalEncryption();
    } catch (err) {
      showToast(de(`Sperren fehlgeschlagen: ${err}`, `Lock failed: ${err}`));
      return;
    }
    applyLockState();
  });
  card.querySelector("#setAutoLock").addEventListener("change", async (event) => {
    const n = Number.parseInt(event.target.value, 10);
    const minutes = Number.isFinite(n) ? n : 15;
    await saveSettings({ ...state.settings, autoLockMinutes: minutes });
    showToast(minutes > 0 ? de(`Auto-Sperre auf ${minutes} Minuten gesetzt.`, `Auto-lock set to ${minutes} minutes.`) : de("Automatische Sperre deaktiviert.", "Auto-lock disabled."));
  });
}

function renderEncryptionCard() {
  const card = $("encryptionCard");
  if (!card) return;
  const on = state.encryption.enabled === true;
  card.innerHTML = on ? encryptionOnHtml() : encryptionOffHtml();
  if (on) wireEnabledCard(card);
  else wireEnableForm(card);
}

