// The icon set: every name draws its own line drawing, unknown names draw the folder,
// and the page placeholders are filled at their size.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const NAMES = (
  "mail chat teamInbox calendar user users checkSquare note cloud poll video hash pin thread thumbsUp copy link " +
  "folderPlus folderMove file clipboard info settings search refresh edit plus x moon sun globe globeOff inbox send " +
  "archive trash star reply replyAll forward external paperclip shield fileText download upload folder clock printer " +
  "mailOpen lock unlock key fingerprint check arrowUp alertTriangle userPlus sidebar command eye grid list columns " +
  "history quote code chevronLeft chevronRight chevronDown arrowRight mapPin repeat phone building logOut sparkles " +
  "monitor palette tag layers database sliders layout table pencil share filter mic stop volume bell bellOff smile " +
  "camera languages ban sweep checkCircle xCircle helpCircle image folderOpen bug undo redo bold italic underline " +
  "strikethrough listOrdered alignLeft alignCenter alignRight indentIncrease indentDecrease highlighter removeFormat"
).split(" ");

test("118 distinct stroke drawings; unknown and inherited names draw the folder", async () => {
  assert.equal(NAMES.length, 118);
  const page = await openWindow(env.browser, env.host, "main");
  await loadRuntime(page);
  const seen = await page.evaluate((names) => {
    const { iconSvg } = window.runtime;
    const drawings = names.map((name) => iconSvg(name));
    const parsed = drawings.map((svg) => new DOMParser().parseFromString(svg, "image/svg+xml").documentElement);
    const folder = iconSvg("folder");
    return {
      distinct: new Set(drawings).size,
      wellFormed: parsed.every((svg) => svg.localName === "svg" && svg.children.length > 0),
      attributes: parsed.map((svg) =>
        ["width", "height", "viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "aria-hidden"].map((a) => svg.getAttribute(a)).join(" "),
      ),
      // Strokes only: no drawing fills a shape of its own.
      filled: parsed.filter((svg) => svg.querySelector("[fill]:not([fill='none'])")).length,
      fallback: ["nope", "constructor", "__proto__", "toString", "hasOwnProperty", "", null, 7].map((n) => iconSvg(n) === folder),
      sized: iconSvg("mail", 24).includes('width="24" height="24"'),
    };
  }, NAMES);
  assert.equal(seen.distinct, 118);
  assert.equal(seen.wellFormed, true);
  assert.deepEqual(new Set(seen.attributes), new Set(["16 16 0 0 24 24 none currentColor 1.9 round round true"]));
  assert.equal(seen.filled, 0);
  assert.deepEqual(seen.fallback, Array(8).fill(true));
  assert.equal(seen.sized, true);
  await page.context().close();
});

test("the page's placeholders are filled at their size, each with a drawing of its own name", async () => {
  const page = await openWindow(env.browser, env.host, "main");
  await loadRuntime(page);
  const placeholders = await page.evaluate(() => {
    const { iconSvg, renderIcons } = window.runtime;
    const extra = document.createElement("div");
    extra.innerHTML = '<span class="bv-ico" data-icon="bell" data-size="12"></span>';
    document.body.append(extra);
    renderIcons();
    return Array.from(document.querySelectorAll("[data-icon]"), (el) => {
      const svg = el.querySelector("svg");
      const name = el.getAttribute("data-icon");
      return {
        name,
        size: `${svg?.getAttribute("width")}x${svg?.getAttribute("height")}`,
        own: name === "folder" || svg?.outerHTML !== new DOMParser().parseFromString(iconSvg("folder"), "image/svg+xml").documentElement.outerHTML,
      };
    });
  });
  assert.ok(placeholders.length > 25);
  const bell = placeholders.pop();
  assert.deepEqual(bell, { name: "bell", size: "12x12", own: true });
  for (const p of placeholders) {
    assert.equal(p.size, "16x16", p.name);
    assert.ok(p.own && NAMES.includes(p.name), `index.html asks for an icon that does not exist: ${p.name}`);
  }
  await page.context().close();
});
