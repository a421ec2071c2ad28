// The chat tab against the real core and the stand-in collaboration server: a server
// account added through the core, the proxy, the core's chat cache and meeting
// windows, the main window's rail. The server's chat model keeps what the view sends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { loadRuntime, openWindow, recordToasts, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const env = useHostAndBrowser();
let server;
let accountId;

before(async () => {
  server = await startCollabServer({ users: [{ email: "anna@example.org", password: "secret" }] });
});
after(() => server?.close());

const chat = () => server.chat;
const minutes = (base, n) => new Date(Date.parse(base) + n * 1000).toISOString();

// The core as a bare runtime page, for adding accounts and reading its cache.
async function runtimePage() {
  const page = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(page);
  return page;
}

async function addServerAccount() {
  const page = await runtimePage();
  const account = await page.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  await page.context().close();
  return account.id;
}

// The main window, started and with every toast kept in window.__toasts.
async function openMain(options = {}) {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } }, ...options });
  await subscribed(env.host, "chat:updated");
  await recordToasts(page);
  return page;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const waitToast = (page, pattern) => page.waitForFunction((source) => window.__toasts.some((t) => new RegExp(source).test(t)), pattern.source);

async function openChatTab(page) {
  await page.click('#appRail [data-tab="chat"]');
  await page.waitForSelector("#tabChat .bv-chat, #tabChat .bv-suite-empty-card");
}

const feedTexts = (page) => page.$$eval("#chatFeed .bv-chat-body", (nodes) => nodes.map((n) => n.textContent));

function resetModel() {
  const model = chat();
  model.channels = [];
  model.messages.clear();
  model.members = [
    { principalId: "p-anna", email: "anna@example.org", displayName: "Anna Admin" },
    { principalId: "p-andi", email: "andi@example.org", displayName: "Andi Ander" },
    { principalId: "p-ben", email: "ben@example.org", displayName: "Ben Berg" },
  ];
  model.presence = [{ principalId: "p-ben", status: "busy" }];
  server.requests.length = 0;
}

test("without a server account the chat tab shows the connect page, whose second button returns to mail", async () => {
  const page = await openMain();
  // Without any account the wizard opens at start.
  await page.click("#btnCloseAccountModal");
  await openChatTab(page);
  assert.equal(await page.textContent("#tabChat .bv-suite-top-bar"), "Team-Chat");
  assert.equal(await page.$$eval("#tabChat .bv-suite-feature-list li", (l) => l.length), 4);
  await page.click("#btnGoMailSuite");
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "mail");
  await page.context().close();
  accountId = await addServerAccount();
});

test("a full load: welcome without channels, then channels and members together, the feed, the cache and the read mark", async () => {
  resetModel();
  let page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#btnEmptyNewCh");
  assert.ok(await page.$("#btnEmptyNewDm"));
  await page.context().close();

  const base = "2026-03-02T09:00:00.000Z";
  chat().addChannel({ id: "ch-empty", name: "leer", displayTitle: "Leer" });
  chat().addChannel({ id: "ch-team", name: "team", displayTitle: "Team", unreadCount: 3, description: "Unser Kanal" });
  for (let i = 0; i < 65; i++) chat().addMessage("ch-team", { body: `Nachricht ${i}`, createdAtUtc: minutes(base, i * 400) });
  server.requests.length = 0;
  page = await openMain();
  await openChatTab(page);
  // The core's own synchronisation may have cached the channels in another order.
  await page.click('[data-chat-ch="ch-empty"]');
  await page.waitForSelector('[data-chat-ch="ch-empty"].active');
  assert.equal(await page.textContent(".bv-chat-empty"), "Noch keine Nachrichten. Schreiben Sie unten die erste Nachricht!");
  const firstGets = server.requests.filter((r) => r.method === "GET" && /chat\/(channels|members|presence)$/.test(r.path));
  assert.deepEqual(
    firstGets.slice(0, 3).map((r) => r.path + (r.query ? "?" + r.query : "")).sort(),
    ["/api/mail/chat/channels", "/api/mail/chat/members?limit=150", "/api/mail/chat/presence"],
  );

  await page.click('[data-chat-ch="ch-team"]');
  await page.waitForFunction(() => document.querySelectorAll("#chatFeed .bv-chat-msg").length === 60);
  assert.deepEqual((await feedTexts(page)).slice(-1), ["Nachricht 64"]);
  await waitFor(() => server.requestsTo("POST", "/api/mail/chat/channels/ch-team/read").length === 1, "the read mark");
  assert.equal(server.requestsTo("POST", "/api/mail/chat/channels/ch-team/read")[0].json.lastReadMessageId, chat().messages.get("ch-team").at(-1).id);

  const runtime = await runtimePage();
  const cached = await runtime.evaluate(async (id) => {
    const api = window.runtime.DesktopApi;
    return { channels: await api.bvChatListCachedChannels(id), messages: await api.bvChatListCachedMessages(id, "ch-team") };
  }, accountId);
  assert.deepEqual(cached.channels.map((c) => c.id).sort(), ["ch-empty", "ch-team"]);
  assert.equal(cached.messages.length, 60);
  assert.equal(cached.messages.at(-1).body, "Nachricht 64");
  await runtime.context().close();
  await page.context().close();
});

