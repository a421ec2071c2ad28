// The wallpaper catalogue in a real page against the real core: the presets in order,
// the tile CSS, every value as a background Chromium accepts, labels by language, and a
// stored preset shown by a started main window.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser();

const ORDER = [
  ["meadow", "Wiese", "Meadow", "dark"], ["dawn", "Morgenrot", "Dawn"], ["ocean", "Ozean", "Ocean"], ["forest", "Wald", "Forest"],
  ["lavender", "Lavendel", "Lavender"], ["sand", "Sand", "Sand", "light"], ["night", "Sternennacht", "Starry Night"],
  ["aurora", "Nordlicht", "Aurora"], ["slate", "Schiefer", "Slate"], ["peach", "Pfirsich", "Peach", "light"],
  ["glacier", "Gletscher", "Glacier", "light"], ["waves", "Wellen", "Waves"], ["grid", "Raster", "Grid"],
  ["sunset", "Sonnenuntergang", "Sunset"], ["mint", "Minze", "Mint", "light"], ["berry", "Beere", "Berry"],
  ["midnight", "Mitternacht", "Midnight"], ["autumn", "Herbst", "Autumn"], ["nebula", "Nebula", "Nebula"], ["dots", "Punkte", "Dots"],
  ["hexagons", "Hexagon", "Hexagon"], ["mountains", "Berge", "Mountains"], ["diagonal", "Diagonal", "Diagonal", "light"],
  ["bokeh", "Bokeh", "Bokeh"], ["topo", "Topografie", "Topography"], ["rainbow", "Regenbogen", "Rainbow"], ["prism", "Prisma", "Prism"],
  ["cyberpunk", "Cyberpunk", "Cyberpunk"], ["synthwave", "Synthwave", "Synthwave"], ["tropical", "Tropen", "Tropical"],
  ["sakura", "Sakura", "Sakura", "light"], ["terrazzo", "Terrazzo", "Terrazzo", "light"], ["confetti", "Konfetti", "Confetti", "light"],
  ["bauhaus", "Bauhaus", "Bauhaus"], ["artdeco", "Art Deco", "Art Deco"], ["holographic", "Holografisch", "Holographic", "light"],
  ["mango", "Mango", "Mango"], ["flamingo", "Flamingo", "Flamingo"], ["lagoon", "Lagune", "Lagoon"], ["citrus", "Zitrus", "Citrus", "light"],
  ["bubblegum", "Pastell", "Pastel", "light"], ["lava", "Lava", "Lava"], ["cosmos", "Kosmos", "Cosmos"], ["emerald", "Smaragd", "Emerald"],
  ["stainedglass", "Buntglas", "Stained Glass"], ["isometric", "Isometrisch", "Isometric"], ["memphis", "Memphis", "Memphis"],
  ["botanical", "Botanik", "Botanical"], ["seigaiha", "Seigaiha", "Seigaiha"], ["candy", "Candy", "Candy", "light"],
  ["canyon", "Canyon", "Canyon"], ["electric", "Elektrisch", "Electric", "light"], ["circuit", "Platine", "Circuit"],
  ["watercolor", "Aquarell", "Watercolor", "light"], ["disco", "Disco", "Disco"], ["coralreef", "Korallenriff", "Coral Reef"],
  ["sunburst", "Sonnenstrahl", "Sunburst"], ["fjord", "Fjord", "Fjord"], ["ultraviolet", "Ultraviolett", "Ultraviolet"],
  ["fireworks", "Feuerwerk", "Fireworks"], ["checkerpop", "Checker Pop", "Checker Pop", "light"], ["moroccan", "Marokkanisch", "Moroccan"],
  ["matcha", "Matcha", "Matcha", "light"], ["royal", "Royal", "Royal"], ["vaporwave", "Vaporwave", "Vaporwave"],
];

// The tile CSS written out by hand from the tile rule, not by the module's own code.
const GRID_CSS =
  'url("data:image/svg+xml,%3Csvg%20xmlns%3D\'http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg\'%20width%3D\'40\'%20height%3D\'40\'%3E' +
  "%3Cpath%20d%3D'M40%200H0V40'%20fill%3D'none'%20stroke%3D'%23ffffff'%20stroke-opacity%3D'.12'%20stroke-width%3D'1'%2F%3E%3C%2Fsvg%3E\")" +
  " repeat, linear-gradient(135deg,#232526 0%,#414345 100%)";
const WAVES_CSS =
  'url("data:image/svg+xml,%3Csvg%20xmlns%3D\'http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg\'%20width%3D\'200\'%20height%3D\'120\'%3E' +
  "%3Cpath%20d%3D'M0%2060%20Q%2050%2030%20100%2060%20T%20200%2060%20V120%20H0Z'%20fill%3D'%23ffffff'%20fill-opacity%3D'.10'%2F%3E" +
  "%3Cpath%20d%3D'M0%2080%20Q%2050%2050%20100%2080%20T%20200%2080%20V120%20H0Z'%20fill%3D'%23ffffff'%20fill-opacity%3D'.08'%2F%3E%3C%2Fsvg%3E\")" +
  " repeat, linear-gradient(170deg,#1e3c72 0%,#2a5298 100%)";
