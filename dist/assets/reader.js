// The reader window: one message in a window of its own, bound to it by the core, with
// the reading pane's information, its actions, a quick reply with an undo bar and the
// server tools of a server account. It closes itself when its message goes away, and
// before an action that closes it, a reply still counting down is sent, never lost.
import { DesktopApi, applyTheme, detectLanguage, escapeHtml, iconSvg, parseUiPrefs, pickText, renderIcons, renderMailHtml, setLanguage, translateKey } from "./themeEngine.js";
import { closeOpenDialogs } from "./modalPrompt.js";
import { closeFilePreview, openFilePreview, openLinkShieldDialog, openRawHeadersDialog, resolveInlineImages } from "./preview.js";
import {
  SNOOZE_CHOICES,
  aiCardHtml,
  aiSummaryBody,
  aiSummaryFrom,
  attachmentListHtml,
  authStripHtml,
  createUndoCountdown,
  cryptoBannerHtml,
  domainOf,
  emlExportName,
  hasInvitation,
  initialsAvatarHtml,
  invoiceCardHtml,
  isDraft,
  labelPillHtml,
  linkShieldBadge,
  mailBodyOf,
  mailtoAddress,
  openMoveDialog,
  placeMenuBelow,
  quickReplyFormHtml,
  receivedTimeText,
  rsvpWord,
  snoozeUntil,
  specialUseOf,
  toolButtonHtml,
} from "./messageView.js";
import { closeCurrentWindow, installWindowErrorCapture, showToast, trackWindowActivity } from "./window.js";

const DEFAULT_TITLE = () => pickText("Nachricht - brivant Desktop", "Message - brivant Desktop");

const reader = {
  messageId: new URLSearchParams(location.search).get("id"),
  detail: null,
  settings: null,
  account: null,
  folders: [],
  snoozed: false,
  remoteAllowed: false,
  ai: null,
  replyText: "",
  filesModule: false,
  aiAvailable: false,
  render: 0,
  closed: false,
  rsvpDone: null,
  body: null,
};

const $ = (id) => document.getElementById(id);
const prefs = () => parseUiPrefs(reader.settings?.uiPrefsJson ?? null);
const offline = () => reader.settings?.offlineMode === true;
const summary = () => reader.detail?.summary ?? {};
const uid = () => String(summary().remoteUid ?? "");
const serverFeatures = () => reader.account?.kind === "brivant" && !offline() && uid() !== "" && !uid().startsWith("local-");
const messagePath = (tail) => `/api/mail/messages/${encodeURIComponent(uid())}${tail}`;
const serverRequest = (method, path, body) => DesktopApi.bvApiRequest(summary().accountId, method, path, body ?? null);
const inJunk = () => specialUseOf(reader.detail) === "junk";
const inTrash = () => specialUseOf(reader.detail) === "trash";

const undo = createUndoCountdown((sec) => pickText("Sende Schnellantwort in {sec}s ...", "Sending quick reply in {sec}s ...", { sec }));

// --- Closing -------------------------------------------------------------------------------

function closeMenu() {
  const menu = $("contextMenu");
  if (!menu) return;
  menu.classList.add("hidden");
  menu.replaceChildren();
}
const menuOpen = () => !$("contextMenu")?.classList.contains("hidden");

function closeSelf() {
  if (reader.closed) return;
  reader.closed = true;
  undo.drop();
  reader.replyText = "";
  closeMenu();
  closeFilePreview();
  closeOpenDialogs();
  $("bvGenericOverlay")?.remove();
  reader.detail = null;
  $("readerRoot")?.replaceChildren();
  closeCurrentWindow().catch(() => {});
}

// --- Loading -------------------------------------------------------------------------------

async function applySettings(settings) {
  reader.settings = settings;
  applyTheme(settings ?? {}, false);
  await setLanguage(settings?.language || detectLanguage());
}

async function loadMessage() {
  const [detail, accounts, snoozed] = await Promise.all([
    DesktopApi.getMessageDetail(reader.messageId).catch(() => null),
    DesktopApi.listAccounts().catch(() => []),
    DesktopApi.listSnoozedMessages().catch(() => []),
  ]);
  reader.detail = detail;
  reader.account = Array.isArray(accounts) ? accounts[0] ?? null : null;
  reader.snoozed = Array.isArray(snoozed) && snoozed.some((s) => s.messageId === reader.messageId);
  if (detail) reader.folders = await DesktopApi.listFolders(detail.summary.accountId).catch(() => []);
}