test("a failing channel list shows the error box, which the next full load clears; a delayed list draws the cached channels first", async () => {
  resetModel();
  chat().addChannel({ id: "ch-a", name: "alpha" });
  chat().addMessage("ch-a", { body: "aus dem Cache" });
  // Fill the cache through one normal load.
  let page = await openMain();
  await openChatTab(page);
  await page.waitForSelector('[data-chat-ch="ch-a"]');
  await page.context().close();

  server.route("GET", "/api/mail/chat/channels", { status: 500, json: { message: "Kaputt" } });
  page = await openMain();
  await openChatTab(page);
  await page.waitForSelector(".bv-chat-sidebar .bv-alert-err");
  assert.match(await page.textContent(".bv-chat-sidebar .bv-alert-err"), /Kaputt/);

  server.unroute("GET", "/api/mail/chat/channels");
  await page.click('#appRail [data-tab="mail"]');
  await page.click('#appRail [data-tab="chat"]');
  await page.waitForFunction(() => !document.querySelector(".bv-chat-sidebar .bv-alert-err"));
  await page.context().close();

  let release;
  server.route("GET", "/api/mail/chat/channels", { until: new Promise((r) => (release = r)), json: { channels: [{ id: "ch-b", name: "beta" }] } });
  page = await openMain();
  await openChatTab(page);
  await page.waitForSelector('[data-chat-ch="ch-a"]');
  assert.deepEqual(await feedTexts(page), ["aus dem Cache"], "the cached channel is drawn while the list is delayed");
  release();
  await page.waitForSelector('[data-chat-ch="ch-b"]');
  server.unroute("GET", "/api/mail/chat/channels");
  await page.context().close();
});

// Bridge calls of bv_api_request as the page issues them.
function watchApiCalls(page) {
  const calls = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/_ipc/invoke/bv_api_request")) calls.push(JSON.parse(request.postData() ?? "{}"));
  });
  return calls;
}

// Moves the fake clock one poll period at a time until `check` holds.
async function pollUntil(page, check, what) {
  await waitFor(async () => {
    if (await check()) return true;
    await page.clock.runFor(2500);
    return false;
  }, what);
}

test("polling on the fake clock: a pass per 2.5 s, none while busy, redraws only on a new fingerprint, keeps the scroll position, never reads, stops off the tab", async () => {
  resetModel();
  chat().addChannel({ id: "ch-poll", name: "poll" });
  const base = "2026-03-02T09:00:00.000Z";
  for (let i = 0; i < 40; i++) chat().addMessage("ch-poll", { body: `Zeile ${i}`, createdAtUtc: minutes(base, i * 600) });
  const page = await openMain({ clock: true });
  await openChatTab(page);
  await page.waitForSelector('[data-chat-ch="ch-poll"].active');
  await page.clock.pauseAt(Date.now() + 60_000);
  const calls = watchApiCalls(page);
  const channelGets = () => server.requestsTo("GET", "/api/mail/chat/channels").length;

  let before = channelGets();
  await pollUntil(page, () => channelGets() > before, "a poll pass");
  const messagesPath = "/api/mail/chat/channels/ch-poll/messages";
  await waitFor(() => server.requestsTo("GET", messagesPath).length >= 2, "the pass's message request");

  // A redraw of the feed (the core's own chat sync announces itself) can replace the row
  // between finding its button and the click; the click is made again on the new row.
  const openReactionPicker = async () => {
    for (let attempt = 0; attempt < 5; attempt++) {
      await page.click('.bv-chat-msg:last-child [data-act="picker"]', { force: true });
      const shown = await page.waitForSelector(".bv-react-picker", { state: "attached", timeout: 3000 }).then(() => true, () => false);
      if (shown) return;
    }
  };
  // Busy: typing, the poll builder, search results, the create dialog, a reaction picker.
  // Each: how to enter it, what shows it, how to leave it.
  const busyStates = [
    ["typing", () => page.focus("#chatMsgInput"), "#chatMsgInput:focus", () => page.$eval("#chatMsgInput", (el) => el.blur())],
    ["poll builder", () => page.click("#btnTogglePollBuilder"), "#chatPollQ", () => page.click("#btnClosePollBuilder")],
    ["create dialog", () => page.click("#btnChatNewChannel"), "#chatCreateOverlay", () => page.click("#btnCancelCreateChat")],
    ["reaction picker", openReactionPicker, ".bv-react-picker", () => page.click('.bv-chat-msg:last-child [data-act="picker"]', { force: true })],
  ];
  for (const [what, enter, shown, leave] of busyStates) {
    await enter();
    await page.waitForSelector(shown, { state: "attached" });
    const n = calls.length;
    await page.clock.runFor(2500);
    assert.equal(calls.length, n, `no pass while ${what}`);
    await leave();
    await page.waitForSelector(shown, { state: "detached" });
  }

  // An unchanged list draws nothing: the marker survives; an edit on the server redraws.
  await page.evaluate(() => {
    document.getElementById("chatFeed").append(Object.assign(document.createElement("i"), { id: "pollMarker" }));
    window.__redraws = 0;
    new MutationObserver(() => window.__redraws++).observe(document.getElementById("tabChat"), { childList: true });
    const feed = document.getElementById("chatFeed");
    feed.scrollTop = 0;
  });
  before = server.requestsTo("GET", messagesPath).length;
  await pollUntil(page, () => server.requestsTo("GET", messagesPath).length > before, "an unchanged pass");
  const edited = chat().messages.get("ch-poll")[5];
  edited.body = "Zeile 5 geändert";
  edited.editedAtUtc = new Date().toISOString();
  chat().channels[0].unreadCount = 2;
  const reads = server.requestsTo("POST", "/api/mail/chat/channels/ch-poll/read").length;
  await pollUntil(page, async () => (await feedTexts(page)).includes("Zeile 5 geändert"), "the edit drawn");
  assert.equal(await page.evaluate(() => window.__redraws), 1, "only the edit redrew the view");
  assert.equal(await page.$("#pollMarker"), null);
  assert.equal(await page.$eval("#chatFeed", (f) => f.scrollTop), 0, "the feed keeps its place away from the bottom");
  assert.equal(server.requestsTo("POST", "/api/mail/chat/channels/ch-poll/read").length, reads, "a pass never marks read");

  await page.click('#appRail [data-tab="mail"]');
  const n = calls.length;
  await page.clock.runFor(10_000);
  assert.equal(calls.length, n, "no pass off the chat tab");
  await page.context().close();
});

