// Figures of the theme engine in Debian's chromium against brivant-headless --serve:
// a full applyTheme, parseUiPrefs with and without its memo, and a light-to-dark
// switch of the main page filled with 500 folder rows and 200 message cards, style
// and layout forced. Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/theme_bench.mjs
import { launchBrowser, loadRuntime, openWindow, startHost } from "../../tests/frontend/support/host.mjs";

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await loadRuntime(page);

  const figures = await page.evaluate(() => {
    const rt = window.runtime;
    const median = (values) => {
      const sorted = [...values].sort((a, b) => a - b);
      return sorted[Math.floor(sorted.length / 2)];
    };
    // The page's clock is coarse: time batches and divide.
    const perCall = (batches, size, work) => {
      const samples = [];
      for (let b = 0; b < batches; b++) {
        const start = performance.now();
        for (let i = 0; i < size; i++) work(i);
        samples.push(((performance.now() - start) * 1000) / size);
      }
      return median(samples);
    };
    const prefs = JSON.stringify({
      bgStyle: "cards", railStyle: "pill", readingPaneLayout: "right", listDensity: "compact", folderDensity: "compact",
      hiddenRailTabs: ["chat", "files"], tableCols: ["flag", "from", "subject", "date"], tableColWidths: { from: 180, subject: 320 },
      unifiedInboxExcludedSources: Array.from({ length: 20 }, (_, i) => `Source${i}@Example.org`),
      customLabels: Array.from({ length: 12 }, (_, i) => ({ id: `l${i}`, name: `Label ${i}`, color: "#2563B0" })),
    });
    const settings = { theme: "light", accent: "custom:#0EA5E9", uiPrefsJson: prefs };
    const other = prefs.replace('"compact"', '"comfortable"');
    return {
      applyThemeFullUs: perCall(60, 200, () => rt.applyTheme(settings, true)),
      parseHitUs: perCall(30, 200000, () => rt.parseUiPrefs(prefs)),
      parseMissUs: perCall(60, 200, (i) => rt.parseUiPrefs(i % 2 ? prefs : other)),
    };
  });

  const switchMs = await page.evaluate(() => {
    const rt = window.runtime;
    const tree = document.getElementById("folderTree");
    const folders = Array.from({ length: 500 }, (_, i) =>
      `<div class="bv-tree-item${i === 0 ? " active" : ""}" style="--fd-depth: ${i % 3}"><span class="bv-ico"></span>` +
      `<span class="bv-tree-lbl">Folder ${i}</span><span class="bv-tree-count">${i % 17}</span></div>`).join("");
    tree.innerHTML = `<div class="bv-acc-group"><div class="bv-acc-header"><span class="bv-acc-dot"></span>a@example.org</div>${folders}</div>`;
    document.getElementById("messageList").innerHTML = Array.from({ length: 200 }, (_, i) =>
      `<div class="bv-msg-row${i % 3 ? "" : " unread"}"><span class="bv-avatar" style="background:${rt.avatarColor("s" + i)}">S${i % 10}</span>` +
      `<div class="bv-msg-main"><div class="bv-msg-top"><span class="bv-msg-from">Sender ${i}</span><span class="bv-msg-date">09:${String(i % 60).padStart(2, "0")}</span></div>` +
      `<div class="bv-msg-subject">Subject line number ${i}</div><div class="bv-msg-snippet">The first words of message ${i} as a snippet</div>` +
      `<div class="bv-msg-badges"><span class="bv-tag-unread"></span><span class="bv-lbl-pill">Kunde</span></div></div></div>`).join("");
    const samples = [];
    for (let i = 0; i < 41; i++) {
      const theme = i % 2 ? "light" : "dark";
      const start = performance.now();
      rt.applyTheme({ theme, accent: "brivant", uiPrefsJson: null }, true);
      void document.body.offsetHeight; // style and layout, forced
      getComputedStyle(document.querySelector(".bv-msg-row:last-child")).color;
      const elapsed = performance.now() - start;
      if (theme === "dark") samples.push(elapsed);
    }
    samples.sort((a, b) => a - b);
    return samples[Math.floor(samples.length / 2)];
  });

  console.log(`applyTheme full: median ${figures.applyThemeFullUs.toFixed(1)} µs per call (target under 1000 µs)`);
  console.log(`parseUiPrefs: memo hit ${(figures.parseHitUs * 1000).toFixed(1)} ns, miss ${figures.parseMissUs.toFixed(1)} µs per call`);
  console.log(`theme switch light→dark, 500 folders + 200 cards, style and layout forced: median ${switchMs.toFixed(2)} ms (target under 16 ms)`);
} finally {
  await browser.close();
  await host.close();
}
