// Figures of the main window in Debian's chromium against brivant-headless --serve with
// an IMAP account on a loopback Dovecot (40 messages in its inbox): unlock from the form's
// submit to the reloaded workspace, next to the bare unlock_local_encryption call (the
// floor), and the frame times of a 2 s drag of the list splitter with the real mouse
// (frames unpaced, so that each is what it cost).
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/main_window_bench.mjs
import { startDovecot } from "../../tests/frontend/support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed } from "../../tests/frontend/support/host.mjs";
import { startFrameGaps, stopFrameGaps } from "./frame_gaps.mjs";

const PASSWORD = "Bench-Tresor-Passwort-7!";
const ROUNDS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

const INBOX = 40;
const dovecot = await startDovecot();
await dovecot.imap(async (s) => {
  for (let i = 0; i < INBOX; i++)
    await s.append("INBOX", `From: Sender ${i} <s${i}@example.org>\r\nTo: alice@example.test\r\nSubject: Nachricht ${i}\r\nMessage-ID: <b${i}@example.org>\r\n\r\nText ${i}.\r\n`);
});
const host = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
const browser = await launchBrowser({ unpaced: true });
try {
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), dovecot.accountInput());
  for (let synced = false; !synced; await new Promise((resolve) => setTimeout(resolve, 100))) {
    const folders = await setup.evaluate((id) => window.runtime.DesktopApi.listFolders(id), account.id);
    synced = folders.some((f) => f.specialUse === "inbox" && f.totalCount === INBOX);
  }
  await setup.evaluate((password) => window.runtime.DesktopApi.enableLocalEncryption(password), PASSWORD);

  const floor = [];
  const full = [];
  for (let round = 0; round < ROUNDS; round++) {
    // The floor: lock, then the bare unlock call from a page without the application.
    await setup.evaluate(() => window.runtime.DesktopApi.lockLocalEncryption());
    floor.push(
      await setup.evaluate(async (password) => {
        const start = performance.now();
        await window.runtime.DesktopApi.unlockLocalEncryption(password);
        return performance.now() - start;
      }, PASSWORD),
    );
    await setup.evaluate(() => window.runtime.DesktopApi.lockLocalEncryption());

    // The form: submit to the toast that ends the reload. The page starts with the
    // language a window stored before, as the program's web view keeps its storage.
    await host.clearCalls();
    const storageState = { origins: [{ origin: new URL(host.url).origin, localStorage: [{ name: "bv_desktop_lang", value: "de" }] }] };
    const page = await openWindow(browser, host, "main", { context: { storageState } });
    await subscribed(host, "encryption:changed");
    await page.fill("#unlockPasswordInput", PASSWORD);
    full.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const toast = document.getElementById("toast");
            const start = performance.now();
            new MutationObserver((_, observer) => {
              if (toast.textContent === "Tresor entsperrt.") {
                observer.disconnect();
                resolve(performance.now() - start);
              }
            }).observe(toast, { childList: true, subtree: true, characterData: true });
            document.getElementById("unlockForm").requestSubmit();
          }),
      ),
    );
    await page.context().close();
  }

  // A 2 s splitter drag with the real mouse; the page records its frame gaps meanwhile.
  await host.clearCalls();
  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await subscribed(host, "encryption:changed");
  await startFrameGaps(page);
  const box = await page.locator("#splitListReader").boundingBox();
  const x0 = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x0, y);
  await page.mouse.down();
  await page.evaluate(() => (window.gaps = []));
  const began = Date.now();
  for (let i = 0; Date.now() - began < 2000; i++) await page.mouse.move(x0 + Math.sin(i / 6) * 200, y);
  await page.mouse.up();
  const frames = await stopFrameGaps(page);

  const floorMs = median(floor);
  const fullMs = median(full);
  console.log(
    JSON.stringify(
      {
        unlockFloorMs: Number(floorMs.toFixed(1)),
        unlockToWorkspaceMs: Number(fullMs.toFixed(1)),
        ratio: Number((fullMs / floorMs).toFixed(2)),
        splitterFrames: frames.length,
        splitterFrameP95Ms: Number(p95(frames).toFixed(2)),
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await host.close();
  await dovecot.close();
}
