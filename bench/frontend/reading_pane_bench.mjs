// Figures of the reading pane in Debian's chromium against brivant-headless --serve, with
// an IMAP account on a loopback Dovecot: a 200 KB HTML message from the click on its row
// to the drawn body (a fresh sanitisation each round, median of 20), next to the bare
// get_message_detail round trip as the floor, and the re-open of a message whose
// sanitised body the memo already holds.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/reading_pane_bench.mjs
import { startDovecot } from "../../tests/frontend/support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost } from "../../tests/frontend/support/host.mjs";

const ROUNDS = 20;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// About 200 KB of ordinary newsletter markup: tables, links, styled paragraphs, images.
function bigHtml(n) {
  const block = (i) =>
    `<table style="width:100%;border-collapse:collapse"><tr><td style="padding:8px;color:#333;font-family:Arial">` +
    `<h2 style="margin:0 0 6px">Abschnitt ${i} von Nachricht ${n}</h2><p style="line-height:1.5">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ` +
    `incididunt ut labore et dolore magna aliqua. <a href="https://example.org/artikel/${i}">Weiterlesen</a> · <b>fett</b> <i>kursiv</i></p>` +
    `<img src="https://cdn.example.org/bild${i}.png" width="120" height="80" alt="Bild ${i}"></td></tr></table>`;
  let html = "";
  for (let i = 0; html.length < 200_000; i++) html += block(i);
  return html;
}

const message = (n) =>
  [`From: News <news@example.org>`, "To: alice@example.test", `Subject: Grosser Newsletter ${n}`, `Date: ${new Date(Date.UTC(2026, 4, 20) - n * 60_000).toUTCString()}`,
    `Message-ID: <big${n}@bench>`, "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8", "", bigHtml(n), ""].join("\r\n");

const dovecot = await startDovecot();
const host = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
const browser = await launchBrowser();
try {
  await dovecot.imap(async (s) => {
    for (let n = 0; n <= ROUNDS; n++) await s.append("INBOX", message(n), "\\Seen");
  });
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), dovecot.accountInput());
  for (;;) {
    const inbox = (await setup.evaluate((id) => window.runtime.DesktopApi.listFolders(id), account.id)).find((f) => f.specialUse === "inbox");
    if (inbox?.totalCount === ROUNDS + 1) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await page.waitForSelector("#messageList [data-msg-id]");
  const ids = await page.evaluate(async () => (await import("/assets/main.js")).state.messages.map((m) => m.id));

  // Click to drawn body; `id` not drawn before, so its body is sanitised afresh.
  const openTimed = (id) =>
    page.evaluate(async (messageId) => {
      const started = performance.now();
      document.querySelector(`#messageList [data-msg-id="${CSS.escape(messageId)}"]`).click();
      await new Promise((resolve) => {
        const check = () => {
          const { state } = window.__bvBench;
          const body = document.getElementById("emailBodyHost")?.shadowRoot;
          if (state.selectedDetail?.summary?.id === messageId && body?.querySelector("h2")) resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      return performance.now() - started;
    }, id);
  await page.evaluate(async () => {
    window.__bvBench = { state: (await import("/assets/main.js")).state };
  });

  const fresh = [];
  for (let i = 1; i <= ROUNDS; i++) fresh.push(await openTimed(ids[i]));
  const memo = [];
  for (let i = 1; i <= ROUNDS; i++) memo.push(await openTimed(ids[i % 2 === 0 ? 1 : 2]));
  const floor = [];
  for (let i = 1; i <= ROUNDS; i++)
    floor.push(
      await page.evaluate(async (id) => {
        const { DesktopApi } = await import("/assets/themeEngine.js");
        const started = performance.now();
        await DesktopApi.getMessageDetail(id);
        return performance.now() - started;
      }, ids[i]),
    );
  const size = await page.evaluate(() => window.__bvBench.state.selectedDetail.htmlBody.length);
  console.log(`reading pane, ${Math.round(size / 1024)} KB HTML, median of ${ROUNDS}:`);
  console.log(`  click to drawn pane (fresh sanitising):  ${median(fresh).toFixed(1)} ms`);
  console.log(`  re-open, body from the sanitiser memo:   ${median(memo).toFixed(1)} ms`);
  console.log(`  floor: bare get_message_detail round trip: ${median(floor).toFixed(1)} ms`);
} finally {
  await browser.close();
  await host.close();
  await dovecot.close();
}
