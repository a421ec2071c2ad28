// Compose-window figures in Debian's chromium against brivant-headless --serve and
// Dovecot (not run by the tests): a reply to a 200 KB HTML message from page load to
// the quoted editor, median of 7, next to a blank compose window (the floor); and a
// dropped 25 MB file read into an attachment, its time and the peak JS heap sampled
// over CDP against the file size.
//   BRIVANT_BUILD_DIR=<build> node bench/frontend/compose_bench.mjs
import { startDovecot } from "../../tests/frontend/support/dovecot.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost } from "../../tests/frontend/support/host.mjs";

const ROUNDS = 7;
const MB = 1024 * 1024;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function htmlBody(bytes) {
  let body = "<html><body>";
  for (let i = 0; body.length < bytes; i++) {
    body += `<table width="100%" style="border-collapse: collapse"><tr><td style="padding: 8px; color: #333333"><h3>Abschnitt ${i}</h3><p>Lorem ipsum dolor sit amet, <a href="https://example.org/${i}">mehr</a> consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore.</p></td></tr></table>`;
  }
  return `${body}</body></html>`;
}

const dovecot = await startDovecot();
await dovecot.imap((s) =>
  s.append(
    "INBOX",
    ["From: Bob <bob@example.test>", "To: alice@example.test", "Subject: Gross", "Message-ID: <big@example.test>", "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8", "", htmlBody(200 * 1024), ""].join("\r\n"),
  ),
);
const host = await startHost({ env: { SSL_CERT_FILE: dovecot.caFile } });
const browser = await launchBrowser();
try {
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), dovecot.accountInput());
  let message;
  for (let i = 0; !message; i++) {
    if (i > 300) throw new Error("the message did not sync");
    await new Promise((resolve) => setTimeout(resolve, 100));
    message = await setup.evaluate(async (id) => {
      const api = window.runtime.DesktopApi;
      const inbox = (await api.listFolders(id)).find((f) => f.specialUse === "inbox");
      return inbox ? (await api.listMessages({ folderId: inbox.id, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 5, offset: 0 }))[0] : undefined;
    }, account.id);
  }

  const opened = async (label, query, boundMessageId, ready) => {
    const began = Date.now();
    const page = await openWindow(browser, host, label, { page: `compose.html?${new URLSearchParams(query)}`, boundMessageId });
    await page.waitForSelector(ready);
    const took = Date.now() - began;
    await page.context().close();
    return took;
  };
  const blank = [];
  const reply = [];
  for (let round = 0; round < ROUNDS; round++) {
    blank.push(await opened(`compose-b${round}`, { mode: "new" }, undefined, "#editor"));
    reply.push(await opened(`compose-r${round}`, { mode: "reply", replyTo: message.id }, message.id, "#editor blockquote"));
  }
  console.log(`reply to a 200 KB HTML message, load to editor ready: median ${median(reply)} ms (blank window, the floor: ${median(blank)} ms)`);

  const page = await openWindow(browser, host, "compose-drop", { page: "compose.html?mode=new" });
  await page.waitForSelector("#editor");
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const before = (await cdp.send("Runtime.getHeapUsage")).usedSize;
  let peak = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, (await cdp.send("Runtime.getHeapUsage")).usedSize);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  })();
  const millis = await page.evaluate(async (size) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(size)], "gross.bin"));
    const start = performance.now();
    document.getElementById("composeRoot").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    while (!document.querySelector("#attList .bv-att-pill")) await new Promise((resolve) => setTimeout(resolve, 5));
    return performance.now() - start;
  }, 25 * MB);
  sampling = false;
  await sampler;
  console.log(`25 MB file read into an attachment: ${Math.round(millis)} ms, peak JS heap +${((peak - before) / MB).toFixed(1)} MB over ${(before / MB).toFixed(1)} MB (${((peak - before) / (25 * MB)).toFixed(2)} x the file)`);
} finally {
  await browser.close();
  await host.close();
  await dovecot.close();
}
