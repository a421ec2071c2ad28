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