const watched = (d, snoozed) => {
  const s = d.summary;
  return JSON.stringify([s.isFlagged, s.isRead, s.folderId, s.folderSpecialUse, s.labels, snoozed]);
};

// Re-reads the message; `mayClose` lets a vanished message close the window.
async function refresh(mayClose) {
  if (reader.closed || !reader.messageId) return;
  const [detail, snoozedList] = await Promise.all([DesktopApi.getMessageDetail(reader.messageId).catch(() => null), DesktopApi.listSnoozedMessages().catch(() => null)]);
  if (reader.closed) return;
  if (!detail) {
    if (mayClose) closeSelf();
    return;
  }
  const snoozed = Array.isArray(snoozedList) ? snoozedList.some((s) => s.messageId === reader.messageId) : reader.snoozed;
  const changed = !reader.detail || watched(reader.detail, reader.snoozed) !== watched(detail, snoozed);
  reader.detail = detail;
  reader.snoozed = snoozed;
  if (changed) {
    const scroll = document.querySelector(".bv-reader-scroll")?.scrollTop ?? 0;
    draw();
    const area = document.querySelector(".bv-reader-scroll");
    if (area) area.scrollTop = scroll;
  }
}

async function lookUpServerFlags() {
  if (!serverFeatures()) return;
  const [modules, status] = await Promise.all([serverRequest("GET", "/api/mail/modules").catch(() => null), serverRequest("GET", "/api/mail/ai-assistant/status").catch(() => null)]);
  const files = !!modules && typeof modules === "object" && modules.files !== false && modules.cloudDrive !== false;
  const ai = !!status && typeof status === "object" && (status.enabled === true || status.available === true) && status.summarize !== false;
  if (files === reader.filesModule && ai === reader.aiAvailable) return;
  reader.filesModule = files;
  reader.aiAvailable = ai;
  draw();
}

// --- Drawing -------------------------------------------------------------------------------

function toolbarHtml(d, body) {
  const s = d.summary;
  const server = serverFeatures();
  const left = isDraft(d)
    ? [toolButtonHtml("btnEditDraft", "edit", translateKey("desktop.editDraft", pickText("Entwurf bearbeiten", "Edit Draft")), translateKey("desktop.editDraft", pickText("Entwurf bearbeiten", "Edit Draft")))]
    : [
        toolButtonHtml("btnReply", "reply", `${translateKey("desktop.reply", pickText("Antworten", "Reply"))} (R)`, translateKey("desktop.reply", pickText("Antworten", "Reply"))),
        toolButtonHtml("btnReplyAll", "replyAll", `${translateKey("mail.replyAll", pickText("Allen antworten", "Reply all"))} (A)`, translateKey("desktop.replyAllShort", pickText("Allen", "All"))),
        toolButtonHtml("btnFwd", "forward", `${translateKey("desktop.forward", pickText("Weiterleiten", "Forward"))} (F)`, translateKey("desktop.forward", pickText("Weiterleiten", "Forward"))),
        server && reader.aiAvailable ? toolButtonHtml("btnAiSummarize", "sparkles", translateKey("desktop.aiShort", pickText("KI", "AI")), translateKey("desktop.aiShort", pickText("KI", "AI"))) : "",
      ];
  const right = [];
  if (body.links.links.length > 0) {
    const badge = linkShieldBadge(body.links);
    right.push(`<button id="btnLinkShield" type="button" class="bv-tag ${badge.tone}" title="Link-Shield">${escapeHtml(badge.text)}</button>`);
  }
  right.push(toolButtonHtml("btnSnooze", "clock", reader.snoozed ? pickText("Aus Wiedervorlage zurückholen", "Remove from snooze") : pickText("Zurückstellen", "Snooze"), "", reader.snoozed ? " active" : ""));
  right.push(toolButtonHtml("btnLabels", "tag", translateKey("mail.assignLabels", pickText("Labels zuweisen", "Assign labels"))));
  right.push(toolButtonHtml("btnFlag", "star", `${translateKey("common.flag", pickText("Markieren", "Flag"))} (S)`, "", s.isFlagged ? " flagged" : ""));
  right.push(toolButtonHtml("btnUnread", "mailOpen", s.isRead ? translateKey("common.markAsUnread", pickText("Als ungelesen markieren", "Mark as unread")) : translateKey("common.markAsRead", pickText("Als gelesen markieren", "Mark as read"))));
  right.push(toolButtonHtml("btnMove", "folderMove", `${translateKey("desktop.moveToFolder", pickText("In Ordner verschieben", "Move to folder"))} (V)`));
  right.push(toolButtonHtml("btnArchive", "archive", `${translateKey("mail.archiveBtn", pickText("Archivieren", "Archive"))} (E)`));
  right.push(toolButtonHtml("btnTrash", "trash", inTrash() ? translateKey("common.deletePermanently", pickText("Endgültig löschen", "Delete permanently")) : translateKey("common.delete", pickText("Löschen", "Delete"))));
  right.push(toolButtonHtml("btnSpamMenu", "shield", pickText("Spam & Absender-Schutz", "Spam & Sender Protection")));
  if (server && inJunk() && String(s.fromAddr ?? "").includes("@"))
    right.push(toolButtonHtml("btnDiscardDomain", "ban", translateKey("desktop.discardDomain", pickText("Domain verwerfen", "Discard domain")), translateKey("desktop.discardDomain", pickText("Domain verwerfen", "Discard domain"))));
  right.push(toolButtonHtml("btnRawHeaders", "code", pickText("Original-Header anzeigen", "Show original headers")));
  if (server)
    right.push(
      toolButtonHtml("btnPhishingCheck", "shield", translateKey("desktop.phishingCheckTitle", pickText("Server Phishing- & Sicherheitsprüfung", "Server Phishing & Security Check"))),
      '<button id="btnPdfMenu" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">PDF</button>',
    );
  right.push(toolButtonHtml("btnPrint", "printer", pickText("Drucken", "Print")));
  right.push(`<button id="btnExport" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">.eml</button>`);
  return `<div class="bv-reader-toolbar"><div class="bv-reader-actions">${left.join("")}</div><div class="bv-reader-actions">${right.join("")}</div></div>`;
}

