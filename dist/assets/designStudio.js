// The design studio: one panel for the look and layout of the main window. Every control
// saves through the host at once and the panel then draws itself again from the saved
// record. Changes run one after the other, each over the record the previous one left,
// so a click made while a save still runs is neither lost nor lost over.
import { escapeHtml, iconSvg, normalizeHex, parseUiPrefs, pickText, resolveAccent, accentPresets, safeHexColor, setCustomWallpaperCache, DesktopApi } from "./themeEngine.js";
import { getAllWallpaperPresets } from "./wallpaperCatalog.js";

const MAX_HOVER_ACTIONS = 4;

const RAIL_MODULES = [
  ["chat", "Team-Chat", "Team Chat", "chat"],
  ["teaminbox", "Team-Inbox", "Team Inbox", "teamInbox"],
  ["calendar", "Kalender", "Calendar", "calendar"],
  ["contacts", "Kontakte", "Contacts", "users"],
  ["tasks", "Aufgaben", "Tasks", "checkSquare"],
  ["notes", "Notizen", "Notes", "note"],
  ["files", "Dateien", "Files", "cloud"],
  ["workspace", "Planung", "Scheduling", "poll"],
];

const HOVER_ACTION_CHOICES = [
  ["read", "Gelesen / Ungelesen", "Read / Unread", "mailOpen"],
  ["flag", "Markieren", "Flag", "star"],
  ["archive", "Archivieren", "Archive", "archive"],
  ["snooze", "Zurückstellen", "Snooze", "clock"],
  ["trash", "Löschen", "Delete", "trash"],
];

// The segmented fields below the accent: key, label, choices [value, German, English].
const SEGMENTED_FIELDS = [
  ["bgStyle", "Oberflächen-Stil (bei Hintergrund)", "Surface style (with wallpaper)", [["immersive", "Transparent", "Transparent"], ["cards", "Floating Cards", "Floating Cards"]]],
  ["railStyle", "App-Leiste (Links)", "App bar (left)", [["clean", "Clean", "Clean"], ["pill", "Pill", "Pill"], ["dock", "Dock", "Dock"]]],
  ["bgOpacity", "Karten-Deckkraft", "Card opacity", [["airy", "Luftig", "Airy"], ["balanced", "Ausgewogen", "Balanced"], ["solid", "Deckend", "Solid"]]],
  ["readingPaneLayout", "Lesebereich-Layout", "Reading pane layout", [["right", "Rechts", "Right"], ["bottom", "Unten", "Bottom"], ["off", "Aus (Liste)", "Off (List)"]]],
  ["bgInk", "Schriftkontrast auf Hintergrund", "Text contrast over wallpaper", [["auto", "Auto", "Auto"], ["light", "Hell (Weiß)", "Light (White)"], ["dark", "Dunkel", "Dark"]]],
  ["listDensity", "Listendichte", "List density", [["comfortable", "Komfortabel", "Comfortable"], ["compact", "Kompakt", "Compact"]]],
  ["listViewMode", "Listenansicht", "List view", [["cards", "Karten", "Cards"], ["table", "Tabelle (7 Spalten)", "Table (7 columns)"]]],
  ["folderDensity", "Ordner-Dichte (Seitenleiste)", "Folder density (sidebar)", [["normal", "Normal", "Normal"], ["compact", "Kompakt", "Compact"], ["xcompact", "Sehr kompakt", "Extra compact"]]],
  ["markReadDelaySecs", "Als gelesen markieren", "Mark as read", [["0", "Sofort", "Immediately"], ["3", "Nach 3s", "After 3s"], ["5", "Nach 5s", "After 5s"], ["-1", "Manuell", "Manual"]]],
  ["undoSendSeconds", "Senden rückgängig (Countdown)", "Undo send (countdown)", [["0", "Aus", "Off"], ["5", "5s", "5s"], ["10", "10s", "10s"], ["20", "20s", "20s"], ["30", "30s", "30s"]]],
];
const THEME_CHOICES = [["light", "Hell", "Light"], ["dark", "Dunkel (VS Code)", "Dark (VS Code)"], ["system", "System", "System"]];
const NUMBER_KEYS = new Set(["markReadDelaySecs", "undoSendSeconds"]);
const CHECKBOXES = {
  dsShowUnifiedInbox: "showUnifiedInbox",
  dsUnifiedOnlyMulti: "unifiedInboxOnlyWhenMultiple",
  dsPureMail: "pureMail",
  dsGroupByDate: "groupByDate",
  dsFocusedInbox: "focusedInboxEnabled",
  dsSyncServer: "syncDesignWithServer",
};

