// The theme engine in a real page against the real core: UI preferences as stored
// text reads them, accent colours, applying the theme to the root element, the
// wallpaper roads and avatar colours.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser();
let shared;
// One main window for the tests that only call the runtime.
const mainWindow = () =>
  (shared ??= openWindow(env.browser, env.host, "main", { app: false }).then(async (page) => {
    await loadRuntime(page);
    return page;
  }));

const GERMAN_LABELS = [
  { id: "wichtig", name: "Wichtig", color: "#DC2626" },
  { id: "kunde", name: "Kunde", color: "#2563B0" },
  { id: "finanzen", name: "Finanzen", color: "#059669" },
  { id: "projekt", name: "Projekt", color: "#7C3AED" },
  { id: "nachfassen", name: "Nachfassen", color: "#D97706" },
];

const DEFAULTS = {
  background: "",
  bgStyle: "immersive",
  railStyle: "clean",
  bgInk: "auto",
  bgOpacity: "balanced",
  pureMail: false,
  hiddenRailTabs: [],
  readingPaneLayout: "right",
  listDensity: "comfortable",
  folderDensity: "normal",
  listViewMode: "cards",
  tableCols: ["flag", "attach", "source", "from", "subject", "labels", "date", "size"],
  tableColWidths: {},
  tableColsHideSource: false,
  showUnifiedInbox: true,
  unifiedInboxOnlyWhenMultiple: false,
  unifiedInboxExcludedSources: [],
  focusedInboxEnabled: false,
  markReadDelaySecs: 0,
  syncDesignWithServer: true,
  groupByDate: true,
  listSort: "date_desc",
  conversationMode: false,
  hoverActions: ["read", "flag", "archive", "trash"],
  undoSendSeconds: 5,
  customLabels: GERMAN_LABELS,
  showLabelsInSidebar: false,
  trustedImageSenders: [],
  signatureHtml: "",
  signatureAutoNew: true,
  signatureAutoReply: false,
  cannedTemplates: [
    {
      id: "tpl-ack",
      name: "Eingangsbestätigung",
      body: "Vielen Dank für Ihre Nachricht. Wir haben Ihr Anliegen erhalten und melden uns kurzfristig bei Ihnen.",
    },
    {
      id: "tpl-call",
      name: "Rückruf anbieten",
      body: "Vielen Dank für Ihre Rückmeldung. Gerne können wir die Details kurz telefonisch besprechen. Wann passt es Ihnen am besten?",
    },
  ],
};

const parse = (page, texts) => page.evaluate((list) => list.map((t) => window.runtime.parseUiPrefs(t)), texts);