function headerHtml(d) {
  const s = d.summary;
  const draft = isDraft(d);
  const to = draft && !s.toAddrs ? pickText("(Noch kein Empfänger)", "(No recipient yet)") : s.toAddrs ?? "";
  const cc = d.ccAddrs ? ` · CC: ${d.ccAddrs}` : "";
  const status = draft ? `<span class="bv-tag">${escapeHtml(pickText("Entwurf", "Draft"))}</span>` : authStripHtml(d.authBadges);
  const labels = (s.labels ?? []).map((l) => labelPillHtml(l, prefs().customLabels)).join("");
  return `<div class="bv-reader-header-card">${initialsAvatarHtml(s.fromName, s.fromAddr, 38)}
  <div class="bv-reader-header-main"><div class="bv-reader-from"><strong>${escapeHtml(s.fromName || s.fromAddr || "")}</strong> <span class="bv-reader-addr">&lt;${escapeHtml(s.fromAddr ?? "")}&gt;</span></div>
  <div class="bv-reader-to">${escapeHtml(`${pickText("An:", "To:")} ${to}${cc}`)}</div>
  ${status}${labels ? `<div class="bv-reader-labels">${labels}</div>` : ""}</div>
  <div class="bv-reader-date">${escapeHtml(receivedTimeText(s.receivedAtUtc))}</div></div>`;
}