test("drawing: grouping at 300 and 301 s, polls with no votes and closed, reply counts, edit and delete only when exactly true", async () => {
  resetModel();
  chat().addChannel({ id: "ch-draw", name: "draw" });
  const base = "2026-03-02T09:00:00.000Z";
  const ben = { authorDisplayName: "Ben Berg", authorEmail: "ben@example.org", authorPrincipalId: "p-ben" };
  chat().addMessage("ch-draw", { ...ben, body: "eins", createdAtUtc: base, canEdit: "true" });
  chat().addMessage("ch-draw", { ...ben, body: "zwei", createdAtUtc: minutes(base, 300), threadReplyCount: 1 });
  chat().addMessage("ch-draw", { ...ben, body: "drei", createdAtUtc: minutes(base, 601), threadReplyCount: 4 });
  chat().addMessage("ch-draw", { body: "Umfrage", createdAtUtc: minutes(base, 700), poll: { question: "Q", options: [{ id: "a", text: "A", voteCount: 0 }, { id: "b", text: "B", voteCount: 0 }] } });
  chat().addMessage("ch-draw", { body: "zu", createdAtUtc: minutes(base, 800), poll: { question: "Z", isClosed: true, totalVotes: 3, options: [{ id: "a", text: "A", voteCount: 3 }] } });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForFunction(() => document.querySelectorAll("#chatFeed .bv-chat-msg").length === 5);
  const rows = await page.$$eval("#chatFeed .bv-chat-msg", (nodes) =>
    nodes.map((n) => ({
      compact: n.classList.contains("bv-chat-compact"),
      pill: n.querySelector(".bv-chat-thread-pill")?.textContent.trim() ?? null,
      edit: !!n.querySelector('[data-act="edit"]'),
      del: !!n.querySelector('[data-act="delete"]'),
      shares: [...n.querySelectorAll(".bv-poll-share")].map((s) => s.textContent),
      disabled: [...n.querySelectorAll(".bv-poll-opt")].map((o) => o.disabled),
    })),
  );
  assert.deepEqual(rows.map((r) => r.compact), [false, true, false, false, false]);
  assert.deepEqual(rows.map((r) => r.pill), [null, "1 Antwort", "4 Antworten", null, null]);
  // The server says the user's own (Anna's) may be edited: exactly true only.
  assert.deepEqual(rows.map((r) => r.edit), [false, false, false, true, true]);
  assert.deepEqual(rows.map((r) => r.del), [false, false, false, true, true]);
  assert.deepEqual(rows[3].shares, ["0 %", "0 %"]);
  assert.deepEqual(rows[3].disabled, [false, false]);
  assert.deepEqual(rows[4].disabled, [true]);
  assert.match(await page.textContent("#chatFeed .bv-chat-msg:nth-child(5) .bv-poll-card"), /Geschlossen/);
  await page.context().close();
});