test("stored preference texts read as the full normalised record", async () => {
  const broken = await parse(await mainWindow(), [null, "", "not json", "null", "42", "[1,2]", '"text"']);
  for (const prefs of broken) assert.deepEqual(prefs, DEFAULTS);
  assert.equal(Object.keys(broken[0]).length, 32);

  const long = "x".repeat(255);
  const many = Array.from({ length: 300 }, (_, i) => `src${i}@example.org`);
  const cases = [
    [{ tableCols: ["subject", "from"] }, { tableCols: ["subject", "source", "from"] }],
    [{ tableCols: ["subject", "from"], tableColsHideSource: true }, { tableCols: ["subject", "from"], tableColsHideSource: true }],
    [{ tableCols: ["subject", 7] }, { tableCols: ["source", "subject"] }],
    [{ tableCols: [] }, { tableCols: DEFAULTS.tableCols }],
    [{ tableColWidths: { a: 35, b: 681, c: "120.4", d: 36, e: 680, f: "wide", g: 99.5 } }, { tableColWidths: { c: 120, d: 36, e: 680, g: 100 } }],
    [{ markReadDelaySecs: 4 }, { markReadDelaySecs: 0 }],
    [{ markReadDelaySecs: -1 }, { markReadDelaySecs: -1 }],
    [{ markReadDelaySecs: "3" }, { markReadDelaySecs: 0 }],
    [{ undoSendSeconds: "10" }, { undoSendSeconds: 5 }],
    [{ undoSendSeconds: 0 }, { undoSendSeconds: 0 }],
    [{ hoverActions: ["a", "b", "c", "d", "e"] }, { hoverActions: ["a", "b", "c", "d"] }],
    [{ hoverActions: [] }, { hoverActions: DEFAULTS.hoverActions }],
    [
      { unifiedInboxExcludedSources: [" Anna@Example.ORG ", "anna@example.org", "", null, 5, long] },
      { unifiedInboxExcludedSources: ["anna@example.org", "5"] },
    ],
    [{ unifiedInboxExcludedSources: many }, { unifiedInboxExcludedSources: many.slice(0, 200) }],
    [{ showUnifiedInbox: 0, showLabelsInSidebar: 1 }, { showUnifiedInbox: true, showLabelsInSidebar: false }],
    [{ showUnifiedInbox: false, showLabelsInSidebar: true }, { showUnifiedInbox: false, showLabelsInSidebar: true }],
    [{ unifiedInboxOnlyWhenMultiple: "yes" }, { unifiedInboxOnlyWhenMultiple: false }],
    [{ pureMail: "x", focusedInboxEnabled: [], conversationMode: {} }, { pureMail: true, focusedInboxEnabled: true, conversationMode: true }],
    [{ pureMail: 0, signatureAutoReply: "" }, { pureMail: false, signatureAutoReply: false }],
    [{ syncDesignWithServer: null, groupByDate: 0, signatureAutoNew: false }, { syncDesignWithServer: true, groupByDate: true, signatureAutoNew: false }],
    [
      { bgStyle: "CARDS", railStyle: "dock", bgInk: "dark", bgOpacity: "airy", readingPaneLayout: "off", listDensity: "compact", folderDensity: "xcompact", listViewMode: "table" },
      { bgStyle: "immersive", railStyle: "dock", bgInk: "dark", bgOpacity: "airy", readingPaneLayout: "off", listDensity: "compact", folderDensity: "xcompact", listViewMode: "table" },
    ],
    [{ listSort: "size_asc" }, { listSort: "size_asc" }],
    [{ listSort: "date" }, { listSort: "date_desc" }],
    [{ background: 5, signatureHtml: ["<b>"] }, { background: "", signatureHtml: "" }],
    [{ background: "preset:aurora", hiddenRailTabs: ["chat", 1, "files"], trustedImageSenders: [null, "a@b.c"] }, { background: "preset:aurora", hiddenRailTabs: ["chat", "files"], trustedImageSenders: ["a@b.c"] }],
    [{ customLabels: [{ id: "x" }, "kept as it is"], cannedTemplates: [] }, { customLabels: [{ id: "x" }, "kept as it is"], cannedTemplates: [] }],
    [{ customLabels: "none" }, { customLabels: GERMAN_LABELS }],
    [{ unknownKey: 1, __proto__x: 2 }, {}],
  ];
  const read = await parse(await mainWindow(), cases.map(([stored]) => JSON.stringify(stored)));
  cases.forEach(([stored, changed], i) => assert.deepEqual(read[i], { ...DEFAULTS, ...changed }, JSON.stringify(stored)));
});

test("the record is memoised per text and language; another language gives new labels", async () => {
  const outcome = await (await mainWindow()).evaluate(() => {
    const rt = window.runtime;
    const text = '{"listSort":"from_asc"}';
    const first = rt.parseUiPrefs(text);
    const again = rt.parseUiPrefs(text);
    rt.setLanguage("en");
    const english = rt.parseUiPrefs(text);
    const englishAgain = rt.parseUiPrefs(text);
    const emptyEnglish = rt.parseUiPrefs(null);
    rt.setLanguage("de");
    const german = rt.parseUiPrefs(text);
    return {
      same: first === again,
      fresh: english !== first,
      sameEnglish: english === englishAgain,
      german: first.customLabels.map((l) => l.name),
      english: english.customLabels.map((l) => l.name),
      englishTemplate: emptyEnglish.cannedTemplates[0].name,
      back: german.customLabels[0].name,
      sort: english.listSort,
    };
  });
  assert.equal(outcome.same, true);
  assert.equal(outcome.fresh, true);
  assert.equal(outcome.sameEnglish, true);
  assert.deepEqual(outcome.german, ["Wichtig", "Kunde", "Finanzen", "Projekt", "Nachfassen"]);
  assert.deepEqual(outcome.english, ["Important", "Customer", "Finance", "Project", "Follow up"]);
  assert.equal(outcome.englishTemplate, "Acknowledgment of Receipt");
  assert.equal(outcome.back, "Wichtig");
  assert.equal(outcome.sort, "from_asc");
});