const lower = (value) => String(value ?? "").trim().toLowerCase();
const text = (de, en) => escapeHtml(pickText(de, en));

// Per container: the record of the last completed change, the host's functions and the
// chain of changes waiting for their turn.
const studios = new WeakMap();

function segmentedHtml(key, choices, current) {
  const buttons = choices
    .map(([value, de, en]) => {
      const active = String(current) === value ? " active" : "";
      return `<button type="button" class="bv-seg-btn${active}" data-ds-seg="${key}" data-ds-val="${escapeHtml(value)}">${text(de, en)}</button>`;
    })
    .join("");
  return `<div class="bv-seg-group" role="group">${buttons}</div>`;
}

function checkboxHtml(id, prefs, de, en) {
  const checked = prefs[CHECKBOXES[id]] ? " checked" : "";
  return `<label class="bv-ds-check"><input type="checkbox" id="${id}"${checked}><span>${text(de, en)}</span></label>`;
}

function headerHtml(settings) {
  return `<div class="bv-ds-head">
    <div class="bv-ds-title">${iconSvg("sparkles", 18)}<div><h3>${text("Design, Farben & Wallpapers", "Design, Colors & Wallpapers")}</h3>
    <p class="bv-muted-xs">${text("Farbschema, Akzentfarbe, Layout und Hintergrund – jede Änderung gilt sofort.", "Color scheme, accent, layout and wallpaper – every change applies at once.")}</p></div></div>
    ${segmentedHtml("theme", THEME_CHOICES, settings.theme ?? "light")}
  </div>`;
}

function accentHtml(accent) {
  const swatches = accentPresets
    .map((p) => {
      const active = !accent.isCustom && accent.id === p.id;
      return `<button type="button" class="bv-accent-swatch${active ? " active" : ""}" data-ds-accent="${escapeHtml(p.id)}" title="${escapeHtml(p.name)}" aria-label="${escapeHtml(p.name)}" style="background:${safeHexColor(p.hex)}">${active ? iconSvg("check", 14) : ""}</button>`;
    })
    .join("");
  const wheelStyle = accent.isCustom ? ` style="background:${accent.hex}"` : "";
  const wheelTip = text("Eigene Farbe wählen", "Choose custom color");
  return `<section class="bv-ds-section">
    <div class="bv-ds-heading">${text("Akzentfarbe (23 Webmail-Paletten + frei wählbar)", "Accent color (23 webmail palettes + custom)")}
      <span class="bv-ds-current">${escapeHtml(accent.name)} <code>${accent.hex}</code></span></div>
    <div class="bv-accent-grid">${swatches}
      <label class="bv-accent-swatch bv-accent-wheel${accent.isCustom ? " active" : ""}" title="${wheelTip}"${wheelStyle}>${iconSvg(accent.isCustom ? "check" : "plus", 14)}
        <input type="color" id="dsCustomColor" value="${accent.hex.toLowerCase()}" aria-label="${wheelTip}"></label>
      <input type="text" id="dsCustomHex" class="bv-hex-input" maxlength="7" value="${accent.hex}" placeholder="#2563B0" title="${text("Hex-Farbcode eingeben", "Enter hex color code")}" spellcheck="false">
    </div>
  </section>`;
}

function controlsHtml(prefs) {
  const fields = SEGMENTED_FIELDS.map(
    ([key, de, en, choices]) => `<div class="bv-ds-field"><span class="bv-ds-field-label">${text(de, en)}</span>${segmentedHtml(key, choices, prefs[key])}</div>`,
  ).join("");
  return `<section class="bv-ds-section"><div class="bv-ds-controls-grid">${fields}</div></section>`;
}

function sourceAlternatives(source) {
  return [lower(source.id), lower(source.email)].filter((v) => v !== "");
}

