// The embedded front end as a browser sees it: the lookup rules, the policy header
// on pages only, and what that policy lets a page do.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const get = (path) => fetch(new URL(path, env.host.url));

test("table lookups and their fallbacks", async () => {
  const index = await (await get("/index.html")).text();
  const reader = await (await get("/reader.html")).text();
  for (const [path, body] of [
    ["/", index],
    ["/index", index],
    ["/reader", reader],
    ["/reader?id=5", reader],
    ["/reader.html?id=5&x=%2F", reader],
    ["/i18n/xx.json", index],
    ["/assets/missing.js", index],
  ]) {
    const response = await get(path);
    assert.equal(response.status, 200, path);
    assert.equal(response.headers.get("content-type"), "text/html", path);
    assert.ok(response.headers.get("content-security-policy"), path);
    assert.equal(await response.text(), body, path);
  }
  const script = await get("/assets/themeEngine.js");
  assert.equal(script.headers.get("content-type"), "text/javascript");
  assert.equal(script.headers.get("content-security-policy"), null);
  const image = await get("/img/brivant-mark.svg");
  assert.equal(image.headers.get("content-type"), "image/svg+xml");
  assert.equal(image.headers.get("content-security-policy"), null);
});

test("the policy blocks inline script, remote fetches, objects and forms; https images and data fonts load", async () => {
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
    "base64",
  );
  const page = await openWindow(env.browser, env.host, "main", {
    routes: [["https://images.example.org/**", (route) => route.fulfill({ contentType: "image/png", body: png })]],
  });
  // A real font, so that "loads" means decoded and usable, not just not refused.
  const fontData = readFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").toString("base64");
  const outcome = await page.evaluate(async (fontBase64) => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const settle = () => new Promise((resolve) => setTimeout(resolve, 300));

    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true;";
    document.body.append(inline);

    let remoteFetch = "allowed";
    try {
      await fetch("https://api.example.org/data");
    } catch {
      remoteFetch = "blocked";
    }

    const object = document.createElement("object");
    object.data = "/img/brivant-mark.svg";
    document.body.append(object);

    const frame = document.createElement("iframe");
    frame.name = "sink";
    document.body.append(frame);
    const form = document.createElement("form");
    form.action = "/collect";
    form.method = "post";
    form.target = "sink";
    document.body.append(form);
    form.submit();

    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("failed");
      img.src = "https://images.example.org/a.png";
    });
    const dataFont = new FontFace("probe", `url(data:font/ttf;base64,${fontBase64})`);
    const font = await dataFont.load().then(() => "loaded", () => "failed");
    const remoteFont = new FontFace("remote", "url(https://images.example.org/font.ttf)");
    const remote = await remoteFont.load().then(() => "loaded", () => "failed");
    await settle();
    return { inlineRan: window.inlineRan === true, remoteFetch, image, font, remote, violations };
  }, fontData);
  assert.equal(outcome.inlineRan, false);
  assert.equal(outcome.remoteFetch, "blocked");
  assert.equal(outcome.image, "loaded");
  assert.equal(outcome.font, "loaded");
  assert.equal(outcome.remote, "failed");
  const directives = new Set(outcome.violations);
  assert.ok(directives.has("script-src-elem"), [...directives].join());
  assert.ok(directives.has("connect-src"), [...directives].join());
  assert.ok(directives.has("object-src"), [...directives].join());
  assert.ok(directives.has("form-action"), [...directives].join());
  assert.ok(directives.has("font-src"), "the remote font is refused");
  assert.ok(!directives.has("img-src"), [...directives].join());
  assert.equal(outcome.violations.filter((d) => d === "font-src").length, 1, "only the remote font is refused");
});
