// The picture resizer on the compose window's real editor against the real core:
// presets, the width field, alignment, dragging with snapping, removal and the keys, the
// input events the draft hears, and where the toolbar goes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();
let windows = 0;

async function openCompose() {
  const label = `compose-r${(++windows).toString(16).padStart(3, "0")}`;
  const page = await openWindow(env.browser, env.host, label, { page: "compose.html?mode=new", locale: "de-DE", context: { viewport: { width: 1200, height: 900 } } });
  await page.waitForSelector("#editor");
  // Every input event of the editor, as the draft's reader would see it.
  await page.evaluate(() => {
    window.inputs = 0;
    document.getElementById("editor").addEventListener("input", () => (window.inputs += 1));
  });
  return page;
}

// Pastes a PNG of the given size into the editor (drawn in the page) and waits for the
// resizer to show on it.
async function pastePicture(page, width, height) {
  await page.evaluate(
    async ([w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "#3b82f6";
      ctx.fillRect(0, 0, w, h);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      const data = new DataTransfer();
      data.items.add(new File([blob], `bild-${w}.png`, { type: "image/png" }));
      const editor = document.getElementById("editor");
      editor.focus();
      editor.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [width, height],
  );
  // Selected once the frame lies over this picture (the previous one may still be selected).
  await page.waitForFunction((w) => {
    const img = document.querySelector(`#editor img[alt="bild-${w}"]`);
    const frame = document.querySelector(".bv-imgr-overlay");
    if (!img || img.naturalWidth !== w || frame?.style.display !== "block") return false;
    const a = img.getBoundingClientRect();
    const editor = document.getElementById("editor").getBoundingClientRect();
    const b = frame.getBoundingClientRect();
    return Math.abs(Math.max(a.left, editor.left) - b.left) < 1 && Math.abs(Math.min(a.right, editor.right) - b.right) < 1 && Math.abs(Math.max(a.top, editor.top) - b.top) < 1;
  }, width);
  await page.evaluate((w) => (window.current = `#editor img[alt="bild-${w}"]`), width);
}


const picture = (page) =>
  page.evaluate(() => {
    const img = document.querySelector(window.current);
    if (!img) return null;
    const editor = document.getElementById("editor");
    const css = getComputedStyle(editor);
    return {
      width: Number(img.getAttribute("width")),
      height: Number(img.getAttribute("height")),
      margins: [img.style.marginLeft, img.style.marginRight],
      host: Math.max(120, editor.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight) - 4),
      active: [...document.querySelectorAll(".bv-imgr-toolbar button.active")].map((b) => b.textContent || b.dataset.imgrAlign),
      inputs: window.inputs,
      shown: document.querySelector(".bv-imgr-overlay")?.style.display === "block",
    };
  });
const preset = (page, label) => page.click(`.bv-imgr-toolbar [data-imgr-preset="${label}"]`);

test("presets on a wide and a narrow picture, the width field and alignment", async () => {
  const page = await openCompose();
  assert.equal(await page.locator("#bv-desktop-img-resizer-styles").count(), 0, "loaded on first use");
  await pastePicture(page, 4000, 200);
  assert.equal(await page.locator("#bv-desktop-img-resizer-styles").count(), 1);
  assert.deepEqual(await page.locator(".bv-imgr-toolbar [data-imgr-preset]").allTextContents(), ["25%", "50%", "75%", "100%", "1:1"]);
  let before = (await picture(page)).inputs;
  await preset(page, "1:1");
  let p = await picture(page);
  assert.deepEqual([p.width, p.height], [2400, 120]);
  assert.equal(p.inputs, before + 1);
  await preset(page, "0.5");
  p = await picture(page);
  assert.equal(p.width, Math.round(p.host * 0.5));
  await preset(page, "1");
  p = await picture(page);
  assert.equal(p.width, Math.round(p.host));
  assert.ok(p.active.includes("100%"));

  // The width field: Enter, change, and a value under 32 ignored.
  const field = ".bv-imgr-toolbar .bv-imgr-px";
  await page.fill(field, "480");
  await page.press(field, "Enter");
  assert.equal((await picture(page)).width, 480);
  await page.fill(field, "20");
  await page.press(field, "Enter");
  assert.equal((await picture(page)).width, 480);
  await page.fill(field, "510");
  await page.evaluate((sel) => document.querySelector(sel).dispatchEvent(new Event("change")), field);
  assert.equal((await picture(page)).width, 510);

  before = (await picture(page)).inputs;
  await page.click('.bv-imgr-toolbar [data-imgr-align="center"]');
  p = await picture(page);
  assert.deepEqual(p.margins, ["auto", "auto"]);
  assert.ok(p.active.includes("center"));
  await page.click('.bv-imgr-toolbar [data-imgr-align="right"]');
  p = await picture(page);
  assert.deepEqual(p.margins, ["auto", "0px"]);
  assert.deepEqual(p.active.filter((a) => ["left", "center", "right"].includes(a)), ["right"]);
  await page.click('.bv-imgr-toolbar [data-imgr-align="left"]');
  assert.deepEqual((await picture(page)).margins, ["0px", "auto"]);
  assert.equal((await picture(page)).inputs, before + 3);

  await pastePicture(page, 300, 150);
  await preset(page, "1:1");
  assert.deepEqual([(await picture(page)).width, (await picture(page)).height], [300, 150]);
  await preset(page, "0.5");
  assert.equal((await picture(page)).width, 150);
  await preset(page, "1");
  assert.equal((await picture(page)).width, 300);
  await page.context().close();
});

test("a drag snaps to the editor's width, reads out the size, and fires one input event on release", async () => {
  const page = await openCompose();
  await pastePicture(page, 4000, 400);
  await preset(page, "0.25");
  const { host, inputs } = await picture(page);
  const handle = await page.locator('.bv-imgr-handle[data-imgr-handle="e"]').boundingBox();
  const start = await page.evaluate(() => document.querySelector(window.current).getBoundingClientRect().width);
  const x = handle.x + handle.width / 2;
  const y = handle.y + handle.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 40, y, { steps: 2 });
  const hud = await page.textContent(".bv-imgr-hud");
  const mid = await picture(page);
  assert.equal(hud, `${mid.width} x ${mid.height} px (${Math.round((mid.width / 4000) * 100)}%)`);
  await page.mouse.move(x + (host - 3 - start), y, { steps: 3 });
  await page.mouse.up();
  const p = await picture(page);
  assert.equal(p.width, Math.round(host));
  assert.equal(p.height, Math.round(p.width / 10));
  assert.equal(p.inputs, inputs + 1);
  assert.equal(await page.evaluate(() => document.querySelector(".bv-imgr-hud").style.display), "none");
  await page.context().close();
});

