// The chat composer's tools and the channel settings against the real core and the
// stand-in server: the emoji picker, voice messages from Chromium's fake microphone,
// scheduled messages and the channel settings dialog with its webhooks.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, recordToasts, startHost, subscribed, waitFor } from "./support/host.mjs";

const env = {};

before(async () => {
  env.server = await startCollabServer();
  env.host = await startHost();
  env.browser = await launchBrowser({ args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"] });
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(setup);
  await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), env.server.accountInput());
  await setup.context().close();
  env.server.chat.addChannel({ id: "ch-tools", name: "werkzeug", displayTitle: "Werkzeug", description: "alt" });
  env.server.chat.addChannel({ id: "ch-dm", name: "Ben", kind: "dm" });
});

after(async () => {
  for (const peer of [env.browser, env.host, env.server]) await peer?.close();
});

async function openChat(options = {}) {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 }, permissions: ["clipboard-read", "clipboard-write", "microphone"] }, ...options });
  await subscribed(env.host, "chat:updated");
  await recordToasts(page);
  await page.click('#appRail [data-tab="chat"]');
  // The cache's order may put another channel first.
  await page.click('[data-chat-ch="ch-tools"]');
  await page.waitForSelector('[data-chat-ch="ch-tools"].active');
  return page;
}

const waitToast = (page, pattern) => page.waitForFunction((source) => window.__toasts.some((t) => new RegExp(source).test(t)), pattern.source);
const gridCells = (page) => page.$$eval("#emGrid .bv-emoji-cell", (cells) => cells.map((c) => c.dataset.em));

test("emoji picker: four categories of 28, 18, 22 and 16, search words, skin tones on gestures only, the recent list", async () => {
  const page = await openChat();
  await page.click("#btnChatEmoji");
  await page.waitForSelector("#bvGenericOverlay #emGrid");
  const counts = [];
  for (const id of ["faces", "gestures", "work", "celebrate"]) {
    await page.click(`[data-em-cat="${id}"]`);
    counts.push((await gridCells(page)).length);
  }
  assert.deepEqual(counts, [28, 18, 22, 16]);
  await page.fill("#emSearch", "rakete");
  assert.deepEqual(await gridCells(page), ["🚀"]);
  await page.fill("#emSearch", "Danke");
  assert.deepEqual(await gridCells(page), ["🙏", "❤️"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "emSearch", "the search keeps the focus");

  await page.fill("#emSearch", "");
  await page.selectOption("#emTone", { label: "Dunkel" });
  await page.click('[data-em-cat="gestures"]');
  await page.click('#emGrid [data-em="👍"]');
  assert.equal(await page.$("#bvGenericOverlay"), null);
  assert.equal(await page.inputValue("#chatMsgInput"), "👍\u{1F3FF}");
  await page.click("#btnChatEmoji");
  await page.click('[data-em-cat="faces"]');
  await page.click('#emGrid [data-em="😀"]');
  assert.equal(await page.inputValue("#chatMsgInput"), "👍\u{1F3FF}😀", "faces take no tone");

  const sixteen = ["😃", "😄", "😁", "😅", "😂", "🤣", "😊", "🙂", "😉", "😍", "🥰", "🤩", "🤔", "🤨", "😐", "🙄"];
  await page.evaluate((list) => localStorage.setItem("bv_chat_recent_emoji_v1", JSON.stringify(list)), sixteen);
  await page.click("#btnChatEmoji");
  await page.click('.bv-emoji-recent [data-em="🤔"]');
  let recent = await page.evaluate(() => JSON.parse(localStorage.getItem("bv_chat_recent_emoji_v1")));
  assert.equal(recent[0], "🤔");
  assert.equal(recent.length, 16);
  await page.click("#btnChatEmoji");
  await page.click('#emGrid [data-em="😀"]');
  recent = await page.evaluate(() => JSON.parse(localStorage.getItem("bv_chat_recent_emoji_v1")));
  assert.deepEqual([recent[0], recent[1], recent.length, recent.includes("🙄")], ["😀", "🤔", 16, false]);
  await page.click("#btnChatEmoji");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("bvGenericOverlay"));
  await page.context().close();
});

