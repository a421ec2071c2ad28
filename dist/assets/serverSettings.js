// The signed-in user's own settings on the collaboration server, drawn as pages of the
// settings view into the host it hands over. Every request goes through the core's
// guarded proxy for the active server account of the view context. Server texts reach
// markup only through escapeHtml.
//
// Each draw remembers its account, its page and a draw number: an answer that arrives
// after a newer draw, after an account switch or while the vault is locked is dropped,
// so one account's data never lands on another account's page.
import { copyToClipboard } from "./context.js";
import { confirmDialog, formDialog } from "./modalPrompt.js";
import { DesktopApi, escapeHtml, formatListTime, getLocaleTag, iconSvg, pickText } from "./themeEngine.js";

const de = (german, english, params) => pickText(german, english, params);

// page id → { title(), online-only?, draw(view) }; filled below.
const PAGES = {};

let drawCount = 0;

// The draw that owns `host` now: `current()` is false once another draw, another account
// or the lock took over.
function beginDraw(host, pageId, ctx, options) {
  const number = ++drawCount;
  const account = ctx.getActiveBrivantAccount();
  const online = account !== null && ctx.isOffline() !== true;
  return {
    host,
    pageId,
    ctx,
    options,
    account,
    online,
    current: () => number === drawCount && !ctx.isLocked() && (account === null || ctx.getActiveBrivantAccount()?.id === account.id),
    request: (method, path, body = null) => DesktopApi.bvApiRequest(account.id, method, path, body),
    toast: (text) => ctx.showToast(text),
  };
}

const errorText = (error) => String(error?.message ?? error ?? "");
const icon = (name, size = 16) => `<span class="bv-ico">${iconSvg(name, size)}</span>`;

function connectCard(feature) {
  return (
    `<div class="bv-card bv-sh-card bv-sh-connect">${icon("link", 18)}<p>` +
    de(
      "Verbinden Sie ein brivant Konto im Online-Modus, um <strong>{feature}</strong> direkt mit dem Server zu verwalten.",
      "Connect a brivant account in online mode to manage <strong>{feature}</strong> directly on the server.",
      { feature: escapeHtml(feature) },
    ) +
    `</p></div>`
  );
}

const loadingCard = (text) => `<div class="bv-card bv-sh-card bv-sh-loading"><span class="bv-sh-pulse">${icon("refresh", 16)}</span><span>${escapeHtml(text)}</span></div>`;
const unavailableCard = (text) => `<div class="bv-card bv-sh-card bv-sh-unavailable" role="alert">${icon("info", 18)}<span>${escapeHtml(text)}</span></div>`;

// Draws `pageId` into `host` for the active server account of `ctx`. Other ids leave the
// host as it is.
export function renderServerSettingsPage(pageId, host, ctx, options = {}) {
  return drawPage(pageId, host, ctx, withDefaults(options));
}

// `once`: what only this one draw shows (a new app password), dropped by the next.
async function drawPage(pageId, host, ctx, options, once = null) {
  const page = Object.hasOwn(PAGES, pageId) ? PAGES[pageId] : null;
  if (!page || !host || ctx.isLocked()) return;
  const view = beginDraw(host, pageId, ctx, options);
  if (page.needsServer && !view.online) {
    host.innerHTML = connectCard(page.title());
    return;
  }
  await page.draw(view, once);
}

// --- The settings record ---------------------------------------------------------------
// Per account the last answer of GET /api/mail/settings for 15 s, and the request in
// flight, which callers share. Invalidation forgets both, so an answer whose request was
// overtaken by a change (or by the lock) never refills the cache.

const RECORD_MS = 15000;
const records = new Map();
const recordRequests = new Map();

export function invalidateServerSettingsCache(accountId) {
  if (accountId === undefined || accountId === null) {
    records.clear();
    recordRequests.clear();
  } else {
    records.delete(accountId);
    recordRequests.delete(accountId);
  }
}

function settingsRecord(view) {
  const id = view.account.id;
  const kept = records.get(id);
  if (kept && Date.now() - kept.at < RECORD_MS) return Promise.resolve(kept.record);
  const running = recordRequests.get(id);
  if (running) return running;
  const request = view
    .request("GET", "/api/mail/settings")
    .then((record) => {
      if (recordRequests.get(id) === request && !view.ctx.isLocked()) records.set(id, { record, at: Date.now() });
      return record;
    })
    .finally(() => {
      if (recordRequests.get(id) === request) recordRequests.delete(id);
    });
  recordRequests.set(id, request);
  return request;
}

function withDefaults(options) {
  return {
    activeLanguage: options.activeLanguage || "de",
    supportedLanguages: Array.isArray(options.supportedLanguages) && options.supportedLanguages.length > 0 ? options.supportedLanguages : [
      { code: "de", label: "Deutsch" },
      { code: "en", label: "English" },
    ],
    onChangeLanguage: options.onChangeLanguage ?? (() => {}),
    onNavigatePage: options.onNavigatePage ?? (() => {}),
  };
}

// The same page for the same account once more, after a change.
const reload = (view, once = null) => drawPage(view.pageId, view.host, view.ctx, view.options, once);

const field = (id, label, value, { disabled = false, type = "text", readOnly = false, extra = "" } = {}) =>
  `<div class="bv-field"><label for="${id}">${escapeHtml(label)}</label>` +
  `<input id="${id}" class="bv-input" type="${type}" value="${escapeHtml(value)}"${disabled ? " disabled" : ""}${readOnly ? " readonly" : ""}${extra}></div>`;

const text = (value) => (typeof value === "string" ? value : value === null || value === undefined ? "" : String(value));

// --- Account ---------------------------------------------------------------------------

const GIB = 1073741824;
const ACCOUNT_FIELDS = [
  ["shAcFirst", "firstName"],
  ["shAcLast", "lastName"],
  ["shAcDisplay", "displayName"],
  ["shAcInit", "initials"],
  ["shAcPhone", "phone"],
  ["shAcMobile", "mobile"],
  ["shAcHome", "homePhone"],
  ["shAcOffice", "office"],
  ["shAcCity", "city"],
  ["shAcZip", "postalCode"],
];