test("accent presets, custom colours and hex normalisation", async () => {
  const r = await (await mainWindow()).evaluate(() => {
    const rt = window.runtime;
    const pick = (a) => ({ id: a.id, name: a.name, hex: a.hex, hover: a.hover, c50: a.c50, c400: a.c400, c600: a.c600, isCustom: a.isCustom === true });
    return {
      ids: rt.accentPresets.map((p) => p.id),
      custom: pick(rt.resolveAccent("#2563B0")),
      preset: pick(rt.resolveAccent("brivant")),
      teal: pick(rt.resolveAccent(" teal ")),
      short: pick(rt.resolveAccent("custom:#abc")),
      shortNoHash: rt.resolveAccent("custom:0f8").id,
      badCustom: pick(rt.resolveAccent("custom:red;background:url(x)")),
      notHex: rt.resolveAccent("#zz12yq").id,
      style: rt.resolveAccent("red;background:url(x)").id,
      empty: rt.resolveAccent("").id,
      none: rt.resolveAccent(null).id,
      unknown: rt.resolveAccent("chartreuse").id,
      hex: ["  #a1B2c3 ", "ABC", "#abcd", "#12345g", "", "##123456"].map(rt.normalizeHex),
      cols: [...rt.defaultTableCols],
      english: (rt.setLanguage("en"), rt.resolveAccent("#00ff00").name),
      german: (rt.setLanguage("de"), rt.resolveAccent("#00ff00").name),
      frozen: Object.isFrozen(rt.accentPresets) && Object.isFrozen(rt.accentPresets[0]),
    };
  });
  assert.deepEqual(r.ids, [
    "brivant", "midnight", "vscode", "sky", "cyan", "teal", "emerald", "meadow", "lime", "olive", "gold", "amber",
    "orange", "coral", "crimson", "rose", "magenta", "fuchsia", "plum", "violet", "indigo", "espresso", "graphite",
  ]);
  assert.deepEqual(r.custom, {
    id: "custom:#2563B0", name: "Eigene Farbe (#2563B0)", hex: "#2563B0", hover: "#1C4B86",
    c50: "238 243 249", c400: "98 143 198", c600: "34 91 162", isCustom: true,
  });
  assert.deepEqual(r.preset, {
    id: "brivant", name: "brivant Blue", hex: "#2563B0", hover: "#1E4F8F", c50: "239 245 252", c400: "91 155 234", c600: "37 99 176", isCustom: false,
  });
  assert.deepEqual(r.teal, {
    id: "teal", name: "Teal Cyber", hex: "#14B8A6", hover: "#0D9488", c50: "240 253 250", c400: "45 212 191", c600: "13 148 136", isCustom: false,
  });
  assert.equal(r.short.id, "custom:#AABBCC");
  assert.equal(r.short.hex, "#AABBCC");
  assert.equal(r.shortNoHash, "custom:#00FF88");
  assert.equal(r.badCustom.id, "custom:#2563B0", "an invalid custom colour falls back to the house blue");
  assert.equal(r.notHex, "brivant");
  assert.equal(r.style, "brivant");
  assert.equal(r.empty, "brivant");
  assert.equal(r.none, "brivant");
  assert.equal(r.unknown, "brivant");
  assert.deepEqual(r.hex, ["#A1B2C3", "#AABBCC", null, null, null, null]);
  assert.deepEqual(r.cols, ["flag", "attach", "source", "from", "subject", "labels", "date", "size"]);
  assert.equal(r.english, "Custom Color (#00FF00)");
  assert.equal(r.german, "Eigene Farbe (#00FF00)");
  assert.equal(r.frozen, true);
});