test("voice messages: the fake microphone records a named file into the pending list; a stub recording under 200 bytes gives nothing; Ogg where WebM is refused", async () => {
  const page = await openChat();
  await page.click("#btnChatVoice");
  await page.waitForFunction(() => /^Stop \([1-9]\d*s\)$/.test(document.getElementById("btnChatVoice").textContent));
  await page.click("#btnChatVoice");
  await waitToast(page, /^Sprachnachricht bereit zum Senden\.$/);
  const name = await page.textContent(".bv-chat-pending .bv-chat-att");
  assert.match(name, /sprachnachricht-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.webm/);
  const stored = [...env.server.chat.files.values()].at(-1);
  assert.match(stored.path, /^\/Chat-Uploads\/\d+-sprachnachricht-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.webm$/);
  assert.equal(stored.contentType, "audio/webm");
  assert.ok(stored.bytes.length >= 200);
  await page.context().close();

  // A stand-in recorder: it hands over `size` bytes and records only `accepts`.
  const stubbed = async (size, accepts) => {
    const next = await openChat();
    await next.evaluate(
      ([bytes, types]) => {
        window.MediaRecorder = class {
          static isTypeSupported = (t) => types.includes(t);
          constructor(stream, options) {
            this.state = "inactive";
            this.options = options;
          }
          start() {
            this.state = "recording";
          }
          stop() {
            this.state = "inactive";
            this.ondataavailable({ data: new Blob([new Uint8Array(bytes)]) });
            this.onstop();
          }
        };
      },
      [size, accepts],
    );
    return next;
  };
  const files = env.server.chat.files.size;
  const small = await stubbed(120, ["audio/webm"]);
  await small.click("#btnChatVoice");
  await small.waitForSelector("#btnChatVoice.active");
  await small.click("#btnChatVoice");
  await small.waitForFunction(() => !document.querySelector("#btnChatVoice.active"));
  assert.equal(env.server.chat.files.size, files, "nothing uploaded");
  assert.deepEqual(await small.evaluate(() => window.__toasts), []);
  await small.context().close();

  const ogg = await stubbed(400, ["audio/ogg;codecs=opus", "audio/mp4"]);
  await ogg.click("#btnChatVoice");
  await ogg.waitForSelector("#btnChatVoice.active");
  await ogg.click("#btnChatVoice");
  await waitToast(ogg, /^Sprachnachricht bereit zum Senden\.$/);
  const oggFile = [...env.server.chat.files.values()].at(-1);
  assert.match(oggFile.path, /sprachnachricht-[\dT-]{19}\.ogg$/);
  assert.equal(oggFile.contentType, "audio/ogg");
  await ogg.context().close();
});

test("scheduling: a past time is still sent, an empty text or an unreadable time is refused, a failed delete says so and closes", async () => {
  const page = await openChat();
  await page.fill("#chatMsgInput", "Später senden");
  await page.click("#btnChatSchedule");
  await page.waitForSelector("#bvGenericOverlay #scBody");
  assert.equal(await page.inputValue("#scBody"), "Später senden");
  await page.fill("#scTime", "");
  await page.click("#btnScSubmit");
  await waitToast(page, /^Bitte Text und gültigen Zeitpunkt angeben\.$/);
  await page.fill("#scBody", "   ");
  await page.fill("#scTime", "2026-01-01T10:00");
  await page.click("#btnScSubmit");
  assert.ok(await page.$("#bvGenericOverlay"), "the dialog stays");
  assert.equal(env.server.requestsTo("POST", "/api/mail/chat/scheduled").length, 0);
  await page.fill("#scBody", "Später senden");
  await page.click("#btnScSubmit");
  await waitToast(page, /^Nachricht für .+ geplant\.$/);
  const [post] = env.server.requestsTo("POST", "/api/mail/chat/scheduled");
  assert.deepEqual(post.json, { channelId: "ch-tools", body: "Später senden", scheduledForUtc: new Date(2026, 0, 1, 10, 0).toISOString() });
  assert.equal(await page.inputValue("#chatMsgInput"), "");

  const id = env.server.chat.scheduled[0].id;
  env.server.route("DELETE", `/api/mail/chat/scheduled/${id}`, { status: 500, json: { message: "gesperrt" } });
  await page.click("#btnChatSchedule");
  await page.click(`[data-sc-del="${id}"]`);
  await waitToast(page, /^Löschen fehlgeschlagen: .*gesperrt/);
  assert.equal(await page.$("#bvGenericOverlay"), null);
  env.server.unroute("DELETE", `/api/mail/chat/scheduled/${id}`);
  await page.click("#btnChatSchedule");
  await page.click(`[data-sc-del="${id}"]`);
  await waitToast(page, /^Geplante Nachricht entfernt\.$/);
  assert.deepEqual(env.server.chat.scheduled, []);
  await page.context().close();
});