function barsHtml(d, body) {
  const out = [];
  if (reader.ai) out.push(aiCardHtml(reader.ai, pickText("KI-Zusammenfassung", "AI Summary")));
  out.push(cryptoBannerHtml(d.crypto));
  if (d.isFirstContact)
    out.push(`<div class="bv-banner-info">${iconSvg("shield", 14)} <strong>${escapeHtml(translateKey("desktop.firstContactTitle", pickText("Erstkontakt", "First contact")))}:</strong> ${escapeHtml(
      translateKey("desktop.firstContactDesc", pickText("Sie erhalten zum ersten Mal eine E-Mail von diesem Absender. Prüfen Sie Adresse und Links vor dem Antworten.", "This is the first time you have received an email from this sender. Verify the address and links before replying.")),
    )}</div>`);
  if (hasInvitation(d)) {
    const done = reader.rsvpDone ? `<span>${iconSvg("check", 14)} ${escapeHtml(reader.rsvpDone)}</span>` : "";
    const buttons = reader.rsvpDone
      ? ""
      : [["ACCEPTED", "Zusagen", "Accept"], ["TENTATIVE", "Vielleicht", "Tentative"], ["DECLINED", "Ablehnen", "Decline"]]
          .map(([value, de, en]) => `<button type="button" class="bv-btn bv-btn-secondary bv-btn-sm" data-rsvp="${value}">${escapeHtml(pickText(de, en))}</button>`)
          .join("");
    out.push(`<div id="rdRsvpBar" class="bv-banner-info">${iconSvg("calendar", 14)} <strong>${escapeHtml(pickText("Termin-Einladung (.ics)", "Calendar invitation (.ics)"))}</strong> <span>${escapeHtml(pickText("Direkt zusagen, mit Vorbehalt antworten oder ablehnen", "Accept directly, reply tentatively, or decline"))}</span> ${buttons}${done}</div>`);
  }
  if (body.unsubscribe)
    out.push(`<div class="bv-unsub-bar">${escapeHtml(pickText("Newsletter / Mailingliste erkannt", "Newsletter / mailing list detected"))} (<code>List-Unsubscribe</code>) <button id="btnUnsubscribe" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Abmelden", "Unsubscribe"))}</button></div>`);
  if (body.blocked > 0) {
    const count = body.blocked;
    out.push(
      body.cryptoBlocked
        ? `<div class="bv-banner-warn"><strong>${escapeHtml(pickText("EFAIL-Schutz:", "EFAIL protection:"))}</strong> ${escapeHtml(pickText("{count} externe(s) Bild(er) wurden in dieser unsignierten AES-CBC-S/MIME-Nachricht dauerhaft gesperrt.", "{count} external image(s) were permanently blocked in this unsigned AES-CBC S/MIME message.", { count }))}</div>`
        : `<div class="bv-banner-warn">${escapeHtml(pickText("{count} externe(s) Bild(er) / Tracking-Pixel wurden blockiert.", "{count} external image(s) / tracking pixel(s) were blocked.", { count }))} <button id="btnLoadRemote" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Externe Bilder laden", "Load external images"))}</button></div>`,
    );
  }
  out.push(
    invoiceCardHtml(d.zugferd, {
      title: (format) => pickText("{format} erkannt", "{format} detected", { format }),
      invoiceNumber: pickText("Rechnungsnummer", "Invoice number"),
      quantity: pickText("Menge", "Quantity"),
    }),
  );
  out.push(attachmentListHtml(d, serverFeatures() && reader.filesModule));
  return out.join("");
}

const quickReplyForm = (d) => quickReplyFormHtml(d, { text: reader.replyText, seconds: prefs().undoSendSeconds, offline: offline(), undoWord: "undo buffer", sending: undo.isRunning() });

function draw() {
  const root = $("readerRoot");
  if (!root || reader.closed) return;
  reader.render += 1;
  const d = reader.detail;
  if (!d) {
    document.title = DEFAULT_TITLE();
    root.innerHTML = `<div class="bv-empty-state"><h3>${escapeHtml(pickText("Nachricht nicht gefunden", "Message not found"))}</h3></div>`;
    return;
  }
  document.title = d.summary.subject ? `${d.summary.subject} - brivant Desktop` : DEFAULT_TITLE();
  const body = mailBodyOf(d, reader.remoteAllowed);
  reader.body = body;
  root.innerHTML = `${toolbarHtml(d, body)}<div class="bv-reader-scroll">
  <h1 class="bv-reader-subject">${escapeHtml(d.summary.subject ?? "")}</h1>${headerHtml(d)}${barsHtml(d, body)}
  <div id="readerEmailBodyHost" class="bv-email-body"></div>${isDraft(d) ? "" : quickReplyForm(d)}</div>`;
  renderIcons(root);
  renderMailHtml($("readerEmailBodyHost"), body.html, followLink);
  const render = reader.render;
  resolveInlineImages($("readerEmailBodyHost"), d, () => render !== reader.render || reader.closed);
}

function followLink(href) {
  if (/^mailto:/i.test(href)) {
    openCompose("new", { to: mailtoAddress(href), replyToMessageId: null });
    return;
  }
  DesktopApi.openExternalUrl(href).catch((err) => showToast(pickText("Link-Fehler: {err}", "Link error: {err}", { err: String(err) })));
}

// --- Actions -------------------------------------------------------------------------------

function openCompose(mode, extra = {}) {
  const request = { accountId: summary().accountId, replyToMessageId: reader.messageId, mode, to: null, subject: null, ...extra };
  return DesktopApi.openComposeWindow(request).catch((err) => showToast(String(err)));
}

// Runs `work`; a failure toasts inside the action's frame and the window stays.
async function act(work, failure) {
  try {
    await work();
  } catch (err) {
    showToast(pickText(failure[0], failure[1], { err: String(err) }));
  }
}

// Before an action that closes the window: a reply still counting down goes out first.
// Answers false when that send failed (its text is back in the box and the toast shows).
async function settleQuickReply() {
  if (!undo.isRunning()) return true;
  return (await undo.sendNow()) === true;
}