// The storage card's figures: share in whole per cent (capped at 100), bar width at least
// 1 %, GB with at most two decimals in the UI locale.
export function storageFigures(usedBytes, quotaBytes, locale = getLocaleTag()) {
  const used = Number.isFinite(Number(usedBytes)) ? Math.max(0, Number(usedBytes)) : 0;
  const quota = Number.isFinite(Number(quotaBytes)) ? Number(quotaBytes) : 0;
  const gb = (bytes) => (bytes / GIB).toLocaleString(locale, { maximumFractionDigits: 2 });
  if (quota > 0) {
    const pct = Math.min(100, Math.round((used / quota) * 100));
    return {
      pct,
      bar: Math.max(1, pct),
      label: de("{pct} %", "{pct}%", { pct }),
      line: de("{used} GB von {quota} GB belegt", "{used} GB of {quota} GB used", { used: gb(used), quota: gb(quota) }),
    };
  }
  return { pct: 0, bar: 1, label: de("Unbegrenzt", "Unlimited"), line: de("{used} GB belegt", "{used} GB used", { used: gb(used) }) };
}

PAGES.account = {
  needsServer: true,
  title: () => de("Mein Konto & Speicher", "My Account & Storage"),
  async draw(view) {
    view.host.innerHTML = loadingCard(de("Lade Kontodaten für {email} ...", "Loading account details for {email} ...", { email: view.account.email }));
    let record;
    try {
      record = await view.request("GET", "/api/mail/settings/account");
    } catch (error) {
      if (view.current()) view.host.innerHTML = unavailableCard(de("Kontodaten aktuell nicht erreichbar: {err}", "Account details currently unavailable: {err}", { err: errorText(error) }));
      return;
    }
    if (!view.current()) return;
    drawAccount(view, record && typeof record === "object" ? record : {});
  },
};

function drawAccount(view, record) {
  const namesEditable = record.namesEditable !== false;
  const contactEditable = record.contactEditable !== false;
  const email = text(record.email) || view.account.email;
  const value = (key) => text(record[key] ?? (key === "displayName" ? view.account.displayName : ""));
  const names = { disabled: !namesEditable };
  const contact = { disabled: !contactEditable };
  const titleLine = [text(record.title), text(record.department)].filter((part) => part.trim() !== "").join(" · ");
  const storage = storageFigures(record.usedBytes, record.quotaBytes);
  const note =
    !namesEditable || !contactEditable
      ? `<p id="shAccManagedNote" class="bv-sh-note">${escapeHtml(de("Einige Profilfelder werden zentral verwaltet und sind hier schreibgeschützt.", "Some profile fields are managed centrally and are read-only here."))}</p>`
      : "";
  view.host.innerHTML =
    `<form id="shAccForm" class="bv-card bv-sh-card bv-stack" novalidate>` +
    `<h3>${icon("user", 16)}${escapeHtml(de("Persönliche Angaben", "Personal Information"))}</h3>` +
    `<div class="bv-form-grid-2">` +
    field("shAcFirst", de("Vorname", "First name"), value("firstName"), names) +
    field("shAcLast", de("Nachname", "Last name"), value("lastName"), names) +
    field("shAcDisplay", de("Anzeigename", "Display name"), value("displayName"), names) +
    field("shAcInit", de("Initialen", "Initials"), value("initials"), { ...names, extra: ' maxlength="4"' }) +
    field("shAcEmail", de("Primäre Adresse", "Primary address"), email, { readOnly: true }) +
    field("shAcTitle", de("Position · Abteilung", "Title · Department"), titleLine, { readOnly: true }) +
    `</div>` +
    `<h3>${icon("phone", 16)}${escapeHtml(de("Kontaktdaten", "Contact Details"))}</h3>` +
    `<div class="bv-form-grid-2">` +
    field("shAcPhone", de("Telefon", "Phone"), value("phone"), { ...contact, type: "tel" }) +
    field("shAcMobile", de("Mobil", "Mobile"), value("mobile"), { ...contact, type: "tel" }) +
    field("shAcHome", de("Privat", "Home phone"), value("homePhone"), { ...contact, type: "tel" }) +
    field("shAcOffice", de("Büro", "Office"), value("office"), contact) +
    field("shAcCity", de("Ort", "City"), value("city"), contact) +
    field("shAcZip", de("Postleitzahl", "Postal code"), value("postalCode"), contact) +
    `</div>` +
    note +
    `<div class="bv-row"><button id="shAccSave" class="bv-btn bv-btn-primary" type="submit"${!namesEditable && !contactEditable ? " disabled" : ""}>${escapeHtml(de("Profil speichern", "Save profile"))}</button></div>` +
    `</form>` +
    `<div id="shStorageCard" class="bv-card bv-sh-card bv-stack">` +
    `<div class="bv-row bv-sh-split"><h3>${icon("database", 16)}${escapeHtml(de("Postfach-Speicher", "Mailbox Storage"))}</h3><strong id="shStoragePct">${escapeHtml(storage.label)}</strong></div>` +
    `<div class="bv-sh-meter" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${storage.pct}"><div id="shStorageBar" class="bv-sh-meter-fill" style="width:${storage.bar}%"></div></div>` +
    `<div id="shStorageLine" class="bv-muted-xs">${escapeHtml(storage.line)}</div>` +
    `</div>` +
    `<div class="bv-card bv-sh-card bv-row">` +
    (PAGES.security ? `<button id="shGoSec" class="bv-btn bv-btn-secondary" type="button">${icon("shield", 14)}${de("Passwort &amp; 2FA", "Password &amp; 2FA")}</button>` : "") +
    `<button id="shGdprBtn" class="bv-btn bv-btn-secondary" type="button">${icon("download", 14)}${escapeHtml(de("DSGVO-Export (.zip)", "GDPR Export (.zip)"))}</button>` +
    `</div>`;

  const form = view.host.querySelector("#shAccForm");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = Object.fromEntries(ACCOUNT_FIELDS.map(([id, key]) => [key, form.querySelector(`#${id}`).value.trim()]));
    body.ifMatch = record.profileVersion ?? null;
    const save = form.querySelector("#shAccSave");
    save.disabled = true;
    try {
      await view.request("PUT", "/api/mail/settings/account", body);
    } catch (error) {
      save.disabled = false;
      if (view.current()) view.toast(de("Profil konnte nicht gespeichert werden: {err}", "Could not save profile: {err}", { err: errorText(error) }));
      return;
    }
    if (!view.current()) return;
    view.toast(de("Kontoprofil gespeichert.", "Account profile saved."));
    reload(view);
  });
  view.host.querySelector("#shGoSec")?.addEventListener("click", () => view.options.onNavigatePage("security"));
  view.host.querySelector("#shGdprBtn").addEventListener("click", () => downloadGdprExport(view, email));
}

