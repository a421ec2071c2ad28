// The wallpaper presets: gradients and SVG tiles the user picks in the design studio.
// The theme engine loads this module only when a stored background names a preset.
// Every background value lives here in the code; nothing from settings or a server
// reaches a style through this module.
import { isGermanUi } from "./themeEngine.js";

// Each entry is either `css` or an `svg` tile: body markup, tile size, and the CSS that
// follows the tile image (repeat mode and the gradient under it).
const svg = (body, w, h, suffix) => ({ svg: { body, w, h, suffix } });
const css = (value) => ({ css: value });

const PRESETS = [
  ["meadow", "Wiese", "Meadow", "dark", svg("<path d='M0 70 Q 30 40 60 70 T 120 70 V80 H0Z' fill='#ffffff' fill-opacity='.08'/><circle cx='20' cy='20' r='2' fill='#ffffff' fill-opacity='.15'/><circle cx='90' cy='35' r='1.5' fill='#ffffff' fill-opacity='.12'/>", 120, 80, " repeat, linear-gradient(160deg,#1d4d2b 0%,#3a7d44 55%,#6a994e 100%)")],
  ["dawn", "Morgenrot", "Dawn", null, css("linear-gradient(135deg,#ff9a8b 0%,#ff6a88 45%,#ff99ac 100%)")],
  ["ocean", "Ozean", "Ocean", null, css("linear-gradient(160deg,#0f2027 0%,#203a43 50%,#2c5364 100%)")],
  ["forest", "Wald", "Forest", null, css("linear-gradient(150deg,#134e2e 0%,#1f6f43 50%,#0b3320 100%)")],
  ["lavender", "Lavendel", "Lavender", null, css("linear-gradient(135deg,#6a5acd 0%,#9370db 50%,#b49ee6 100%)")],
  ["sand", "Sand", "Sand", "light", css("linear-gradient(160deg,#f6e7cb 0%,#e8c99b 55%,#c9a36b 100%)")],
  ["night", "Sternennacht", "Starry Night", null, css("radial-gradient(ellipse at 20% 10%,#2b3a67 0%,transparent 55%),radial-gradient(ellipse at 80% 90%,#3d1e4f 0%,transparent 50%),#0b1020")],
  ["aurora", "Nordlicht", "Aurora", null, css("radial-gradient(ellipse at 30% 20%,#1fd1a0 0%,transparent 50%),radial-gradient(ellipse at 75% 35%,#7b4fd6 0%,transparent 50%),linear-gradient(180deg,#06131f 0%,#0d2233 100%)")],
  ["slate", "Schiefer", "Slate", null, css("linear-gradient(145deg,#2c3e50 0%,#3f5166 55%,#4b6078 100%)")],
  ["peach", "Pfirsich", "Peach", "light", css("linear-gradient(135deg,#ffecd2 0%,#fcb69f 100%)")],
  ["glacier", "Gletscher", "Glacier", "light", css("linear-gradient(160deg,#e6f4fb 0%,#bfe3f2 50%,#9fd0e8 100%)")],
  ["waves", "Wellen", "Waves", null, svg("<path d='M0 60 Q 50 30 100 60 T 200 60 V120 H0Z' fill='#ffffff' fill-opacity='.10'/><path d='M0 80 Q 50 50 100 80 T 200 80 V120 H0Z' fill='#ffffff' fill-opacity='.08'/>", 200, 120, " repeat, linear-gradient(170deg,#1e3c72 0%,#2a5298 100%)")],
  ["grid", "Raster", "Grid", null, svg("<path d='M40 0H0V40' fill='none' stroke='#ffffff' stroke-opacity='.12' stroke-width='1'/>", 40, 40, " repeat, linear-gradient(135deg,#232526 0%,#414345 100%)")],
  ["sunset", "Sonnenuntergang", "Sunset", null, css("linear-gradient(180deg,#0b486b 0%,#f56217 70%,#fbb03b 100%)")],
  ["mint", "Minze", "Mint", "light", css("linear-gradient(135deg,#d4fc79 0%,#96e6a1 100%)")],
  ["berry", "Beere", "Berry", null, css("linear-gradient(135deg,#8e2de2 0%,#a4135f 60%,#5b0a3c 100%)")],
  ["midnight", "Mitternacht", "Midnight", null, css("linear-gradient(180deg,#020111 0%,#191970 60%,#20124d 100%)")],
  ["autumn", "Herbst", "Autumn", null, css("linear-gradient(135deg,#8e3200 0%,#c45a11 50%,#d99a2b 100%)")],
  ["nebula", "Nebula", "Nebula", null, css("radial-gradient(circle at 30% 40%,#ff4ecd 0%,transparent 40%),radial-gradient(circle at 70% 60%,#4e7bff 0%,transparent 45%),#120a2a")],
  ["dots", "Punkte", "Dots", null, svg("<circle cx='12' cy='12' r='2' fill='#ffffff' fill-opacity='.14'/>", 24, 24, " repeat, linear-gradient(135deg,#1f2937 0%,#374151 100%)")],
  ["hexagons", "Hexagon", "Hexagon", null, svg("<path d='M28 0L56 16V48L28 64L0 48V16Z' fill='none' stroke='#ffffff' stroke-opacity='.10' stroke-width='1'/>", 56, 64, " repeat, linear-gradient(150deg,#1a2a3a 0%,#24455e 100%)")],
  ["mountains", "Berge", "Mountains", null, svg("<path d='M0 120 L60 50 L100 90 L150 30 L200 120Z' fill='#ffffff' fill-opacity='.07'/><path d='M0 120 L40 80 L90 110 L140 70 L200 120Z' fill='#000000' fill-opacity='.15'/>", 200, 120, " repeat-x bottom, linear-gradient(180deg,#355c7d 0%,#6c5b7b 60%,#c06c84 100%)")],
  ["diagonal", "Diagonal", "Diagonal", "light", css("repeating-linear-gradient(45deg,#f1f5f9 0px,#f1f5f9 14px,#e2e8f0 14px,#e2e8f0 28px)")],
  ["bokeh", "Bokeh", "Bokeh", null, css("radial-gradient(circle at 20% 30%,rgba(255,214,102,.35) 0%,transparent 12%),radial-gradient(circle at 65% 20%,rgba(255,120,160,.30) 0%,transparent 10%),radial-gradient(circle at 80% 70%,rgba(120,200,255,.30) 0%,transparent 14%),linear-gradient(160deg,#1b1b2f 0%,#2e2e4f 100%)")],
  ["topo", "Topografie", "Topography", null, svg("<path d='M0 50 C 40 20 80 80 120 50 S 200 20 240 50' fill='none' stroke='#ffffff' stroke-opacity='.10'/><path d='M0 80 C 40 50 80 110 120 80 S 200 50 240 80' fill='none' stroke='#ffffff' stroke-opacity='.08'/>", 240, 120, " repeat, linear-gradient(160deg,#2d3a2e 0%,#44553f 100%)")],
  ["rainbow", "Regenbogen", "Rainbow", null, css("linear-gradient(120deg,#e63946 0%,#f4a261 20%,#e9c46a 40%,#2a9d8f 60%,#457b9d 80%,#7b2cbf 100%)")],
  ["prism", "Prisma", "Prism", null, svg("<path d='M0 0L60 0L30 52Z' fill='#ffffff' fill-opacity='.08'/><path d='M30 52L90 52L60 0Z' fill='#ffffff' fill-opacity='.04'/>", 60, 52, " repeat, linear-gradient(135deg,#3a1c71 0%,#d76d77 55%,#ffaf7b 100%)")],
  ["cyberpunk", "Cyberpunk", "Cyberpunk", null, svg("<path d='M0 30H60M30 0V60' stroke='#00f0ff' stroke-opacity='.18' stroke-width='1'/><circle cx='30' cy='30' r='2' fill='#ff2bd6' fill-opacity='.5'/>", 60, 60, " repeat, linear-gradient(160deg,#0d0221 0%,#261447 60%,#3b0a45 100%)")],
  ["synthwave", "Synthwave", "Synthwave", null, css("linear-gradient(180deg,#2b1055 0%,#7597de 45%,#ff6ec7 70%,#1a0933 100%)")],
  ["tropical", "Tropen", "Tropical", null, css("linear-gradient(135deg,#00b09b 0%,#96c93d 55%,#f9d423 100%)")],
  ["sakura", "Sakura", "Sakura", "light", svg("<circle cx='20' cy='20' r='5' fill='#f48fb1' fill-opacity='.35'/><circle cx='60' cy='50' r='3' fill='#f06292' fill-opacity='.30'/>", 80, 70, " repeat, linear-gradient(160deg,#fff0f5 0%,#fbd3e0 100%)")],
  ["terrazzo", "Terrazzo", "Terrazzo", "light", svg("<path d='M10 10l8 3-5 6z' fill='#e76f51' fill-opacity='.45'/><path d='M50 30l6-4 3 7z' fill='#2a9d8f' fill-opacity='.45'/><circle cx='30' cy='55' r='3' fill='#264653' fill-opacity='.35'/>", 70, 70, " repeat, #f4efe6")],
  ["confetti", "Konfetti", "Confetti", "light", svg("<rect x='8' y='10' width='6' height='3' fill='#ef476f' transform='rotate(25 11 11)'/><rect x='40' y='30' width='6' height='3' fill='#118ab2' transform='rotate(-30 43 31)'/><circle cx='25' cy='50' r='2' fill='#ffd166'/>", 60, 60, " repeat, #fdfbf7")],
  ["bauhaus", "Bauhaus", "Bauhaus", null, svg("<circle cx='25' cy='25' r='20' fill='#e63946' fill-opacity='.55'/><rect x='50' y='50' width='40' height='40' fill='#f1c453' fill-opacity='.5'/><path d='M50 0H100V50Z' fill='#1d3557' fill-opacity='.6'/>", 100, 100, " repeat, #22223b")],
  ["artdeco", "Art Deco", "Art Deco", null, svg("<path d='M0 40 L40 0 L80 40' fill='none' stroke='#d4af37' stroke-opacity='.35' stroke-width='1.5'/><path d='M10 40 L40 10 L70 40' fill='none' stroke='#d4af37' stroke-opacity='.25'/>", 80, 40, " repeat, linear-gradient(180deg,#111111 0%,#1c1c1c 100%)")],
  ["holographic", "Holografisch", "Holographic", "light", css("linear-gradient(125deg,#e0c3fc 0%,#8ec5fc 35%,#f9f586 65%,#f5c3e8 100%)")],
  ["mango", "Mango", "Mango", null, css("linear-gradient(135deg,#ff8008 0%,#ffc837 100%)")],
  ["flamingo", "Flamingo", "Flamingo", null, css("linear-gradient(135deg,#f857a6 0%,#ff5858 100%)")],
  ["lagoon", "Lagune", "Lagoon", null, css("linear-gradient(160deg,#43cea2 0%,#185a9d 100%)")],
  ["citrus", "Zitrus", "Citrus", "light", svg("<circle cx='30' cy='30' r='14' fill='none' stroke='#f9a825' stroke-opacity='.35' stroke-width='2'/><path d='M30 16V44M16 30H44' stroke='#f9a825' stroke-opacity='.25'/>", 60, 60, " repeat, linear-gradient(135deg,#fffde4 0%,#f9f3b0 100%)")],
  ["bubblegum", "Pastell", "Pastel", "light", css("linear-gradient(135deg,#fbc2eb 0%,#a6c1ee 100%)")],
  ["lava", "Lava", "Lava", null, css("radial-gradient(circle at 50% 100%,#ff512f 0%,transparent 60%),linear-gradient(180deg,#1a0000 0%,#5c0a00 100%)")],
  ["cosmos", "Kosmos", "Cosmos", null, svg("<circle cx='10' cy='15' r='1' fill='#ffffff' fill-opacity='.6'/><circle cx='70' cy='40' r='1.4' fill='#ffffff' fill-opacity='.5'/><circle cx='40' cy='80' r='.8' fill='#ffffff' fill-opacity='.7'/>", 100, 100, " repeat, radial-gradient(ellipse at 50% 40%,#1b2735 0%,#090a0f 100%)")],
  ["emerald", "Smaragd", "Emerald", null, svg("<path d='M20 0L40 20L20 40L0 20Z' fill='none' stroke='#ffffff' stroke-opacity='.10'/>", 40, 40, " repeat, linear-gradient(135deg,#004d40 0%,#00796b 100%)")],
  ["stainedglass", "Buntglas", "Stained Glass", null, svg("<path d='M0 0H50L25 40Z' fill='#e63946' fill-opacity='.35'/><path d='M50 0L80 50H25Z' fill='#457b9d' fill-opacity='.35'/><path d='M0 0L25 40L0 80Z' fill='#f4a261' fill-opacity='.35'/><path d='M0 0H80V80H0Z' fill='none' stroke='#111111' stroke-opacity='.6' stroke-width='2'/>", 80, 80, " repeat, #1f1f2e")],
  ["isometric", "Isometrisch", "Isometric", null, svg("<path d='M30 0L60 17V52L30 69L0 52V17Z' fill='none' stroke='#ffffff' stroke-opacity='.10'/><path d='M30 35L60 17M30 35L0 17M30 35V69' stroke='#ffffff' stroke-opacity='.08'/>", 60, 69, " repeat, linear-gradient(150deg,#283048 0%,#3e4a61 100%)")],
  ["memphis", "Memphis", "Memphis", null, svg("<path d='M5 20 Q 15 5 25 20 T 45 20' fill='none' stroke='#ffd166' stroke-width='3' stroke-opacity='.6'/><circle cx='55' cy='50' r='6' fill='#ef476f' fill-opacity='.6'/><rect x='10' y='45' width='10' height='10' fill='#06d6a0' fill-opacity='.6'/>", 70, 70, " repeat, #2b2d42")],
  ["botanical", "Botanik", "Botanical", null, svg("<path d='M30 60 C 30 40 45 25 55 20 C 45 35 35 45 30 60Z' fill='#a7c957' fill-opacity='.25'/><path d='M30 60 C 30 45 18 30 8 26 C 18 38 26 48 30 60Z' fill='#6a994e' fill-opacity='.25'/>", 60, 60, " repeat, linear-gradient(160deg,#1b3a2b 0%,#254d3a 100%)")],
  ["seigaiha", "Seigaiha", "Seigaiha", null, svg("<circle cx='20' cy='20' r='18' fill='none' stroke='#ffffff' stroke-opacity='.12'/><circle cx='20' cy='20' r='12' fill='none' stroke='#ffffff' stroke-opacity='.10'/><circle cx='20' cy='20' r='6' fill='none' stroke='#ffffff' stroke-opacity='.08'/>", 40, 20, " repeat, linear-gradient(180deg,#16324f 0%,#1f4e79 100%)")],
  ["candy", "Candy", "Candy", "light", css("repeating-linear-gradient(-45deg,#ffe3ec 0px,#ffe3ec 18px,#fff7fa 18px,#fff7fa 36px)")],
  ["canyon", "Canyon", "Canyon", null, svg("<path d='M0 100 L30 60 L60 80 L100 40 L140 70 L160 100Z' fill='#000000' fill-opacity='.18'/>", 160, 100, " repeat-x bottom, linear-gradient(180deg,#c0562b 0%,#8c3a1b 60%,#4a1e0e 100%)")],
  ["electric", "Elektrisch", "Electric", "light", css("linear-gradient(135deg,#e0f7ff 0%,#a0e9ff 45%,#f0f0ff 100%)")],
  ["circuit", "Platine", "Circuit", null, svg("<path d='M0 20H30V50H60M40 0V20' fill='none' stroke='#4ade80' stroke-opacity='.25'/><circle cx='30' cy='50' r='2.5' fill='#4ade80' fill-opacity='.4'/>", 60, 60, " repeat, linear-gradient(160deg,#052e16 0%,#0b3d24 100%)")],
  ["watercolor", "Aquarell", "Watercolor", "light", css("radial-gradient(circle at 25% 30%,rgba(173,216,230,.7) 0%,transparent 45%),radial-gradient(circle at 75% 65%,rgba(255,182,193,.6) 0%,transparent 45%),#fbf8f3")],
  ["disco", "Disco", "Disco", null, svg("<rect width='20' height='20' fill='#ffffff' fill-opacity='.06'/><rect x='20' y='20' width='20' height='20' fill='#ffffff' fill-opacity='.10'/>", 40, 40, " repeat, radial-gradient(circle at 50% 30%,#7f00ff 0%,#1a0033 100%)")],
  ["coralreef", "Korallenriff", "Coral Reef", null, svg("<path d='M20 80 C 20 60 10 55 12 40 M20 80 C 22 62 32 58 30 44' fill='none' stroke='#ff7f50' stroke-opacity='.45' stroke-width='3'/>", 60, 80, " repeat-x bottom, linear-gradient(180deg,#006994 0%,#00a3a3 100%)")],
  ["sunburst", "Sonnenstrahl", "Sunburst", null, css("repeating-conic-gradient(from 0deg at 50% 100%,#f7b733 0deg 8deg,#fc4a1a 8deg 16deg)")],
  ["fjord", "Fjord", "Fjord", null, svg("<path d='M0 90 L50 30 L90 70 L140 20 L200 90Z' fill='#ffffff' fill-opacity='.06'/>", 200, 90, " repeat-x bottom, linear-gradient(180deg,#2c3e50 0%,#4ca1af 100%)")],
  ["ultraviolet", "Ultraviolett", "Ultraviolet", null, css("linear-gradient(135deg,#240046 0%,#5a189a 50%,#9d4edd 100%)")],
  ["fireworks", "Feuerwerk", "Fireworks", null, svg("<path d='M40 40L40 20M40 40L58 30M40 40L58 50M40 40L40 60M40 40L22 50M40 40L22 30' stroke='#ffd166' stroke-opacity='.4' stroke-width='1.5'/>", 80, 80, " repeat, radial-gradient(ellipse at 50% 100%,#1f1147 0%,#05030f 100%)")],
  ["checkerpop", "Checker Pop", "Checker Pop", "light", svg("<rect width='20' height='20' fill='#ff6b6b' fill-opacity='.25'/><rect x='20' y='20' width='20' height='20' fill='#4ecdc4' fill-opacity='.25'/>", 40, 40, " repeat, #fffdf5")],
  ["moroccan", "Marokkanisch", "Moroccan", null, svg("<path d='M25 0 C 35 10 35 15 50 25 C 35 35 35 40 25 50 C 15 40 15 35 0 25 C 15 15 15 10 25 0Z' fill='none' stroke='#e9c46a' stroke-opacity='.30'/>", 50, 50, " repeat, linear-gradient(160deg,#1d3557 0%,#264653 100%)")],
  ["matcha", "Matcha", "Matcha", "light", css("linear-gradient(160deg,#f1f8e9 0%,#c5e1a5 60%,#aed581 100%)")],
  ["royal", "Royal", "Royal", null, css("linear-gradient(135deg,#141e30 0%,#243b55 100%)")],
  ["vaporwave", "Vaporwave", "Vaporwave", null, svg("<path d='M0 40H80M40 0V80' stroke='#ff71ce' stroke-opacity='.25'/>", 80, 80, " repeat, linear-gradient(180deg,#01cdfe 0%,#b967ff 50%,#ff71ce 100%)")],
];