function unifiedHtml(prefs, sources, excluded) {
  let body = checkboxHtml("dsShowUnifiedInbox", prefs, "„Alle Posteingänge“ in der Ordnerleiste anzeigen", 'Show "All Inboxes" in the folder sidebar');
  if (prefs.showUnifiedInbox) {
    body += checkboxHtml("dsUnifiedOnlyMulti", prefs, "Nur anzeigen, wenn mindestens 2 Posteingänge vorhanden sind", "Only show when at least 2 inboxes are present");
    if (sources.length > 0) {
      const chips = sources
        .map((source) => {
          const key = lower(source.key);
          const alts = sourceAlternatives(source);
          const included = ![key, ...alts].some((v) => excluded.has(v));
          const shared = source.isShared ? ` ${text("(Geteilt)", "(Shared)")}` : "";
          return `<button type="button" class="bv-chip bv-sr-chip${included ? " active" : ""}" data-ds-unified-src="${escapeHtml(key)}" data-ds-unified-alts="${escapeHtml(alts.join(","))}" aria-pressed="${included}"><span class="bv-sr-dot" style="background:${safeHexColor(source.color)}"></span>${escapeHtml(source.label)}${shared}</button>`;
        })
        .join("");
      body += `<div class="bv-ds-caption">${text("Einbezogene Posteingänge (Klick zum Ein-/Ausblenden):", "Included inboxes (click to show/hide):")}</div>
        <div class="bv-ds-chips">${chips}</div>
        <p class="bv-muted-xs">${text(
          "Abgewählte Konten und geteilte Postfächer bleiben in der Ordnerleiste, zählen aber nicht mehr zu „Alle Posteingänge“ und ihrem Ungelesen-Zähler.",
          'Deselected accounts and shared mailboxes stay in the folder tree but leave "All Inboxes" and its unread count.',
        )}</p>`;
    }
  } else {
    body += `<p class="bv-muted-xs">${text(
      "Der Eintrag „Alle Posteingänge“ ist in der Ordnerleiste ausgeblendet; es wird direkt im normalen Posteingang gearbeitet.",
      '"All Inboxes" is hidden in the folder sidebar; you work directly in the regular inbox.',
    )}</p>`;
  }
  return `<section class="bv-ds-section"><div class="bv-ds-heading">${text("Alle Posteingänge (Sammel-Posteingang)", "All Inboxes (Unified Inbox)")}</div>${body}</section>`;
}

function modesHtml(prefs) {
  let body =
    checkboxHtml("dsPureMail", prefs, "Pure-Mail-Modus (blendet Suite-Module aus, Fokus auf E-Mail)", "Pure Mail mode (hides suite modules, focuses on email)") +
    checkboxHtml("dsGroupByDate", prefs, "Nachrichten nach Datum gruppieren (Heute, Gestern ...)", "Group messages by date (Today, Yesterday ...)") +
    checkboxHtml("dsFocusedInbox", prefs, "Relevanter Posteingang (Relevant / Sonstige)", "Focused Inbox (Focused / Other)") +
    checkboxHtml("dsSyncServer", prefs, "Design mit brivant Webmail synchronisieren", "Sync design with brivant Webmail");
  if (!prefs.pureMail) {
    const hidden = new Set(prefs.hiddenRailTabs);
    const chips = RAIL_MODULES.map(
      ([tab, de, en, ico]) =>
        `<button type="button" class="bv-chip${hidden.has(tab) ? "" : " active"}" data-ds-rail-tab="${tab}" aria-pressed="${!hidden.has(tab)}">${iconSvg(ico, 13)}${text(de, en)}</button>`,
    ).join("");
    body += `<div class="bv-ds-caption">${text("Sichtbare App-Leisten-Module:", "Visible app bar modules:")}</div><div class="bv-ds-chips">${chips}</div>`;
  }
  return `<section class="bv-ds-section">${body}</section>`;
}

function hoverHtml(prefs) {
  const active = new Set(prefs.hoverActions);
  const chips = HOVER_ACTION_CHOICES.map(
    ([id, de, en, ico]) =>
      `<button type="button" class="bv-chip${active.has(id) ? " active" : ""}" data-ds-hover-act="${id}" aria-pressed="${active.has(id)}">${iconSvg(ico, 13)}${text(de, en)}</button>`,
  ).join("");
  return `<section class="bv-ds-section"><div class="bv-ds-caption">${text(
    "Hover-Schnellaktionen auf jeder E-Mail-Zeile (bis zu 4 auswählbar):",
    "Hover quick actions on each email row (select up to 4):",
  )}</div><div class="bv-ds-chips">${chips}</div></section>`;
}

