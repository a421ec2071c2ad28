// The one style sheet as the pages compute it: tokens, the mail grid at three window
// widths and in its three reading-pane layouts, densities, the settings hub, print,
// `hidden`, and wallpaper rules only while a wallpaper is shown.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

async function mainAt(width, prefs = {}, theme = "light") {
  const page = await openWindow(env.browser, env.host, "main", { app: false, context: { viewport: { width, height: 860 } } });
  await loadRuntime(page);
  await applyPrefs(page, prefs, theme);
  return page;
}

const applyPrefs = (page, prefs, theme = "light") =>
  page.evaluate(([p, t]) => window.runtime.applyTheme({ theme: t, accent: "brivant", uiPrefsJson: JSON.stringify(p) }), [prefs, theme]);

const computed = (page, selector, props) =>
  page.evaluate(
    ([sel, names]) => {
      const style = getComputedStyle(document.querySelector(sel));
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)]));
    },
    [selector, props],
  );

const rect = (page, selector) =>
  page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  }, selector);

const columns = async (page) => (await computed(page, "#tabMail", ["grid-template-columns"]))["grid-template-columns"].split(" ");

test("base, rail, top bar and mail grid at full and narrow widths", async () => {
  const page = await mainAt(1340);
  assert.deepEqual(await computed(page, "body", ["font-size", "line-height", "margin-top", "overflow-y", "background-color", "color"]), {
    "font-size": "13.5px",
    "line-height": "19.575px",
    "margin-top": "0px",
    "overflow-y": "hidden",
    "background-color": "rgb(243, 245, 248)",
    color: "rgb(15, 23, 42)",
  });
  assert.equal((await rect(page, "#appRail")).width, 58);
  assert.equal((await rect(page, ".bv-topbar")).height, 52);
  assert.equal((await rect(page, ".bv-main")).left, 58);
  assert.deepEqual((await columns(page)).slice(0, 4), ["238px", "5px", "360px", "5px"]);
  const reader = await rect(page, "#readerPane");
  assert.equal(reader.right, 1340);
  assert.equal(reader.left, 58 + 238 + 5 + 360 + 5);
  assert.equal((await computed(page, "#appRail", ["background-color"]))["background-color"], "rgb(17, 24, 39)");
  assert.equal((await computed(page, ".bv-rail-btn.active", ["background-color"]))["background-color"], "rgba(37, 99, 176, 0.26)");
  assert.deepEqual(await computed(page, ".bv-wm-light", ["display"]), { display: "block" });
  assert.deepEqual(await computed(page, ".bv-wm-dark", ["display"]), { display: "none" });

  await page.evaluate(() => document.getElementById("appRail").classList.add("expanded"));
  await page.waitForFunction(() => document.getElementById("appRail").getBoundingClientRect().width === 196);

  await applyPrefs(page, {}, "dark");
  assert.deepEqual(await computed(page, ".bv-wm-light", ["display"]), { display: "none" });
  assert.deepEqual(await computed(page, ".bv-wm-dark", ["display"]), { display: "block" });
  assert.equal((await computed(page, ".bv-topbar", ["background-color"]))["background-color"], "rgb(30, 30, 30)");

  await page.setViewportSize({ width: 1000, height: 860 });
  assert.deepEqual((await columns(page)).slice(0, 4), ["200px", "5px", "280px", "5px"]);
  await page.context().close();
});

test("bottom layout: list over reader in 46:54, sidebar across both rows", async () => {
  const page = await mainAt(1340, { readingPaneLayout: "bottom" });
  const [side, list, reader] = [await rect(page, "#mailSidebarPane"), await rect(page, "#mailListPane"), await rect(page, "#readerPane")];
  assert.deepEqual((await computed(page, "#tabMail", ["grid-template-rows"]))["grid-template-rows"].split(" ").length, 2);
  assert.equal(list.left, reader.left);
  assert.equal(list.right, 1340);
  assert.ok(reader.top >= list.bottom, "reader below the list");
  assert.equal(side.top, list.top);
  assert.equal(side.bottom, reader.bottom);
  assert.ok(Math.abs(list.height / (list.height + reader.height) - 0.46) < 0.01, `list share ${list.height / (list.height + reader.height)}`);
  assert.equal((await computed(page, "#splitListReader", ["display"])).display, "none");
  assert.equal((await computed(page, "#mailListPane", ["border-bottom-width"]))["border-bottom-width"], "1px");
  await page.context().close();
});

