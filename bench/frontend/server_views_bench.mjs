// Figures of the files and planning tabs in Debian's chromium against
// brivant-headless --serve and the collaboration server fake's models: a scripted scroll
// through a folder of 10,000 files in list and in grid layout (frames unpaced, one step
// per frame; p95 frame time and the most rows or tiles ever in the page), one letter typed
// into the filter of that folder, and opening each tab from the rail click until its
// listing is drawn next to the same requests made bare through bv_api_request. The idle
// frames of the same page are printed as the floor of the frame figures.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/server_views_bench.mjs
import { startCollabServer } from "../../tests/frontend/support/collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed, waitFor } from "../../tests/frontend/support/host.mjs";
import { median, p95 } from "./mail_bench_setup.mjs";
import { scrollFrameGaps } from "./frame_gaps.mjs";

const COUNT = 10_000;
const ROUNDS = 15;

const server = await startCollabServer({ models: true });
const host = await startHost();
const browser = await launchBrowser({ unpaced: true });
try {
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  server.files.seedFolder("sp-personal", "/Viele", COUNT);
  for (let i = 0; i < 20; i++) server.planning.addPoll({ title: `Umfrage ${i}`, durationMinutes: 30, slots: [{ startUtc: "2026-03-11T09:00:00Z" }, { startUtc: "2026-03-11T13:00:00Z" }] });

  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await subscribed(host, "mail:updated");
  await page.click('#appRail [data-tab="files"]');
  await page.waitForSelector('#filesRows tr:has([title="Viele"])');
  await page.click('#filesRows tr:has([title="Viele"]) .bv-files-cell-size');
  await waitFor(async () => (await page.$$("#filesRows [data-file-row]")).length > 20, "the large folder");

  const scrollThrough = (selector) => scrollFrameGaps(page, "filesScroll", selector);
  // The frames of a page that draws nothing: the floor every frame gap here stands on.
  const idle = await page.evaluate(async () => {
    const gaps = [];
    let last = performance.now();
    for (let i = 0; i < 120; i++) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    return gaps.slice(1);
  });
  const list = await scrollThrough("#filesRows [data-file-row]");
  await page.click('[data-file-layout="grid"]');
  await page.waitForSelector(".bv-file-tile");
  const grid = await scrollThrough(".bv-file-tile");
  await page.click('[data-file-layout="list"]');
  await page.waitForSelector("#filesRows");

  // One letter typed and taken back, each followed by its frame.
  const typing = await page.evaluate(async () => {
    const input = document.getElementById("filesFilterInput");
    input.focus();
    const gaps = [];
    for (let i = 0; i < 40; i++) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const started = performance.now();
      input.value = i % 2 === 0 ? "7" : "";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((resolve) => requestAnimationFrame(resolve));
      gaps.push(performance.now() - started);
    }
    return gaps;
  });

  // Opening a tab from the rail click until its listing is drawn, next to the bare requests.
  const openTab = (tab, module, reset, drawn) =>
    page.evaluate(
      async ({ tab, module, reset, drawn }) => {
        (await import(module))[reset]();
        document.querySelector('#appRail [data-tab="mail"]').click();
        // What the tab drew before goes, so only this round's listing counts as drawn.
        document.getElementById(tab === "files" ? "tabFiles" : "tabWorkspace").replaceChildren();
        const started = performance.now();
        document.querySelector(`#appRail [data-tab="${tab}"]`).click();
        // Taken when the rows enter the page, not at the next frame, which the bare requests do not wait for either.
        await new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            if (!document.querySelector(drawn)) return;
            seen.disconnect();
            resolve();
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
        return performance.now() - started;
      },
      { tab, module, reset, drawn },
    );
  const bareFiles = () =>
    page.evaluate(async (id) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      const started = performance.now();
      const spaces = await DesktopApi.bvApiRequest(id, "GET", "/api/files/spaces", null);
      await DesktopApi.bvApiRequest(id, "GET", `/api/files/list?space=${encodeURIComponent(spaces.spaces[0].id)}&path=%2F`, null);
      return performance.now() - started;
    }, account.id);
  const barePolls = () =>
    page.evaluate(async (id) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      const started = performance.now();
      const polls = await DesktopApi.bvApiRequest(id, "GET", "/api/mail/meeting-polls", null);
      await DesktopApi.bvApiRequest(id, "GET", `/api/mail/meeting-polls/${encodeURIComponent(polls.polls[0].id)}`, null);
      return performance.now() - started;
    }, account.id);
  const filesView = [];
  const filesBare = [];
  const planningView = [];
  const planningBare = [];
  for (let round = 0; round < ROUNDS; round++) {
    filesView.push(await openTab("files", "/assets/files.js", "resetFilesView", "#filesRows [data-file-row]"));
    filesBare.push(await bareFiles());
    planningView.push(await openTab("workspace", "/assets/workspace.js", "resetWorkspaceView", "#mpDetail"));
    planningBare.push(await barePolls());
  }

  const ratio = (view, floor) => Number((median(view) / median(floor)).toFixed(2));
  console.log(
    JSON.stringify(
      {
        folderFiles: COUNT,
        idleFrameP95Ms: Number(p95(idle).toFixed(2)),
        listScrollFrames: list.gaps.length,
        listScrollFrameP95Ms: Number(p95(list.gaps).toFixed(2)),
        listMostRowsInDom: list.most,
        gridScrollFrames: grid.gaps.length,
        gridScrollFrameP95Ms: Number(p95(grid.gaps).toFixed(2)),
        gridMostTilesInDom: grid.most,
        filterLetterFrameP95Ms: Number(p95(typing).toFixed(2)),
        filesTabOpenMedianMs: Number(median(filesView).toFixed(1)),
        filesBareRequestsMedianMs: Number(median(filesBare).toFixed(1)),
        filesTabRatio: ratio(filesView, filesBare),
        planningTabOpenMedianMs: Number(median(planningView).toFixed(1)),
        planningBareRequestsMedianMs: Number(median(planningBare).toFixed(1)),
        planningTabRatio: ratio(planningView, planningBare),
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  await host.close();
  await server.close();
}
