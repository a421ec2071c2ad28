// The signed-in user's own settings on the collaboration server, drawn as pages of the
// settings view into the host it hands over. Every request goes through the core's
// guarded proxy for the active server account of the view context. Server texts reach
// markup only through escapeHtml.
//
// Each draw remembers its account, its page and a draw number: an answer that arrives
// after a newer draw, after an account switch or while the vault is locked is dropped,
// so one account's data never lands on another account's page.
import { DesktopApi, escapeHtml, getLocaleTag, iconSvg, pickText } from "./themeEngine.js";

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
export async function renderServerSettingsPage(pageId, host, ctx, options = {}) {
  const page = Object.hasOwn(PAGES, pageId) ? PAGES[pageId] : null;
  if (!page || !host || ctx.isLocked()) return;
  const view = beginDraw(host, pageId, ctx, withDefaults(options));
  if (page.needsServer && !view.online) {
    host.innerHTML = connectCard(page.title());
    return;
  }
  await page.draw(view);
}

function withDefaults(options) {
  return {
    activeLanguage: options.activeLanguage || "de",
    supportedLanguages: Array.isArray(options.supportedLanguages) && options.supportedLanguages.length > 0 ? options.supportedLanguages : [
      { code: "de", label: "Deutsch" },
      { code: "en", label: "English" },
    ],
    onChangeLanguage: options.onChangeLanguage ?? (() => {}),
    blockRemoteImages: options.blockRemoteImages === true,
    onToggleBlockRemoteImages: options.onToggleBlockRemoteImages ?? (() => {}),
    onNavigatePage: options.onNavigatePage ?? (() => {}),
  };
}

// The same page for the same account once more, after a change.
const reload = (view) => renderServerSettingsPage(view.pageId, view.host, view.ctx, view.options);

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
