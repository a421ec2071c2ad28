// A chat about a mail: an IMAP message on Dovecot, opened in the main window, and the
// chat started about it from the reading pane's toolbar and from the message list's
// context menu, against the real core and the stand-in collaboration server.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startCollabServer } from "./support/collab_server.mjs";
import { IMAP_USER } from "./support/dovecot.mjs";
import { loadRuntime, openWindow, subscribed, useHostAndBrowser, waitFor } from "./support/host.mjs";

const SUBJECT = "Angebot für das neue Rechenzentrum im Frühjahr – bitte prüfen und freigeben";
const wire = [
  "From: Bea Berater <bea@partner.example>",
  `To: ${IMAP_USER.email}`,
  `Subject: =?UTF-8?B?${Buffer.from(SUBJECT).toString("base64")}?=`,
  "Date: Wed, 20 May 2026 09:00:00 +0000",
  "Message-ID: <angebot-1@partner.example>",
  "MIME-Version: 1.0",
  "Content-Type: text/plain; charset=utf-8",
  "",
  "Bitte ansehen.",
  "",
].join("\r\n");

const env = useHostAndBrowser({ imap: { inboxCount: 1, seed: (s) => s.append("INBOX", wire) } });
let server;
after(() => server?.close());

async function mainWindow() {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main", { context: { viewport: { width: 1400, height: 900 } } });
  await subscribed(env.host, "chat:updated");
  await page.waitForSelector("#messageList [data-msg-id]");
  return page;
}

const toastSays = (page, pattern) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById("toast").textContent), pattern.source);

test("without a server account the context menu offers no chat, and the reading pane's chat item is left out", async () => {
  const page = await mainWindow();
  await page.click("#messageList [data-msg-id]");
  await page.waitForSelector("#readerPane .bv-reader-subject");
  assert.equal(await page.$("#rdDiscussChat"), null);
  await page.click("#messageList [data-msg-id]", { button: "right" });
  await page.waitForSelector("#contextMenu:not(.hidden) [data-menu-act]");
  assert.equal(await page.$('#contextMenu [data-menu-act="discuss"]'), null);
  await page.keyboard.press("Escape");

  // Reached by other views: the toast, then the wizard for a server account.
  await page.evaluate(async () => {
    const [{ viewContext, state }, chat] = await Promise.all([import("/assets/main.js"), import("/assets/chat.js")]);
    await chat.startChatFromEmail(viewContext, state.selectedDetail);
  });
  await toastSays(page, /^Bitte verbinden Sie ein brivant-Konto für den Team-Chat\.$/);
  await page.waitForSelector("#accountModal:not(.hidden)");
  await page.context().close();
});

test("a chat about the mail from the reading pane and from the context menu: the request's fields, the channel selected, one channel reused", async () => {
  server = await startCollabServer();
  const setup = await openWindow(env.browser, env.host, "main", { app: false });
  await loadRuntime(setup);
  await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  await setup.context().close();

  const page = await mainWindow();
  const rowId = await page.$eval(`#messageList [data-msg-id]`, (el) => el.dataset.msgId);
  await page.click("#messageList [data-msg-id]");
  await page.waitForSelector("#rdDiscussChat");
  await page.click("#rdDiscussChat");
  await toastSays(page, /^Chat-Kanal zur E-Mail geöffnet\.$/);
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "chat");
  const [post] = server.requestsTo("POST", "/api/mail/chat/from-email");
  const remoteUid = await page.evaluate(async () => (await import("/assets/main.js")).state.selectedDetail.summary.remoteUid);
  assert.deepEqual(post.json, {
    linkedConversationId: "<angebot-1@partner.example>",
    linkedMessageId: remoteUid,
    linkedSubject: SUBJECT,
    linkedFromAddress: "bea@partner.example",
    channelName: Array.from(`E-Mail: ${SUBJECT}`).slice(0, 56).join(""),
    isPrivate: true,
    reuseExisting: true,
    initialMessage: `Diskussion gestartet zur E-Mail "${SUBJECT}" von Bea Berater.`,
  });
  assert.ok(remoteUid && remoteUid !== rowId, "the remote uid, not the local id");
  assert.equal([...post.json.channelName].length, 56);
  const channelId = server.chat.channels[0].id;
  await page.waitForSelector(`[data-chat-ch="${channelId}"].active`);
  await page.waitForFunction(() => document.querySelector(".bv-chat-linked")?.textContent.includes("Angebot"));
  assert.match(await page.textContent("#chatFeed"), /Diskussion gestartet zur E-Mail/);

  await page.click('#appRail [data-tab="mail"]');
  await page.click("#messageList [data-msg-id]", { button: "right" });
  await page.click('#contextMenu [data-menu-act="discuss"]');
  await page.waitForFunction(() => document.documentElement.dataset.bvActiveTab === "chat");
  await waitFor(() => server.requestsTo("POST", "/api/mail/chat/from-email").length === 2, "the second request");
  assert.equal(server.chat.channels.length, 1, "the server reused the channel of the conversation");
  await page.waitForSelector(`[data-chat-ch="${channelId}"].active`);

  server.route("POST", "/api/mail/chat/from-email", { status: 403, json: { message: "Chat ist deaktiviert" } });
  await page.click('#appRail [data-tab="mail"]');
  await page.click("#messageList [data-msg-id]");
  await page.click("#rdDiscussChat");
  await toastSays(page, /^Chat konnte nicht gestartet werden: .*Chat ist deaktiviert/);
  await page.context().close();
});
