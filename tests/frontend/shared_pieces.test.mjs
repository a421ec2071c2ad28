// The shared pieces of the windows in a real page: dialogs that answer once, the file
// preview's choice of stage, the link check, List-Unsubscribe, the mini markdown and
// the column enhancer of generic tables.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

let shared;
const page = () =>
  (shared ??= openWindow(env.browser, env.host, "main", { app: false }).then(async (p) => {
    await p.evaluate(async () => {
      window.dialogs = await import("/assets/modalPrompt.js");
      window.preview = await import("/assets/preview.js");
      window.context = await import("/assets/context.js");
    });
    return p;
  }));

test("dialogs answer once; Enter with focusCancel declines unless OK has the focus", async () => {
  const p = await page();
  const answers = await p.evaluate(async () => {
    const { confirmDialog, promptDialog, formDialog } = window.dialogs;
    const key = (k) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    const out = [];
    let pending = confirmDialog({ title: "Löschen?", focusCancel: true });
    key("Enter");
    out.push(await pending);
    pending = confirmDialog({ title: "Löschen?", focusCancel: true });
    document.getElementById("bvCfOk").focus();
    key("Enter");
    out.push(await pending);
    pending = confirmDialog({ title: "Ok?" });
    key("Enter");
    out.push(await pending);
    // A second confirmation answers the first as declined; a late click changes nothing.
    const first = confirmDialog({ title: "eins" });
    const okOfFirst = document.getElementById("bvCfOk");
    const second = confirmDialog({ title: "zwei" });
    okOfFirst.click();
    out.push(await first);
    document.getElementById("bvCfOk").click();
    out.push(await second, document.querySelectorAll("#bvConfirmOverlay").length);
    // Prompt: the value unchanged on submit, null on Escape; the form answers by field id.
    pending = promptDialog({ title: "Name", defaultValue: "  Alt  " });
    document.getElementById("bvPrForm").requestSubmit();
    out.push(await pending);
    pending = promptDialog({ title: "Name" });
    key("Escape");
    out.push(await pending);
    pending = formDialog({ title: "Ordner", fields: [{ id: "name", defaultValue: "A" }, { id: "color", defaultValue: "#fff" }] });
    document.querySelector('[data-mf="color"]').value = "#000";
    document.getElementById("bvPrForm").requestSubmit();
    out.push(await pending);
    out.push(document.getElementById("bvPromptOverlay"));
    return out;
  });
  assert.deepEqual(answers, [false, true, true, false, true, 0, "  Alt  ", null, { name: "A", color: "#000" }, null]);
});

test("the preview shows raster images and signed PDFs in blobs, everything else as text", async () => {
  const p = await page();
  const stages = await p.evaluate(() => {
    const { openFilePreview, closeFilePreview, canPreviewFile } = window.preview;
    const b64 = (text) => btoa(text);
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
    const svg = b64('<svg xmlns="http://www.w3.org/2000/svg"><script>parent.owned=1</script></svg>');
    const files = [
      { fileName: "bild.png", contentType: "image/png", base64: png },
      { fileName: "scan", contentType: "image/jpeg", base64: png },
      { fileName: "r.pdf", contentType: "application/pdf", base64: b64("%PDF-1.4\n%%EOF") },
      { fileName: "r.pdf", contentType: "application/pdf", base64: b64("<html>kein PDF</html>") },
      { fileName: "logo.svg", contentType: "image/svg+xml", base64: svg },
      { fileName: "bild.png", contentType: "text/html", base64: b64("<b>x</b>") },
      { fileName: "kaputt.txt", contentType: "", base64: "%%%" },
    ];
    const seen = files.map((file) => {
      openFilePreview(file);
      const overlay = document.getElementById("filePreviewOverlay");
      const img = overlay.querySelector(".bv-preview-img");
      const frame = overlay.querySelector(".bv-preview-pdf");
      const text = overlay.querySelector(".bv-preview-text");
      return [img ? "img" : frame ? "pdf" : "text", (img?.src ?? frame?.src ?? "").slice(0, 5), text?.textContent ?? null, overlay.querySelector(".bv-tag").textContent];
    });
    closeFilePreview();
    const closed = document.getElementById("filePreviewOverlay");
    return {
      seen,
      closed: [closed.classList.contains("hidden"), closed.childElementCount],
      can: [["a.svg", "image/png"], ["a", "image/svg+xml"], ["a.ics", ""], ["a.exe", "application/x-msdownload"], ["a", "application/json"]].map(([n, t]) => canPreviewFile(n, t)),
      owned: window.owned ?? null,
    };
  });
  assert.deepEqual(stages.seen, [
    ["img", "blob:", null, "image/png"],
    ["img", "blob:", null, "image/jpeg"],
    ["pdf", "blob:", null, "application/pdf"],
    ["text", "", "<html>kein PDF</html>", "application/pdf"],
    ["text", "", '<svg xmlns="http://www.w3.org/2000/svg"><script>parent.owned=1</script></svg>', "image/svg+xml"],
    ["img", "blob:", null, "text/html"],
    ["text", "", "", "application/octet-stream"],
  ]);
  assert.deepEqual(stages.closed, [true, 0]);
  assert.deepEqual(stages.can, [false, false, true, false, true]);
  assert.equal(stages.owned, null);
});

