// The chat tab against the real core and the stand-in collaboration server: a server
// account added through the core, the proxy, the core's chat cache and meeting
// windows, the main window's rail. The server's chat model keeps what the view sends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { loadRuntime, openWindow, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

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
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById("toast");
    new MutationObserver(() => {
      const text = toast.textContent.trim();
      if (text && window.__toasts.at(-1) !== text) window.__toasts.push(text);
    }).observe(toast, { childList: true, subtree: true, characterData: true });
  });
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
