// The folder tree's structure as a case table in a real page: which folders show, whose
// child each one is, their order and depth, and folder names as users read them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const folder = (id, name, extra = {}) => ({
  id,
  accountId: "a",
  remoteId: extra.remoteId ?? name,
  parentRemoteId: null,
  name,
  specialUse: "custom",
  unreadCount: 0,
  totalCount: 0,
  sortOrder: 0,
  ...extra,
});

// Each tree drawn as lines "depth name (aggregate unread)", depth first.
async function drawTrees(cases, language = "de") {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  return page.evaluate(
    async ([list, lang]) => {
      const rt = await import("/assets/themeEngine.js");
      await rt.setLanguage(lang);
      const { buildFolderTree } = await import("/assets/preview.js");
      const lines = (nodes) => nodes.flatMap((n) => [`${n.depth} ${n.leafName} (${n.aggregateUnread})`, ...lines(n.children)]);
      return list.map((folders) => lines(buildFolderTree(folders)));
    },
    [cases, language],
  );
}

test("which folders show, their parents, order and depth", async () => {
  const chain = Array.from({ length: 8 }, (_, i) =>
    folder(`c${i}`, `L${i}`, { remoteId: `r${i}`, parentRemoteId: i === 0 ? null : `r${i - 1}` }),
  );
  const cases = [
    // Special uses first in their rank, then sort order, then names ignoring case and accents.
    [
      folder("z", "zeta"),
      folder("t", "Trash", { specialUse: "trash" }),
      folder("e", "Élan"),
      folder("i", "INBOX", { specialUse: "inbox", unreadCount: 3 }),
      folder("s", "Sent", { specialUse: "sent" }),
      folder("d", "Drafts", { specialUse: "drafts" }),
      folder("a", "alpha", { sortOrder: 2 }),
      folder("j", "Junk", { specialUse: "junk" }),
      folder("r", "Archive", { specialUse: "archive" }),
    ],
    // A path parent without a parent id; a parent id equal to the own id is a root.
    [folder("p", "Archiv 2019"), folder("q", "Archiv 2019/Q1", { unreadCount: 4 }), folder("self", "Self", { parentRemoteId: "Self" })],
    // A cycle: each drawn once.
    [folder("x", "X", { parentRemoteId: "Y" }), folder("y", "Y", { parentRemoteId: "X" })],
    // Depth stops at 6.
    chain,
    // Hidden: system names (and their children by parent id), "__deleted_" prefixes; a
    // system name with a special use shows.
    [
      folder("g", "Gesprächsverlauf"),
      folder("gc", "Teil", { parentRemoteId: " gesprächsverlauf " }),
      folder("gg", "Teil/Unter", { parentRemoteId: "Teil" }),
      folder("k", "INBOX/Kalender"),
      folder("del", "__DELETED_old"),
      folder("cal", "Calendar", { specialUse: "archive" }),
      folder("keep", "Kunden"),
    ],
  ];
  const drawn = await drawTrees(cases);
  assert.deepEqual(drawn[0], [
    "0 Posteingang (3)", "0 Entwürfe (0)", "0 Gesendet (0)", "0 Archiv (0)", "0 Spam (0)", "0 Papierkorb (0)",
    "0 Élan (0)", "0 zeta (0)", "0 alpha (0)",
  ]);
  assert.deepEqual(drawn[1], ["0 Archiv 2019 (4)", "1 Q1 (4)", "0 Self (0)"]);
  assert.deepEqual(drawn[2], ["0 X (0)", "1 Y (0)"]);
  assert.deepEqual(drawn[3], ["0 L0 (0)", "1 L1 (0)", "2 L2 (0)", "3 L3 (0)", "4 L4 (0)", "5 L5 (0)", "6 L6 (0)", "6 L7 (0)"]);
  assert.deepEqual(drawn[4], ["0 Archiv (0)", "0 Kunden (0)"]);

  const english = await drawTrees([[folder("i", "Posteingang", { specialUse: "inbox" }), folder("n", "inbox ")]], "en");
  assert.deepEqual(english[0], ["0 Inbox (0)", "0 Inbox (0)"]);
});

test("descendants by parent ids, within 64 steps", async () => {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  const answers = await page.evaluate(async () => {
    const { isFolderDescendant } = await import("/assets/preview.js");
    const f = (id, remoteId, parentRemoteId) => ({ id, remoteId, parentRemoteId });
    const tree = [f("a", "A", null), f("b", "B", " a "), f("c", "C", "B"), f("x", "X", "X")];
    const long = Array.from({ length: 70 }, (_, i) => f(`n${i}`, `R${i}`, i ? `R${i - 1}` : null));
    return [
      isFolderDescendant(tree, "c", "a"),
      isFolderDescendant(tree, "a", "a"),
      isFolderDescendant(tree, "a", "c"),
      isFolderDescendant(tree, "x", "a"),
      isFolderDescendant(long, "n64", "n0"),
      isFolderDescendant(long, "n65", "n0"),
    ];
  });
  assert.deepEqual(answers, [true, true, false, false, true, false]);
});