test("Backspace removes the picture, a printable key hides the frame, plain text hides it", async () => {
  const page = await openCompose();
  await pastePicture(page, 200, 100);
  const before = (await picture(page)).inputs;
  await page.keyboard.press("Backspace");
  assert.equal(await picture(page), null);
  assert.equal(await page.evaluate(() => window.inputs), before + 1);
  assert.equal(await page.evaluate(() => document.querySelector(".bv-imgr-overlay").style.display), "none");

  await pastePicture(page, 200, 100);
  await page.keyboard.press("x");
  assert.equal((await picture(page)).shown, false);
  await page.click("#editor img");
  assert.equal((await picture(page)).shown, true);
  // Typing in another field never deletes the picture.
  await page.focus("#inpSubject");
  await page.keyboard.press("Backspace");
  assert.notEqual(await picture(page), null);
  await page.click("#editor img");
  await page.click("#btnModePlain");
  assert.equal(await page.evaluate(() => document.querySelector(".bv-imgr-overlay").style.display), "none");
  await page.context().close();
});

test("the toolbar goes above the picture, below it when the top is scrolled away, and inside a picture taller than the window", async () => {
  const page = await openCompose();
  await page.evaluate(() => {
    const editor = document.getElementById("editor");
    editor.innerHTML = "<p>eins</p>".repeat(40) + '<p id="last">ende</p>';
  });
  // The caret at the end, where the picture goes.
  await page.click("#last");
  await page.keyboard.press("End");
  await pastePicture(page, 300, 80);
  // Room to scroll the picture up to the window's top.
  await page.evaluate(() => document.getElementById("editor").insertAdjacentHTML("beforeend", "<p>nach</p>".repeat(60)));
  const boxes = () =>
    page.evaluate(() => {
      const img = document.querySelector(window.current).getBoundingClientRect();
      const bar = document.querySelector(".bv-imgr-toolbar").getBoundingClientRect();
      const editor = document.getElementById("editor").getBoundingClientRect();
      return { img: [img.top, img.bottom], bar: [bar.top, bar.bottom], editor: [editor.top, editor.bottom] };
    });
  // Scrolls the picture's scrolling box so that its top is `offset` px below the window's top.
  const scrollTo = (offset) =>
    page.evaluate((y) => {
      const img = document.querySelector(window.current);
      let box = img.parentElement;
      while (box && !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
      box.scrollTop += img.getBoundingClientRect().top - y;
    }, offset);
  await scrollTo(400);
  // Waits for the placing after the scroll (one animation frame later), not for the one before.
  await page.waitForFunction(() => Math.abs(document.querySelector(".bv-imgr-toolbar").getBoundingClientRect().bottom - (document.querySelector(window.current).getBoundingClientRect().top - 8)) < 1);
  let b = await boxes();
  assert.ok(Math.abs(b.bar[1] - (b.img[0] - 8)) < 1, `above: ${JSON.stringify(b)}`);

  // Near the window's top there is no room above.
  await scrollTo(20);
  await page.waitForFunction(() => Math.abs(document.querySelector(".bv-imgr-toolbar").getBoundingClientRect().top - (document.querySelector(window.current).getBoundingClientRect().bottom + 8)) < 1);
  b = await boxes();
  assert.ok(Math.abs(b.bar[0] - (b.img[1] + 8)) < 1, `below: ${JSON.stringify(b)}`);

  // A picture taller than the window: neither above nor below, so inside its top.
  await pastePicture(page, 100, 2000);
  await preset(page, "1:1");
  await scrollTo(20);
  await page.waitForFunction(() => Math.abs(document.querySelector(".bv-imgr-toolbar").getBoundingClientRect().top - (document.querySelector(window.current).getBoundingClientRect().top + 8)) < 1);
  b = await boxes();
  assert.ok(b.img[1] > 900, `inside: ${JSON.stringify(b)}`);
  await page.context().close();
});