test("the link check: look-alike texts, IPs with user info, punycode and plain HTTP", async () => {
  const p = await page();
  const analysis = await p.evaluate(() =>
    window.preview.analyzeLinks(`
      <a href="https://konto.example.com/login">www.example.com</a>
      <a href="https://evil.example.net/">https://www.paypal.com/signin</a>
      <a href="http://user:pw@192.168.0.1/x">Rechnung</a>
      <a href="https://xn--pypal-4ve.com/">Zahlung</a>
      <a href="http://news.example.org/">Newsletter</a>
      <a href="https://evil.example.net/">https://www.paypal.com/signin</a>
      <a href="https://files.example.org/a">bericht.pdf</a>
      <a href="#top">oben</a><a href="mailto:a@b.c">Mail</a><a href="/relativ">rel</a>`),
  );
  const rows = analysis.links.map((l) => [l.host, l.severity, l.warnings.length]);
  assert.deepEqual(rows, [
    ["evil.example.net", "danger", 1],
    ["192.168.0.1", "danger", 3],
    ["xn--pypal-4ve.com", "danger", 1],
    ["news.example.org", "warn", 1],
    ["konto.example.com", "ok", 0],
    ["files.example.org", "ok", 0],
  ]);
  assert.equal(analysis.links[0].warnings[0], 'Link-Text zeigt "www.paypal.com", Ziel ist aber "evil.example.net"!');
  assert.deepEqual([analysis.dangerCount, analysis.warnCount], [3, 1]);
  // User info and the IP target are two warnings beside the plain-HTTP one.
  assert.deepEqual(analysis.links[1].warnings.slice(0, 2), [
    "Enthält Benutzerinfo (@) vor dem Hostnamen (Phishing-Technik)",
    "Verweist direkt auf eine IP-Adresse statt auf eine Domain",
  ]);

  // The dialog escapes what the mail said.
  const dialog = await p.evaluate(() => {
    window.preview.openLinkShieldDialog(window.preview.analyzeLinks('<a href="https://a.example/"><img src=x onerror=alert(1)>&lt;b&gt;fett</a>'), () => {});
    const overlay = document.getElementById("bvGenericOverlay");
    return [overlay.querySelector("h2").textContent, overlay.querySelectorAll(".bv-linkshield-row img, .bv-linkshield-row b").length, overlay.querySelector(".bv-alert-info") !== null];
  });
  assert.deepEqual(dialog, ["Link-Shield Analyse (1 Links)", 0, true]);
});