test("sending: Enter sends the trimmed text, Shift+Enter breaks the line, an empty composer sends nothing; polls, quotes and thread replies", async () => {
  resetModel();
  chat().addChannel({ id: "ch-send", name: "send" });
  const first = chat().addMessage("ch-send", { body: "Ursprung", authorDisplayName: "Ben Berg", authorEmail: "ben@example.org" });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#chatMsgInput");
  const posts = () => server.requestsTo("POST", "/api/mail/chat/channels/ch-send/messages").map((r) => r.json);

  await page.focus("#chatMsgInput");
  await page.keyboard.press("Enter");
  await page.keyboard.type("  Hallo");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("Team  ");
  await page.click("#btnToggleImportant");
  await page.focus("#chatMsgInput");
  await page.keyboard.press("Enter");
  await waitFor(() => posts().length === 1, "the first post");
  assert.deepEqual(posts()[0], { body: "Hallo\nTeam", importance: "important", poll: null });
  await page.waitForFunction(() => document.getElementById("chatMsgInput").value === "" && !document.querySelector("#btnToggleImportant.active"));
  await page.waitForFunction(() => [...document.querySelectorAll("#chatFeed .bv-chat-body")].some((b) => b.textContent === "Hallo\nTeam" || b.innerHTML.includes("Hallo<br")));

  await page.click("#btnTogglePollBuilder");
  await page.fill("#chatPollQ", "Wann?");
  await page.fill("#chatPollOpt2", "Montag");
  await page.fill("#chatPollOpt4", "Freitag");
  await page.click("#btnChatSend");
  await waitFor(() => posts().length === 2, "the poll");
  assert.deepEqual(posts()[1], { body: "Neue Umfrage", importance: "normal", poll: { question: "Wann?", options: ["Montag", "Freitag"], allowMultiple: false, isAnonymous: false } });
  // The reloaded feed shows the poll before the next step.
  await page.waitForSelector("#chatFeed .bv-poll-card");

  await page.click(`[data-act="quote"][data-mid="${first.id}"]`, { force: true });
  await page.waitForSelector(".bv-chat-quote-bar");
  await page.fill("#chatMsgInput", "Zitat");
  await page.keyboard.press("Enter");
  await waitFor(() => posts().length === 3, "the quote");
  assert.equal(posts()[2].replyToMessageId, first.id);
  await page.waitForFunction(() => [...document.querySelectorAll("#chatFeed .bv-chat-body")].some((b) => b.textContent === "Zitat"));

  const threadPath = `/api/mail/chat/channels/ch-send/messages/${first.id}/thread`;
  await page.click(`[data-act="thread"][data-mid="${first.id}"]`, { force: true });
  await waitFor(() => server.requestsTo("GET", threadPath).length > 0, "the thread's request");
  await page.fill("#chatThreadInput", "Im Thread");
  await page.press("#chatThreadInput", "Enter");
  await waitFor(() => posts().length === 4, "the thread reply");
  assert.deepEqual(posts()[3], { body: "Im Thread", threadRootMessageId: first.id });
  await page.waitForFunction(() => document.querySelector(".bv-chat-thread-replies")?.textContent.includes("Im Thread"));
  await page.context().close();
});

test("attachments: the limit skips a file, the other is stored under Chat-Uploads, sent by name, previewed and saved; a drop shows the overlay while dragged", async () => {
  resetModel();
  chat().files.clear();
  chat().addChannel({ id: "ch-att", name: "att" });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#chatFileInput", { state: "attached" });

  await page.setInputFiles("#chatFileInput", [
    { name: "gross.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(26_214_401) },
    { name: "Q3 Bericht (v2).pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\n% chat\n") },
  ]);
  await waitToast(page, /als Anhang bereit/);
  assert.deepEqual(await toasts(page), ["gross.bin überschreitet das Limit von 25 MB für Chat-Anhänge.", "1 Datei(en) als Anhang bereit."]);
  const stored = [...chat().files.values()];
  assert.equal(stored.length, 1);
  assert.match(stored[0].path, /^\/Chat-Uploads\/\d{13}-Q3_Bericht__v2_\.pdf$/);
  assert.equal(stored[0].space, "space-personal");
  assert.equal(stored[0].bytes.toString(), "%PDF-1.4\n% chat\n");

  await page.click("#btnChatSend");
  await waitFor(() => server.requestsTo("POST", "/api/mail/chat/channels/ch-att/messages").length === 1, "the post");
  const post = server.requestsTo("POST", "/api/mail/chat/channels/ch-att/messages")[0].json;
  assert.equal(post.body, "Q3 Bericht (v2).pdf");
  assert.deepEqual(post.attachmentFileNodeIds, [stored[0].id]);

  // The reloaded feed draws the sent message with its pill.
  await page.waitForSelector('[data-act="att-preview"]', { state: "attached" });
  await page.click('[data-act="att-preview"]', { force: true });
  await page.waitForSelector("#filePreviewOverlay:not(.hidden) .bv-preview-pdf");
  assert.ok((await env.host.state()).calls.some((c) => c.command === "bv_download_base64" && c.args.apiPath.endsWith(`/attachments/${stored[0].id}`)));
  await page.click("#btnClosePreview");
  const target = `${process.env.TMPDIR ?? "/tmp"}/bv-chat-save-${process.pid}.pdf`;
  await env.host.control("POST", "/_test/dialogs", { save: target });
  await page.click('[data-act="att-save"]', { force: true });
  // The server knows the file by its stored name.
  await waitToast(page, /^Anhang gespeichert: \d{13}-Q3_Bericht__v2_\.pdf$/);

  const overlayShown = () => page.$eval("#chatDropOverlay", (el) => !el.classList.contains("hidden"));
  const drag = (type) =>
    page.evaluate((t) => {
      const data = new DataTransfer();
      data.items.add(new File(["x"], "a.txt", { type: "text/plain" }));
      document.getElementById("chatFeed").dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
    }, type);
  await drag("dragenter");
  await drag("dragenter");
  await drag("dragleave");
  assert.equal(await overlayShown(), true, "two enters and one leave keep the overlay");
  await drag("dragleave");
  assert.equal(await overlayShown(), false);
  await page.context().close();
});

