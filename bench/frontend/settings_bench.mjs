// Figures of the settings tab and the support dialog in Debian's chromium against
// brivant-headless --serve (not run by the tests):
// - drawing the settings page from the start of its build to its laid-out page, next to
//   the bare parallel get_system_info, get_encryption_status and autostart calls (floor);
// - opening the support dialog until its form is drawn, with ten crash records and sixty
//   front-end errors stored, next to the bare diag_get_preview call (floor);
// - the frame times while 64 characters are typed into the master-password field, frames
//   unpaced so that each is what it cost (target: p95 under 16 ms), beside the same
//   page's frames without input.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/settings_bench.mjs
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser, openWindow, startHost, subscribed } from "../../tests/frontend/support/host.mjs";
import { startFrameGaps, stopFrameGaps } from "./frame_gaps.mjs";

const ROUNDS = 31;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

const host = await startHost();
const browser = await launchBrowser({ unpaced: true });
try {
  const crashes = path.join(host.dataDir, "crash-reports");
  await mkdir(crashes, { recursive: true });
  for (let i = 0; i < 10; i++) {
    const id = `crash-20261218-0${i}0000`;
    const record = { id, timestampUtc: `2026-12-18T0${i}:00:00.000+00:00`, appVersion: "1.2.17", os: "linux", arch: "x86_64", thread: "sync",
      location: `src/sync/imap_sync.cpp:${100 + i}:7`, message: `index ${i} out of range in the folder list`, backtrace: "#0 0x5581\n#1 0x5582\n".repeat(40) };
    await writeFile(path.join(crashes, `${id}.json`), JSON.stringify(record, null, 2));
  }
  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await subscribed(host, "encryption:changed");
  await page.waitForSelector("#accountModal:not(.hidden)");
  await page.click("#btnCloseAccountModal");
  await page.evaluate(async () => {
    for (let i = 0; i < 60; i++) await window.__bvHost.invoke("diag_record_frontend_error", { source: "window.error", message: `TypeError: x${i} is undefined`, detail: `main.js:${i}:1` });
    window.main = await import("/assets/main.js");
    window.settingsView = await import("/assets/settingsView.js");
    window.support = await import("/assets/supportDialogs.js");
    window.main.switchTab("settings");
  });
  await page.waitForSelector("#settingsNavList .bv-settings-nav-btn");

  const figures = await page.evaluate(async (rounds) => {
    const { DesktopApi } = await import("/assets/themeEngine.js");
    const root = document.getElementById("tabSettings");
    const timed = async (fn) => {
      const start = performance.now();
      await fn();
      return performance.now() - start;
    };
    const out = { settingsFloor: [], settingsDraw: [], supportFloor: [], supportOpen: [] };
    for (let i = 0; i < rounds; i++) {
      out.settingsFloor.push(await timed(() => Promise.all([DesktopApi.getSystemInfo(), DesktopApi.getEncryptionStatus(), DesktopApi.autostart.isEnabled()])));
      out.settingsDraw.push(
        await timed(async () => {
          await window.settingsView.renderSettingsPage(root);
          void root.getBoundingClientRect().height;
        }),
      );
      out.supportFloor.push(await timed(() => DesktopApi.diagGetPreview(true)));
      out.supportOpen.push(
        await timed(async () => {
          await window.support.openSupportReport(window.main.supportDialogOptions());
          void document.getElementById("srForm").getBoundingClientRect().height;
        }),
      );
      document.getElementById("bvSupportReportOverlay").remove();
    }
    return out;
  }, ROUNDS);

  // Typing into the master-password field with its meter re-rated on every key.
  await page.evaluate(() => {
    window.main.state.settingsCategory = "encryption";
    window.main.switchTab("settings");
  });
  await page.waitForSelector("#encNewPw");
  await page.focus("#encNewPw");
  // The same page's frames for a second with no input: what this machine gives anyway.
  await startFrameGaps(page);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1000)));
  const idle = await stopFrameGaps(page);
  await startFrameGaps(page);
  await page.keyboard.type("Tr0ub4dor&3-Korrekt-Pferd-Batterie-Heftklammer-2026!-Äpfel-Öl-Üb", { delay: 0 });
  const frames = await stopFrameGaps(page);
  const typed = await page.inputValue("#encNewPw");

  const ms = (values) => Number(median(values).toFixed(2));
  console.log(
    JSON.stringify(
      {
        settingsFloorMs: ms(figures.settingsFloor),
        settingsDrawMs: ms(figures.settingsDraw),
        settingsRatio: Number((median(figures.settingsDraw) / median(figures.settingsFloor)).toFixed(2)),
        supportFloorMs: ms(figures.supportFloor),
        supportOpenMs: ms(figures.supportOpen),
        supportRatio: Number((median(figures.supportOpen) / median(figures.supportFloor)).toFixed(2)),
        typedCharacters: Array.from(typed).length,
        typingFrames: frames.length,
        typingFrameP95Ms: Number(p95(frames).toFixed(2)),
        idleFrameP95Ms: Number(p95(idle).toFixed(2)),
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await host.close();
}