function wallpaperHtml(prefs) {
  const current = prefs.background;
  const tiles = getAllWallpaperPresets()
    .map((p) => {
      const value = `preset:${p.id}`;
      const label = escapeHtml(p.label);
      return `<button type="button" class="bv-wp-tile${current === value ? " active" : ""}" data-ds-wp="${escapeHtml(value)}" title="${label}" style="background:${escapeHtml(p.css)}"><span class="bv-wp-label">${label}</span></button>`;
    })
    .join("");
  const none = text("Kein Hintergrund", "No background");
  const clear = current ? `<button type="button" id="dsClearWallpaper" class="bv-btn bv-btn-secondary bv-btn-sm">${text("Ohne Hintergrund", "No background")}</button>` : "";
  return `<section class="bv-ds-section">
    <div class="bv-ds-heading-row"><div class="bv-ds-heading">${text("Hintergrundbilder (Wallpapers)", "Wallpapers")}</div>
      <div class="bv-row"><button type="button" id="dsPickWallpaper" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("upload", 14)}${text("Eigenes Foto wählen", "Choose custom photo")}</button>${clear}</div></div>
    <div class="bv-wp-grid"><button type="button" class="bv-wp-tile bv-wp-none${current === "" ? " active" : ""}" data-ds-wp="" title="${none}"><span class="bv-wp-label">${none}</span></button>${tiles}</div>
  </section>`;
}

// The attribute that names the focused control, so that focus survives the redraw.
function focusKey(container) {
  const el = document.activeElement;
  if (!el || !container.contains(el)) return null;
  if (el.id) return `#${CSS.escape(el.id)}`;
  for (const name of ["data-ds-seg", "data-ds-accent", "data-ds-unified-src", "data-ds-rail-tab", "data-ds-hover-act", "data-ds-wp"]) {
    if (!el.hasAttribute(name)) continue;
    const value = CSS.escape(el.getAttribute(name));
    return name === "data-ds-seg" ? `[data-ds-seg="${CSS.escape(el.getAttribute(name))}"][data-ds-val="${CSS.escape(el.dataset.dsVal)}"]` : `[${name}="${value}"]`;
  }
  return null;
}

function draw(container, studio) {
  const { settings } = studio;
  const prefs = parseUiPrefs(settings.uiPrefsJson ?? null);
  const accent = resolveAccent(settings.accent);
  const excluded = new Set(prefs.unifiedInboxExcludedSources.map(lower));
  const keep = focusKey(container);
  container.innerHTML = `<div class="bv-ds">${headerHtml(settings)}${accentHtml(accent)}${controlsHtml(prefs)}${unifiedHtml(prefs, studio.sources() ?? [], excluded)}${modesHtml(prefs)}${hoverHtml(prefs)}${wallpaperHtml(prefs)}</div>`;
  if (keep) container.querySelector(keep)?.focus({ preventScroll: true });
}

// Queues one change. `build(prefs, settings)` edits the copies of the record the previous
// change left and answers false to save nothing, or a function to run once it is saved.
function change(container, studio, build) {
  studio.queue = studio.queue.then(async () => {
    const prefs = structuredClone(parseUiPrefs(studio.settings.uiPrefsJson ?? null));
    const settings = { ...studio.settings };
    const outcome = await build(prefs, settings);
    if (outcome === false) return;
    settings.uiPrefsJson = JSON.stringify(prefs);
    try {
      await studio.save(settings);
    } catch {
      // The host reports its failed save; the studio stays as it was drawn.
      return;
    }
    studio.settings = settings;
    if (container.isConnected) draw(container, studio);
    if (typeof outcome === "function") outcome();
  });
}

// The custom accent from a text; `onlyWhenChanged` saves nothing for the current colour.
function setAccentFrom(value, onlyWhenChanged) {
  return (prefs, settings) => {
    const hex = normalizeHex(value);
    if (!hex || (onlyWhenChanged && hex === resolveAccent(settings.accent).hex)) return false;
    settings.accent = `custom:${hex}`;
  };
}