test("mentions: at most 6 matching members, arrows cycle, Enter and Tab insert the name without blanks, Escape closes", async () => {
  resetModel();
  chat().members = [
    { principalId: "p-1", email: "ana@example.org", displayName: "Ana Lyse" },
    ...Array.from({ length: 7 }, (_, i) => ({ principalId: `p-x${i}`, email: `x${i}@example.org`, displayName: `Dana ${i}` })),
    { principalId: "p-ben", email: "ben@example.org", displayName: "Ben Berg" },
  ];
  chat().addChannel({ id: "ch-men", name: "men" });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#chatMsgInput");
  await page.focus("#chatMsgInput");
  await page.keyboard.type("Hallo @an");
  const items = () => page.$$eval("#chatMentionPopup:not(.hidden) .bv-mention-item", (n) => n.map((i) => ({ name: i.querySelector("strong").textContent, active: i.classList.contains("active") })));
  await page.waitForFunction(() => !document.getElementById("chatMentionPopup").classList.contains("hidden"));
  assert.deepEqual((await items()).map((i) => i.name), ["Ana Lyse", "Dana 0", "Dana 1", "Dana 2", "Dana 3", "Dana 4"]);
  await page.keyboard.press("ArrowUp");
  assert.equal((await items()).findIndex((i) => i.active), 5);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal((await items()).findIndex((i) => i.active), 1);
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#chatMsgInput"), "Hallo @AnaLyse ");
  await page.keyboard.type("und @dana");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Tab");
  assert.equal(await page.inputValue("#chatMsgInput"), "Hallo @AnaLyse und @Dana1 ");
  await page.keyboard.type("@be");
  await page.waitForFunction(() => !document.getElementById("chatMentionPopup").classList.contains("hidden"));
  await page.keyboard.press("Escape");
  assert.deepEqual(await items(), []);
  assert.equal(server.requestsTo("POST", "/api/mail/chat/channels/ch-men/messages").length, 0, "no key of the popup sent the text");
  await page.context().close();
});

test("meetings: the started meeting opens a window with the server's join URL and the channel title; a join URL on http is blocked with the core's text", async () => {
  resetModel();
  chat().addChannel({ id: "ch-meet", name: "meet", displayTitle: "Vertrieb" });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#btnStartMeeting");
  await page.click("#btnStartMeeting");
  await waitToast(page, /Video-Meeting im eigenen Desktop-Fenster gestartet\./);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/chat/channels/ch-meet/meetings")[0].json, { subject: "Meeting: Vertrieb", language: "de" });
  await waitFor(async () => (await env.host.state()).remotePages.length > 0, "the meeting window");
  const [meeting] = (await env.host.state()).remotePages;
  assert.match(meeting.label, /^meeting-/);
  assert.equal(meeting.url, chat().channels[0].activeCall.joinUrl);
  assert.match(meeting.url, /^https:\/\/127\.0\.0\.1:\d+\/meet\//);
  // The core names the window after the subject it was given.
  assert.match(meeting.title, /^Meeting: Vertrieb\b/);
  await page.waitForSelector("#chatFeed .bv-meeting-card");

  server.route("POST", "/api/mail/chat/channels/ch-meet/meetings", { json: { joinUrl: "http://localhost/meet/x" } });
  await page.click("#btnStartMeeting");
  await waitToast(page, /^Meeting blockiert: Nur verschlüsselte HTTPS Meeting-URLs auf zulässigen Hosts sind erlaubt\.$/);
  server.unroute("POST", "/api/mail/chat/channels/ch-meet/meetings");
  assert.equal((await env.host.state()).remotePages.length, 1);
  await page.context().close();
});

test("hostile server texts stay text; a channel id with a path step is refused by the proxy and never sent", async () => {
  resetModel();
  const evil = "<img src=x onerror=window.__pwned=1>";
  chat().addChannel({ id: "ch-evil", name: evil, description: "<b>Beschreibung</b>", members: [{ principalId: "p-e", displayName: "<b>Mitglied</b>", role: "<i>r</i>" }] });
  chat().addChannel({ id: "../auth", name: "trav" });
  chat().addMessage("ch-evil", {
    body: "<script>window.__pwned=1</script> javascript:alert(1) **fett**",
    authorDisplayName: "<b>Evil</b>",
    authorEmail: "evil@example.org",
    attachments: [{ fileNodeId: "f1", fileName: "<b>x</b>.pdf", contentType: "application/pdf", sizeBytes: 10 }],
    reactions: [{ key: "<b>_key</b>", count: 1 }],
  });
  chat().addMessage("ch-evil", { body: "Umfrage", poll: { question: "<u>Q</u>", options: [{ id: '"><svg onload=window.__pwned=1>', text: '"><svg onload=window.__pwned=1>', voteCount: 1 }] } });
  const page = await openMain();
  await openChatTab(page);
  await page.click('[data-chat-ch="ch-evil"]');
  await page.waitForFunction(() => document.querySelectorAll("#chatFeed .bv-chat-msg").length === 2);
  await page.click("#btnToggleInfo");
  await page.waitForSelector(".bv-info-panel");
  const found = await page.evaluate(() => {
    const view = document.getElementById("tabChat");
    return {
      elements: view.querySelectorAll("img, script, b, i, u, [onerror], [onload]").length,
      pwned: window.__pwned ?? null,
      row: view.querySelector('[data-chat-ch="ch-evil"] .bv-chat-ch-name').textContent,
      body: view.querySelector(".bv-chat-body").textContent,
      strong: view.querySelector(".bv-chat-body strong").textContent,
      author: view.querySelector(".bv-chat-msg-head strong").textContent,
      attachment: view.querySelector(".bv-chat-att-name").textContent,
      reaction: view.querySelector(".bv-react-chip").textContent,
      option: view.querySelector(".bv-poll-text").textContent,
      links: view.querySelectorAll(".bv-chat-body a").length,
    };
  });
  assert.deepEqual(found, {
    elements: 0,
    pwned: null,
    row: evil,
    body: "<script>window.__pwned=1</script> javascript:alert(1) fett",
    strong: "fett",
    author: "<b>Evil</b>",
    attachment: "<b>x</b>.pdf",
    reaction: "<b> key</b> 1",
    option: '"><svg onload=window.__pwned=1>',
    links: 0,
  });

  const before = server.requests.length;
  await page.click('[data-chat-ch="../auth"]');
  await waitToast(page, /^Codiertes Pfad-Traversal nicht zulässig\.$/);
  assert.equal(server.requests.slice(before).filter((r) => r.path.includes("auth")).length, 0);
  await page.context().close();
});

test("offline mode: no request reaches the server, the feed comes from the cache, and the notice names the plain cache", async () => {
  resetModel();
  chat().addChannel({ id: "ch-off", name: "off" });
  chat().addMessage("ch-off", { body: "zwischengespeichert" });
  let page = await openMain();
  await openChatTab(page);
  await page.waitForFunction(() => document.querySelector("#chatFeed")?.textContent.includes("zwischengespeichert"));
  const setOffline = (value) =>
    page.evaluate(async (v) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      await DesktopApi.saveSettings({ ...(await DesktopApi.getSettings()), offlineMode: v });
    }, value);
  await setOffline(true);
  await page.context().close();

  const before = server.requests.length;
  page = await openMain();
  await openChatTab(page);
  await page.waitForSelector(".bv-chat-offline");
  assert.equal(await page.textContent(".bv-chat-offline"), "Offline-Modus: Lokaler Chat-Cache aktiv.");
  assert.deepEqual(await feedTexts(page), ["zwischengespeichert"]);
  assert.equal(server.requests.length, before, "nothing reached the server");
  await setOffline(false);
  await page.context().close();
});

