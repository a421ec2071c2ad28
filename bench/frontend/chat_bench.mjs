// Chat and team-inbox figures in Debian's chromium against brivant-headless --serve and
// the stand-in collaboration server (not run by the tests): a scroll through a channel
// of 20,000 messages, one step per frame with frames unpaced (p95 frame time and the most
// rows ever in the page), and the time from the rail click until the chat feed of a
// 60-message channel (or the team inbox's detail) is drawn, median of 7 fresh windows,
// next to the same requests made bare through bv_api_request in the same run (the floor).
//   BRIVANT_BUILD_DIR=<build> node bench/frontend/chat_bench.mjs
import { startCollabServer } from "../../tests/frontend/support/collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed } from "../../tests/frontend/support/host.mjs";
import { median, p95 } from "./mail_bench_setup.mjs";
import { scrollFrameGaps } from "./frame_gaps.mjs";

const ROUNDS = 7;

const server = await startCollabServer();
const host = await startHost();
const browser = await launchBrowser({ unpaced: true });
try {
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  const account = await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  const { chat, teamInbox } = server;
  chat.addChannel({ id: "ch-sixty", name: "sechzig" });
  for (let i = 0; i < 60; i++) chat.addMessage("ch-sixty", { body: `Nachricht ${i} mit **etwas** Text`, createdAtUtc: new Date(Date.UTC(2026, 0, 1, 8, i)).toISOString() });
  teamInbox.addMailbox({ mailboxId: "mb", displayName: "Support" });
  for (let i = 0; i < 40; i++)
    teamInbox.addThread({ mailboxId: "mb", threadKey: `t${i}`, subject: `Vorgang ${i}`, fromAddress: "k@example.net", notes: i === 0 ? [{ id: "n", body: "Notiz", authorName: "Ben" }] : [] });

  const openTab = async (tab, ready) => {
    await host.clearCalls();
    const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1400, height: 900 } } });
    await subscribed(host, "chat:updated");
    const took = await page.evaluate(
      ([t, sel]) =>
        new Promise((resolve) => {
          const began = performance.now();
          document.querySelector(`#appRail [data-tab="${t}"]`).click();
          const check = () => (document.querySelector(sel) ? resolve(performance.now() - began) : requestAnimationFrame(check));
          check();
        }),
      [tab, ready],
    );
    // The floor: the same requests, bare, from the same window.
    const bare = await page.evaluate(async ([t, id]) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      const ask = (path) => DesktopApi.bvApiRequest(id, "GET", path, null);
      const began = performance.now();
      if (t === "chat") {
        await Promise.all([ask("/api/mail/chat/channels"), ask("/api/mail/chat/members?limit=150"), ask("/api/mail/chat/presence")]);
        await ask("/api/mail/chat/channels/ch-sixty/messages?limit=60");
      } else {
        await ask("/api/mail/team-inbox/mailboxes");
        await ask("/api/mail/team-inbox/threads?mailboxId=mb");
        await ask("/api/mail/team-inbox/threads/t0?mailboxId=mb");
      }
      return performance.now() - began;
    }, [tab, account.id]);
    await page.context().close();
    return [took, bare];
  };
  for (const [tab, ready, what] of [
    ["chat", "#chatFeed .bv-chat-msg:nth-child(60)", "chat tab on a 60-message channel"],
    ["teaminbox", ".bv-ti-note-card", "team inbox with a selected conversation"],
  ]) {
    const view = [];
    const floor = [];
    for (let round = 0; round < ROUNDS; round++) {
      const [took, bare] = await openTab(tab, ready);
      view.push(took);
      floor.push(bare);
    }
    const ratio = median(view) / median(floor);
    console.log(`${what}, rail click to drawn: median ${median(view).toFixed(1)} ms; the same requests bare: ${median(floor).toFixed(1)} ms; ratio ${ratio.toFixed(2)} (target <= 1.3)`);
  }

  chat.channels = [];
  chat.addChannel({ id: "ch-big", name: "gross" });
  chat.seedMany("ch-big", 20_000);
  await host.clearCalls();
  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await subscribed(host, "chat:updated");
  await page.click('#appRail [data-tab="chat"]');
  await page.click('[data-chat-ch="ch-big"]');
  await page.waitForSelector('#chatFeed[data-virtual] [data-msg-id="bulk-19999"]', { timeout: 120_000 });
  const scroll = await scrollFrameGaps(page, "chatFeed", "[data-msg-id]");
  console.log(`scroll through 20,000 messages: ${scroll.steps} frames, p95 ${p95(scroll.gaps).toFixed(1)} ms (target < 16 ms), median ${median(scroll.gaps).toFixed(1)} ms; at most ${scroll.most} rows in the page`);
  await page.context().close();
} finally {
  await browser.close();
  await host.close();
  await server.close();
}