function onClick(container, studio, event) {
  const target = event.target.closest("button");
  if (!target || !container.contains(target)) return;
  const data = target.dataset;
  if (data.dsSeg !== undefined) {
    const key = data.dsSeg;
    const value = data.dsVal;
    return change(container, studio, (prefs, settings) => {
      if (key === "theme") settings.theme = value;
      else prefs[key] = NUMBER_KEYS.has(key) ? Number(value) : value;
    });
  }
  if (data.dsAccent !== undefined) {
    const id = data.dsAccent;
    return change(container, studio, (prefs, settings) => {
      settings.accent = id;
    });
  }
  if (data.dsUnifiedSrc !== undefined) {
    const key = data.dsUnifiedSrc;
    const alts = (data.dsUnifiedAlts ?? "").split(",").filter(Boolean);
    return change(container, studio, (prefs) => {
      const excluded = prefs.unifiedInboxExcludedSources.map(lower);
      const names = [key, ...alts];
      prefs.unifiedInboxExcludedSources = names.some((n) => excluded.includes(n)) ? excluded.filter((v) => !names.includes(v)) : [...excluded, key];
    });
  }
  if (data.dsRailTab !== undefined) {
    const tab = data.dsRailTab;
    return change(container, studio, (prefs) => {
      prefs.hiddenRailTabs = prefs.hiddenRailTabs.includes(tab) ? prefs.hiddenRailTabs.filter((t) => t !== tab) : [...prefs.hiddenRailTabs, tab];
    });
  }
  if (data.dsHoverAct !== undefined) {
    const act = data.dsHoverAct;
    return change(container, studio, (prefs) => {
      if (prefs.hoverActions.includes(act)) prefs.hoverActions = prefs.hoverActions.filter((a) => a !== act);
      else if (prefs.hoverActions.length >= MAX_HOVER_ACTIONS) {
        studio.toast(pickText("Es können maximal 4 Hover-Schnellaktionen aktiv sein.", "At most 4 hover quick actions can be active."));
        return false;
      } else prefs.hoverActions = [...prefs.hoverActions, act];
    });
  }
  if (data.dsWp !== undefined) {
    const background = data.dsWp;
    return change(container, studio, (prefs) => {
      prefs.background = background;
    });
  }
  if (target.id === "dsClearWallpaper") {
    return change(container, studio, (prefs) => {
      prefs.background = "";
    });
  }
  if (target.id === "dsPickWallpaper") {
    return change(container, studio, async (prefs) => {
      let dataUrl;
      try {
        dataUrl = await DesktopApi.pickCustomWallpaper();
      } catch (err) {
        studio.toast(pickText(`Hintergrund konnte nicht geladen werden: ${err}`, `Could not load wallpaper: ${err}`));
        return false;
      }
      if (dataUrl === null || dataUrl === undefined) return false;
      setCustomWallpaperCache(dataUrl);
      prefs.background = "custom";
      return () => studio.toast(pickText("Eigenes Hintergrundbild aktiviert.", "Custom wallpaper enabled."));
    });
  }
}

function wire(container, studio) {
  container.addEventListener("click", (event) => onClick(container, studio, event));
  container.addEventListener("change", (event) => {
    const el = event.target;
    if (el.id in CHECKBOXES) {
      const key = CHECKBOXES[el.id];
      const on = el.checked;
      return change(container, studio, (prefs) => {
        prefs[key] = on;
      });
    }
    if (el.id === "dsCustomColor") return change(container, studio, setAccentFrom(el.value, true));
  });
  container.addEventListener("keydown", (event) => {
    if (event.target.id !== "dsCustomHex" || event.key !== "Enter") return;
    event.preventDefault();
    const value = event.target.value;
    if (!normalizeHex(value)) return studio.toast(pickText("Ungültiger Hex-Code (z. B. #2563B0).", "Invalid hex code (e.g. #2563B0)."));
    change(container, studio, setAccentFrom(value, false));
  });
  container.addEventListener("focusout", (event) => {
    if (event.target.id === "dsCustomHex") change(container, studio, setAccentFrom(event.target.value, true));
  });
}

export function renderDesignStudio(container, settings, save, toast, sources) {
  let studio = studios.get(container);
  if (!studio) {
    studio = { queue: Promise.resolve() };
    studios.set(container, studio);
    wire(container, studio);
  }
  Object.assign(studio, { settings: { ...settings }, save, toast, sources });
  draw(container, studio);
}
