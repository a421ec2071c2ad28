// What the mail-list benches share: a loopback Dovecot whose CA brivant-headless --serve
// trusts, Debian's chromium with a runtime-only window for the set-up calls, generated
// messages, mailboxes filled through the core's own import or through Dovecot, and the
// summary figures.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { startDovecot } from "../../tests/frontend/support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, waitFor } from "../../tests/frontend/support/host.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

// Message `i` of a generated store in the wire format, one hour older than message i − 1.
export const generatedMessage = (i, { tag = "b", subject = `Nachricht ${i}` } = {}) =>
  [
    `From: Sender ${i} <s${i}@example.org>`,
    "To: alice@example.test",
    `Subject: ${subject}`,
    `Date: ${new Date(Date.UTC(2026, 5, 1) - i * 3_600_000).toUTCString()}`,
    `Message-ID: <${tag}${i}@bench>`,
    "",
    `Text ${i}`,
    "",
  ].join("\r\n");

// Dovecot serving `users`, the core, the browser and a window for set-up calls
// (`bench.api(name, ...args)` calls DesktopApi there); `bench.close()` ends them all.
export async function startMailBench({ users } = {}) {
  const dovecot = await startDovecot(users ? { users } : {});
  const host = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
  const browser = await launchBrowser({ unpaced: true });
  const dir = await mkdtemp(path.join(tmpdir(), "bv-mail-bench-"));
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const api = (name, ...args) => setup.evaluate(({ name, args }) => window.runtime.DesktopApi[name](...args), { name, args });
  return {
    dovecot,
    host,
    browser,
    setup,
    api,
    // The main window at the benches' size, once its folder tree is drawn.
    async mainWindow() {
      const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
      await page.waitForSelector("#folderTree [data-folder-id]");
      return page;
    },
    // `count` generated messages imported into the account through the core's mbox
    // import; answers the folder they landed in.
    async importStore(accountId, count) {
      const lines = [];
      for (let i = 0; i < count; i++) lines.push(`From s${i}@example.org Mon Jun  1 00:00:00 2026\n${generatedMessage(i).replace(/\r\n/g, "\n")}`);
      const file = path.join(dir, `store-${accountId}.mbox`);
      await writeFile(file, lines.join("\n"));
      await host.scriptOpenDialog([file]);
      await setup.evaluate((id) => window.__bvHost.invoke("pick_and_import_eml_or_mbox", { accountId: id }), accountId);
      return (await api("listFolders", accountId)).find((f) => f.totalCount === count);
    },
    // Resolves once the account's inbox, as the core synced it, holds `count` messages.
    waitForInbox: (accountId, count, seconds = 300) =>
      waitFor(async () => (await api("listFolders", accountId)).some((f) => f.specialUse === "inbox" && f.totalCount === count), `an inbox of ${count}`, seconds),
    async close() {
      await browser.close();
      await host.close();
      await dovecot.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
}