// FNV-1a over UTF-16 code units, written apart from the page's version.
function expectedAvatarColor(name) {
  const palette = ["#2563B0", "#059669", "#7C3AED", "#DB2777", "#D97706", "#0891B2", "#DC2626", "#4F46E5", "#0D9488", "#EA580C"];
  const text = (name ?? "").trim().toLowerCase() || "x";
  let h = 2166136261n;
  for (let i = 0; i < text.length; i++) h = ((h ^ BigInt(text.charCodeAt(i))) * 16777619n) % 2n ** 32n;
  return palette[Number(h % 10n)];
}

test("avatar colours are stable over letter case and blanks", async () => {
  const names = ["Anna Schmidt", "  ANNA SCHMIDT ", "anna schmidt", "", null, "x", "bob@example.org", "Zoë 😀", "李雷"];
  const colours = await (await mainWindow()).evaluate((list) => list.map((n) => window.runtime.avatarColor(n)), names);
  names.forEach((n, i) => assert.equal(colours[i], expectedAvatarColor(n), String(n)));
  assert.equal(colours[0], colours[1]);
  assert.equal(colours[3], colours[5], "an empty name takes the colour of x");
  assert.equal(new Set(await (await mainWindow()).evaluate(() => Array.from({ length: 60 }, (_, i) => window.runtime.avatarColor("n" + i)))).size, 10);
});

const rootState = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    const props = {};
    for (const name of ["--b-50", "--b-500", "--b-700", "--accent", "--accent-hover", "--accent-soft", "--accent-border", "--bv-bg", "--bv-bg-card", "--bv-bg-reader"]) {
      props[name] = root.style.getPropertyValue(name);
    }
    const attrs = Object.fromEntries(Array.from(root.attributes, (a) => [a.name, a.value]));
    delete attrs.style;
    return { props, attrs, accentColor: root.style.getPropertyValue("accent-color") };
  });

test("a system theme follows the desktop's dark scheme; the full apply sets layout attributes and surfaces", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false, context: { colorScheme: "dark" } });
  await loadRuntime(page);
  const prefs = JSON.stringify({ readingPaneLayout: "bottom", listDensity: "compact", folderDensity: "compact", bgStyle: "cards", railStyle: "pill", bgOpacity: "solid" });
  const returned = await page.evaluate((p) => window.runtime.applyTheme({ theme: "system", accent: "teal", uiPrefsJson: p }).readingPaneLayout, prefs);
  assert.equal(returned, "bottom");
  const dark = await rootState(page);
  assert.equal(dark.attrs["data-theme"], "dark");
  assert.equal(dark.props["--accent"], "#14B8A6");
  assert.equal(dark.props["--accent-hover"], "#0D9488");
  assert.equal(dark.props["--b-500"], "20 184 166");
  assert.equal(dark.props["--accent-soft"], "rgb(20 184 166 / 0.20)");
  assert.equal(dark.props["--accent-border"], "rgb(20 184 166 / 0.45)");
  assert.equal(dark.accentColor, "rgb(20, 184, 166)");
  assert.equal(dark.props["--bv-bg-card"], "rgba(24, 25, 29, 0.95)");
  assert.equal(dark.props["--bv-bg-reader"], "rgba(24, 25, 29, 0.97)");
  assert.equal(dark.props["--bv-bg"], "");
  assert.deepEqual(
    Object.fromEntries(Object.entries(dark.attrs).filter(([k]) => k.startsWith("data-bv"))),
    {
      "data-bv-bg-style": "cards",
      "data-bv-rail-style": "pill",
      "data-bv-bg-ink": "light",
      "data-bv-layout": "bottom",
      "data-bv-list-density": "compact",
      "data-bv-folder-density": "compact",
    },
  );
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(24, 24, 24)");

  await page.evaluate(() => window.runtime.applyTheme({ theme: "light", accent: "custom:#2563B0", uiPrefsJson: '{"bgInk":"dark"}' }));
  const light = await rootState(page);
  assert.equal(light.attrs["data-theme"], "light");
  assert.equal(light.props["--b-50"], "238 243 249");
  assert.equal(light.props["--accent-hover"], "#1C4B86");
  assert.equal(light.props["--accent-soft"], "rgb(37 99 176 / 0.12)");
  assert.equal(light.props["--accent-border"], "rgb(37 99 176 / 0.32)");
  assert.equal(light.props["--bv-bg-card"], "rgba(255, 255, 255, 0.87)");
  assert.equal(light.attrs["data-bv-bg-ink"], "dark");
  assert.equal(light.attrs["data-bv-layout"], "right");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(243, 245, 248)");

  // The desktop's scheme is read at the moment of the call.
  await page.emulateMedia({ colorScheme: "light" });
  await page.evaluate(() => window.runtime.applyTheme({ theme: "system" }));
  assert.equal((await rootState(page)).attrs["data-theme"], "light");
  await page.context().close();
});