async function closingAction(work, failure) {
  if (!(await settleQuickReply())) return;
  let stay = false;
  await act(async () => {
    stay = (await work()) === "stay";
    if (!stay) closeSelf();
  }, failure);
}

const archive = () => closingAction(() => DesktopApi.moveMessageSpecial(reader.messageId, "archive"), ["Archivieren fehlgeschlagen: {err}", "Archive failed: {err}"]);
const remove = () =>
  closingAction(() => (inTrash() ? DesktopApi.deleteMessage(reader.messageId) : DesktopApi.moveMessageSpecial(reader.messageId, "trash")), ["Löschen fehlgeschlagen: {err}", "Delete failed: {err}"]);

const toggleFlag = () =>
  act(async () => {
    await DesktopApi.setMessageFlags(reader.messageId, null, !summary().isFlagged);
    await refresh(false);
  }, ["Markieren fehlgeschlagen: {err}", "Flag failed: {err}"]);

const toggleRead = () =>
  act(async () => {
    const read = !summary().isRead;
    await DesktopApi.setMessageFlags(reader.messageId, read, null);
    showToast(read ? pickText("Als gelesen markiert.", "Marked as read.") : pickText("Als ungelesen markiert.", "Marked as unread."));
    await refresh(false);
  }, ["Status-Änderung fehlgeschlagen: {err}", "Status update failed: {err}"]);

function openMove() {
  openMoveDialog(reader.folders, summary().folderId, (folderId) =>
    act(async () => {
      await DesktopApi.moveMessageToFolder(reader.messageId, folderId);
      await refresh(true);
      showToast(pickText("Nachricht verschoben.", "Message moved."));
    }, ["Verschieben fehlgeschlagen: {err}", "Move failed: {err}"]),
  );
}

function openMenu(button, offset, margin, html, onPick) {
  const menu = $("contextMenu");
  menu.innerHTML = html;
  renderIcons(menu);
  menu.classList.remove("hidden");
  placeMenuBelow(menu, button, offset, margin);
  menu.onclick = (event) => {
    const item = event.target.closest("[data-pick]");
    if (!item) return;
    closeMenu();
    onPick(item.dataset.pick);
  };
}

// The power tools' module, loaded on first use.
let powerToolsLoad = null;
async function withPowerTools(work) {
  powerToolsLoad ??= import("./mailPowerTools.js");
  try {
    const tools = await powerToolsLoad;
    if (!reader.closed && reader.detail) await work(tools);
  } catch (err) {
    powerToolsLoad = null;
    showToast(String(err));
  }
}

function pdfMenu(button) {
  withPowerTools((tools) => {
    const menu = $("contextMenu");
    menu.innerHTML = tools.pdfMenuHtml();
    menu.classList.remove("hidden");
    placeMenuBelow(menu, button, 160, 240);
    menu.onclick = (event) => {
      const item = event.target.closest("[data-pdf-kind]");
      if (!item) return;
      closeMenu();
      tools.downloadMailPdfExport(reader.detail, item.dataset.pdfKind, showToast);
    };
  });
}

const menuItem = (pick, iconName, label, extra = "") => `<button type="button" class="bv-ctx-item${extra}" data-pick="${escapeHtml(pick)}">${iconSvg(iconName, 14)} ${escapeHtml(label)}</button>`;
const menuHeading = (text) => `<div class="bv-ctx-heading">${escapeHtml(text)}</div>`;

function snoozeMenu(button) {
  if (reader.snoozed) {
    act(async () => {
      await DesktopApi.unsnoozeMessage(reader.messageId);
      showToast(pickText("Nachricht aus der Wiedervorlage zurückgeholt.", "Message unsnoozed."));
      await refresh(false);
    }, ["Wiedervorlage fehlgeschlagen: {err}", "Unsnooze failed: {err}"]);
    return;
  }
  const items = SNOOZE_CHOICES.map(([choice, , de, en]) => menuItem(choice, "clock", pickText(de, en))).join("");
  openMenu(button, 140, 230, menuHeading(pickText("ZURÜCKSTELLEN BIS", "SNOOZE UNTIL")) + items, (choice) =>
    closingAction(() => DesktopApi.snoozeMessage(reader.messageId, snoozeUntil(choice)), ["Zurückstellen fehlgeschlagen: {err}", "Snooze failed: {err}"]),
  );
}