const NIGHT_CSS = "radial-gradient(ellipse at 20% 10%,#2b3a67 0%,transparent 55%),radial-gradient(ellipse at 80% 90%,#3d1e4f 0%,transparent 50%),#0b1020";

async function catalogPage() {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  await page.evaluate(async () => {
    window.catalog = await import("/assets/wallpaperCatalog.js");
  });
  return page;
}

test("the catalogue holds the presets in order with their labels, tones and the sample values", async () => {
  const page = await catalogPage();
  const seen = await page.evaluate(async () => {
    await window.runtime.setLanguage("de");
    const german = window.catalog.getAllWallpaperPresets();
    await window.runtime.setLanguage("en");
    const english = window.catalog.getAllWallpaperPresets();
    const again = window.catalog.getAllWallpaperPresets();
    return {
      rows: german.map((p, i) => [p.id, p.label, english[i].label, p.labelEn, p.tone ?? null]),
      css: Object.fromEntries(german.map((p) => [p.id, p.css])),
      sameList: again === english,
      sameCss: german.every((p, i) => p.css === english[i].css),
      found: window.catalog.findWallpaperPreset("sand"),
      missing: [window.catalog.findWallpaperPreset("nosuch"), window.catalog.findWallpaperPreset(undefined)],
    };
  });
  assert.deepEqual(
    seen.rows,
    ORDER.map(([id, de, en, tone]) => [id, de, en, en, tone ?? null]),
  );
  assert.equal(seen.css.grid, GRID_CSS);
  assert.equal(seen.css.waves, WAVES_CSS);
  assert.equal(seen.css.dawn, "linear-gradient(135deg,#ff9a8b 0%,#ff6a88 45%,#ff99ac 100%)");
  assert.equal(seen.css.sand, "linear-gradient(160deg,#f6e7cb 0%,#e8c99b 55%,#c9a36b 100%)");
  assert.equal(seen.css.night, NIGHT_CSS);
  // A second call in one language hands out the kept list; the CSS is shared across languages.
  assert.equal(seen.sameList, true);
  assert.equal(seen.sameCss, true);
  assert.deepEqual(seen.found, { id: "sand", label: "Sand", labelEn: "Sand", tone: "light", css: seen.css.sand });
  assert.deepEqual(seen.missing, [null, null]);
  await page.context().close();
});

test("every preset's CSS is a background Chromium accepts", async () => {
  const page = await catalogPage();
  const refused = await page.evaluate(() => {
    const probe = document.createElement("div");
    document.body.append(probe);
    return window.catalog
      .getAllWallpaperPresets()
      .filter((p) => {
        probe.style.background = "";
        probe.style.background = p.css;
        return probe.style.background === "" || getComputedStyle(probe).backgroundImage === "none";
      })
      .map((p) => p.id);
  });
  assert.deepEqual(refused, []);
  await page.context().close();
});

test("labels follow the UI language, with the given object's own labels for unknown ids", async () => {
  const page = await catalogPage();
  const labels = await page.evaluate(async () => {
    const { getWallpaperLabel } = window.catalog;
    const ask = () => [
      getWallpaperLabel({ id: "night", label: "x", labelEn: "y" }),
      getWallpaperLabel({ id: "mine", label: "Meins", labelEn: "Mine" }),
      getWallpaperLabel({ id: "mine", label: "Meins" }),
    ];
    await window.runtime.setLanguage("de");
    const de = ask();
    await window.runtime.setLanguage("en");
    return { de, en: ask() };
  });
  assert.deepEqual(labels, { de: ["Sternennacht", "Meins", "Meins"], en: ["Starry Night", "Mine", "Meins"] });
  await page.context().close();
});

test("a main window started with a stored preset shows it, and a light-tone preset asks for dark text", async () => {
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(setup);
  const store = (background, theme) =>
    setup.evaluate(
      async ([bg, scheme]) => {
        const { DesktopApi } = window.runtime;
        const settings = await DesktopApi.getSettings();
        await DesktopApi.saveSettings({ ...settings, theme: scheme, uiPrefsJson: JSON.stringify({ background: bg, bgInk: "auto" }) });
      },
      [background, theme],
    );
  const shown = async () => {
    const page = await openWindow(env.browser, env.host, "main");
    const read = () =>
      page.evaluate(() => ({
        bg: document.documentElement.style.getPropertyValue("--bv-bg"),
        ink: document.documentElement.getAttribute("data-bv-bg-ink"),
      }));
    let seen;
    await waitFor(async () => (seen = await read()).bg !== "", "the preset background");
    await page.context().close();
    return seen;
  };
  await store("preset:night", "light");
  const night = await shown();
  assert.equal(night.bg, NIGHT_CSS);
  assert.equal(night.ink, "light");
  await store("preset:sand", "light");
  assert.deepEqual(await shown(), { bg: "linear-gradient(160deg,#f6e7cb 0%,#e8c99b 55%,#c9a36b 100%)", ink: "dark" });
  await store("", "light");
  await setup.context().close();
});