test("each page starts in the scheme the last one applied, before its settings arrive", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  // The scheme at the moment the body is parsed, before the page's first frame.
  await page.context().addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.body) return;
      window.schemeAtBody = document.documentElement.getAttribute("data-theme");
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  const applyAndVisit = async (theme, files) => {
    await loadRuntime(page);
    await page.evaluate((t) => window.runtime.applyTheme({ theme: t }), theme);
    for (const file of files) {
      await page.goto(new URL(file, env.host.url).href);
      assert.equal(await page.evaluate(() => window.schemeAtBody), theme, `${file} after ${theme}`);
    }
  };
  await applyAndVisit("dark", ["index.html", "compose.html", "reader.html"]);
  await applyAndVisit("light", ["index.html", "reader.html"]);
  await page.context().close();
});

test("the windows are told each change of scheme once, for their background before a page draws", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  const before = (await env.host.state()).windowSchemes.length;
  await page.evaluate(() => {
    for (const theme of ["dark", "dark", "light", "light"]) window.runtime.applyTheme({ theme });
  });
  const told = async () => (await env.host.state()).windowSchemes.slice(before);
  await waitFor(async () => (await told()).length >= 2, "the shell told of both schemes");
  // Each message is a call of its own, so the two may arrive in either order.
  assert.deepEqual((await told()).sort(), ["dark", "light"]);
  await page.context().close();
});