test("List-Unsubscribe over folded lines; markdown keeps outside text inert", async () => {
  const p = await page();
  const answers = await p.evaluate(() => {
    const { parseListUnsubscribe } = window.preview;
    const { miniMarkdown } = window.context;
    return [
      parseListUnsubscribe("Subject: x\r\nList-Unsubscribe: <mailto:off@example.org?subject=stop>,\r\n <https://example.org/u?id=1>\r\nX: y"),
      parseListUnsubscribe("list-unsubscribe: <http://example.org/u>"),
      parseListUnsubscribe("List-Unsubscribe: <HTTPS://EXAMPLE.ORG/U>, <http://a>"),
      parseListUnsubscribe(""),
      miniMarkdown("**Neu:** `npm i` <img src=x> siehe https://example.org/a?b=1&c=2\nEnde"),
    ];
  });
  assert.deepEqual(answers.slice(0, 4), [
    { httpsUrl: "https://example.org/u?id=1", mailtoUrl: "mailto:off@example.org?subject=stop" },
    null,
    { httpsUrl: "HTTPS://EXAMPLE.ORG/U" },
    null,
  ]);
  assert.equal(
    answers[4],
    '<strong>Neu:</strong> <code class="bv-inline-code">npm i</code> &lt;img src=x&gt; siehe ' +
      '<a class="bv-ext-link" href="#" data-ext-url="https://example.org/a?b=1&amp;c=2">https://example.org/a?b=1&amp;c=2</a><br />Ende',
  );
});

test("generic tables: a stored order is applied only when it names the same columns; widths clamp", async () => {
  await env.host.clearCalls();
  const main = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "encryption:changed");
  const table = `<table class="bv-table" data-bv-table="t1"><thead><tr><th><input type="checkbox"></th><th>Name</th><th>Größe</th><th>Datum</th></tr></thead>
    <tbody><tr><td>x</td><td>a</td><td>1</td><td>heute</td></tr><tr><td colspan="4">Summe</td></tr></tbody></table>`;
  const headers = () => main.evaluate(() => [...document.querySelectorAll("#host th")].map((th) => th.dataset.bvColId + ":" + th.textContent));
  const insert = (stored) =>
    main.evaluate(
      async ([markup, stored]) => {
        document.getElementById("host")?.remove();
        if (stored) localStorage.setItem("bv_tbl_cols_v1:t1", JSON.stringify(stored));
        else localStorage.removeItem("bv_tbl_cols_v1:t1");
        const host = document.createElement("div");
        host.id = "host";
        host.style.cssText = "position:fixed;left:0;top:0;width:600px;z-index:999;background:#fff";
        host.innerHTML = markup;
        document.body.append(host);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return document.querySelector("#host table").dataset.bvColsEnhanced;
      },
      [table, stored],
    );
  assert.equal(await insert({ order: ["c0", "c3", "c1", "zz"], widths: {} }), "1");
  assert.deepEqual(await headers(), ["c0:", "c1:Name", "c2:Größe", "c3:Datum"]);
  await insert({ order: ["c0", "c3", "c1", "c2"], widths: { c1: 20, c2: 120 } });
  assert.deepEqual(await headers(), ["c0:", "c3:Datum", "c1:Name", "c2:Größe"]);
  const layout = await main.evaluate(() => ({
    body: [...document.querySelector("#host tbody tr").cells].map((c) => c.textContent),
    spanning: document.querySelectorAll("#host tbody tr")[1].cells.length,
    widths: [...document.querySelectorAll("#host th")].map((th) => th.style.width),
    fixed: document.querySelector("#host table").style.tableLayout,
    locked: document.querySelector("#host th").dataset.colLock,
  }));
  assert.deepEqual(layout, { body: ["x", "heute", "a", "1"], spanning: 1, widths: ["", "", "", "120px"], fixed: "fixed", locked: "1" });

  // Dragging the edge right of "Datum" far out stops at 680 px and is stored; a header
  // click right after the drag does not reach the table.
  await main.evaluate(() => document.querySelector("#host thead").addEventListener("click", () => (window.headerClicks = (window.headerClicks ?? 0) + 1)));
  const edge = await main.evaluate(() => document.querySelectorAll("#host th")[1].getBoundingClientRect().right);
  await main.mouse.move(edge, 12);
  await main.mouse.down();
  await main.mouse.move(edge + 900, 12, { steps: 5 });
  await main.mouse.up();
  const clickHeader = () =>
    main.evaluate(() => {
      document.querySelector("#host th:nth-child(3)").click();
      return window.headerClicks ?? 0;
    });
  assert.equal(await clickHeader(), 0);
  assert.equal(await main.evaluate(() => JSON.parse(localStorage.getItem("bv_tbl_cols_v1:t1")).widths.c3), 680);
  await main.waitForTimeout(300);
  assert.equal(await clickHeader(), 1, "later clicks reach the header again");
  await main.context().close();
});