test("keyboard: the digit 2 opens the chat, rows and chips are buttons for Enter and Space, Escape closes the create dialog", async () => {
  resetModel();
  chat().addChannel({ id: "ch-k1", name: "eins" });
  chat().addChannel({ id: "ch-k2", name: "zwei", kind: "dm" });
  const page = await openMain();
  await page.keyboard.press("2");
  await page.waitForSelector('[data-chat-ch="ch-k1"]');
  await page.focus('[data-chat-ch="ch-k2"]');
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-chat-ch="ch-k2"].active');
  await page.focus('[data-ch-filter="dms"]');
  await page.keyboard.press("Space");
  await page.waitForSelector('[data-ch-filter="dms"].active');
  assert.equal(await page.$('[data-chat-ch="ch-k1"]'), null, "the filter keeps direct messages only");
  await page.click("#btnChatNewChannel");
  await page.waitForSelector("#chatCreateOverlay #newChName:focus");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("chatCreateOverlay"));
  await page.context().close();
});

// The page's bridge answer to its bv_api_request call for `path` (and account), once read.
function apiAnswer(page, path, account) {
  return page.waitForResponse((response) => {
    if (!response.url().endsWith("/_ipc/invoke/bv_api_request")) return false;
    const args = JSON.parse(response.request().postData() ?? "{}");
    return args.path === path && (!account || args.accountId === account);
  }).then((response) => response.finished());
}

test("late answers: a channel's messages after another channel was chosen, and a channel list after the account changed, are not drawn or cached", async () => {
  resetModel();
  chat().addChannel({ id: "ch-x", name: "x" });
  chat().addChannel({ id: "ch-y", name: "y" });
  chat().addMessage("ch-x", { body: "von X" });
  chat().addMessage("ch-y", { body: "von Y" });
  // One plain load fills the cache, so the next page draws its rows at once.
  let page = await openMain();
  await openChatTab(page);
  await page.waitForSelector('[data-chat-ch="ch-y"]');
  await page.context().close();

  let release;
  server.route("GET", "/api/mail/chat/channels/ch-x/messages", { until: new Promise((r) => (release = r)), json: { messages: [{ id: "late", body: "spät von X" }] } });
  page = await openMain();
  const lateX = apiAnswer(page, "/api/mail/chat/channels/ch-x/messages?limit=60");
  await openChatTab(page);
  await page.click('[data-chat-ch="ch-x"]');
  await waitFor(() => server.requestsTo("GET", "/api/mail/chat/channels/ch-x/messages").length > 0, "the delayed request");
  await page.click('[data-chat-ch="ch-y"]');
  await page.waitForFunction(() => document.querySelector("#chatFeed")?.textContent.includes("von Y"));
  release();
  await lateX;
  server.unroute("GET", "/api/mail/chat/channels/ch-x/messages");
  await page.click("#btnToggleInfo");
  await page.waitForSelector(".bv-info-panel");
  assert.deepEqual(await feedTexts(page), ["von Y"]);
  await page.context().close();

  // A second server account on a server of its own.
  const other = await startCollabServer({ users: [{ email: "bert@example.org", password: "secret2" }] });
  other.chat.addChannel({ id: "ch-b-only", name: "nur B" });
  const runtime = await runtimePage();
  const second = await runtime.evaluate((input) => window.runtime.DesktopApi.addAccount(input), other.accountInput());
  let releaseList;
  server.route("GET", "/api/mail/chat/channels", { until: new Promise((r) => (releaseList = r)), json: { channels: [{ id: "ch-late-a", name: "spät A" }] } });
  page = await openMain();
  const lateA = apiAnswer(page, "/api/mail/chat/channels", accountId);
  await openChatTab(page);
  await page.waitForSelector("#chatAccountPicker");
  await waitFor(() => server.requestsTo("GET", "/api/mail/chat/channels").some((r) => r.headers.authorization), "A's delayed list");
  await page.selectOption("#chatAccountPicker", second.id);
  await page.waitForSelector('[data-chat-ch="ch-b-only"]');
  releaseList();
  await lateA;
  await page.click('[data-chat-ch="ch-b-only"]');
  await page.waitForSelector('[data-chat-ch="ch-b-only"].active');
  assert.equal(await page.$('[data-chat-ch="ch-late-a"]'), null);
  const cachedB = await runtime.evaluate((id) => window.runtime.DesktopApi.bvChatListCachedChannels(id), second.id);
  assert.deepEqual(cachedB.map((c) => c.id), ["ch-b-only"]);
  server.unroute("GET", "/api/mail/chat/channels");
  await runtime.evaluate((id) => window.runtime.DesktopApi.deleteAccount(id), second.id);
  await runtime.context().close();
  await page.context().close();
  await other.close();
});