test("channel settings: the notification mode per channel with the crossed bell, details, members and webhooks with the URL copied, a failed webhook delete", async () => {
  const page = await openChat();
  // The icon as the page serialises it.
  const bell = (name) =>
    page.evaluate(async (n) => {
      const holder = document.createElement("div");
      holder.innerHTML = (await import("/assets/themeEngine.js")).iconSvg(n, 14);
      return holder.innerHTML;
    }, name);
  await page.click("#btnManageChannel");
  await page.waitForSelector('#bvGenericOverlay [data-notify="muted"]');
  assert.match(await page.textContent("#bvGenericOverlay h2"), /^Kanal verwalten: Werkzeug$/);
  await page.click('[data-notify="muted"]');
  await waitToast(page, /^Benachrichtigungs-Einstellung gespeichert\.$/);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("bv_chat_notify_mode_v1"))), { "ch-tools": "muted" });
  assert.equal(await page.$eval("#btnManageChannel", (b) => b.innerHTML), await bell("bellOff"));
  await page.keyboard.press("Escape");

  await page.click("#btnManageChannel");
  await page.fill("#csName", "  werkzeug-neu ");
  await page.fill("#csDesc", " neu ");
  await page.click("#csDetailsForm [type=submit]");
  await waitToast(page, /^Kanal aktualisiert\.$/);
  assert.deepEqual(env.server.requestsTo("PATCH", "/api/mail/chat/channels/ch-tools")[0].json, { name: "werkzeug-neu", description: "neu" });
  await page.click("#btnManageChannel");
  await page.fill("#csMemberEmail", "cara@example.org");
  await page.click("#csMemberForm [type=submit]");
  await waitToast(page, /^cara@example\.org hinzugefügt\.$/);

  await page.click("#btnManageChannel");
  await page.click("#btnCsAddWebhook");
  await page.fill("#bvPrInput", "CI");
  await page.press("#bvPrInput", "Enter");
  await waitToast(page, /^Webhook erstellt & URL in Zwischenablage kopiert\.$/);
  const hook = env.server.chat.webhooks.get("ch-tools")[0];
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), hook.url);

  env.server.route("DELETE", `/api/mail/chat/channels/ch-tools/webhooks/${hook.id}`, { status: 500, json: { message: "nein" } });
  await page.click("#btnManageChannel");
  await page.waitForSelector(`[data-wh-del="${hook.id}"]`);
  await page.click(`[data-wh-del="${hook.id}"]`);
  await waitToast(page, /^Löschen fehlgeschlagen: .*nein/);
  assert.equal(await page.$("#bvGenericOverlay"), null);
  env.server.unroute("DELETE", `/api/mail/chat/channels/ch-tools/webhooks/${hook.id}`);

  await page.click('[data-chat-ch="ch-dm"]');
  await page.waitForSelector('[data-chat-ch="ch-dm"].active');
  await page.click("#btnManageChannel");
  await page.waitForSelector('#bvGenericOverlay [data-notify="all"].active');
  assert.equal(await page.$("#csDetailsForm"), null, "a direct message has no details form");
  await waitFor(async () => (await page.$eval("#btnManageChannel", (b) => b.innerHTML)) === (await bell("bell")), "the plain bell");
  await page.context().close();
});
