// Figures of the reader window and the account wizard in Debian's chromium against
// brivant-headless --serve with Dovecot (not run by the tests):
//  - the reader window from page load to a drawn 200 KB HTML message (median of 9), next
//    to the main window's reading pane opening the same message, from the click on its row
//    to the drawn body in a freshly loaded main window that shows another message (the
//    floor: the same detail call, sanitising and drawing without a page load of its own);
//  - the new user's road: from the wizard's submit to the first inbox row drawn, with
//    1,000 messages on Dovecot (median of 3, a fresh data folder each).
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/reader_window_bench.mjs
import { IMAP_USER, startDovecot } from "../../tests/frontend/support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost } from "../../tests/frontend/support/host.mjs";

const ROUNDS = 9;
const ROAD_ROUNDS = 3;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const message = (subject, html, date = new Date()) =>
  [`From: Bob <bob@example.org>`, `To: ${IMAP_USER.email}`, `Subject: ${subject}`, `Date: ${date.toUTCString()}`, `Message-ID: <${subject.replace(/\W/g, "")}@bench.test>`, "Content-Type: text/html; charset=utf-8", "", html, ""].join("\r\n");

function bigHtml(bytes) {
  let html = "<html><body>";
  for (let i = 0; html.length < bytes; i++)
    html += `<table width="100%"><tr><td style="padding:12px;color:#333"><h2>Abschnitt ${i}</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p><a href="https://example.org/${i}">Mehr</a><img src="https://cdn.example.org/${i}.png" width="200" height="80"></td></tr></table>`;
  return html + "</body></html>";
}

async function waitFor(check) {
  for (;;) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const dovecot = await startDovecot();
const browser = await launchBrowser();
try {
  // The main window opens its newest message by itself: a small one, so that the click
  // on the big one draws it afresh.
  await dovecot.imap(async (s) => {
    await s.append("INBOX", message("Grosse Nachricht", bigHtml(200 * 1024), new Date(Date.now() - 3_600_000)));
    await s.append("INBOX", message("Kleine Nachricht", "<p>Kurz und klein.</p>"));
  });
  const host = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
  try {
    const setup = await openWindow(browser, host, "main", { app: false });
    await loadRuntime(setup);
    const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), dovecot.accountInput());
    let id = null;
    await waitFor(async () => {
      id = await setup.evaluate(async (accountId) => {
        const { DesktopApi } = window.runtime;
        const inbox = (await DesktopApi.listFolders(accountId)).find((f) => f.specialUse === "inbox");
        if (!inbox) return null;
        const rows = await DesktopApi.listMessages({ folderId: inbox.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 10, offset: 0 });
        return rows.length === 2 ? rows.find((r) => r.subject === "Grosse Nachricht").id : null;
      }, account.id);
      return id !== null;
    });
    // The page's clock at the first frame whose body host's shadow root holds the message's text.
    const drawnAt = (hostId) => (document.getElementById(hostId)?.shadowRoot?.textContent ?? "").includes("Abschnitt 1") && performance.now();
    const whenDrawn = async (page, hostId) => (await page.waitForFunction(drawnAt, hostId, { polling: "raf" })).jsonValue();
    const floor = [];
    const reader = [];
    for (let round = 0; round < ROUNDS; round++) {
      const main = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
      await main.waitForFunction(() => (document.getElementById("emailBodyHost")?.shadowRoot?.textContent ?? "").includes("Kurz und klein"));
      const clicked = await main.evaluate((messageId) => {
        document.querySelector(`#messageList [data-msg-id="${CSS.escape(messageId)}"]`).click();
        return performance.now();
      }, id);
      floor.push((await whenDrawn(main, "emailBodyHost")) - clicked);
      await main.context().close();
      const page = await openWindow(browser, host, `reader-${round.toString(16).padStart(8, "0")}`, { page: `reader.html?id=${encodeURIComponent(id)}`, boundMessageId: id });
      reader.push(await whenDrawn(page, "readerEmailBodyHost"));
      await page.context().close();
    }
    console.log(`reader window, page load to a drawn 200 KB HTML message: median ${median(reader).toFixed(1)} ms (floor: the main window's reading pane, click to drawn body, ${median(floor).toFixed(1)} ms)`);
  } finally {
    await host.close();
  }

  await dovecot.imap(async (s) => {
    for (let i = 0; i < 1_000; i++) await s.append("INBOX", message(`Nachricht ${i}`, `<p>Inhalt ${i}</p>`));
  });
  const road = [];
  for (let round = 0; round < ROAD_ROUNDS; round++) {
    const fresh = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
    try {
      const page = await openWindow(browser, fresh, "main", { context: { viewport: { width: 1340, height: 860 } } });
      await page.waitForSelector("#wizAccountForm");
      await page.selectOption("#wizKind", "imap_smtp");
      for (const [id, value] of [["#wizEmail", IMAP_USER.email], ["#wizPass", IMAP_USER.password], ["#wizImapHost", "127.0.0.1"], ["#wizImapPort", String(dovecot.port)], ["#wizSmtpPort", "1"]]) await page.fill(id, value);
      const start = await page.evaluate(() => performance.now());
      await page.click("#btnWizConnect");
      await page.waitForSelector("#messageList [data-msg-id]", { timeout: 600_000 });
      road.push((await page.evaluate(() => performance.now())) - start);
      await page.context().close();
    } finally {
      await fresh.close();
    }
  }
  console.log(`wizard submit to the first inbox row, 1,000 messages on Dovecot: median ${median(road).toFixed(0)} ms (runs: ${road.map((t) => t.toFixed(0)).join(", ")})`);
} finally {
  await browser.close();
  await dovecot.close();
}