test("a chat path from a compose or a reader window is refused with their texts and never reaches the server", async () => {
  const ask = async (label, boundMessageId) => {
    const page = await openWindow(env.browser, env.host, label, { page: label.startsWith("compose") ? "compose.html" : "reader.html", boundMessageId, app: false });
    await loadRuntime(page);
    const answer = await page.evaluate((id) => window.runtime.DesktopApi.bvApiRequest(id, "GET", "/api/mail/chat/channels/ch-probe/messages?limit=60", null).then(() => "answered", (e) => String(e)), accountId);
    await page.context().close();
    return answer;
  };
  // A message of the server account for the reader window to be bound to.
  server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }] });
  server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
  server.route("GET", "/api/mail/messages/srv-1", { json: { subject: "Gebunden", from: "eve@example.org", textBody: "Text" } });
  const runtime = await runtimePage();
  let message;
  await waitFor(async () => {
    await runtime.evaluate(() => window.runtime.DesktopApi.syncAllAccounts());
    const folders = await runtime.evaluate((id) => window.runtime.DesktopApi.listFolders(id), accountId);
    const inbox = folders.find((f) => f.specialUse === "inbox");
    [message] = inbox ? await runtime.evaluate((folderId) => window.runtime.DesktopApi.listMessages({ folderId, unifiedInbox: false, filter: "all", sort: "date_desc", limit: 10, offset: 0 }), inbox.id) : [];
    return !!message;
  }, "the server account's message");
  await runtime.context().close();
  // The core's own synchronisation may still ask the server; a probe path tells the two apart.
  const before = server.requests.length;
  assert.equal(await ask("compose-c4a7"), "Dieser API-Endpunkt ist aus dem Verfassen-Fenster nicht zulässig.");
  assert.equal(await ask("reader-c4a7", message.id), "Dieser API-Endpunkt ist aus dem Lese-Fenster nicht zulässig.");
  assert.equal(server.requests.slice(before).filter((r) => r.path.includes("ch-probe")).length, 0);
});

test("a task from a chat message is stored with its title, notes and account", async () => {
  resetModel();
  chat().addChannel({ id: "ch-task", name: "task", displayTitle: "Planung" });
  const long = `Bitte   das Angebot\nbis Freitag prüfen ${"und freigeben ".repeat(10)}`;
  const message = chat().addMessage("ch-task", { body: long, authorDisplayName: "Ben Berg", authorEmail: "ben@example.org" });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector(`[data-act="task"][data-mid="${message.id}"]`);
  await page.click(`[data-act="task"][data-mid="${message.id}"]`, { force: true });
  await waitToast(page, /^Aufgabe aus Chat-Nachricht erstellt\.$/);
  const runtime = await runtimePage();
  const tasks = await runtime.evaluate(() => window.runtime.DesktopApi.listTasks());
  const task = tasks.find((t) => t.notes === "Aus Team-Chat (Planung) von Ben Berg");
  assert.ok(task, "the task is stored");
  assert.equal(task.title, Array.from(long.replace(/\s+/g, " ").trim()).slice(0, 110).join(""));
  assert.deepEqual([task.accountId, task.priority, task.completed], [accountId, "normal", false]);
  await runtime.context().close();
  await page.context().close();
});