test("the tree pane: order, hidden folders, counts, collapsed states across reloads, rename proposals, folder drops", async () => {
  // The window's own start-up reload (which finds no accounts yet) must be over first:
  // it ends by asking for the cached update information, then opens the account wizard,
  // which is cancelled: the test hands the window its accounts itself.
  const started = async () => {
    for (;;) {
      if ((await env.host.state()).calls.some((c) => c.command === "get_cached_update_info")) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.click("#btnWizCancel");
  };
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main");
  await started();
  const folders = [
    folder("trash", "Trash", { specialUse: "trash", unreadCount: 5 }),
    folder("kunden", "Kunden"),
    folder("q1", "Archiv 2019/Q1", { unreadCount: 3 }),
    folder("arch19", "Archiv 2019"),
    folder("drafts", "Drafts", { specialUse: "drafts", unreadCount: 1, totalCount: 4 }),
    folder("g", "Gesprächsverlauf"),
    folder("gc", "Alt", { parentRemoteId: "Gesprächsverlauf" }),
    folder("inbox", "INBOX", { specialUse: "inbox", unreadCount: 2 }),
    folder("junk", "Junk", { specialUse: "junk", unreadCount: 7 }),
    folder("sent", "Sent", { specialUse: "sent" }),
    folder("archive", "Archive", { specialUse: "archive" }),
    folder("zeta", "Zeta", { sortOrder: -1 }),
  ];
  // Until the core lists accounts and folders, the test hands the window its data.
  const draw = () =>
    page.evaluate(async (list) => {
      window.main = await import("/assets/main.js");
      Object.assign(window.main.state, { accounts: [{ id: "a", kind: "imap_smtp", email: "anna@example.org", color: "#05966" }], folders: list, unifiedInbox: false, selectedFolderId: "inbox" });
      window.main.renderFolderTree();
    }, folders);
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#folderTree .bv-tree-item, #folderTree .bv-tree-subdivider")].map((el) => {
        const depth = el.style.getPropertyValue("--fd-depth") || "0";
        const count = el.querySelector(":scope > .bv-tree-count");
        return el.classList.contains("bv-tree-subdivider") ? "--" : `${depth} ${el.querySelector(".bv-tree-lbl").textContent}${count ? ` (${count.textContent}${count.classList.contains("drafts") ? " total" : ""})` : ""}`;
      }),
    );
  await draw();
  // The unified entry stands above the account: its count is the inbox's.
  assert.deepEqual(await rows(), [
    "0 Alle Posteingänge (2)",
    "0 Posteingang (2)", "0 Entwürfe (4 total)", "0 Gesendet", "0 Archiv", "0 Spam (7)", "0 Papierkorb (5)",
    "--", "0 Zeta", "0 Archiv 2019", "1 Q1 (3)", "0 Kunden",
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('[data-acc-group="a"]').style.getPropertyValue("--acc-c")), "#05966");
  assert.equal(await page.textContent("#railUnreadBadge"), "5");

  // Collapsing a parent shows its subtree's unread; the state survives a reload.
  await page.click('[data-toggle-expand="arch19"]');
  await env.host.clearCalls();
  await page.reload();
  await started();
  await draw();
  assert.deepEqual((await rows()).slice(8), ["0 Zeta", "0 Archiv 2019 (3)", "0 Kunden"]);
  await page.click('[data-toggle-acc="a"]');
  assert.deepEqual(await rows(), ["0 Alle Posteingänge (2)"]);
  assert.equal(await page.textContent('[data-toggle-acc="a"] .bv-tree-count'), "5", "inbox and Q1, not drafts, junk or trash");
  await page.click('[data-toggle-acc="a"]');
  await page.click('[data-toggle-expand="arch19"]');

  // Rename: the pencil proposes the leaf, the menu the whole name.
  await page.hover('[data-folder-id="q1"]');
  await page.click('[data-folder-id="q1"] [data-fp-act="rename"]');
  assert.equal(await page.inputValue("#bvPrInput"), "Q1");
  await page.keyboard.press("Escape");
  await page.click('[data-folder-id="q1"]', { button: "right" });
  await page.click('#contextMenu [data-menu-act="rename"]');
  assert.equal(await page.inputValue("#bvPrInput"), "Archiv 2019/Q1");
  await page.keyboard.press("Escape");

  // Folder drops: into another folder yes; into its own subtree or a top-level folder
  // onto its account's header no.
  const dragOver = (from, to) =>
    page.evaluate(
      ([fromSel, toSel]) => {
        const data = new DataTransfer();
        const fire = (type, sel) => document.querySelector(sel).dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        fire("dragstart", fromSel);
        const accepted = !fire("dragover", toSel);
        const dropped = !fire("drop", toSel);
        fire("dragend", fromSel);
        return [accepted, dropped];
      },
      [from, to],
    );
  assert.deepEqual(await dragOver('[data-folder-id="arch19"]', '[data-folder-id="q1"]'), [false, false]);
  assert.deepEqual(await dragOver('[data-folder-id="kunden"]', '[data-toggle-acc="a"]'), [false, false]);
  assert.deepEqual(await dragOver('[data-folder-id="q1"]', '[data-toggle-acc="a"]'), [true, true]);
  assert.deepEqual(await dragOver('[data-folder-id="kunden"]', '[data-folder-id="arch19"]'), [true, true]);
  for (let i = 0; i < 40 && (await env.host.state()).calls.filter((c) => c.command === "move_folder_parent").length < 2; i++) await page.waitForTimeout(50);
  // Two drops, two requests on separate connections: their arrival order is not fixed.
  const moves = (await env.host.state()).calls.filter((c) => c.command === "move_folder_parent").map((c) => c.args);
  moves.sort((a, b) => a.folderId.localeCompare(b.folderId));
  assert.deepEqual(moves, [
    { folderId: "kunden", newParentFolderId: "arch19" },
    { folderId: "q1", newParentFolderId: null },
  ]);
  await page.context().close();
});
