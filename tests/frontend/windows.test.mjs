// What the shell lets each kind of window do: autostart for the main window only,
// closing its own window for compose and reader windows, calls only with a token.
import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";

import { loadRuntime, openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const autostart = (page, method) =>
  page.evaluate(
    (m) => window.runtime.DesktopApi.autostart[m]().then((v) => ({ ok: true, v }), (e) => ({ ok: false, e, t: typeof e })),
    method,
  );

test("autostart from a compose window is refused; the main window may use it", async () => {
  const compose = await openWindow(env.browser, env.host, "compose-0a1b", { page: "compose.html?mode=new" });
  await loadRuntime(compose);
  const refused = await autostart(compose, "enable");
  assert.equal(refused.ok, false);
  assert.equal(refused.t, "string");
  assert.deepEqual(await autostart(compose, "isEnabled"), { ok: true, v: false }, "isEnabled never rejects");
  assert.deepEqual((await env.host.state()).autostartChanges, []);

  const main = await openWindow(env.browser, env.host, "main");
  await loadRuntime(main);
  assert.deepEqual(await autostart(main, "enable"), { ok: true, v: null });
  assert.deepEqual(await autostart(main, "isEnabled"), { ok: true, v: true });
  assert.deepEqual(await autostart(main, "disable"), { ok: true, v: null });
  assert.deepEqual((await env.host.state()).autostartChanges, ["enable", "disable"]);
});

test("a reader window closes itself through the window module", async () => {
  const reader = await openWindow(env.browser, env.host, "reader-77", { page: "reader.html?id=m-1", boundMessageId: "m-1" });
  assert.equal(await reader.evaluate(() => document.getElementById("readerRoot") !== null), true);
  await reader.evaluate(async () => (await import("/assets/window.js")).closeCurrentWindow());
  const state = await env.host.state();
  assert.ok(state.windowActions.includes("close reader-77"));
  assert.ok(!state.windows.includes("reader-77"));
});

test("calls without a window token or control token are refused", async () => {
  const call = await fetch(new URL("/_ipc/invoke/get_settings", env.host.url), { method: "POST", body: "{}" });
  assert.equal(call.status, 403);
  const forged = await fetch(new URL("/_ipc/invoke/get_settings", env.host.url), {
    method: "POST",
    headers: { "X-Bv-Token": "0".repeat(64) },
    body: "{}",
  });
  assert.equal(forged.status, 403);
  const mint = await fetch(new URL("/_test/windows", env.host.url), { method: "POST", body: '{"label":"main"}' });
  assert.equal(mint.status, 403);
  // A page of another site that reaches the port through its own host name.
  const rebound = await new Promise((resolve, reject) => {
    const url = new URL(env.host.url);
    http
      .get({ host: url.hostname, port: url.port, path: "/", headers: { Host: "attacker.example" } }, (response) => {
        response.resume();
        resolve(response.statusCode);
      })
      .on("error", reject);
  });
  assert.equal(rebound, 403);
});
