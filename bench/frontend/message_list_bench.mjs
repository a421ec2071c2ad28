// Figures of the message list and the folder tree in Debian's chromium against
// brivant-headless --serve, with 10,000 messages imported through the core into an IMAP
// account on a loopback Dovecot: the first page from the click to the drawn list and the
// bare redraw of it, then a scripted scroll through all 10,000 cards (frame times, with
// frames unpaced so that each is what it cost, and the most rows ever in the page, half a
// pane per frame), and renderFolderTree over 500 folders.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/message_list_bench.mjs
import { median, p95, startMailBench } from "./mail_bench_setup.mjs";

const COUNT = 10_000;
const ROUNDS = 5;

const bench = await startMailBench();
try {
  const account = await bench.api("addAccount", bench.dovecot.accountInput());
  const store = await bench.importStore(account.id, COUNT);

  const page = await bench.mainWindow();
  await page.waitForSelector(`[data-folder-id="${store.id}"]`);

  const firstPage = [];
  const redraw = [];
  for (let round = 0; round < ROUNDS; round++) {
    firstPage.push(
      await page.evaluate(async (id) => {
        const { state } = await import("/assets/main.js");
        state.messages = [];
        const started = performance.now();
        document.querySelector(`[data-folder-id="${id}"]`).click();
        await new Promise((resolve) => {
          const check = () => (document.getElementById("activeFolderCount").textContent === "200+" && state.messages.length === 200 ? resolve() : requestAnimationFrame(check));
          check();
        });
        return performance.now() - started;
      }, store.id),
    );
    redraw.push(
      await page.evaluate(async () => {
        const { renderMessageList } = await import("/assets/messageList.js");
        const started = performance.now();
        renderMessageList();
        return performance.now() - started;
      }),
    );
  }

  // Every page loaded, then a scroll through all cards, one step per frame.
  await page.evaluate(async () => {
    const { state } = await import("/assets/main.js");
    while (state.hasMoreMessages) {
      const before = state.messages.length;
      document.getElementById("btnLoadMoreMsgs").click();
      await new Promise((resolve) => {
        // The last full page is followed by an empty one that ends the paging.
        const check = () => (state.messages.length > before || !state.hasMoreMessages ? resolve() : setTimeout(check, 5));
        check();
      });
    }
  });
  const scroll = await page.evaluate(async () => {
    const list = document.getElementById("messageList");
    const gaps = [];
    let most = 0;
    let last = performance.now();
    list.scrollTop = 0;
    while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
      list.scrollTop += 480;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
      most = Math.max(most, list.querySelectorAll("[data-msg-id]").length);
    }
    // The window: the cards the viewport cuts, a partial one at each edge.
    return { gaps: gaps.slice(1), most, rows: (await import("/assets/main.js")).state.messages.length, visible: Math.ceil(list.clientHeight / 96) + 1 };
  });

  // The tree over 500 folders of one account: 50 top-level folders with nine children each.
  const tree = await page.evaluate(async (accountId) => {
    const { renderFolderTree, state } = await import("/assets/main.js");
    const folders = [];
    for (let i = 0; i < 50; i++) {
      folders.push({ id: `t${i}`, accountId, remoteId: `Top ${i}`, parentRemoteId: null, name: `Top ${i}`, specialUse: "custom", unreadCount: i, totalCount: 10, sortOrder: 0 });
      for (let j = 0; j < 9; j++)
        folders.push({ id: `t${i}-${j}`, accountId, remoteId: `Top ${i}/Sub ${j}`, parentRemoteId: `Top ${i}`, name: `Top ${i}/Sub ${j}`, specialUse: "custom", unreadCount: j, totalCount: 5, sortOrder: 0 });
    }
    state.folders = folders;
    const times = [];
    for (let round = 0; round < 21; round++) {
      const started = performance.now();
      renderFolderTree();
      times.push(performance.now() - started);
    }
    return { times, drawn: document.querySelectorAll("#folderTree [data-folder-id]").length };
  }, account.id);

  console.log(
    JSON.stringify(
      {
        storedMessages: COUNT,
        firstPageClickToDrawnMs: Number(median(firstPage).toFixed(1)),
        firstPageRedrawMs: Number(median(redraw).toFixed(2)),
        scrolledRows: scroll.rows,
        scrollFrames: scroll.gaps.length,
        scrollFrameP95Ms: Number(p95(scroll.gaps).toFixed(2)),
        mostRowsInDom: scroll.most,
        windowPlus48: scroll.visible + 48,
        folderTree500DrawnFolders: tree.drawn,
        folderTree500MedianMs: Number(median(tree.times).toFixed(2)),
      },
      null,
      2,
    ),
  );
} finally {
  await bench.close();
}