function labelsMenu(button) {
  const have = summary().labels ?? [];
  const custom = prefs().customLabels;
  const items = custom
    .map((l) => {
      const pill = labelPillHtml(l.name, custom);
      const tick = have.some((h) => h.toLowerCase() === String(l.name).toLowerCase()) ? ` ${iconSvg("check", 12)}` : "";
      return `<button type="button" class="bv-ctx-item" data-pick="${escapeHtml(l.name)}">${pill}${tick}</button>`;
    })
    .join("");
  openMenu(button, 120, 220, menuHeading(pickText("LABELS ZUWEISEN", "ASSIGN LABELS")) + items, (name) =>
    act(async () => {
      const next = have.some((h) => h.toLowerCase() === name.toLowerCase()) ? have.filter((h) => h.toLowerCase() !== name.toLowerCase()) : [...have, name];
      await DesktopApi.setMessageLabels(reader.messageId, next);
      reader.detail.summary.labels = next;
      draw();
    }, ["Labels fehlgeschlagen: {err}", "Labels update failed: {err}"]),
  );
}

// A server block that failed: the local step already happened; the window stays to say so.
const blockFailedToast = (err) => showToast(pickText("Blockieren auf dem Server fehlgeschlagen: {err}", "Blocking on the server failed: {err}", { err: String(err) }));

async function serverBlock(body) {
  if (!serverFeatures()) return null;
  return serverRequest("POST", messagePath("/block-sender"), body).then(
    () => null,
    (err) => err,
  );
}

function spamMenu(button) {
  const junk = inJunk();
  const address = String(summary().fromAddr ?? "");
  const domain = domainOf(address);
  const items = [
    junk ? menuItem("ham", "inbox", pickText("Kein Spam (in Posteingang)", "Not spam (move to Inbox)")) : menuItem("spam", "alertTriangle", pickText("Als Spam melden", "Report as spam")),
    junk ? "" : menuItem("block", "ban", pickText("Absender blockieren", "Block sender")),
    serverFeatures() && address.includes("@") ? menuItem("discard", "trash", pickText("Domain dauerhaft verwerfen ({domain})", "Permanently discard domain ({domain})", { domain }), " danger") : "",
  ].join("");
  openMenu(button, 180, 290, menuHeading(pickText("SPAM & ABSENDER-SCHUTZ", "SPAM & SENDER PROTECTION")) + items, (pick) => {
    if (pick === "ham" || pick === "spam") toggleSpam(pick === "ham");
    else if (pick === "block") blockSender();
    else discardDomain();
  });
}

const toggleSpam = (fromJunk) =>
  closingAction(async () => {
    // Reports are best effort: the local move decides.
    if (serverFeatures()) await serverRequest("POST", messagePath(fromJunk ? "/report-ham" : "/report-spam"), {}).catch(() => {});
    await DesktopApi.moveMessageSpecial(reader.messageId, fromJunk ? "inbox" : "junk");
  }, ["Aktion fehlgeschlagen: {err}", "Action failed: {err}"]);

const blockSender = () =>
  closingAction(async () => {
    const refused = await serverBlock({});
    await DesktopApi.moveMessageSpecial(reader.messageId, "junk");
    if (!refused) return "close";
    blockFailedToast(refused);
    return "stay";
  }, ["Absender sperren fehlgeschlagen: {err}", "Failed to block sender: {err}"]);

async function discardDomain() {
  const domain = domainOf(summary().fromAddr);
  const text = translateKey(
    "desktop.discardDomainConfirm",
    pickText("Alle künftigen Nachrichten von {domain} werden für dieses Konto sofort stillschweigend verworfen (nicht mal in Spam). Diese Nachricht wird sofort endgültig gelöscht.", "All future messages from {domain} will be silently discarded for this account (not even moved to Spam). This message will be permanently deleted immediately."),
    { domain },
  );
  if (!window.confirm(text)) return;
  await closingAction(async () => {
    const refused = await serverBlock({ domain: true, discard: true });
    await DesktopApi.deleteMessage(reader.messageId);
    if (!refused) return "close";
    blockFailedToast(refused);
    return "stay";
  }, ["Domain-Sperre fehlgeschlagen: {err}", "Domain block failed: {err}"]);
}

async function summarize(button) {
  button.disabled = true;
  try {
    reader.ai = aiSummaryFrom(await serverRequest("POST", "/api/mail/ai-assistant/summarize", aiSummaryBody(reader.detail, uid())));
  } catch (err) {
    button.disabled = false;
    showToast(String(err));
    return;
  }
  draw();
}

