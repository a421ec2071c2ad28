// The unified inbox's first page in Debian's chromium against brivant-headless --serve:
// three IMAP accounts on a loopback Dovecot with 2,000 inbox messages each (imported
// through the core and moved into the inbox there: the core's sync keeps only the newest
// 80 of an inbox), and a server account of the route-table stand-in whose unified answer
// holds 150 shared rows from three shared mailboxes. Measured from the click on the entry to the
// drawn list (the core's unified page of 200, the server's answer through the proxy, the
// merge, the client sort and the drawing), median of 21; next to it the two requests
// alone, the floor.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/unified_inbox_bench.mjs
import { IMAP_USER, SECOND_IMAP_USER } from "../../tests/frontend/support/dovecot.mjs";
import { startCollabServer } from "../../tests/frontend/support/collab_server.mjs";
import { median, startMailBench } from "./mail_bench_setup.mjs";

const PER_ACCOUNT = 2_000;
const SHARED = 150;
const ROUNDS = 21;
const USERS = [IMAP_USER, SECOND_IMAP_USER, { name: "Carol", email: "carol@example.test", password: "carol-secret" }];
const UNIFIED_PATH = "/api/mail/unified-inbox?limit=150&includeExcluded=true&filter=all";

const sharedAnswer = () => {
  const sources = ["vertrieb", "support", "einkauf"].map((name, i) => ({ id: `mb-${name}`, isShared: true, label: `Team ${name}`, accountEmail: `${name}@example.org`, unseenCount: 10 + i }));
  const items = [];
  for (let i = 0; i < SHARED; i++) {
    const source = sources[i % sources.length];
    items.push({
      id: `shared-${i}`,
      sourceIsShared: true,
      sourceId: source.id,
      sourceAccount: source.accountEmail,
      sourceLabel: source.label,
      subject: `Geteilt ${i}`,
      fromName: `Kunde ${i}`,
      from: `k${i}@example.net`,
      snippet: `Vorschau ${i}`,
      receivedAtUtc: new Date(Date.UTC(2026, 5, 1) - i * 5_400_000).toISOString(),
      seen: i % 3 !== 0,
      sizeBytes: 2_000 + i,
    });
  }
  return { items, availableSources: sources };
};

const bench = await startMailBench({ users: USERS });
const server = await startCollabServer();
try {
  for (const user of USERS) {
    const account = await bench.api("addAccount", bench.dovecot.accountInput(user));
    await bench.waitForInbox(account.id, 0);
    const store = await bench.importStore(account.id, PER_ACCOUNT);
    const inbox = (await bench.api("listFolders", account.id)).find((f) => f.specialUse === "inbox");
    await bench.setup.evaluate(
      async ({ folderId, targetId }) => {
        const { DesktopApi } = window.runtime;
        const ids = (await DesktopApi.listMessages({ folderId, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 500, offset: 0 })).map((m) => m.id);
        for (let more = ids; more.length > 0; ) {
          await Promise.all(more.slice(0, 50).map((id) => DesktopApi.moveMessageToFolder(id, targetId)));
          more = more.slice(50);
          if (more.length === 0) more = (await DesktopApi.listMessages({ folderId, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 500, offset: 0 })).map((m) => m.id);
        }
      },
      { folderId: store.id, targetId: inbox.id },
    );
    await bench.waitForInbox(account.id, PER_ACCOUNT);
  }
  server.route("GET", UNIFIED_PATH, { json: sharedAnswer() });
  const serverAccount = await bench.api("addAccount", server.accountInput());

  const page = await bench.mainWindow();
  const expected = `${200 + SHARED}+`;
  await page.waitForFunction((count) => document.getElementById("activeFolderCount").textContent === count, expected, { timeout: 60_000 });

  const firstPage = [];
  for (let round = 0; round < ROUNDS; round++)
    firstPage.push(
      await page.evaluate(async (count) => {
        const { state } = await import("/assets/main.js");
        state.unifiedAllMessages = [];
        state.messages = [];
        document.getElementById("activeFolderCount").textContent = "";
        const started = performance.now();
        document.querySelector('#folderTree [data-unified="1"]').click();
        await new Promise((resolve) => {
          const check = () => (document.getElementById("activeFolderCount").textContent === count && document.querySelector("#messageList [data-msg-id]") ? resolve() : requestAnimationFrame(check));
          check();
        });
        return performance.now() - started;
      }, expected),
    );

  const floor = await page.evaluate(
    async ({ accountId, path, rounds }) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      const local = [];
      const shared = [];
      for (let i = 0; i < rounds; i++) {
        let started = performance.now();
        await DesktopApi.listMessages({ folderId: null, unifiedInbox: true, filter: "all", sort: "date_desc", limit: 200, offset: 0 });
        local.push(performance.now() - started);
        started = performance.now();
        await DesktopApi.bvApiRequest(accountId, "GET", path, null);
        shared.push(performance.now() - started);
      }
      return { local, shared };
    },
    { accountId: serverAccount.id, path: UNIFIED_PATH, rounds: ROUNDS },
  );
  const drawn = await page.evaluate(async () => ({ rows: (await import("/assets/main.js")).state.messages.length, inDom: document.querySelectorAll("#messageList [data-msg-id]").length }));

  console.log(
    JSON.stringify(
      {
        accounts: USERS.length,
        inboxMessagesPerAccount: PER_ACCOUNT,
        sharedRows: SHARED,
        firstPageRows: drawn.rows,
        firstPageRowsInDom: drawn.inDom,
        clickToDrawnMedianMs: Number(median(firstPage).toFixed(1)),
        floorLocalUnifiedPageMs: Number(median(floor.local).toFixed(1)),
        floorServerUnifiedRequestMs: Number(median(floor.shared).toFixed(1)),
      },
      null,
      2,
    ),
  );
} finally {
  await bench.close();
  await server.close();
}