test("off layout: the reader replaces the list while a message is open", async () => {
  const page = await mainAt(1340, { readingPaneLayout: "off" });
  const shown = () =>
    page.evaluate(() => ["mailListPane", "readerPane", "splitListReader"].map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(await shown(), ["flex", "none", "none"]);
  const listRect = await rect(page, "#mailListPane");
  await page.evaluate(() => document.documentElement.setAttribute("data-bv-reader-open", "1"));
  assert.deepEqual(await shown(), ["none", "flex", "none"]);
  assert.deepEqual(await rect(page, "#readerPane"), listRect);
  await page.evaluate(() => document.documentElement.removeAttribute("data-bv-reader-open"));
  assert.deepEqual(await shown(), ["flex", "none", "none"]);
  await page.context().close();
});

test("densities and the settings hub's one column at 800 px", async () => {
  const page = await mainAt(1340, { listDensity: "compact", folderDensity: "xcompact" });
  await page.evaluate(() => {
    document.getElementById("folderTree").innerHTML =
      '<div class="bv-acc-group"><div class="bv-acc-header">a@b.c</div><div class="bv-tree-item" style="--fd-depth: 2"><span class="bv-tree-lbl">Sub</span></div></div>';
    document.getElementById("messageList").innerHTML =
      '<div class="bv-msg-row"><span class="bv-avatar">AB</span><div class="bv-msg-main"><div class="bv-msg-snippet">Hello</div></div></div>';
    document.getElementById("tabSettings").innerHTML =
      '<div class="bv-settings-hub"><nav class="bv-settings-nav" style="height: 600px"></nav><div class="bv-settings-content"></div></div>';
    document.getElementById("tabMail").classList.add("hidden");
    document.getElementById("tabSettings").classList.remove("hidden");
  });
  assert.deepEqual(await computed(page, ".bv-tree-item", ["height", "font-size", "padding-left"]), { height: "24px", "font-size": "12px", "padding-left": "30px" });
  assert.equal((await computed(page, ".bv-acc-header", ["height"])).height, "24px");
  assert.deepEqual(await computed(page, ".bv-msg-row", ["padding-top", "padding-left", "column-gap"]), { "padding-top": "6px", "padding-left": "10px", "column-gap": "8px" });
  assert.equal((await computed(page, ".bv-msg-snippet", ["display"])).display, "none");
  assert.equal((await computed(page, ".bv-msg-row .bv-avatar", ["width"])).width, "26px");
  await applyPrefs(page, { folderDensity: "compact" });
  assert.deepEqual(await computed(page, ".bv-tree-item", ["height", "padding-left"]), { height: "27px", "padding-left": "35px" });
  assert.equal((await computed(page, ".bv-msg-snippet", ["display"])).display, "block");

  assert.equal((await computed(page, ".bv-settings-hub", ["grid-template-columns"]))["grid-template-columns"].split(" ")[0], "266px");
  await page.setViewportSize({ width: 800, height: 860 });
  assert.equal((await computed(page, ".bv-settings-hub", ["grid-template-columns"]))["grid-template-columns"].split(" ").length, 1);
  const [nav, content] = [await rect(page, ".bv-settings-nav"), await rect(page, ".bv-settings-content")];
  assert.equal(nav.height, 200);
  assert.ok(content.top >= nav.bottom, "navigation above the content");
  await page.context().close();
});

test("hidden beats every rule, and print keeps only the message", async () => {
  const page = await mainAt(1340, { readingPaneLayout: "off" });
  await page.evaluate(() => {
    document.documentElement.setAttribute("data-bv-reader-open", "1");
    document.getElementById("readerPane").classList.add("hidden");
    document.querySelector(".bv-rail-btn[data-tab=chat]").classList.add("hidden");
  });
  const visibleHidden = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".hidden")).filter((el) => getComputedStyle(el).display !== "none").map((el) => el.id || el.className),
  );
  assert.deepEqual(visibleHidden, []);
  assert.ok((await page.evaluate(() => document.querySelectorAll(".hidden").length)) > 20);

  await page.evaluate(() => {
    document.documentElement.removeAttribute("data-bv-reader-open");
    document.getElementById("readerPane").classList.remove("hidden");
  });
  await applyPrefs(page, {});
  await page.emulateMedia({ media: "print" });
  const printed = await page.evaluate(() =>
    Object.fromEntries(
      ["#appRail", ".bv-topbar", "#mailSidebarPane", "#mailListPane", "#splitSidebarList", "#readerPane", "#toast", "#tabChat"].map((s) => [
        s,
        getComputedStyle(document.querySelector(s)).display,
      ]),
    ),
  );
  assert.deepEqual(printed, {
    "#appRail": "none",
    ".bv-topbar": "none",
    "#mailSidebarPane": "none",
    "#mailListPane": "none",
    "#splitSidebarList": "none",
    "#readerPane": "block",
    "#toast": "none",
    "#tabChat": "none",
  });
  assert.equal((await computed(page, "body", ["background-color"]))["background-color"], "rgb(255, 255, 255)");
  await page.context().close();
});