const answerInvitation = (partStat) =>
  act(async () => {
    const word = rsvpWord(partStat);
    if (serverFeatures()) {
      await serverRequest("POST", messagePath("/calendar-response"), { partStat, sendReply: true });
      showToast(pickText("Einladung beantwortet: {status}.", "Invitation answered: {status}.", { status: word }));
      reader.rsvpDone = pickText("Antwort gesendet: {status}", "Response sent: {status}", { status: word });
    } else {
      // Without the server nothing was sent yet: the compose window holds the answer.
      await DesktopApi.openComposeWindow({ accountId: summary().accountId, replyToMessageId: reader.messageId, mode: "reply", to: null, subject: `${word}: ${summary().subject ?? ""}` });
      reader.rsvpDone = pickText("Antwort vorbereitet: {status}", "Reply prepared: {status}", { status: word });
    }
    draw();
  }, ["Einladungs-Antwort fehlgeschlagen: {err}", "Failed to send invitation response: {err}"]);

function unsubscribe() {
  const target = reader.body?.unsubscribe;
  if (target?.httpsUrl) {
    DesktopApi.openExternalUrl(target.httpsUrl).catch((err) => showToast(pickText("Fehler: {err}", "Error: {err}", { err: String(err) })));
  } else if (target?.mailtoUrl) {
    const to = target.mailtoUrl.slice("mailto:".length).split("?")[0];
    openCompose("new", { to, subject: "Unsubscribe", replyToMessageId: null });
  }
}

const exportEml = () =>
  act(async () => {
    const name = emlExportName(summary().subject, 40, pickText("nachricht", "message"));
    if ((await DesktopApi.pickAndExportEml(reader.messageId, name)) === true) showToast(pickText("Als .eml exportiert.", "Exported as .eml."));
  }, ["Export fehlgeschlagen: {err}", "Export failed: {err}"]);

const saveAttachment = (id, name) =>
  act(async () => {
    const answer = await DesktopApi.pickAndSaveAttachment(id, name || pickText("anhang.bin", "attachment.bin"));
    if (answer) showToast(answer);
  }, ["Speichern fehlgeschlagen: {err}", "Save failed: {err}"]);

const previewAttachment = (id, name) =>
  act(async () => {
    const file = await DesktopApi.getAttachmentBase64(id);
    if (reader.closed) return;
    const fileName = file.fileName || name || pickText("anhang", "attachment");
    openFilePreview({ fileName, contentType: file.contentType, base64: file.base64, onDownload: () => saveAttachment(id, fileName) });
  }, ["Vorschau nicht möglich: {err}", "Preview unavailable: {err}"]);

// --- Quick reply ---------------------------------------------------------------------------

// Sends the text; answers true when the core took it.
async function sendQuickReply(text) {
  const button = $("btnQuickReplySend");
  try {
    await DesktopApi.sendReaderQuickReply(reader.messageId, text);
    reader.replyText = "";
    showToast(offline() ? pickText("Schnellantwort in Offline-Postausgang eingereiht.", "Quick reply queued in Offline Outbox.") : pickText("Schnellantwort gesendet.", "Quick reply sent."));
    return true;
  } catch (err) {
    putBack(text);
    showToast(pickText("Senden fehlgeschlagen: {err}", "Sending failed: {err}", { err: String(err) }));
    return false;
  } finally {
    if (button?.isConnected) button.disabled = false;
    else if ($("btnQuickReplySend")) $("btnQuickReplySend").disabled = false;
  }
}

function putBack(text) {
  reader.replyText = text;
  const box = $("quickReplyText");
  if (box) box.value = text;
}

function submitQuickReply(event) {
  event.preventDefault();
  const box = $("quickReplyText");
  const text = box.value.trim();
  if (!text) return;
  $("btnQuickReplySend").disabled = true;
  box.value = "";
  const seconds = prefs().undoSendSeconds;
  if (seconds <= 0) return sendQuickReply(text);
  undo.start(
    seconds,
    () => sendQuickReply(text),
    () => {
      putBack(text);
      if ($("btnQuickReplySend")) $("btnQuickReplySend").disabled = false;
      showToast(pickText("Versand rückgängig gemacht.", "Sending undone."));
    },
  );
}

// --- Wiring --------------------------------------------------------------------------------

