// Design choices kept in step with the collaboration server: a real server account
// added through the core, the core's proxy, and the route-table stand-in server.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { loadRuntime, openWindow, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();
let server, main, accountId, missing, missingDownload;

const PREFS_PATH = "/api/mail/settings/preferences";
const BACKGROUND_PATH = "/api/mail/settings/background";
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// The stand-in server and a real server account, made once for the file's tests.
let prepared;
const prepare = () => (prepared ??= setUp());

async function setUp() {
  server = await startCollabServer();
  main = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(main);
  const added = await main.evaluate(
    (serverUrl) =>
      window.runtime.DesktopApi.addAccount({
        kind: "brivant",
        displayName: "Anna",
        email: "anna@example.org",
        password: "secret",
        serverUrl,
      }).then((a) => ({ id: a.id }), (e) => ({ error: String(e) })),
    server.url,
  );
  if (added.error) {
    // The core answers "not available yet: <name>" until the server client lands.
    assert.match(added.error, /^not available yet: /);
    missing = added.error;
  } else {
    accountId = added.id;
    const probe = await main.evaluate(
      (id) => window.runtime.DesktopApi.bvApiRequest(id, "GET", "/api/mail/folders", null).then(() => null, (e) => String(e)),
      accountId,
    );
    if (probe?.startsWith("not available yet: ")) missing = probe;
    // The server's background picture comes through the Base64 download, built apart.
    const download = await main.evaluate(
      (id) => window.runtime.DesktopApi.bvDownloadBase64(id, "/api/mail/settings/background").then(() => null, (e) => String(e)),
      accountId,
    );
    if (download?.startsWith("not available yet: ")) missingDownload = download;
  }
}

after(() => server?.close());

const settingsWith = (prefs, extra = {}) => ({ theme: "light", accent: "brivant", uiPrefsJson: JSON.stringify(prefs), ...extra });

const pull = (settings) =>
  main.evaluate(
    async ([id, s]) => {
      const next = await window.runtime.pullServerDesignPrefs(id, s);
      return next && { ...next, prefs: JSON.parse(next.uiPrefsJson) };
    },
    [accountId, settings],
  );

test("a pull merges what differs and answers none when the server repeats the local values", async (t) => {
  await prepare();
  if (missing) return t.skip(missing);
  const local = settingsWith({ bgStyle: "cards", folderDensity: "compact", unifiedInboxExcludedSources: ["b@x.org", "a@x.org"] }, { accent: "teal" });

  server.route("GET", PREFS_PATH, {
    json: { accent: "teal", bgStyle: "cards", folderDensity: "compact", unifiedInboxExcludedSources: ["A@x.org ", "b@x.org"], theme: "dark", listDensity: "compact" },
  });
  assert.equal(await pull(local), null);

  server.route("GET", PREFS_PATH, {
    json: {
      accent: 7,
      accentColor: "#ff0000",
      railStyle: "dock",
      bgOpacity: "loud",
      showUnifiedInbox: false,
      unifiedInboxOnlyWhenMultiple: "yes",
      readingPaneLayout: "off",
      background: "wallpaper.png",
    },
  });
  const merged = await pull(local);
  assert.equal(merged.accent, "#ff0000");
  assert.equal(merged.theme, "light", "the server's theme is not read");
  assert.equal(merged.prefs.railStyle, "dock");
  assert.equal(merged.prefs.bgOpacity, "balanced");
  assert.equal(merged.prefs.showUnifiedInbox, false);
  assert.equal(merged.prefs.unifiedInboxOnlyWhenMultiple, false);
  assert.equal(merged.prefs.readingPaneLayout, "right");
  assert.equal(merged.prefs.background, "");
  assert.equal(Object.keys(merged.prefs).length, 32);

  server.route("GET", PREFS_PATH, { status: 500, json: { message: "down" } });
  assert.equal(await pull(local), null, "a failed pull changes nothing");
});

test("backgrounds: a preset replaces the local picture, the server's picture is checked before use", async (t) => {
  await prepare();
  if (missing || missingDownload) return t.skip(missing ?? missingDownload);
  const custom = settingsWith({ background: "custom" });

  server.route("GET", PREFS_PATH, { json: { background: "custom" } });
  const before = server.requestsTo("GET", BACKGROUND_PATH).length;
  assert.equal(await pull(custom), null);
  assert.equal(server.requestsTo("GET", BACKGROUND_PATH).length, before, "custom over custom downloads nothing");

  server.route("GET", PREFS_PATH, { json: { background: "preset:aurora" } });
  assert.equal((await pull(custom)).prefs.background, "preset:aurora");

  // A picture type that could carry script is refused, and the rest of the pull goes on.
  server.route("GET", PREFS_PATH, { json: { background: "custom", railStyle: "pill" } });
  server.route("GET", BACKGROUND_PATH, { bytes: Buffer.from("<svg xmlns='http://www.w3.org/2000/svg'/>"), contentType: "image/svg+xml" });
  const refused = await pull(settingsWith({}));
  assert.equal(refused.prefs.background, "");
  assert.equal(refused.prefs.railStyle, "pill");

  server.route("GET", BACKGROUND_PATH, { bytes: Buffer.from(PNG_BASE64, "base64"), contentType: "image/jpg; charset=binary" });
  const taken = await pull(settingsWith({}));
  assert.equal(taken.prefs.background, "custom");
  const shown = await main.evaluate((s) => {
    window.runtime.applyTheme(s);
    return document.documentElement.style.getPropertyValue("--bv-bg");
  }, taken);
  assert.equal(shown, `url("data:image/jpeg;base64,${PNG_BASE64}") center / cover no-repeat, #1E293B`);
});

test("a push sends exactly the design keys, without the background while it is the user's picture", async (t) => {
  await prepare();
  if (missing) return t.skip(missing);
  const push = (settings) => main.evaluate(([id, s]) => window.runtime.pushServerDesignPrefs(id, s), [accountId, settings]);
  server.route("PUT", PREFS_PATH, { status: 204 });

  await push(settingsWith({ background: "custom", railStyle: "pill", unifiedInboxExcludedSources: ["a@x.org"] }, { theme: "dark", accent: "rose" }));
  await push(settingsWith({ background: "preset:aurora" }));
  await push(settingsWith({ syncDesignWithServer: false }));
  const bodies = server.requestsTo("PUT", PREFS_PATH).map((r) => r.json);
  assert.equal(bodies.length, 2, "nothing is sent while the user keeps the design local");
  assert.deepEqual(bodies[0], {
    accent: "rose",
    theme: "dark",
    bgStyle: "immersive",
    railStyle: "pill",
    bgOpacity: "balanced",
    bgInk: "auto",
    folderDensity: "normal",
    listDensity: "comfortable",
    readingPaneLayout: "right",
    showUnifiedInbox: true,
    unifiedInboxOnlyWhenMultiple: false,
    unifiedInboxExcludedSources: ["a@x.org"],
  });
  assert.equal(bodies[1].background, "preset:aurora");

  server.route("PUT", PREFS_PATH, { status: 500, json: { message: "down" } });
  assert.equal(await push(settingsWith({})), undefined, "a failed push is silent");
});
