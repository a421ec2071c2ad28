// Figures of the command palette, the design dialog and the mail power tools in Debian's
// chromium (frames unpaced) against brivant-headless --serve, with 10,000 messages in the
// store through the core's mbox import and a server account on the route-table stand-in:
// - the palette per keystroke, from the end of its 80 ms wait until the list is drawn
//   (full-text hits through search_messages and the fixed rows);
// - the row matcher alone over 10,000 rows per keystroke;
// - the two-letter query's round next to the bare search_messages call (the floor);
// - the design dialog's frames while its 66 wallpaper tiles scroll, and the catalogue's
//   CSS built once;
// - the structured server search from submit until the rows are drawn, and the phishing
//   dialog from click until drawn, each next to the bare bv_api_request of its path.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/power_tools_bench.mjs
import { startCollabServer } from "../../tests/frontend/support/collab_server.mjs";
import { loadRuntime, openWindow, waitFor } from "../../tests/frontend/support/host.mjs";
import { median, p95, startMailBench } from "./mail_bench_setup.mjs";

const STORE = 10_000;
const bench = await startMailBench();
const server = await startCollabServer();
try {
  const account = await bench.api("addAccount", bench.dovecot.accountInput());
  await bench.waitForInbox(account.id, 0);
  await bench.importStore(account.id, STORE);
  const items = Array.from({ length: 50 }, (_, i) => ({ id: `s${i}`, subject: `Server-Treffer ${i}`, from: `p${i}@example.org`, to: "anna@example.org", snippet: "Vorschau", seen: i % 2 === 0 }));
  server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }] });
  server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
  server.route("GET", "/api/mail/messages/srv-1", { json: { subject: "Server-Nachricht", from: "eve@example.org", to: "anna@example.org", textBody: "Hallo." } });
  server.route("GET", "/api/mail/search", { json: { items } });
  server.route("POST", "/api/mail/messages/srv-1/phishing-check", {
    json: { verdict: "suspicious", score: 3.1, auth: { spf: "pass", dkim: "fail" }, findings: Array.from({ length: 12 }, (_, i) => ({ severity: "medium", title: `Regel ${i}`, detail: "Hinweis", points: 0.5 })), linkDomains: ["a.example", "b.example"] },
  });
  const other = await bench.api("addAccount", server.accountInput());
  await waitFor(async () => (await bench.api("listFolders", other.id)).length > 0, "the server account's folders", 120);

  // The palette: the 80 ms timer's end is marked by a wrapped setTimeout, the draw by a
  // mutation of the result list.
  const page = await openWindow(bench.browser, bench.host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await page.waitForSelector("#folderTree [data-folder-id]");
  await loadRuntime(page);
  await page.evaluate(() => {
    const plain = window.setTimeout.bind(window);
    window.setTimeout = (fn, ms, ...rest) => plain(ms === 80 ? () => ((window.__fired = performance.now()), fn()) : fn, ms, ...rest);
  });
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#cmdPaletteInput");
  const keystroke = (text) =>
    page.evaluate(
      (t) =>
        new Promise((resolve) => {
          const list = document.getElementById("cmdPaletteResults");
          const input = document.getElementById("cmdPaletteInput");
          new MutationObserver((_, observer) => {
            observer.disconnect();
            resolve(performance.now() - window.__fired);
          }).observe(list, { childList: true });
          input.value = t;
          input.dispatchEvent(new Event("input", { bubbles: true }));
        }),
      text,
    );
  const typed = [];
  for (let round = 0; round < 8; round++) for (const t of ["Na", "Nac", "Nach", "Nachr", "Nachricht", `Nachricht ${round}`, `Nachricht ${round}1`]) typed.push(await keystroke(t));
  const twoLetters = [];
  const floor = [];
  for (let round = 0; round < 25; round++) {
    twoLetters.push(await keystroke(round % 2 ? "Na" : "Te"));
    await keystroke("x");
    floor.push(
      await page.evaluate(async (t) => {
        const start = performance.now();
        await window.runtime.DesktopApi.searchMessages(t, 6);
        return performance.now() - start;
      }, round % 2 ? "Na" : "Te"),
    );
  }
  const matcher = await page.evaluate(async () => {
    const { rowMatches } = await import("/assets/commandPalette.js");
    const rows = Array.from({ length: 10_000 }, (_, i) => ({ title: `Nachricht ${i} an das Team`, subtitle: `Sender ${i} · 12.03.26` }));
    const samples = [];
    for (let round = 0; round < 10; round++)
      for (const text of ["n", "na", "nac", "nach", "nachr", "nachricht", "nachricht 9", "nachricht 99", "sender 4", "team"]) {
        const start = performance.now();
        rows.filter((row) => rowMatches(row, text));
        samples.push(performance.now() - start);
      }
    return samples;
  });
  await page.keyboard.press("Escape");

  // The design dialog: the catalogue's CSS, then frames while its tile grid scrolls.
  const catalogue = await page.evaluate(async () => {
    const catalog = await import("/assets/wallpaperCatalog.js");
    const a = performance.now();
    const first = catalog.getAllWallpaperPresets();
    const b = performance.now();
    const second = catalog.getAllWallpaperPresets();
    const c = performance.now();
    return { firstMs: b - a, secondMs: c - b, same: first === second };
  });
  await page.click("#btnQuickDesign");
  await page.waitForSelector("#designModalBody .bv-wp-tile");
  const frames = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const grid = document.querySelector("#designModalBody .bv-wp-grid");
        const times = [];
        let last = performance.now();
        let step = 0;
        const tick = (now) => {
          times.push(now - last);
          last = now;
          step += 1;
          grid.scrollTop = (step * 7) % (grid.scrollHeight - grid.clientHeight + 1);
          if (step < 240) requestAnimationFrame(tick);
          else resolve(times.slice(5));
        };
        requestAnimationFrame(tick);
      }),
  );
  await page.keyboard.press("Escape");

  // The structured server search and the phishing dialog beside their bare requests.
  const searchPath = "/api/mail/search?q=Server";
  const rounds = { search: [], searchFloor: [], phishing: [], phishingFloor: [] };
  const bare = (method, path) =>
    page.evaluate(
      async ([id, m, p]) => {
        const start = performance.now();
        await window.runtime.DesktopApi.bvApiRequest(id, m, p, m === "POST" ? {} : null);
        return performance.now() - start;
      },
      [other.id, method, path],
    );
  const srv = (await bench.api("listMessages", { folderId: null, unifiedInbox: true, filter: "all", sort: "date_desc", limit: 50, offset: 0 })).find((m) => m.accountId === other.id);
  for (let round = 0; round < 15; round++) {
    await page.click("#btnSearchFilters");
    await page.waitForSelector("#bvGenericOverlay #ssQuery");
    await page.fill("#bvGenericOverlay #ssQuery", "Server");
    rounds.search.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const title = document.getElementById("activeFolderTitle");
            title.textContent = "";
            const start = performance.now();
            new MutationObserver((_, observer) => {
              if (!title.textContent.startsWith("Server-Suche") && !title.textContent.startsWith("Server Search")) return;
              observer.disconnect();
              void document.getElementById("messageList").offsetHeight;
              resolve(performance.now() - start);
            }).observe(title, { childList: true, characterData: true, subtree: true });
            document.querySelector('#bvGenericOverlay button[type="submit"]').click();
          }),
      ),
    );
    rounds.searchFloor.push(await bare("GET", searchPath));
    rounds.phishing.push(
      await page.evaluate(async (summary) => {
        const { runServerPhishingCheck } = await import("/assets/mailPowerTools.js");
        const start = performance.now();
        await runServerPhishingCheck({ summary }, () => {});
        void document.getElementById("bvGenericOverlay").offsetHeight;
        const elapsed = performance.now() - start;
        document.getElementById("bvGenericOverlay").remove();
        return elapsed;
      }, srv),
    );
    rounds.phishingFloor.push(await bare("POST", "/api/mail/messages/srv-1/phishing-check?lang=de"));
  }

  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`palette per keystroke, ${STORE} messages, timer end to drawn: median ${ms(median(typed))}, p95 ${ms(p95(typed))} (target p95 under 8 ms)`);
  console.log(`row matcher over 10,000 rows per keystroke: median ${ms(median(matcher))}, p95 ${ms(p95(matcher))} (target p95 under 8 ms)`);
  console.log(`two-letter round ${ms(median(twoLetters))} vs bare search_messages ${ms(median(floor))}: ratio ${(median(twoLetters) / median(floor)).toFixed(2)} (target ≤ 1.3)`);
  console.log(`catalogue CSS: first call ${ms(catalogue.firstMs)}, second ${ms(catalogue.secondMs)}, same list ${catalogue.same}`);
  console.log(`design dialog, 66 tiles scrolling: frame median ${ms(median(frames))}, p95 ${ms(p95(frames))} (target p95 under 16 ms)`);
  console.log(`structured server search ${ms(median(rounds.search))} vs bare request ${ms(median(rounds.searchFloor))}: ratio ${(median(rounds.search) / median(rounds.searchFloor)).toFixed(2)} (target ≤ 1.3)`);
  console.log(`phishing dialog ${ms(median(rounds.phishing))} vs bare request ${ms(median(rounds.phishingFloor))}: ratio ${(median(rounds.phishing) / median(rounds.phishingFloor)).toFixed(2)} (target ≤ 1.3)`);
} finally {
  await server.close();
  await bench.close();
}