const CLICKS = {
  btnReply: () => openCompose("reply"),
  btnReplyAll: () => openCompose("reply_all"),
  btnFwd: () => openCompose("forward"),
  btnEditDraft: () => openCompose("draft"),
  btnQuickReplyFull: () => openCompose("reply"),
  btnAiSummarize: (button) => summarize(button),
  btnLinkShield: () => openLinkShieldDialog(reader.body.links, showToast),
  btnSnooze: (button) => snoozeMenu(button),
  btnLabels: (button) => labelsMenu(button),
  btnFlag: () => toggleFlag(),
  btnUnread: () => toggleRead(),
  btnMove: () => openMove(),
  btnArchive: () => archive(),
  btnTrash: () => remove(),
  btnSpamMenu: (button) => spamMenu(button),
  btnDiscardDomain: () => discardDomain(),
  btnRawHeaders: () => openRawHeadersDialog(reader.detail, showToast),
  btnPhishingCheck: () => withPowerTools((tools) => tools.runServerPhishingCheck(reader.detail, showToast)),
  btnPdfMenu: (button) => pdfMenu(button),
  btnPrint: () => window.print(),
  btnExport: () => exportEml(),
  btnUnsubscribe: () => unsubscribe(),
  btnLoadRemote: () => {
    reader.remoteAllowed = true;
    draw();
  },
};

function wireRoot(root) {
  root.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button || !root.contains(button) || button.disabled) return;
    if (CLICKS[button.id]) return CLICKS[button.id](button);
    if (button.dataset.rsvp) return answerInvitation(button.dataset.rsvp);
    if (button.dataset.previewAtt) return previewAttachment(button.dataset.previewAtt, button.dataset.attName);
    if (button.dataset.saveAtt) return saveAttachment(button.dataset.saveAtt, button.dataset.attName);
    if (button.dataset.cloudAtt)
      return import("./mailPowerTools.js").then((tools) => tools.saveAttachmentToCloudFiles(reader.account?.id, button.dataset.cloudAtt, button.dataset.attName || pickText("anhang.bin", "attachment.bin"), showToast));
  });
  root.addEventListener("input", (event) => {
    if (event.target.id === "quickReplyText") reader.replyText = event.target.value;
  });
  root.addEventListener("keydown", (event) => {
    if (event.target.id === "quickReplyText" && event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      $("quickReplyForm").requestSubmit();
    }
  });
  root.addEventListener("submit", (event) => {
    if (event.target.id === "quickReplyForm") submitQuickReply(event);
  });
}

const KEYS = { r: () => openCompose("reply"), a: () => openCompose("reply_all"), f: () => openCompose("forward"), e: archive, v: openMove, s: toggleFlag, delete: remove };

function onKey(event) {
  if (event.key === "Escape") {
    if (menuOpen()) return closeMenu();
    if (!$("filePreviewOverlay")?.classList.contains("hidden")) return closeFilePreview();
    if ($("bvGenericOverlay")) return $("bvGenericOverlay").remove();
    closeOpenDialogs();
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.target.closest?.("input, textarea, select")) return;
  if ($("bvGenericOverlay") || $("bvConfirmOverlay") || $("bvPromptOverlay") || !$("filePreviewOverlay")?.classList.contains("hidden") || !reader.detail) return;
  const action = KEYS[event.key.toLowerCase()];
  if (!action) return;
  event.preventDefault();
  action();
}

async function start() {
  installWindowErrorCapture("reader", "Reader");
  const status = await DesktopApi.getEncryptionStatus().catch(() => null);
  if (status?.locked) return closeSelf();
  DesktopApi.onEncryptionChanged((payload) => {
    if (payload?.locked) closeSelf();
  }).catch(() => {});
  const settings = await DesktopApi.getSettings().catch(() => null);
  await applySettings(settings);
  reader.remoteAllowed = settings ? settings.blockRemoteImages === false : false;
  document.title = DEFAULT_TITLE();
  $("undoSendText").textContent = pickText("Sende Schnellantwort ...", "Sending quick reply ...");
  DesktopApi.onSettingsUpdated(async (next) => {
    await applySettings(next);
    draw();
  }).catch(() => {});
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (reader.settings?.theme === "system") applyTheme(reader.settings, false);
  });
  trackWindowActivity(["pointerdown", "keydown", "scroll"]);
  document.addEventListener(
    "click",
    (event) => {
      if (menuOpen() && !$("contextMenu").contains(event.target)) closeMenu();
    },
    true,
  );
  window.addEventListener("keydown", onKey);
  $("btnUndoSendCancel").addEventListener("click", () => undo.cancel());
  $("btnUndoSendNow").addEventListener("click", () => undo.sendNow());
  wireRoot($("readerRoot"));
  if (reader.messageId) await loadMessage();
  DesktopApi.onMailUpdated(() => refresh(true)).catch(() => {});
  draw();
  lookUpServerFlags();
}

start();