test("wallpaper rules apply only while a wallpaper is shown", async () => {
  const page = await mainAt(1340, { bgStyle: "cards", railStyle: "clean", bgInk: "dark" });
  const look = () =>
    page.evaluate(() => {
      const get = (sel, prop, pseudo) => getComputedStyle(document.querySelector(sel), pseudo).getPropertyValue(prop);
      return {
        body: get("body", "background-image"),
        shade: get(".bv-shell", "content", "::before"),
        sidebar: get("#mailSidebarPane", "background-color"),
        sidebarRadius: get("#mailSidebarPane", "border-top-left-radius"),
        topbar: get(".bv-topbar", "background-color"),
        rail: get("#appRail", "background-color"),
        railRadius: get(".bv-rail-btn", "border-top-left-radius"),
        gridPadding: get("#tabMail", "padding-top"),
        newMail: get("#btnNewMailWindow", "display"),
      };
    });
  const plain = {
    body: "none",
    shade: "none",
    sidebar: "rgb(248, 250, 252)",
    sidebarRadius: "0px",
    topbar: "rgb(255, 255, 255)",
    rail: "rgb(17, 24, 39)",
    railRadius: "10px",
    gridPadding: "0px",
    newMail: "flex",
  };
  assert.deepEqual(await look(), plain);
  // Rail shapes apply without a wallpaper too.
  await applyPrefs(page, { railStyle: "pill" });
  assert.equal((await look()).railRadius, "999px");

  await page.evaluate(() => {
    window.runtime.setCustomWallpaperCache("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");
    document.documentElement.setAttribute("data-bv-active-tab", "mail");
  });
  await applyPrefs(page, { background: "custom", bgStyle: "cards", railStyle: "clean", bgInk: "dark" });
  const cards = await look();
  assert.match(cards.body, /^url\("data:image\/png/);
  assert.equal(cards.shade, '""');
  assert.equal(cards.sidebar, "rgba(255, 255, 255, 0.87)");
  assert.equal(cards.sidebarRadius, "16px");
  assert.equal(cards.topbar, "rgba(0, 0, 0, 0)");
  assert.equal(cards.rail, "rgba(0, 0, 0, 0)");
  assert.equal(cards.gridPadding, "6px");
  assert.equal(cards.newMail, "none");
  assert.equal((await computed(page, ".bv-wm-light", ["display"])).display, "block");

  await applyPrefs(page, { background: "custom", bgInk: "light" });
  const immersive = await look();
  assert.equal(immersive.sidebar, "rgba(0, 0, 0, 0)");
  assert.equal(immersive.gridPadding, "4px");
  assert.equal((await computed(page, ".bv-wm-dark", ["display"])).display, "block");
  assert.equal((await computed(page, ".bv-tree-section, #btnAddAccountSidebar", ["color"])).color, "rgb(255, 255, 255)");
  await page.context().close();
});

test("compose and reader pages use the same sheet in either scheme", async () => {
  for (const [label, file, options] of [
    ["compose-51", "compose.html?mode=new", {}],
    ["reader-52", "reader.html?id=m-9", { boundMessageId: "m-9" }],
  ]) {
    const page = await openWindow(env.browser, env.host, label, { app: false, page: file, ...options });
    await loadRuntime(page);
    await page.evaluate(() => window.runtime.applyTheme({ theme: "dark", accent: "rose" }, false));
    assert.equal((await computed(page, "body", ["background-color"]))["background-color"], "rgb(24, 24, 24)", file);
    assert.equal((await computed(page, "#toast", ["display"])).display, "none", file);
    await page.evaluate(() => {
      const b = document.createElement("button");
      b.className = "bv-btn bv-btn-primary";
      b.id = "probe";
      document.body.append(b);
    });
    assert.equal((await computed(page, "#probe", ["background-color"]))["background-color"], "rgb(244, 63, 94)", file);
    await page.context().close();
  }
});