test("a compose window gets scheme and accent only", async () => {
  const compose = await openWindow(env.browser, env.host, "compose-7f3e", { app: false, page: "compose.html?mode=new", context: { colorScheme: "dark" } });
  await loadRuntime(compose);
  await compose.evaluate(() =>
    window.runtime.applyTheme({ theme: "system", accent: "violet", uiPrefsJson: '{"background":"custom","pureMail":true}' }, false),
  );
  const state = await rootState(compose);
  assert.equal(state.attrs["data-theme"], "dark");
  assert.equal(state.props["--accent"], "#8B5CF6");
  assert.deepEqual(Object.keys(state.attrs).filter((k) => k.startsWith("data-bv")), []);
  assert.equal(state.props["--bv-bg"], "");
  assert.equal(state.props["--bv-bg-card"], "");
  const calls = (await env.host.state()).calls.filter((c) => c.window === "compose-7f3e").map((c) => c.command);
  assert.deepEqual(calls, [], "a compose window never asks for the custom picture");
  assert.equal(await compose.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(24, 24, 24)");
  await compose.context().close();
});

test("rail tabs: pure mail leaves mail and settings; hidden tabs follow the list", async () => {
  const shown = async (prefs) =>
    (await mainWindow()).evaluate((p) => {
      // Tabs of views not built yet are hidden in the page; the user's choice is what counts here.
      for (const b of document.querySelectorAll("#appRail .bv-rail-btn[data-tab]")) b.classList.remove("hidden");
      window.runtime.applyTheme({ theme: "light", accent: "brivant", uiPrefsJson: JSON.stringify(p) });
      return Array.from(document.querySelectorAll("#appRail .bv-rail-btn[data-tab]"))
        .filter((b) => getComputedStyle(b).display !== "none")
        .map((b) => b.dataset.tab);
    }, prefs);
  assert.deepEqual(await shown({ pureMail: true, hiddenRailTabs: ["mail", "settings"] }), ["mail", "settings"]);
  assert.deepEqual(await shown({ hiddenRailTabs: ["chat", "files", "mail"] }), [
    "mail", "teaminbox", "calendar", "contacts", "tasks", "notes", "workspace", "settings",
  ]);
  assert.equal((await shown({})).length, 10);
});

// The smallest PNG there is: one transparent pixel.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

test("the user's own picture becomes the wallpaper, read from the core once", async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "bv-wallpaper-"));
  try {
    const file = path.join(dir, "picture.png");
    await writeFile(file, PNG);
    await env.host.scriptOpenDialog([file]);
    const picked = await (await mainWindow()).evaluate(() => window.runtime.DesktopApi.pickCustomWallpaper());
    assert.equal(picked, "data:image/png;base64," + PNG.toString("base64"));

    // A fresh page has not read the picture: the first full apply asks the core for it.
    const page = await openWindow(env.browser, env.host, "main", { app: false });
    await loadRuntime(page);
    await env.host.clearCalls();
    const custom = { theme: "light", accent: "brivant", uiPrefsJson: '{"background":"custom"}' };
    await page.evaluate((s) => window.runtime.applyTheme(s), custom);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-bv-bg") === "custom");
    const expected = `url("${picked}") center / cover no-repeat, #1E293B`;
    assert.equal((await rootState(page)).props["--bv-bg"], expected);
    assert.match(await page.evaluate(() => getComputedStyle(document.body).backgroundImage), /^url\("data:image\/png;base64,/);
    await page.evaluate((s) => window.runtime.applyTheme(s), custom);
    const reads = (await env.host.state()).calls.filter((c) => c.command === "get_custom_wallpaper");
    assert.equal(reads.length, 1);

    // A later apply without a wallpaper wins over a read still under way.
    const late = await openWindow(env.browser, env.host, "main", { app: false });
    await loadRuntime(late);
    const after = await late.evaluate(async (s) => {
      const rt = window.runtime;
      rt.applyTheme(s);
      rt.applyTheme({ ...s, uiPrefsJson: "{}" });
      await rt.loadCustomWallpaper();
      await new Promise((r) => setTimeout(r, 0));
      return [document.documentElement.getAttribute("data-bv-bg"), document.documentElement.style.getPropertyValue("--bv-bg")];
    }, custom);
    assert.deepEqual(after, [null, ""]);

    // Pictures that are not plain picture data URLs never reach a style.
    const refused = await late.evaluate((s) => {
      const rt = window.runtime;
      const out = [];
      for (const url of [
        "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=",
        'data:image/png;base64,AAAA") , url("https://tracker.example/x',
        "data:text/html;base64,PGI+",
        "https://example.org/picture.png",
      ]) {
        rt.setCustomWallpaperCache(url);
        rt.applyTheme(s);
        out.push([document.documentElement.getAttribute("data-bv-bg"), document.documentElement.style.getPropertyValue("--bv-bg")]);
      }
      rt.setCustomWallpaperCache("data:image/webp;base64,UklGRg==");
      rt.applyTheme(s);
      out.push([document.documentElement.getAttribute("data-bv-bg"), document.documentElement.style.getPropertyValue("--bv-bg")]);
      return out;
    }, custom);
    assert.deepEqual(refused.slice(0, 4), Array(4).fill([null, ""]));
    assert.deepEqual(refused[4], ["custom", 'url("data:image/webp;base64,UklGRg==") center / cover no-repeat, #1E293B']);
    await page.context().close();
    await late.context().close();
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test("a preset background the catalogue does not hold shows the plain background", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  const outcome = await page.evaluate(async () => {
    const rt = window.runtime;
    rt.applyTheme({ theme: "light", uiPrefsJson: '{"background":"preset:nosuch"}' });
    const catalogue = await rt.loadWallpaperCatalog().then(() => "loaded", (e) => String(e));
    const root = document.documentElement;
    const body = getComputedStyle(document.body);
    const shown = {
      attr: root.getAttribute("data-bv-bg"),
      prop: root.style.getPropertyValue("--bv-bg"),
      image: body.backgroundImage,
      colour: body.backgroundColor,
      catalogue,
    };
    rt.applyTheme({ theme: "light", uiPrefsJson: "{}" });
    shown.cleared = root.getAttribute("data-bv-bg");
    return shown;
  });
  assert.deepEqual(outcome, {
    attr: "preset:nosuch",
    prop: "",
    image: "none",
    colour: "rgb(243, 245, 248)",
    catalogue: "loaded",
    cleared: null,
  });
  await page.context().close();
});
