// What the tests of the collaboration-server views share: one host, browser and server
// fake with its stateful models for a whole file, the main window with a server
// account (added once, on first need), toasts awaited by their text, and the connect page.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { startCollabServer } from "./collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed } from "./host.mjs";

// `env.server`, `env.host`, `env.browser`, `env.dir` (a scratch folder), `env.api(method, ...args)`.
export function useServerViewEnv(serverOptions = {}) {
  const env = {};
  before(async () => {
    env.dir = await mkdtemp(path.join(tmpdir(), "bv-server-view-"));
    env.server = await startCollabServer({ models: true, ...serverOptions });
    env.host = await startHost();
    env.browser = await launchBrowser();
    env.setup = await openWindow(env.browser, env.host, "main", { app: false });
    await loadRuntime(env.setup);
  });
  after(async () => {
    for (const peer of [env.browser, env.host, env.server]) await peer?.close();
    await rm(env.dir, { recursive: true, force: true });
  });
  env.api = (method, ...args) => env.setup.evaluate(({ method, args }) => window.runtime.DesktopApi[method](...args), { method, args });
  env.callsOf = async (command) => (await env.host.state()).calls.filter((c) => c.command === command);
  return env;
}

// The main window on fresh models; `window.__bvFlag()` in the page sets `env.flagged`.
export async function serverViewWindow(env, { account = true, clock, colorScheme } = {}) {
  if (account && !env.account) env.account = await env.api("addAccount", env.server.accountInput());
  env.server.resetModels();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 }, ...(colorScheme ? { colorScheme } : {}) } });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.exposeFunction("__bvFlag", () => (env.flagged = true));
  if (clock) await page.clock.setFixedTime(clock);
  await subscribed(env.host, "mail:updated");
  return page;
}

export const toastSays = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast")?.firstChild?.textContent === t, text, { timeout: 15_000 }).catch(async () => {
    throw new Error(`toast "${await page.textContent("#toast")}" instead of "${text}"`);
  });

// Without any account the wizard opens first; closed, the tab shows its connect page,
// whose second button goes back to mail.
export async function assertConnectPage(page, tab, title, featureLines) {
  await page.waitForSelector("#accountModal:not(.hidden)");
  await page.keyboard.press("Escape");
  await page.click(`#appRail [data-tab="${tab}"]`);
  await page.waitForSelector("#btnGoMailSuite");
  assert.equal(await page.textContent(".bv-suite-empty-card h3"), title);
  assert.equal(await page.$$eval(".bv-suite-empty-card .bv-suite-feature-list li", (l) => l.length), featureLines);
  await page.click("#btnGoMailSuite");
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "mail");
}