// Algorithm of the tiles: the SVG text with URL percent escapes (encodeURIComponent keeps
// exactly A-Z a-z 0-9 - _ . ! ~ * ' ( )), in double quotes, so neither a quote nor a line
// break in a body can end the url().
function tileCss({ body, w, h, suffix }) {
  const text = `<svg xmlns='http://www.w3.org/2000/svg' width='${w}' height='${h}'>${body}</svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(text)}")${suffix}`;
}

const entries = new Map(PRESETS.map(([id, label, labelEn, tone, value]) => [id, { id, label, labelEn, tone, ...value }]));
// The finished CSS per id, built on first use and kept for the page's life.
const finishedCss = new Map();
// The handed-out lists, one per UI language (labels differ, CSS is shared).
const listByLanguage = new Map();

function cssOf(entry) {
  let value = finishedCss.get(entry.id);
  if (value === undefined) {
    value = entry.css ?? tileCss(entry.svg);
    finishedCss.set(entry.id, value);
  }
  return value;
}

function handOut(entry, german) {
  return Object.freeze({
    id: entry.id,
    label: german ? entry.label : entry.labelEn,
    labelEn: entry.labelEn,
    tone: entry.tone ?? undefined,
    css: cssOf(entry),
  });
}

export function getAllWallpaperPresets() {
  const german = isGermanUi();
  let list = listByLanguage.get(german);
  if (!list) {
    list = Object.freeze([...entries.values()].map((entry) => handOut(entry, german)));
    listByLanguage.set(german, list);
  }
  return list;
}

export function findWallpaperPreset(id) {
  if (typeof id !== "string" || !entries.has(id)) return null;
  return getAllWallpaperPresets().find((preset) => preset.id === id);
}

export function getWallpaperLabel(preset) {
  const german = isGermanUi();
  const entry = entries.get(preset?.id);
  if (entry) return german ? entry.label : entry.labelEn;
  return german ? preset?.label : (preset?.labelEn ?? preset?.label);
}