async function downloadGdprExport(view, email) {
  const name = de("brivant-dsgvo-export-{email}.zip", "brivant-gdpr-export-{email}.zip", { email });
  let written;
  try {
    written = await DesktopApi.pickAndDownloadSpaceFile(view.account.id, "/api/mail/gdpr-export", name);
  } catch (error) {
    if (view.current()) view.toast(de("DSGVO-Export Fehler: {err}", "GDPR export error: {err}", { err: errorText(error) }));
    return;
  }
  if (written === null || written === undefined || !view.current()) return;
  view.toast(de("DSGVO-Datenexport gespeichert ({kb} KB).", "GDPR data export saved ({kb} KB).", { kb: Math.round(Number(written) / 1024) }));
}

// --- Region ------------------------------------------------------------------------------

const LISTED_ZONES = [
  "Europe/Berlin", "Europe/Vienna", "Europe/Zurich", "Europe/London", "Europe/Paris", "Europe/Amsterdam", "Europe/Madrid", "Europe/Rome",
  "Europe/Warsaw", "Europe/Istanbul", "America/New_York", "America/Chicago", "America/Los_Angeles", "Asia/Dubai", "Asia/Singapore", "Asia/Tokyo", "UTC",
];

function systemTimeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Europe/Berlin";
  } catch {
    return "Europe/Berlin";
  }
}

// The zones of the select after its system entry: the system zone first when the list
// lacks it, then the stored one when the list lacks that too.
export function timeZoneChoices(systemZone, storedZone) {
  const zones = [...LISTED_ZONES];
  const front = [];
  if (systemZone && !zones.includes(systemZone)) front.push(systemZone);
  if (storedZone && !zones.includes(storedZone) && !front.includes(storedZone)) front.push(storedZone);
  return [...front, ...zones];
}

const DATE_FORMATS = [
  ["dd.MM.yyyy", "31.12.2026", ""],
  ["yyyy-MM-dd", "2026-12-31", " (ISO)"],
  ["dd/MM/yyyy", "31/12/2026", ""],
  ["MM/dd/yyyy", "12/31/2026", " (US)"],
];

const option = (value, label, selected) => `<option value="${escapeHtml(value)}"${selected ? " selected" : ""}>${escapeHtml(label)}</option>`;

PAGES.region = {
  needsServer: false,
  title: () => de("Sprache, Region & Zeitzone", "Language, Region & Time Zone"),
  async draw(view) {
    let prefs = {};
    if (view.online) {
      view.host.innerHTML = loadingCard(de("Lade Regionaleinstellungen für {email} ...", "Loading region settings for {email} ...", { email: view.account.email }));
      try {
        const answer = await view.request("GET", "/api/mail/settings/preferences");
        if (answer && typeof answer === "object") prefs = answer;
      } catch {
        // Unreadable preferences draw as empty ones: the language still works.
      }
      if (!view.current()) return;
    }
    drawRegion(view, prefs);
  },
};

function drawRegion(view, prefs) {
  const { activeLanguage, supportedLanguages } = view.options;
  const direction = document.documentElement.dir === "rtl" ? "RTL" : "LTR";
  const dateFormat = text(prefs.dateFormat) || "auto";
  const timeFormat = text(prefs.timeFormat) || "auto";
  const storedZone = text(prefs.timeZone);
  const systemZone = systemTimeZone();
  const zoneLabel = (zone) => zone.replaceAll("_", " ");
  view.host.innerHTML =
    `<div class="bv-card bv-sh-card bv-stack">` +
    `<h3>${icon("globe", 16)}${escapeHtml(de("Sprache", "Language"))}</h3>` +
    `<div class="bv-row"><select id="shRegionLang" class="bv-select bv-settings-grow" aria-label="${escapeHtml(de("Sprache", "Language"))}">` +
    supportedLanguages.map((l) => option(l.code, `${l.label} (${l.code})`, l.code === activeLanguage)).join("") +
    `</select><span class="bv-muted-xs">${escapeHtml(de("Aktive Richtung:", "Active direction:"))} <strong id="shRegionDir">${direction}</strong></span></div>` +
    (view.online
      ? `<label class="bv-settings-check"><input id="shRenameFolders" type="checkbox"><span>${escapeHtml(de("Standardordner auf dem Server in diese Sprache umbenennen", "Rename default server folders to this language"))}</span></label>`
      : "") +
    `</div>` +
    `<form id="shRegionForm" class="bv-card bv-sh-card bv-stack" novalidate>` +
    `<h3>${icon("clock", 16)}${escapeHtml(de("Datum, Uhrzeit & Zeitzone", "Date, Time & Time Zone"))}</h3>` +
    `<div class="bv-form-grid-2">` +
    `<div class="bv-field"><label for="shDateFmt">${escapeHtml(de("Datumsformat", "Date format"))}</label><select id="shDateFmt" class="bv-select">` +
    option("auto", de("Automatisch (System)", "Automatic (system)"), dateFormat === "auto") +
    DATE_FORMATS.map(([value, sample, mark]) => option(value, sample + mark, dateFormat === value)).join("") +
    `</select></div>` +
    `<div class="bv-field"><label for="shTimeFmt">${escapeHtml(de("Zeitformat", "Time format"))}</label><select id="shTimeFmt" class="bv-select">` +
    option("auto", de("Automatisch (System)", "Automatic (system)"), timeFormat === "auto") +
    option("HH:mm", de("24-Stunden (14:30)", "24-hour (14:30)"), timeFormat === "HH:mm") +
    option("h:mm a", de("12-Stunden (2:30 PM)", "12-hour (2:30 PM)"), timeFormat === "h:mm a") +
    `</select></div>` +
    `<div class="bv-field"><label for="shTimeZone">${escapeHtml(de("Zeitzone", "Time zone"))}</label><select id="shTimeZone" class="bv-select">` +
    option("", de("Systemzeitzone ({tz})", "System time zone ({tz})", { tz: zoneLabel(systemZone) }), storedZone === "") +
    timeZoneChoices(systemZone, storedZone).map((zone) => option(zone, zoneLabel(zone), zone === storedZone)).join("") +
    `</select></div>` +
    `</div>` +
    `<div class="bv-row"><button id="shRegionSave" class="bv-btn bv-btn-primary" type="submit">${escapeHtml(de("Speichern", "Save"))}</button></div>` +
    `</form>`;

  view.host.querySelector("#shRegionLang").addEventListener("change", (event) => view.options.onChangeLanguage(event.target.value));
  const form = view.host.querySelector("#shRegionForm");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!view.online) {
      view.toast(de("Region lokal übernommen.", "Region settings applied locally."));
      return;
    }
    const language = view.host.querySelector("#shRegionLang").value;
    const body = { language, dateFormat: form.querySelector("#shDateFmt").value, timeFormat: form.querySelector("#shTimeFmt").value, timeZone: form.querySelector("#shTimeZone").value };
    const rename = view.host.querySelector("#shRenameFolders")?.checked === true;
    try {
      await view.request("PUT", "/api/mail/settings/preferences", body);
    } catch (error) {
      if (view.current()) view.toast(de("Fehler beim Speichern: {err}", "Failed to save: {err}", { err: errorText(error) }));
      return;
    }
    if (rename) await view.request("POST", "/api/mail/settings/rename-default-folders", { language }).catch(() => null);
    if (view.current()) view.toast(de("Sprache, Region & Zeitzone mit Server synchronisiert.", "Language, region & time zone synced with server."));
  });
}

