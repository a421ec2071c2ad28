// Starts brivant-headless --serve on a temporary data folder and Debian's chromium,
// and opens pages of the embedded front end as windows with their own tokens.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { startDovecot } from "./dovecot.mjs";
import { installTestHost } from "./page_host.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const buildDir = process.env.BRIVANT_BUILD_DIR || path.join(repo, "build");
export const headlessBinary = path.join(buildDir, "src", "brivant-headless");

// `env` adds variables, such as SSL_CERT_FILE for a test server's own CA.
export async function startHost({ env = {} } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "bv-frontend-"));
  const proc = spawn(headlessBinary, ["--serve"], {
    // No session bus: the host's vault must never reach the user's keyring.
    env: { ...process.env, ...env, XDG_DATA_HOME: dir, HOME: dir, DBUS_SESSION_BUS_ADDRESS: "disabled:" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once("line", (line) => resolve(JSON.parse(line)));
    proc.once("exit", (code) => reject(new Error(`brivant-headless --serve ended with ${code}`)));
  });
  const url = first.url;
  const control = async (method, route, body) => {
    const response = await fetch(new URL(route, url), {
      method,
      headers: { "X-Bv-Control": first.control, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (response.status !== 200) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  return {
    url,
    control,
    // The core's data directory (crash records, the support client id, ...).
    dataDir: path.join(dir, "de.brivant.brivant.desktop"),
    window: async (label, boundMessageId) => (await control("POST", "/_test/windows", { label, boundMessageId })).token,
    state: () => control("GET", "/_test/state"),
    clearCalls: () => control("DELETE", "/_test/calls"),
    // What the system clipboard holds from now on: file URIs and a PNG picture (Base64).
    setClipboard: (uris = [], pngBase64 = null) => control("POST", "/_test/clipboard", { uris, pngBase64 }),
    emit: (event, payload) => control("POST", "/_test/emit", { event, payload }),
    // A developer line of the host; resolves with its answer, rejects with its error text.
    dev: async (name, args = {}) => {
      const answer = await control("POST", "/_test/dev", { dev: name, args });
      if (!answer.ok) throw new Error(answer.e);
      return answer.v;
    },
    // The next native open dialog answers these paths.
    scriptOpenDialog: (paths) => control("POST", "/_test/dialogs", { open: paths }),
    async close() {
      proc.stdin.end();
      await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.once("exit", resolve)));
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// `unpaced` lets frames follow each other as fast as they are made instead of at the
// display's 60 Hz, so the benchmarks' gap between two frames is what the frame cost.
export function launchBrowser({ unpaced = false } = {}) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...(unpaced ? ["--disable-frame-rate-limit", "--disable-gpu-vsync"] : []),
    ],
  });
}

// A page as the window `label`; nothing but the test host on 127.0.0.1 is reachable.
// `context` holds browser-context options (viewport, colorScheme, ...); `locale` sets the
// browser's language (navigator.language); `clock` installs Playwright's fake clock
// before the page loads (`clock: { time }` starts it there); `init` is a function run in
// the page before its scripts; `app: false` keeps the page's application script from
// running, for tests of the runtime module alone.
export async function openWindow(browser, host, label, { page = "index.html", boundMessageId, routes, context: options, locale, clock, init, app = true } = {}) {
  const token = await host.window(label, boundMessageId);
  const context = await browser.newContext({ ...options, ...(locale ? { locale } : {}) });
  await context.route(
    (url) => url.hostname !== "127.0.0.1",
    (route) => route.abort(),
  );
  if (!app) await context.route(/\/assets\/(main|compose|reader)\.js$/, (route) => route.fulfill({ contentType: "text/javascript", body: "" }));
  for (const [pattern, handler] of routes ?? []) await context.route(pattern, handler);
  await context.addInitScript(installTestHost, { token });
  if (init) await context.addInitScript(init);
  const tab = await context.newPage();
  if (clock) await tab.clock.install(clock === true ? {} : clock);
  await tab.goto(new URL(page, host.url).href);
  return tab;
}

// The main window on its settings tab, once its accounts are loaded; the main module is
// reachable as window.main.
export async function openSettingsTab(browser, host, options = {}) {
  const page = await openWindow(browser, host, "main", options);
  await subscribed(host, "encryption:changed");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
  });
  await page.waitForFunction(() => window.main.state.accounts.length > 0);
  await page.click('#appRail [data-tab="settings"]');
  await page.waitForSelector("#settingsNavList .bv-settings-nav-btn");
  return page;
}

// Resolves once `check()` holds, asking every 100 ms; fails after `seconds`.
export async function waitFor(check, what = "condition", seconds = 30) {
  for (let i = 0; i < seconds * 10; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs `action` and waits until the view's page under `selector` has been drawn anew: fields
// of the drawing before would take typing that the new one throws away.
export async function redrawnBy(page, selector, action) {
  const drawn = await page.$(selector);
  await action();
  await page.waitForFunction(
    ([s, old]) => {
      const now = document.querySelector(s);
      return now !== null && now !== old;
    },
    [selector, drawn],
  );
}

// Resolves once the core has seen the page subscribe to `event` (the main window
// subscribes at the end of its start-up), with a moment for the answer to arrive.
export async function subscribed(host, event) {
  for (;;) {
    const { calls } = await host.state();
    if (calls.some((c) => c.command === "shell:event_listen" && c.args?.event === event)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
}

// Makes the runtime module reachable as window.runtime for page.evaluate.
export function loadRuntime(page) {
  return page.evaluate(async () => {
    window.runtime = await import("/assets/themeEngine.js");
  });
}

// One host and one browser for a whole test file, started before its first test and
// ended after its last: `const env = useHostAndBrowser();` then `env.host`, `env.browser`.
// With `imap`, a Dovecot peer whose CA the core trusts, and its account added through the
// core once its first sync has listed the inbox (with `imap.inboxCount` messages):
// `env.dovecot`, `env.imapAccount`; `imap.seed(session)` fills the mailbox before;
// `imap.input()` answers fields added to the account (such as its DAV addresses).
export function useHostAndBrowser({ imap } = {}) {
  const env = {};
  before(async () => {
    if (imap) {
      env.dovecot = await startDovecot();
      if (imap.seed) await env.dovecot.imap(imap.seed);
    }
    env.host = await startHost({ env: env.dovecot ? { SSL_CERT_FILE: env.dovecot.caFile } : {} });
    env.browser = await launchBrowser();
    if (imap) env.imapAccount = await addImapAccount(env, imap.inboxCount ?? 0, imap.input?.() ?? {});
  });
  after(async () => {
    await env.browser?.close();
    await env.host?.close();
    await env.dovecot?.close();
  });
  return env;
}

async function addImapAccount(env, inboxCount, fields) {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  const account = await page.evaluate((input) => window.runtime.DesktopApi.addAccount(input), { ...env.dovecot.accountInput(), ...fields });
  for (let i = 0; ; i++) {
    const folders = await page.evaluate((id) => window.runtime.DesktopApi.listFolders(id), account.id);
    if (folders.some((f) => f.specialUse === "inbox" && f.totalCount === inboxCount)) break;
    if (i > 300) throw new Error("the IMAP account's first sync listed no inbox");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await page.context().close();
  return account;
}