test("light and dark: the sidebar, feed, composer and dialogs take the sheet's tokens in both schemes", async () => {
  resetModel();
  chat().addChannel({ id: "ch-look", name: "look" });
  chat().addMessage("ch-look", { body: "Hallo", poll: { question: "Q", options: [{ id: "a", text: "A", voteCount: 1 }] } });
  const page = await openMain();
  await openChatTab(page);
  await page.waitForSelector("#chatFeed .bv-poll-card");
  const colours = () =>
    page.evaluate(() => {
      const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
      return { sidebar: bg(".bv-chat-sidebar"), feed: bg(".bv-chat-main"), composer: bg(".bv-chat-composer"), poll: bg(".bv-poll-card"), text: getComputedStyle(document.querySelector(".bv-chat-body")).color };
    });
  const setTheme = (theme) => page.evaluate(async (t) => (await import("/assets/themeEngine.js")).applyTheme({ theme: t, accent: "brivant", uiPrefsJson: "{}" }), theme);
  await setTheme("light");
  assert.deepEqual(await colours(), { sidebar: "rgb(248, 250, 252)", feed: "rgb(255, 255, 255)", composer: "rgb(255, 255, 255)", poll: "rgb(248, 250, 252)", text: "rgb(15, 23, 42)" });
  await setTheme("dark");
  assert.deepEqual(await colours(), { sidebar: "rgb(37, 37, 38)", feed: "rgb(30, 30, 30)", composer: "rgb(30, 30, 30)", poll: "rgb(37, 37, 38)", text: "rgb(236, 238, 242)" });
  await page.click("#btnChatSchedule");
  await page.waitForSelector("#bvGenericOverlay .bv-modal");
  assert.equal(await page.$eval("#bvGenericOverlay .bv-modal", (m) => getComputedStyle(m).backgroundColor), "rgb(30, 30, 30)");
  await page.context().close();
});

test("a feed longer than the server was asked for draws only the rows near the viewport, grouped over the whole list", async () => {
  resetModel();
  chat().addChannel({ id: "ch-long", name: "long" });
  chat().seedMany("ch-long", 1000);
  const page = await openMain();
  await openChatTab(page);
  // The core's chat cache may still name an earlier test's channel first: choose this one.
  await page.click('[data-chat-ch="ch-long"]');
  await page.waitForSelector('[data-chat-ch="ch-long"].active');
  await page.waitForSelector('#chatFeed[data-virtual] [data-msg-id="bulk-999"]', { state: "attached" });
  const drawn = () => page.$$eval("#chatFeed [data-msg-id]", (rows) => rows.map((r) => ({ id: r.dataset.msgId, compact: r.classList.contains("bv-chat-compact") })));
  assert.ok((await drawn()).length < 100, "a window, not the whole list");
  await page.$eval("#chatFeed", (feed) => (feed.scrollTop = 0));
  await page.waitForSelector('#chatFeed [data-msg-id="bulk-0"]');
  // Ben writes every third message, Anna the two between: a minute apart, so her second is compact.
  const top = await drawn();
  assert.deepEqual(top.slice(0, 4), [
    { id: "bulk-0", compact: false },
    { id: "bulk-1", compact: false },
    { id: "bulk-2", compact: true },
    { id: "bulk-3", compact: false },
  ]);
  await page.hover('#chatFeed [data-msg-id="bulk-1"]');
  await page.waitForSelector('#chatFeed [data-msg-id="bulk-1"] [data-act="edit"]');
  await page.context().close();
});

test("a direct message opened for an address from another view: the chat tab shows it; an empty address does nothing", async () => {
  resetModel();
  chat().addChannel({ id: "ch-first", name: "erst" });
  const page = await openMain();
  const open = (email) =>
    page.evaluate(async (address) => {
      const [{ viewContext }, view] = await Promise.all([import("/assets/main.js"), import("/assets/chat.js")]);
      await view.openDirectMessageWithEmail(viewContext, address);
    }, email);
  await open("   ");
  assert.equal(server.requestsTo("POST", "/api/mail/chat/dm").length, 0);
  await open("ben@example.org");
  await waitToast(page, /^Direktnachricht mit ben@example\.org geöffnet\.$/);
  assert.deepEqual(server.requestsTo("POST", "/api/mail/chat/dm")[0].json, { targetEmail: "ben@example.org" });
  const dm = chat().channels.find((c) => c.kind === "dm");
  await page.waitForSelector(`[data-chat-ch="${dm.id}"].active`);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.bvActiveTab), "chat");
  await page.context().close();
});

test("with local encryption on, the offline notice names the encrypted cache, and no request follows a lock", async () => {
  resetModel();
  chat().addChannel({ id: "ch-enc", name: "enc" });
  const runtime = await runtimePage();
  const setOffline = (value) =>
    runtime.evaluate(async (v) => {
      const { DesktopApi } = window.runtime;
      await DesktopApi.saveSettings({ ...(await DesktopApi.getSettings()), offlineMode: v });
    }, value);
  await runtime.evaluate(() => window.runtime.DesktopApi.enableLocalEncryption("Chat-Tresor 2026!"));
  await setOffline(true);
  let page = await openMain();
  await openChatTab(page);
  await page.waitForSelector(".bv-chat-offline");
  assert.equal(await page.textContent(".bv-chat-offline"), "Offline-Modus: Lokaler verschlüsselter Chat-Cache aktiv.");
  await page.context().close();
  await setOffline(false);

  page = await openMain({ clock: true });
  const loaded = apiAnswer(page, "/api/mail/chat/channels/ch-enc/messages?limit=60");
  await openChatTab(page);
  await loaded;
  await page.waitForSelector('[data-chat-ch="ch-enc"]');
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.evaluate(async () => (await import("/assets/themeEngine.js")).DesktopApi.lockLocalEncryption());
  await page.waitForSelector("#lockOverlay:not(.hidden)");
  const calls = watchApiCalls(page);
  await page.clock.runFor(10_000);
  assert.deepEqual(calls, [], "no request after the lock");
  assert.equal(await page.$("#tabChat .bv-chat"), null, "the view was emptied");
  await page.context().close();
  await runtime.context().close();
});