// --- Security --------------------------------------------------------------------------------

const SVG_ELEMENTS = new Set(["svg", "g", "path", "rect", "polygon", "polyline", "circle", "ellipse", "line"]);
const SVG_ATTRIBUTES = new Set([
  "xmlns", "viewbox", "width", "height", "fill", "stroke", "stroke-width", "fill-rule", "clip-rule", "shape-rendering", "opacity", "transform",
  "d", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "points", "role", "aria-label",
]);
const UNSAFE_VALUE = /javascript:|url\s*\(|expression\s*\(/i;

// The server's QR code as an SVG element of this document holding only shapes, or null.
// The text is parsed, never put into markup: what the lists leave out is removed.
export function cleanQrSvg(text) {
  const source = typeof text === "string" ? text : "";
  if (!source.toLowerCase().includes("<svg")) return null;
  const parsed = new DOMParser().parseFromString(source, "image/svg+xml");
  const root = parsed.documentElement;
  if (parsed.getElementsByTagName("parsererror").length > 0 || root.localName.toLowerCase() !== "svg") return null;
  const clean = (el) => {
    for (const attr of [...el.attributes]) if (!SVG_ATTRIBUTES.has(attr.name.toLowerCase()) || UNSAFE_VALUE.test(attr.value)) el.removeAttributeNode(attr);
    for (const child of [...el.childNodes]) {
      if (child.nodeType === Node.ELEMENT_NODE && SVG_ELEMENTS.has(child.localName.toLowerCase())) clean(child);
      else if (child.nodeType !== Node.TEXT_NODE) child.remove();
    }
  };
  clean(root);
  return document.importNode(root, true);
}

const SECURITY_PURPOSE = "manage-security-factors";

async function stepUpToken(view, byTotp, secret) {
  const answer = byTotp
    ? await view.request("POST", "/api/auth/step-up/totp", { code: secret, purpose: SECURITY_PURPOSE })
    : await view.request("POST", "/api/auth/step-up/password", { password: secret, purpose: SECURITY_PURPOSE });
  return answer?.stepUpToken ?? null;
}

const listOf = (answer, ...keys) => {
  if (Array.isArray(answer)) return answer;
  for (const key of keys) if (Array.isArray(answer?.[key])) return answer[key];
  return [];
};

const inFuture = (iso) => {
  const at = Date.parse(iso);
  return Number.isFinite(at) && at > Date.now();
};

// The lines of one app password row: name, short id, status, protocol and the detail lines.
export function appPasswordRow(item, locale = getLocaleTag()) {
  const name = text(item.label) || text(item.name) || de("App-Passwort", "App password");
  const shortId = "#" + (text(item.shortId) || text(item.id).replaceAll("-", "").slice(0, 8));
  const expired = item.isExpired === true || (item.expiresAtUtc ? !inFuture(item.expiresAtUtc) : false);
  const status = expired ? de("Abgelaufen", "Expired") : item.lastUsedAtUtc ? de("Aktiv", "Active") : de("Ungenutzt", "Unused");
  const stamp = (iso) => new Date(iso).toLocaleString(locale, { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" });
  const day = (iso) => new Date(iso).toLocaleDateString(locale);
  const used = item.lastUsedAtUtc
    ? de("Zuletzt genutzt: {rel}{ip}", "Last used: {rel}{ip}", { rel: formatListTime(item.lastUsedAtUtc), ip: item.lastUsedIp ? ` (${item.lastUsedIp})` : "" })
    : de("Noch nie genutzt", "Never used");
  const first = [item.createdAtUtc ? de("Erstellt: {date}", "Created: {date}", { date: stamp(item.createdAtUtc) }) : null, used].filter(Boolean).join(" · ");
  const expiry = item.expiresAtUtc
    ? expired
      ? de("Abgelaufen am {date}", "Expired on {date}", { date: day(item.expiresAtUtc) })
      : de("Läuft ab: {date}", "Expires: {date}", { date: day(item.expiresAtUtc) })
    : de("Unbegrenzt gültig", "Never expires");
  const cidrs = Array.isArray(item.allowedCidrs) && item.allowedCidrs.length > 0 ? de("IP-Filter: {cidrs}", "IP filter: {cidrs}", { cidrs: item.allowedCidrs.join(", ") }) : null;
  const count = Number(item.useCount);
  const uses =
    count > 0
      ? count === 1
        ? de("1 Anmeldung seit Serverstart", "1 sign-in since server start")
        : de("{count} Anmeldungen seit Serverstart", "{count} sign-ins since server start", { count })
      : null;
  return { name, shortId, status, protocol: text(item.lastUsedProtocol), lines: [first, [expiry, cidrs, uses].filter(Boolean).join(" · ")] };
}

PAGES.security = {
  needsServer: true,
  title: () => de("Sicherheit, 2FA & App-Passwörter", "Security, 2FA & App Passwords"),
  async draw(view, banner) {
    view.host.innerHTML = loadingCard(de("Lade Sicherheitseinstellungen für {email} ...", "Loading security settings for {email} ...", { email: view.account.email }));
    let answers;
    try {
      answers = await Promise.all([
        settingsRecord(view),
        view.request("GET", "/api/auth/app-passwords").catch(() => []),
        view.request("GET", "/api/auth/passkeys").catch(() => []),
      ]);
    } catch (error) {
      if (view.current()) view.host.innerHTML = unavailableCard(de("Sicherheitseinstellungen nicht erreichbar: {err}", "Security settings unavailable: {err}", { err: errorText(error) }));
      return;
    }
    if (!view.current()) return;
    const [record, appPasswords, passkeys] = answers;
    drawSecurity(view, record?.mfa ?? {}, listOf(appPasswords, "items", "appPasswords"), listOf(passkeys), banner);
  },
};

function drawSecurity(view, mfa, appPasswords, passkeys, banner) {
  const totpOn = mfa.hasTotp === true;
  const strong = mfa.hasStrongMfa === true || totpOn;
  const badge =
    `<div id="shSecBadge" class="bv-sh-badge ${strong ? "ok" : "warn"}">${icon(strong ? "shield" : "info", 15)}` +
    `<strong>${escapeHtml(strong ? de("Starke 2FA aktiv", "Strong 2FA active") : de("Noch keine 2FA aktiv", "No 2FA active yet"))}</strong>` +
    `<span>${escapeHtml(`TOTP: ${totpOn ? de("Aktiv", "Active") : de("Aus", "Off")} · Passkeys: ${passkeys.length}`)}</span></div>`;
  const passkeyRows =
    passkeys.length === 0
      ? `<div class="bv-muted-xs">${escapeHtml(de("Noch kein Passkey registriert.", "No passkeys registered yet."))}</div>`
      : passkeys
          .map(
            (p, i) =>
              `<div class="bv-settings-row"><span class="bv-settings-row-main bv-truncate">${icon("key", 14)} ${escapeHtml(text(p.label) || "Passkey")}</span>` +
              `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-passkey-del="${i}">${escapeHtml(de("Löschen", "Delete"))}</button></div>`,
          )
          .join("");
  const rows = appPasswords.map((item) => appPasswordRow(item));
  const appRows = rows
    .map(
      (r, i) =>
        `<div class="bv-settings-row bv-sh-apppw"><div class="bv-settings-row-main"><div class="bv-row"><strong>${escapeHtml(r.name)}</strong>` +
        `<span class="bv-muted-xs">${escapeHtml(r.shortId)}</span><span class="bv-tag">${escapeHtml(r.status)}</span>` +
        (r.protocol ? `<span class="bv-tag">${escapeHtml(r.protocol)}</span>` : "") +
        `</div>${r.lines.map((line) => `<div class="bv-muted-xs">${escapeHtml(line)}</div>`).join("")}</div>` +
        `<button type="button" class="bv-btn bv-btn-danger bv-btn-sm" data-apppw-revoke="${i}">${escapeHtml(de("Widerrufen", "Revoke"))}</button></div>`,
    )
    .join("");
  const bannerHtml = banner
    ? `<div id="shAppPwBanner" class="bv-sh-banner" role="status"><div>${de("Neues App-Passwort für <strong>{label}</strong> (nur einmal sichtbar):", "New app password for <strong>{label}</strong> (shown only once):", { label: escapeHtml(banner.label) })}</div>` +
      `<code id="shAppPwValue">${escapeHtml(banner.password)}</code></div>`
    : "";
  view.host.innerHTML =
    `<div class="bv-card bv-sh-card">${badge}</div>` +
    `<div class="bv-card bv-sh-card bv-stack"><h3>${icon("fingerprint", 16)}${escapeHtml(de("Authenticator-App (TOTP)", "Authenticator app (TOTP)"))}</h3>` +
    `<div class="bv-row"><button id="shStartTotp" class="bv-btn bv-btn-secondary" type="button">${escapeHtml(totpOn ? de("Erneuern", "Renew") : de("Einrichten", "Set up"))}</button></div>` +
    `<div id="shTotpSetupBox" class="bv-sh-totp hidden"><div id="shTotpQr" class="bv-sh-qr"></div><div class="bv-stack">` +
    `<div class="bv-row"><code id="shTotpSecret" class="bv-settings-path"></code><button id="shTotpCopy" class="bv-btn bv-btn-secondary bv-btn-sm" type="button">${icon("copy", 14)}${escapeHtml(de("Kopieren", "Copy"))}</button></div>` +
    `<div class="bv-row"><input id="shTotpCode" class="bv-input" type="text" inputmode="numeric" maxlength="6" autocomplete="one-time-code" aria-label="${escapeHtml(de("6-stelliger Code", "6-digit code"))}" placeholder="123456">` +
    `<button id="shConfirmTotp" class="bv-btn bv-btn-primary" type="button">${escapeHtml(de("Bestätigen", "Confirm"))}</button></div></div></div></div>` +
    `<div class="bv-card bv-sh-card bv-stack"><h3>${icon("key", 16)}Passkeys</h3>${passkeyRows}</div>` +
    `<form id="shPwForm" class="bv-card bv-sh-card bv-stack" novalidate><h3>${icon("lock", 16)}${escapeHtml(de("Konto-Passwort ändern", "Change account password"))}</h3><div class="bv-form-grid-2">` +
    field("shCurPw", de("Aktuelles Passwort", "Current password"), "", { type: "password", extra: ' autocomplete="current-password"' }) +
    field("shNewPw", de("Neues Passwort (mind. 12 Zeichen)", "New password (at least 12 characters)"), "", { type: "password", extra: ' autocomplete="new-password"' }) +
    `</div><div class="bv-row"><button id="shPwSave" class="bv-btn bv-btn-primary" type="submit">${escapeHtml(de("Passwort ändern", "Change password"))}</button></div></form>` +
    `<div class="bv-card bv-sh-card bv-stack"><div class="bv-row bv-sh-split"><h3>${icon("monitor", 16)}${de("Geräte- &amp; App-Passwörter ({count})", "Device &amp; App Passwords ({count})", { count: appPasswords.length })}</h3>` +
    `<button id="shNewAppPw" class="bv-btn bv-btn-primary bv-btn-sm" type="button">${icon("plus", 14)}${escapeHtml(de("Neues App-Passwort", "New app password"))}</button></div>` +
    bannerHtml +
    appRows +
    `</div>`;
  wireTotp(view);
  for (const button of view.host.querySelectorAll("[data-passkey-del]"))
    button.addEventListener("click", () => removePasskey(view, passkeys[Number(button.dataset.passkeyDel)]));
  for (const button of view.host.querySelectorAll("[data-apppw-revoke]"))
    button.addEventListener("click", () => revokeAppPassword(view, appPasswords[Number(button.dataset.apppwRevoke)], rows[Number(button.dataset.apppwRevoke)].name));
  view.host.querySelector("#shPwForm").addEventListener("submit", (event) => {
    event.preventDefault();
    changePassword(view);
  });
  view.host.querySelector("#shNewAppPw").addEventListener("click", () => createAppPassword(view, totpOn));
}

function wireTotp(view) {
  const $ = (id) => view.host.querySelector(`#${id}`);
  // The secret lives in this closure for the setup that asked for it, nowhere else.
  let secret = null;
  $("shStartTotp").addEventListener("click", async () => {
    let answer;
    try {
      answer = await view.request("POST", "/api/auth/totp/setup", {});
    } catch (error) {
      if (view.current()) view.toast(de("2FA-Start fehlgeschlagen: {err}", "Failed to start 2FA setup: {err}", { err: errorText(error) }));
      return;
    }
    if (!view.current()) return;
    if (typeof answer?.secretBase32 !== "string" || answer.secretBase32 === "") {
      view.toast(de("Server lieferte kein 2FA-Geheimnis zurück.", "Server did not return a 2FA secret."));
      return;
    }
    secret = answer.secretBase32;
    const qr = cleanQrSvg(answer.qrSvg);
    $("shTotpQr").replaceChildren(...(qr ? [qr] : []));
    $("shTotpSecret").textContent = secret;
    $("shTotpSetupBox").classList.remove("hidden");
    $("shTotpCode").focus();
  });
  $("shTotpCopy").addEventListener("click", () => copyToClipboard(secret, view.toast, de("2FA-Geheimnis kopiert.", "2FA secret copied.")));
  const confirm = async () => {
    const code = $("shTotpCode").value.trim();
    if (!code || !secret) return;
    try {
      await view.request("POST", "/api/auth/totp/confirm", { secretBase32: secret, code });
    } catch (error) {
      if (view.current()) view.toast(de("Code ungültig: {err}", "Invalid code: {err}", { err: errorText(error) }));
      return;
    }
    invalidateServerSettingsCache(view.account.id);
    if (!view.current()) return;
    view.toast(de("2FA (TOTP) erfolgreich aktiviert.", "2FA (TOTP) successfully enabled."));
    reload(view);
  };
  $("shConfirmTotp").addEventListener("click", confirm);
  $("shTotpCode").addEventListener("keydown", (event) => {
    if (event.key === "Enter") confirm();
  });
}

async function removePasskey(view, passkey) {
  try {
    await view.request("DELETE", `/api/auth/passkeys/${encodeURIComponent(text(passkey?.id))}`);
  } catch (error) {
    if (view.current()) view.toast(de("Passkey konnte nicht entfernt werden: {err}", "Could not remove passkey: {err}", { err: errorText(error) }));
    return;
  }
  invalidateServerSettingsCache(view.account.id);
  if (!view.current()) return;
  view.toast(de("Passkey entfernt.", "Passkey removed."));
  reload(view);
}

async function changePassword(view) {
  const current = view.host.querySelector("#shCurPw");
  const next = view.host.querySelector("#shNewPw");
  if (next.value.length < 12) {
    view.toast(de("Passwort muss mindestens 12 Zeichen lang sein.", "Password must be at least 12 characters long."));
    return;
  }
  try {
    const token = await stepUpToken(view, false, current.value);
    await view.request("POST", "/api/auth/change-password", { newPassword: next.value, stepUpToken: token });
  } catch (error) {
    if (view.current()) view.toast(de("Passwortwechsel fehlgeschlagen: {err}", "Password change failed: {err}", { err: errorText(error) }));
    return;
  }
  current.value = "";
  next.value = "";
  if (view.current()) view.toast(de("Konto-Passwort geändert.", "Account password changed."));
}

async function createAppPassword(view, totpOn) {
  const answer = await formDialog({
    title: de("Neues App-Passwort erstellen", "Create New App Password"),
    hint: de("Für {email}. Das Passwort wird nur einmal angezeigt.", "For {email}. The password is shown only once.", { email: view.account.email }),
    confirmText: de("Erstellen", "Create"),
    fields: [
      { id: "label", label: de("Gerät / Client", "Device / client"), required: true, placeholder: "Thunderbird, iPhone ..." },
      { id: "expires", label: de("Ablauf in Tagen (optional, leer = nie)", "Expires in days (optional, empty = never)") },
      { id: "cidrs", label: de("Erlaubte IP-Bereiche als CIDR (optional, kommagetrennt)", "Allowed IP ranges as CIDR (optional, comma-separated)"), placeholder: "10.0.0.0/8, 192.168.1.0/24" },
      totpOn
        ? { id: "confirm", label: de("6-stelliger Authenticator-Code", "6-digit authenticator code"), required: true }
        : { id: "confirm", label: de("Konto-Passwort zur Bestätigung", "Account password to confirm"), inputType: "password", required: true },
    ],
  });
  const label = text(answer?.label).trim();
  if (!answer || label === "") return;
  const expiresText = text(answer.expires).trim();
  let expiresInDays = null;
  if (expiresText !== "") {
    expiresInDays = /^\d+$/.test(expiresText) ? Number(expiresText) : 0;
    if (expiresInDays <= 0) {
      view.toast(de("Ablauf in Tagen muss eine positive Zahl sein.", "Expiration in days must be a positive number."));
      return;
    }
  }
  const ranges = text(answer.cidrs).split(",").map((r) => r.trim()).filter(Boolean);
  let created;
  try {
    const token = await stepUpToken(view, totpOn, text(answer.confirm).trim());
    created = await view.request("POST", "/api/auth/app-passwords", { label, expiresInDays, allowedCidrs: ranges.length > 0 ? ranges : null, stepUpToken: token });
  } catch (error) {
    if (view.current()) view.toast(de("App-Passwort Fehler: {err}", "App password error: {err}", { err: errorText(error) }));
    return;
  }
  if (!view.current()) return;
  const password = [created?.plainSecret, created?.password, created?.secret].find((v) => typeof v === "string" && v !== "");
  if (!password) {
    view.toast(de("App-Passwort erstellt.", "App password created."));
    reload(view);
    return;
  }
  await copyToClipboard(password, view.toast, de("App-Passwort erstellt & in die Zwischenablage kopiert.", "App password created & copied to clipboard."));
  reload(view, { label, password });
}

async function revokeAppPassword(view, item, name) {
  const go = await confirmDialog({
    title: de("App-Passwort widerrufen", "Revoke app password"),
    message: de(
      "Möchten Sie das App-Passwort „{lbl}“ wirklich widerrufen? Verbundene Geräte verlieren sofort den Zugriff.",
      "Do you really want to revoke the app password “{lbl}”? Connected devices lose access immediately.",
      { lbl: name },
    ),
    confirmText: de("Widerrufen", "Revoke"),
    danger: true,
    focusCancel: true,
  });
  if (!go) return;
  try {
    await view.request("DELETE", `/api/auth/app-passwords/${encodeURIComponent(text(item?.id))}`);
  } catch (error) {
    if (view.current()) view.toast(de("App-Passwort Fehler: {err}", "App password error: {err}", { err: errorText(error) }));
    return;
  }
  if (!view.current()) return;
  view.toast(de("App-Passwort widerrufen.", "App password revoked."));
  reload(view);
}

// --- Sessions ------------------------------------------------------------------------------

const CLIENT_SYSTEMS = [
  [/Windows NT/, "Windows"],
  [/iPhone|iPad/, "iOS"],
  [/Mac OS X|Macintosh/, "macOS"],
  [/Android/, "Android"],
  [/Linux/, "Linux"],
];
const CLIENT_BROWSERS = [
  [/Edg\//, "Edge"],
  [/OPR\//, "Opera"],
  [/Firefox\//, "Firefox"],
  [/^(?!.*Chromium).*Chrome\//, "Chrome"],
  [/Safari\//, "Safari"],
];

// A readable client name from a session's device or user agent.
export function clientName(device, userAgent) {
  if (typeof device === "string" && device.trim() !== "") return device;
  const agent = text(userAgent).trim();
  if (agent === "") return de("Unbekanntes Gerät", "Unknown device");
  const own = /brivant-desktop\/(\S+)/i.exec(agent);
  if (own) return `brivant Desktop ${own[1]}`;
  const os = CLIENT_SYSTEMS.find(([pattern]) => pattern.test(agent))?.[1];
  const browser = CLIENT_BROWSERS.find(([pattern]) => pattern.test(agent))?.[1];
  if (browser && os) return de("{browser} auf {os}", "{browser} on {os}", { browser, os });
  if (browser) return browser;
  if (os) return de("Client auf {os}", "Client on {os}", { os });
  return agent.length > 64 ? `${agent.slice(0, 61)}...` : agent;
}

const WIPING = new Set(["wipePending", "accountWipePending", "wiped"]);

PAGES.sessions = {
  needsServer: true,
  title: () => de("Angemeldete Geräte & Sitzungen", "Signed-in Devices & Sessions"),
  async draw(view) {
    view.host.innerHTML = loadingCard(de("Lade Sitzungen für {email} ...", "Loading sessions for {email} ...", { email: view.account.email }));
    let answers;
    try {
      answers = await Promise.all([
        view.request("GET", "/api/me/sessions"),
        view.request("GET", "/api/mail/devices").catch(() => []),
        view.request("GET", "/api/mail/settings/preferences").catch(() => ({})),
      ]);
    } catch (error) {
      if (view.current()) view.host.innerHTML = unavailableCard(de("Sitzungen nicht erreichbar: {err}", "Sessions unavailable: {err}", { err: errorText(error) }));
      return;
    }
    if (!view.current()) return;
    const [sessions, devices, prefs] = answers;
    drawSessions(view, listOf(sessions, "sessions"), listOf(devices), prefs && typeof prefs === "object" ? prefs : {});
  },
};

function drawSessions(view, sessions, devices, prefs) {
  const sessionRows = sessions
    .map((s, i) => {
      const agent = text(s.userAgent);
      const current = s.current === true || s.isCurrent === true;
      const seen = s.lastSeenUtc ?? s.lastSeenAtUtc ?? s.createdUtc;
      const facts = [
        text(s.ip ?? s.ipAddress),
        seen ? de("Zuletzt aktiv: {rel}", "Last active: {rel}", { rel: formatListTime(seen) }) : "",
        s.lastWebmailUtc ? "Webmail" : "",
        s.lastAdminUtc ? "Admin" : "",
      ].filter(Boolean);
      return (
        `<div class="bv-settings-row bv-sh-session"><div class="bv-settings-row-main"><div class="bv-row"><strong title="${escapeHtml(agent)}">${escapeHtml(clientName(s.device, agent))}</strong>` +
        (current ? `<span class="bv-tag">${escapeHtml(de("Dieses Gerät", "This device"))}</span>` : "") +
        `</div><div class="bv-muted-xs">${escapeHtml(facts.length > 0 ? facts.join(" · ") : de("Keine weiteren Metadaten", "No further metadata"))}</div></div>` +
        (current ? "" : `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-session-end="${i}">${escapeHtml(de("Beenden", "End session"))}</button>`) +
        `</div>`
      );
    })
    .join("");
  const deviceRows = devices
    .map((d, i) => {
      const blocked = d.state === "blocked";
      const wiping = WIPING.has(d.state);
      const state = blocked ? de("Gesperrt", "Blocked") : wiping ? de("Löschung", "Wipe pending") : de("Synchronisiert", "Synced");
      const facts = [text(d.os), d.protocolVersion ? `EAS ${d.protocolVersion}` : "", d.lastSyncUtc ? `Sync: ${formatListTime(d.lastSyncUtc)}` : ""].filter(Boolean);
      return (
        `<div class="bv-settings-row bv-sh-device"><div class="bv-settings-row-main"><div class="bv-row"><strong>${escapeHtml(text(d.friendlyName) || text(d.model) || text(d.deviceType) || text(d.deviceId))}</strong>` +
        `<span class="bv-tag">${escapeHtml(state)}</span></div><div class="bv-muted-xs">${escapeHtml(facts.join(" · "))}</div></div>` +
        (blocked || wiping
          ? `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-device-act="allow" data-device="${i}">${escapeHtml(de("Freigeben", "Allow"))}</button>`
          : `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-device-act="block" data-device="${i}">${escapeHtml(de("Sperren", "Block"))}</button>`) +
        (wiping ? "" : `<button type="button" class="bv-btn bv-btn-danger bv-btn-sm" data-device-act="wipe" data-device="${i}">${escapeHtml(de("Fernlöschen", "Remote wipe"))}</button>`) +
        `<button type="button" class="bv-icon-btn" data-device-act="remove" data-device="${i}" title="${escapeHtml(de("Entfernen", "Remove"))}" aria-label="${escapeHtml(de("Entfernen", "Remove"))}">${icon("trash", 14)}</button>` +
        `</div>`
      );
    })
    .join("");
  view.host.innerHTML =
    `<div class="bv-card bv-sh-card bv-stack"><div class="bv-row bv-sh-split"><div><h3>${icon("monitor", 16)}${escapeHtml(de("Aktive Sitzungen ({count})", "Active Sessions ({count})", { count: sessions.length }))}</h3>` +
    `<div class="bv-muted-xs">${de("Angemeldete Clients für <strong>{email}</strong>", "Signed-in clients for <strong>{email}</strong>", { email: escapeHtml(view.account.email) })}</div></div>` +
    (sessions.length > 1 ? `<button id="shRevokeOthers" class="bv-btn bv-btn-secondary bv-btn-sm" type="button">${escapeHtml(de("Alle anderen abmelden", "Sign out all others"))}</button>` : "") +
    `</div>` +
    (sessionRows || `<div class="bv-muted-xs">${escapeHtml(de("Keine weiteren offenen Sitzungen gemeldet.", "No other open sessions reported."))}</div>`) +
    `</div>` +
    `<div class="bv-card bv-sh-card bv-stack"><h3>${icon("phone", 16)}${escapeHtml(de("Mobile Geräte (ActiveSync / EAS · {count})", "Mobile Devices (ActiveSync / EAS · {count})", { count: devices.length }))}</h3>` +
    (deviceRows || `<div class="bv-muted-xs">${escapeHtml(de("Noch kein mobiles Gerät über ActiveSync synchronisiert.", "No mobile device synced through ActiveSync yet."))}</div>`) +
    `<label class="bv-settings-check"><input id="shEasNoReceipts" type="checkbox"${prefs.easSuppressReadReceipts === true ? " checked" : ""}><span>${escapeHtml(de("Lesebestätigungen von mobilen ActiveSync-Geräten unterdrücken", "Suppress read receipts from mobile ActiveSync devices"))}</span></label>` +
    `</div>`;

  view.host.querySelector("#shRevokeOthers")?.addEventListener("click", () =>
    sessionAction(view, "POST", "/api/me/sessions/revoke-others", {}, de("Alle anderen Sitzungen beendet.", "All other sessions ended.")),
  );
  for (const button of view.host.querySelectorAll("[data-session-end]")) {
    const session = sessions[Number(button.dataset.sessionEnd)];
    button.addEventListener("click", () =>
      sessionAction(view, "POST", `/api/me/sessions/${encodeURIComponent(text(session.id))}/revoke`, {}, de("Sitzung beendet.", "Session ended.")),
    );
  }
  for (const button of view.host.querySelectorAll("[data-device-act]")) {
    const device = devices[Number(button.dataset.device)];
    button.addEventListener("click", () => deviceAction(view, button.dataset.deviceAct, device));
  }
  const eas = view.host.querySelector("#shEasNoReceipts");
  eas.addEventListener("change", async () => {
    const wanted = eas.checked;
    eas.disabled = true;
    try {
      await view.request("PUT", "/api/mail/settings/preferences", { easSuppressReadReceipts: wanted });
    } catch (error) {
      // Refused: the box shows the stored state again.
      eas.checked = !wanted;
      eas.disabled = false;
      if (view.current()) view.toast(de("ActiveSync-Option nicht gespeichert: {err}", "ActiveSync option not saved: {err}", { err: errorText(error) }));
      return;
    }
    eas.disabled = false;
    if (view.current()) view.toast(de("ActiveSync-Option gespeichert.", "ActiveSync option saved."));
  });
}

// One action of the page: its text only after success, else the error, then a reload.
async function sessionAction(view, method, path, body, done) {
  try {
    await view.request(method, path, body);
    if (view.current()) view.toast(done);
  } catch (error) {
    if (view.current()) view.toast(de("Aktion fehlgeschlagen: {err}", "Action failed: {err}", { err: errorText(error) }));
  }
  if (view.current()) reload(view);
}

async function deviceAction(view, act, device) {
  const path = `/api/mail/devices/${encodeURIComponent(text(device?.deviceId))}`;
  if (act === "allow") return sessionAction(view, "POST", `${path}/allow`, {}, de("Gerät freigegeben.", "Device allowed."));
  if (act === "block") return sessionAction(view, "POST", `${path}/block`, {}, de("Gerät gesperrt.", "Device blocked."));
  if (act === "wipe") {
    const go = await confirmDialog({
      title: de("Fernlöschung anfordern", "Request remote wipe"),
      message: de("Fernlöschung für dieses mobile Gerät wirklich anfordern?", "Really request a remote wipe of this mobile device?"),
      confirmText: de("Fernlöschen", "Remote wipe"),
      danger: true,
      focusCancel: true,
    });
    if (go) await sessionAction(view, "POST", `${path}/wipe`, { accountOnly: device?.accountOnlyWipeSupported === true }, de("Fernlöschung angefordert.", "Remote wipe requested."));
    return;
  }
  const go = await confirmDialog({
    title: de("Gerät entfernen", "Remove device"),
    message: de("Geräte-Partnerschaft wirklich entfernen?", "Really remove the device partnership?"),
    confirmText: de("Entfernen", "Remove"),
    danger: true,
    focusCancel: true,
  });
  if (go) await sessionAction(view, "DELETE", path, null, de("Gerät entfernt.", "Device removed."));
}
