// The compose window: one message (new, reply, reply to all, forward or a draft) with
// its fields, the rich editor and its attachments, and the send, schedule, draft and
// undo-send paths that hand one request to the core.
import {
  DesktopApi,
  applyTheme,
  detectLanguage,
  escapeHtml,
  formatBytes,
  getLocaleTag,
  iconSvg,
  insertCheckedHtml,
  parseUiPrefs,
  pickText,
  sanitizeMailHtml,
  setLanguage,
  translateKey,
} from "./themeEngine.js";
import { confirmDialog, element } from "./modalPrompt.js";
import { closeCurrentWindow, installWindowErrorCapture, showToast, trackWindowActivity } from "./window.js";

const $ = (id) => document.getElementById(id);
const MB = 1024 * 1024;
const ATTACHMENT_LIMIT = 25 * MB;
const INLINE_PICTURE_LIMIT = 15 * MB;
const RECOVERY_KEY = "bv_compose_recovery_v1";
const RECOVERY_MAX_AGE_MS = 86_400_000;
const SLICE = 32_768;
const QUOTE_STYLE = "border-left: 3px solid #cbd5e1; padding-left: 12px; color: #64748b; margin-top: 16px";
const SIGNATURE_STYLE = "margin-top: 14px; padding-top: 10px; border-top: 1px solid #cbd5e1";
const PICTURE_STYLE = "max-width: 100%; height: auto; border-radius: 6px; margin: 6px 0";
const KEPT_PICTURE_TYPES = /^data:image\/(?:png|jpeg|jpg|gif|webp)[;,]/i;
const PICTURE_TYPES = new Set(["image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp", "image/bmp", "image/tiff", "image/heic", "image/heif"]);
const PICTURE_NAME = /\.(?:png|jpe?g|gif|webp|bmp|tiff?|heic)$/i;
const FILE_NAME_LINE = /^[^\\/:*?"<>|]*\.[a-z0-9]{1,8}$/i;

const state = {
  accounts: [],
  contacts: [],
  attachments: [],
  inReplyTo: null,
  draftMessageId: null,
  sending: false,
  undo: { seconds: 0, timer: null },
  encryptionEnabled: false,
  settings: null,
  plainText: false,
  // Signing and encryption as chosen; both off until the window offers them.
  crypto: { sign: false, encrypt: false, method: "auto" },
  directory: [],
  mode: "new",
  query: { accountId: "", replyTo: "", mode: "new", to: "", subject: "" },
  signatureBlock: null,
  recoveryTimer: null,
  savedRange: null,
  pasteCount: 0,
  dragDepth: 0,
};

const errorText = (err) => String(err?.message ?? err);

// ---- Small page helpers ------------------------------------------------------------

// A paragraph holding `text` with its line breaks as br elements.
function textParagraph(text) {
  const p = document.createElement("p");
  String(text).split(/\r?\n/).forEach((line, i) => {
    if (i > 0) p.append(document.createElement("br"));
    p.append(document.createTextNode(line));
  });
  return p;
}

const blankParagraph = () => element("p", {}, [document.createElement("br")]);

function setButtonsDisabled(disabled) {
  for (const id of ["btnSend", "btnDraft"]) {
    const button = $(id);
    if (button) button.disabled = disabled;
  }
}

// ---- Addresses ---------------------------------------------------------------------

// The address inside angle brackets, else the whole entry; trimmed, lower case.
function addressKey(entry) {
  const text = String(entry ?? "");
  const open = text.indexOf("<");
  const close = text.indexOf(">", open + 1);
  return (open >= 0 && close > open ? text.slice(open + 1, close) : text).trim().toLowerCase();
}

// Splits at "," and ";" outside double quotes and angle brackets.
function splitRecipients(text) {
  const entries = [];
  let current = "";
  let quoted = false;
  let angle = false;
  for (const ch of String(text ?? "")) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === "<" && !quoted) angle = true;
    else if (ch === ">" && !quoted) angle = false;
    if ((ch === "," || ch === ";") && !quoted && !angle) {
      entries.push(current);
      current = "";
    } else {
      current += ch;
    }
  }
  entries.push(current);
  return entries.map((e) => e.trim()).filter(Boolean);
}

const senderAccount = () => state.accounts.find((a) => a.id === $("selAccount")?.value) ?? state.accounts[0] ?? null;
const isServerAccount = (account) => account?.kind === "brivant" && state.settings?.offlineMode !== true;
const uiPrefs = () => parseUiPrefs(state.settings?.uiPrefsJson ?? null);

// ---- Start-up ----------------------------------------------------------------------

function removeRecovery() {
  try {
    localStorage.removeItem(RECOVERY_KEY);
  } catch {
    // storage refused: nothing to remove
  }
}

// The vault locked: nothing of the message may stay in this window or in storage.
function closeLocked() {
  clearInterval(state.recoveryTimer);
  clearInterval(state.undo.timer);
  removeRecovery();
  state.accounts = [];
  state.contacts = [];
  state.attachments = [];
  $("composeRoot")?.replaceChildren();
  closeCurrentWindow().catch(() => {});
}

function windowTitle() {
  return state.draftMessageId
    ? pickText("Entwurf bearbeiten - brivant Desktop", "Edit Draft - brivant Desktop")
    : pickText("Neue E-Mail - brivant Desktop", "New Email - brivant Desktop");
}

async function applyLook() {
  applyTheme(state.settings ?? {}, false);
  await setLanguage(state.settings?.language || detectLanguage());
  document.title = windowTitle();
}

function readQuery() {
  const params = new URLSearchParams(location.search);
  const text = (key) => params.get(key) ?? "";
  const mode = text("mode");
  return {
    accountId: text("accountId"),
    replyTo: text("replyTo"),
    mode: ["new", "reply", "reply_all", "forward", "draft"].includes(mode) ? mode : "new",
    to: text("to"),
    subject: text("subject"),
  };
}

async function start() {
  installWindowErrorCapture("compose", "Compose");
  const status = await DesktopApi.getEncryptionStatus().catch(() => null);
  state.encryptionEnabled = status?.enabled === true;
  if (state.encryptionEnabled) removeRecovery();
  if (status?.locked === true) return closeLocked();
  DesktopApi.onEncryptionChanged((payload) => {
    state.encryptionEnabled = payload?.enabled === true;
    if (state.encryptionEnabled) removeRecovery();
    if (payload?.locked === true) closeLocked();
  }).catch(() => {});

  state.settings = await DesktopApi.getSettings().catch(() => null);
  await applyLook();
  DesktopApi.onSettingsUpdated(async (settings) => {
    state.settings = settings;
    await applyLook();
  }).catch(() => {});
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (state.settings?.theme === "system") applyTheme(state.settings, false);
  });

  trackWindowActivity(["pointerdown", "keydown", "input"]);

  try {
    state.accounts = await DesktopApi.listAccounts();
  } catch (err) {
    $("composeRoot").replaceChildren(element("p", { className: "bv-alert-err", text: pickText(`Fehler: ${errorText(err)}`, `Error: ${errorText(err)}`) }));
    return;
  }
  try {
    state.contacts = await DesktopApi.listContacts(null);
  } catch (err) {
    state.contacts = [];
    showToast(pickText(`Adressbuch nicht verfügbar: ${errorText(err)}`, `Address book unavailable: ${errorText(err)}`));
  }

  state.query = readQuery();
  state.mode = state.query.mode;
  const account = state.accounts.find((a) => a.id === state.query.accountId) ?? state.accounts[0] ?? null;
  const fields = await prepareFields(account);
  buildPage(account, fields);
  startEditor(fields.body);
  offerRecovery();
  placeFirstFocus();
  state.recoveryTimer = setInterval(writeRecovery, 5_000);
  // Closed by hand: the recovery copy stays for the next blank window.
  window.addEventListener("pagehide", () => clearInterval(state.recoveryTimer));
  lookUpServerFeatures();
}

// ---- Preparation by mode -------------------------------------------------------------

const startsWithPrefix = (subject, prefixes) => prefixes.some((p) => String(subject).toLowerCase().startsWith(p));

// Appends the message's attachments that fit; each one left out is named in a toast.
async function takeAttachments(detail) {
  for (const info of detail.attachments ?? []) {
    if (Number(info.sizeBytes) > ATTACHMENT_LIMIT) {
      showToast(oversizeText(info.fileName));
      continue;
    }
    try {
      const answer = await DesktopApi.getAttachmentBase64(info.id);
      state.attachments.push({
        fileName: answer.fileName || info.fileName,
        contentType: answer.contentType || info.contentType || "application/octet-stream",
        contentBase64: answer.base64,
      });
    } catch (err) {
      showToast(pickText(`Anhang-Fehler: ${errorText(err)}`, `Attachment error: ${errorText(err)}`));
    }
  }
}

const oversizeText = (name) => pickText(`${name} überschreitet das Anhang-Limit von 25 MB.`, `${name} exceeds the 25 MB attachment limit.`);

// The received message as a quote: a blank line, then the styled blockquote.
function quoteNodes(detail) {
  const summary = detail.summary ?? {};
  const received = new Date(summary.receivedAtUtc);
  const date = Number.isNaN(received.getTime()) ? String(summary.receivedAtUtc ?? "") : received.toLocaleString(getLocaleTag());
  const sender = summary.fromName || summary.fromAddr || "";
  const quote = element("blockquote", { style: QUOTE_STYLE });
  // The header is a line of its own: an HTML body's first words would run on after it.
  quote.append(element("b", { text: pickText(`Am ${date} schrieb ${sender}:`, `On ${date}, ${sender} wrote:`) }), element("br"));
  if (String(detail.htmlBody ?? "").trim()) insertCheckedHtml(quote, sanitizeMailHtml(detail.htmlBody, false).html);
  else quote.append(element("pre", { text: detail.textBody ?? "" }));
  return [blankParagraph(), quote];
}

function draftBodyNodes(detail) {
  const holder = document.createDocumentFragment();
  if (String(detail.htmlBody ?? "").trim()) {
    const clean = sanitizeMailHtml(detail.htmlBody, false).html;
    if (clean.trim()) insertCheckedHtml(holder, clean);
    else holder.append(blankParagraph());
  } else if (String(detail.textBody ?? "").trim()) {
    for (const line of String(detail.textBody).split(/\r?\n/)) holder.append(line === "" ? blankParagraph() : textParagraph(line));
  } else {
    holder.append(blankParagraph());
  }
  return [...holder.childNodes];
}

async function prepareFields(account) {
  const { mode, query } = state;
  const fields = { to: query.to, cc: "", subject: query.subject, body: [] };
  const own = String(account?.email ?? "").trim().toLowerCase();
  let detail = null;
  if (query.replyTo) detail = await DesktopApi.getMessageDetail(query.replyTo).catch(() => null);
  if (detail) {
    const summary = detail.summary ?? {};
    const subject = String(summary.subject ?? "");
    if (mode === "draft") {
      state.draftMessageId = summary.id ?? query.replyTo;
      state.inReplyTo = detail.inReplyTo || null;
      fields.to = summary.toAddrs ?? "";
      fields.cc = detail.ccAddrs ?? "";
      fields.subject = subject === "(Kein Betreff)" || subject === "(No Subject)" ? "" : subject;
      document.title = windowTitle();
      await takeAttachments(detail);
      fields.body = draftBodyNodes(detail);
    } else if (mode === "reply" || mode === "reply_all") {
      state.inReplyTo = summary.messageIdHeader || null;
      fields.to = detail.replyTo || summary.fromAddr || "";
      if (mode === "reply_all") {
        const taken = new Set([addressKey(fields.to), own]);
        const cc = [];
        for (const entry of [...splitRecipients(summary.toAddrs), ...splitRecipients(detail.ccAddrs)]) {
          const key = addressKey(entry);
          if (taken.has(key)) continue;
          taken.add(key);
          cc.push(entry);
        }
        fields.cc = cc.join(", ");
      }
      fields.subject = query.subject || (startsWithPrefix(subject, ["re:"]) ? subject : `Re: ${subject}`);
    } else if (mode === "forward") {
      fields.subject = query.subject || (startsWithPrefix(subject, ["fwd:", "wg:"]) ? subject : `Fwd: ${subject}`);
      await takeAttachments(detail);
    }
    if (mode !== "draft") fields.body = quoteNodes(detail);
  }
  fields.body = withSignature(fields.body);
  return fields;
}

// The signature block, before the first quote or after one blank paragraph.
function withSignature(body) {
  const prefs = uiPrefs();
  const signature = String(prefs.signatureHtml ?? "").trim();
  const wanted = state.mode === "new" ? prefs.signatureAutoNew : prefs.signatureAutoReply;
  if (state.mode === "draft" || !signature || !wanted) return body;
  const block = element("div", { className: "bv-sig-block", style: SIGNATURE_STYLE });
  insertCheckedHtml(block, sanitizeMailHtml(signature, false).html);
  state.signatureBlock = block.cloneNode(true);
  const quoteAt = body.findIndex((node) => node.nodeName === "BLOCKQUOTE");
  if (quoteAt < 0) return [blankParagraph(), block];
  return [...body.slice(0, quoteAt), block, ...body.slice(quoteAt)];
}

// ---- The page ------------------------------------------------------------------------

const FORMAT_COMMANDS = [
  ["undo", "undo", "Rückgängig (Strg+Z)", "Undo (Ctrl+Z)"],
  ["redo", "redo", "Wiederholen (Strg+Y)", "Redo (Ctrl+Y)"],
  ["bold", "bold", "Fett (Strg+B)", "Bold (Ctrl+B)"],
  ["italic", "italic", "Kursiv (Strg+I)", "Italic (Ctrl+I)"],
  ["underline", "underline", "Unterstrichen (Strg+U)", "Underline (Ctrl+U)"],
  ["strikeThrough", "strikethrough", "Durchgestrichen", "Strikethrough"],
  ["insertUnorderedList", "list", "Aufzählung", "Bulleted list"],
  ["insertOrderedList", "listOrdered", "Nummerierung", "Numbered list"],
  ["justifyLeft", "alignLeft", "Linksbündig", "Align left"],
  ["justifyCenter", "alignCenter", "Zentriert", "Center"],
  ["justifyRight", "alignRight", "Rechtsbündig", "Align right"],
  ["removeFormat", "removeFormat", "Formatierung entfernen", "Clear formatting"],
];
const STATE_COMMANDS = FORMAT_COMMANDS.map(([cmd]) => cmd).filter((cmd) => !["undo", "redo", "removeFormat"].includes(cmd));
const FONTS = [
  ["Inter, system-ui, sans-serif", "Sans"],
  ["Georgia, Cambria, serif", "Serif"],
  ["ui-monospace, Consolas, monospace", "Mono"],
  ["Arial, Helvetica, sans-serif", "Arial"],
];
const SIZES = [
  ["2", "Klein", "Small"],
  ["3", "Normal", "Normal"],
  ["4", "Groß", "Large"],
  ["5", "Titel", "Heading"],
];
const TEXT_COLOURS = [
  ["#111827", "Schwarz", "Black"],
  ["#475569", "Schiefergrau", "Slate gray"],
  ["#2563EB", "Blau", "Blue"],
  ["#DC2626", "Rot", "Red"],
  ["#16A34A", "Grün", "Green"],
  ["#EA580C", "Orange", "Orange"],
  ["#7C3AED", "Violett", "Violet"],
  ["#DB2777", "Rosa", "Pink"],
  ["#0891B2", "Türkis", "Teal"],
  ["#92400E", "Braun", "Brown"],
];
const HIGHLIGHTS = [
  ["#FEF08A", "Gelb", "Yellow"],
  ["#BBF7D0", "Grün", "Green"],
  ["#BFDBFE", "Blau", "Blue"],
  ["#FBCFE8", "Rosa", "Pink"],
  ["#FED7AA", "Orange", "Orange"],
];

const t = (de, en) => escapeHtml(pickText(de, en));
const tk = (key, de, en) => escapeHtml(translateKey(key, pickText(de, en)));

function swatches(list, kind) {
  return list.map(([hex, de, en]) => `<button type="button" class="bv-fmt-swatch" data-${kind}="${hex}" title="${t(de, en)}" style="background:${hex}"></button>`).join("");
}

// A recipient input with its pick button; `extra` follows the input in the row.
function recipientRow(id, label, hidden, inputId, extra = "") {
  return `<div class="bv-compose-field${hidden ? " hidden" : ""}"${id ? ` id="${id}"` : ""}>
    <button type="button" class="bv-compose-pick" data-pick-contacts="${inputId}" data-pick-label="${escapeHtml(label)}">${escapeHtml(label)}</button>
    <input id="${inputId}" class="bv-input" list="contactDatalist" autocomplete="off">${extra}
  </div>`;
}

function buildPage(account, fields) {
  const de = (a, b) => t(a, b);
  const draftLabel = state.draftMessageId ? tk("desktop.saveDraft", "Entwurf speichern", "Save draft") : tk("mail.drafts", "Entwürfe", "Drafts");
  const templates = uiPrefs().cannedTemplates.filter((tpl) => tpl && typeof tpl === "object");
  const root = $("composeRoot");
  // Every outside value below goes through escapeHtml; the rest are our own texts.
  root.innerHTML = `
  <div id="composeDropOverlay" class="bv-compose-drop-overlay hidden">
    <div><strong>${de("Dateien hier ablegen, um sie anzuhängen", "Drop files here to attach them")}</strong>
    <span>${de("Mehrere Dateien bis jeweils 25 MB möglich", "Multiple files up to 25 MB each supported")}</span></div>
  </div>
  <div class="bv-compose-head">
    <button id="btnSend" type="button" class="bv-btn bv-btn-primary">${iconSvg("send", 14)}${tk("desktop.send", "Senden", "Send")}</button>
    <button id="btnDraft" type="button" class="bv-btn bv-btn-secondary" title="${tk("desktop.saveDraft", "Entwurf speichern", "Save draft")}">${draftLabel}</button>
    <button id="btnPickAttachments" type="button" class="bv-btn bv-btn-ghost" title="${tk("mail.attachFiles", "Dateien anhängen", "Attach files")}">${iconSvg("paperclip", 14)}${tk("desktop.attach", "Anhang", "Attach")}</button>
    <button id="btnAttachFromFiles" type="button" class="bv-btn bv-btn-ghost hidden" title="${tk("desktop.saveToFiles", "Dateien", "Files")}">${iconSvg("cloud", 14)}${tk("desktop.saveToFiles", "Dateien", "Files")}</button>
    <button id="btnToggleSchedule" type="button" class="bv-btn bv-btn-ghost" title="${de("Zeitversetzter Versand (brivant Server)", "Scheduled send (brivant server)")}">${iconSvg("clock", 14)}${de("Planen", "Schedule")}</button>
    <button id="btnToggleExtras" type="button" class="bv-btn bv-btn-ghost">${iconSvg("sliders", 14)}${de("Optionen", "Options")}</button>
  </div>
  <div id="scheduleRow" class="bv-compose-row hidden">
    <input id="inpScheduledSend" type="datetime-local" class="bv-input">
    <button id="btnClearSchedule" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${de("Sofort senden", "Send now")}</button>
  </div>
  <div id="composeExtrasRow" class="bv-compose-row hidden">
    <select id="selPriority" class="bv-select">
      <option value="normal">Normal</option>
      <option value="high">${de("Hoch (Wichtig)", "High (Important)")}</option>
      <option value="low">${de("Niedrig", "Low")}</option>
    </select>
    <label><input id="chkReadReceipt" type="checkbox"> ${de("Lesebestätigung anfordern", "Request read receipt")}</label>
    <label>${de("Abstimmung:", "Voting:")} <input id="inpVotingButtons" class="bv-input" placeholder="${de("z. B. Genehmigen;Ablehnen", "e.g. Approve;Reject")}"></label>
  </div>
  <div id="recoveryBanner" class="bv-compose-row bv-banner-warn hidden">
    <span>${de("Nicht gespeicherter Entwurf gefunden. Wiederherstellen?", "Unsaved draft found. Restore?")}</span>
    <button id="btnRecoverDraft" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${de("Wiederherstellen", "Restore")}</button>
    <button id="btnDismissRecovery" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${de("Verwerfen", "Discard")}</button>
  </div>
  <div id="composeUndoBar" class="bv-compose-row bv-compose-undo hidden" role="status" aria-live="polite">
    <span id="composeUndoText">${de("Sende in 5s ...", "Sending in 5s ...")}</span>
    <button id="btnComposeUndoCancel" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${de("Rückgängig", "Undo")}</button>
    <button id="btnComposeUndoNow" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${de("Sofort senden", "Send now")}</button>
  </div>
  <div class="bv-compose-fields">
    <div class="bv-compose-field"><span class="bv-compose-label">${de("Von", "From")}</span>
      <select id="selAccount" class="bv-select">${state.accounts
        .map((a) => `<option value="${escapeHtml(a.id)}">${escapeHtml(`${a.displayName ?? ""} <${a.email ?? ""}>`)}</option>`)
        .join("")}</select>
      <select id="selFromAlias" class="bv-select hidden"></select>
    </div>
    ${recipientRow(null, pickText("An", "To"), false, "inpTo", `
      <button id="btnShowCc" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">CC</button>
      <button id="btnShowBcc" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">BCC</button>`)}
    ${recipientRow("ccRow", "CC", !fields.cc, "inpCc")}
    ${recipientRow("bccRow", "BCC", true, "inpBcc")}
    <div class="bv-compose-field"><input id="inpSubject" class="bv-input" placeholder="${de("Betreff hinzufügen", "Add subject")}"></div>
  </div>
  <div id="attList" class="bv-compose-att-bar"></div>
  <datalist id="contactDatalist"></datalist>
  <div class="bv-fmt-bar" role="toolbar">
    <div id="fmtToolsGroup" class="bv-fmt-tools">
      ${FORMAT_COMMANDS.map(([cmd, icon, tde, ten]) => `<button type="button" class="bv-icon-btn" data-cmd="${cmd}" title="${de(tde, ten)}">${iconSvg(icon, 15)}</button>`).join("")}
      <select id="selFmtFont" class="bv-select bv-select-compact" title="${de("Schriftart", "Font")}">${FONTS.map(([v, n]) => `<option value="${v}">${n}</option>`).join("")}</select>
      <select id="selFmtSize" class="bv-select bv-select-compact" title="${de("Schriftgröße", "Font size")}">${SIZES.map(([v, tde, ten]) => `<option value="${v}"${v === "3" ? " selected" : ""}>${de(tde, ten)}</option>`).join("")}</select>
      <span class="bv-fmt-color-wrap">
        <button id="btnTextColor" type="button" class="bv-icon-btn" title="${de("Textfarbe", "Text color")}">A<span id="textColorBar" class="bv-fmt-color-bar" style="background:#2563EB"></span></button>
        <div id="textColorPop" class="bv-fmt-color-pop hidden">${swatches(TEXT_COLOURS, "fore")}
          <input id="inpCustomForeColor" type="color" value="#2563EB">
          <button id="btnResetForeColor" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${de("Standard", "Default")}</button></div>
      </span>
      <span class="bv-fmt-color-wrap">
        <button id="btnHiliteColor" type="button" class="bv-icon-btn" title="${de("Hervorheben", "Highlight")}">${iconSvg("highlighter", 15)}<span id="hiliteColorBar" class="bv-fmt-color-bar" style="background:#FACC15"></span></button>
        <div id="hiliteColorPop" class="bv-fmt-color-pop hidden">${swatches(HIGHLIGHTS, "hilite")}
          <button id="btnResetHiliteColor" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${de("Markierung entfernen", "Remove highlight")}</button></div>
      </span>
      <button id="btnInsertQuote" type="button" class="bv-icon-btn" title="${de("Zitat", "Quote")}">${iconSvg("quote", 15)}</button>
      <button id="btnInsertLink" type="button" class="bv-icon-btn" title="${de("Link einfügen (Strg+K)", "Insert link (Ctrl+K)")}">${iconSvg("link", 15)}</button>
      <button id="btnInsertInlineImage" type="button" class="bv-icon-btn" title="${de("Bild einfügen", "Insert image")}">${iconSvg("image", 15)}</button>
    </div>
    <span class="bv-fmt-spacer"></span>
    ${
      templates.length > 0
        ? `<select id="selCannedTpl" class="bv-select bv-select-compact"><option value="">${de("Vorlagen ...", "Templates ...")}</option>${templates
            .map((tpl) => `<option value="${escapeHtml(tpl.id)}">${escapeHtml(tpl.name)}</option>`)
            .join("")}</select>`
        : ""
    }
    <button id="btnAiDraft" type="button" class="bv-btn bv-btn-ghost bv-btn-sm hidden">${iconSvg("sparkles", 14)}${tk("desktop.aiShort", "KI", "AI")}</button>
    <span class="bv-seg-group">
      <button id="btnModeHtml" type="button" class="bv-seg-btn active">HTML</button>
      <button id="btnModePlain" type="button" class="bv-seg-btn">${de("Reintext", "Plain text")}</button>
    </span>
  </div>
  <div id="editor" class="bv-editor" contenteditable="true" spellcheck="true" data-placeholder="${de("Nachricht schreiben ... (Dateien einfach hierher ziehen)", "Write your message ... (simply drag and drop files here)")}"></div>`;
  if (account) $("selAccount").value = account.id;
  $("inpTo").value = fields.to;
  $("inpCc").value = fields.cc;
  $("inpSubject").value = fields.subject;
  fillDatalist();
  renderAttachments();
  wirePage();
}

function fillDatalist() {
  const list = $("contactDatalist");
  const options = state.contacts
    .filter((c) => String(c.email ?? "").trim())
    .slice(0, 500)
    .map((c) => element("option", { value: c.email, text: `${c.displayName ?? ""}${c.organization ? ` (${c.organization})` : ""}` }));
  list.replaceChildren(...options);
}

function renderAttachments() {
  const list = $("attList");
  if (!list) return;
  list.replaceChildren(
    ...state.attachments.map((a, i) => {
      const pill = element("span", { className: "bv-att-pill" });
      pill.innerHTML = iconSvg("paperclip", 13);
      const remove = element("button", { type: "button", "data-rm-att": i, "aria-label": pickText("Entfernen", "Remove") });
      remove.innerHTML = iconSvg("x", 12);
      pill.append(
        element("span", { className: "bv-att-name", text: a.fileName }),
        element("span", { className: "bv-att-size", text: formatBytes(Math.floor((a.contentBase64.length * 3) / 4)) }),
        remove,
      );
      return pill;
    }),
  );
}

// ---- Wiring ----------------------------------------------------------------------------

function wirePage() {
  const on = (id, type, handler) => $(id)?.addEventListener(type, handler);
  on("btnSend", "click", () => sendOrDraft(false));
  on("btnDraft", "click", () => sendOrDraft(true));
  on("btnComposeUndoCancel", "click", cancelUndo);
  on("btnComposeUndoNow", "click", () => {
    stopUndo();
    submit(false);
  });
  on("btnToggleSchedule", "click", toggleSchedule);
  on("btnClearSchedule", "click", () => {
    $("inpScheduledSend").value = "";
    $("scheduleRow").classList.add("hidden");
    $("btnToggleSchedule").classList.remove("active");
  });
  on("btnToggleExtras", "click", () => $("composeExtrasRow").classList.toggle("hidden"));
  for (const [button, row, input] of [["btnShowCc", "ccRow", "inpCc"], ["btnShowBcc", "bccRow", "inpBcc"]]) {
    on(button, "click", () => {
      const hidden = $(row).classList.toggle("hidden");
      $(button).classList.toggle("active", !hidden);
      if (!hidden) $(input).focus();
    });
  }
  on("selAccount", "change", lookUpServerFeatures);
  on("attList", "click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-rm-att]") : null;
    if (!button) return;
    state.attachments.splice(Number(button.getAttribute("data-rm-att")), 1);
    renderAttachments();
  });
  for (const button of document.querySelectorAll("[data-pick-contacts]")) {
    button.addEventListener("click", () => openRecipientPicker(button.getAttribute("data-pick-contacts"), button.getAttribute("data-pick-label")));
  }
  on("btnRecoverDraft", "click", restoreRecovery);
  on("btnDismissRecovery", "click", () => {
    removeRecovery();
    $("recoveryBanner").classList.add("hidden");
  });
  document.addEventListener("keydown", onKeyDown);
  wireEditor();
}

function onKeyDown(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (event.key === "Escape") {
    closeColourPops();
    $("bvComposeModal")?.remove();
  } else if (mod && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "k" && !state.plainText) {
    event.preventDefault();
    openLinkDialog();
  } else if (mod && event.key === "Enter") {
    event.preventDefault();
    sendOrDraft(false);
  } else if (mod && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "v") {
    probeClipboard(event);
  }
}

// ---- Schedule ------------------------------------------------------------------------

const localInputValue = (date) => {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
};

function toggleSchedule() {
  const row = $("scheduleRow");
  const hidden = row.classList.toggle("hidden");
  $("btnToggleSchedule").classList.toggle("active", !hidden);
  const input = $("inpScheduledSend");
  if (!hidden && !input.value) {
    const at = new Date(Date.now() + 2 * 3_600_000);
    at.setMinutes(0, 0, 0);
    input.value = localInputValue(at);
  }
}

// ---- Send, draft and undo ------------------------------------------------------------

const recipientLists = () => ({ to: splitRecipients($("inpTo").value), cc: splitRecipients($("inpCc").value), bcc: splitRecipients($("inpBcc").value) });

async function sendOrDraft(asDraft) {
  if (state.sending) return;
  if (asDraft) return submit(true);
  const { to, cc, bcc } = recipientLists();
  if (to.length + cc.length + bcc.length === 0) {
    showToast(pickText("Bitte mindestens einen Empfänger (An, CC oder BCC) angeben.", "Please enter at least one recipient (To, CC, or BCC)."));
    return;
  }
  if (!$("inpSubject").value.trim()) {
    const go = await confirmDialog({
      title: pickText("Kein Betreff angegeben", "No subject entered"),
      message: pickText("Diese Nachricht hat keinen Betreff. Möchten Sie sie trotzdem senden?", "This message has no subject. Do you want to send it anyway?"),
      confirmText: pickText("Trotzdem senden", "Send anyway"),
      cancelText: pickText("Betreff eingeben", "Enter subject"),
      focusCancel: true,
    });
    if (!go) {
      $("inpSubject").focus();
      $("inpSubject").select();
      return;
    }
    if (state.sending) return;
  }
  const undoSeconds = uiPrefs().undoSendSeconds;
  if (!$("inpScheduledSend").value && undoSeconds > 0) startUndo(undoSeconds);
  else submit(false);
}

const undoText = (sec) => pickText(`Sende E-Mail in ${sec}s ...`, `Sending email in ${sec}s ...`);

function startUndo(seconds) {
  state.sending = true;
  setButtonsDisabled(true);
  state.undo.seconds = seconds;
  $("composeUndoText").textContent = undoText(seconds);
  $("composeUndoBar").classList.remove("hidden");
  state.undo.timer = setInterval(() => {
    state.undo.seconds -= 1;
    if (state.undo.seconds > 0) {
      $("composeUndoText").textContent = undoText(state.undo.seconds);
      return;
    }
    stopUndo();
    submit(false);
  }, 1_000);
}

function stopUndo() {
  clearInterval(state.undo.timer);
  state.undo.timer = null;
  $("composeUndoBar").classList.add("hidden");
}

function cancelUndo() {
  stopUndo();
  state.sending = false;
  setButtonsDisabled(false);
  showToast(pickText("Versand abgebrochen. Sie können weiter bearbeiten.", "Sending cancelled. You can continue editing."));
}

function editorHtml() {
  const editor = $("editor");
  return editor ? editor.innerHTML : "";
}

function votingParagraph(text) {
  return (
    '<p style="margin-top:12px;padding:8px 10px;border:1px solid #cbd5e1;border-radius:6px;font-size:12px">' +
    `<b>${escapeHtml(pickText("Abstimmungsoptionen:", "Voting options:"))}</b> ${escapeHtml(text)}</p>`
  );
}

// Answers a text when the data-loss check stops the send, else null.
async function dataLossCheck(account, lists, subject, textBody, htmlBody) {
  let answer;
  try {
    answer = await DesktopApi.bvApiRequest(account.id, "POST", "/api/mail/dlp/check", {
      ...lists,
      subject,
      textBody,
      htmlBody,
      attachmentNames: state.attachments.map((a) => a.fileName),
    });
  } catch {
    return null;
  }
  const findings = Array.isArray(answer?.findings) ? answer.findings : [];
  if (!answer?.hasFindings || findings.length === 0) return null;
  const lines = findings
    .map((f) => `- ${f?.label || f?.category || pickText("Sensible Daten", "Sensitive data")}${f?.match ? `: ${f.match}` : ""}`)
    .join("\n");
  if (answer.blocked) {
    showToast(`${pickText("DLP-Richtlinie blockiert den unverschlüsselten Versand:", "DLP policy blocks unencrypted sending:")}\n${lines}`);
    return "blocked";
  }
  const question = `${pickText("Smart-DLP Warnung: Sensible Daten erkannt!", "Smart-DLP Warning: Sensitive data detected!")}\n\n${lines}\n\n${pickText("Trotzdem unverschlüsselt senden?", "Send unencrypted anyway?")}`;
  return window.confirm(question) ? null : "declined";
}

async function submit(asDraft) {
  const account = senderAccount();
  const aliasSelect = $("selFromAlias");
  const fromAlias = !aliasSelect.classList.contains("hidden") && aliasSelect.value ? aliasSelect.value : null;
  const scheduled = $("inpScheduledSend").value;
  const scheduledSendUtc = !asDraft && scheduled ? new Date(scheduled).toISOString() : null;
  const lists = recipientLists();
  let subject = $("inpSubject").value.trim();
  let textBody = $("editor").innerText ?? "";
  const voting = $("inpVotingButtons").value.trim();
  const priority = $("selPriority").value;
  const readReceipt = $("chkReadReceipt").checked;
  const htmlBody = state.plainText ? "" : editorHtml() + (voting ? votingParagraph(voting) : "");

  // Sending holds from here on, so that a second click during the check cannot send twice.
  state.sending = true;
  setButtonsDisabled(true);
  if (!asDraft && isServerAccount(account) && !state.crypto.encrypt) {
    if (await dataLossCheck(account, lists, subject, textBody, htmlBody)) {
      state.sending = false;
      setButtonsDisabled(false);
      return;
    }
  }

  if (!subject) subject = pickText("(Kein Betreff)", "(No Subject)");
  const important = pickText("[Wichtig]", "[Important]");
  if (priority === "high" && !subject.startsWith(important)) subject = `${important} ${subject}`;
  const marker = pickText("[Lesebestätigung angefordert]", "[Read receipt requested]");
  if (readReceipt && !textBody.includes(marker)) textBody = `${textBody}\n\n${marker}`;

  const req = {
    accountId: account?.id ?? "",
    ...lists,
    subject,
    htmlBody,
    textBody,
    inReplyTo: state.inReplyTo,
    attachments: state.attachments,
    saveAsDraft: asDraft,
    crypto: state.crypto.sign || state.crypto.encrypt ? { ...state.crypto } : null,
    fromAlias,
    scheduledSendUtc,
    draftMessageId: state.draftMessageId,
  };
  let answer;
  try {
    answer = String(await DesktopApi.sendOrQueueEmail(req));
  } catch (err) {
    showToast(pickText(`Fehler: ${errorText(err)}`, `Error: ${errorText(err)}`));
    state.sending = false;
    setButtonsDisabled(false);
    return;
  }
  removeRecovery();
  if (answer.startsWith("scheduled:")) showToast(pickText("Zeitversetzter Versand auf dem brivant Server geplant.", "Scheduled send configured on the brivant server."));
  else if (answer.startsWith("queued:")) showToast(pickText("Im Offline-Postausgang eingereiht (wird automatisch gesendet).", "Queued in Offline Outbox (will be sent automatically)."));
  else if (answer.startsWith("draft:")) showToast(pickText("Entwurf gespeichert.", "Draft saved."));
  else showToast(pickText("Nachricht gesendet.", "Message sent."));
  setTimeout(() => {
    clearInterval(state.recoveryTimer);
    closeCurrentWindow().catch(() => {});
  }, 650);
}

// ---- Recovery draft ------------------------------------------------------------------

function writeRecovery() {
  if (state.sending || state.encryptionEnabled) return;
  const to = $("inpTo")?.value ?? "";
  const subject = $("inpSubject")?.value ?? "";
  const html = editorHtml();
  if (!to && !subject && html.length <= 24) return;
  try {
    localStorage.setItem(RECOVERY_KEY, JSON.stringify({ to, cc: $("inpCc").value, subject, html, ts: Date.now() }));
  } catch {
    // storage refused: the copy is only a convenience
  }
}

function storedRecovery() {
  try {
    const record = JSON.parse(localStorage.getItem(RECOVERY_KEY) ?? "null");
    if (!record || typeof record !== "object") return null;
    const fresh = Date.now() - Number(record.ts) < RECOVERY_MAX_AGE_MS;
    const worth = String(record.subject ?? "") !== "" || String(record.html ?? "").length > 20;
    return fresh && worth ? record : null;
  } catch {
    return null;
  }
}

function offerRecovery() {
  if (state.encryptionEnabled || state.mode !== "new" || state.query.to || state.query.subject) return;
  if (storedRecovery()) $("recoveryBanner").classList.remove("hidden");
}

function restoreRecovery() {
  const record = storedRecovery();
  $("recoveryBanner").classList.add("hidden");
  if (!record) return;
  $("inpTo").value = String(record.to ?? "");
  $("inpCc").value = String(record.cc ?? "");
  $("ccRow").classList.remove("hidden");
  $("inpSubject").value = String(record.subject ?? "");
  const editor = $("editor");
  editor.replaceChildren();
  insertCheckedHtml(editor, sanitizeMailHtml(String(record.html ?? ""), false).html);
  showToast(pickText("Entwurf wiederhergestellt.", "Draft restored."));
}

// ---- Server features of the sender account --------------------------------------------

async function lookUpServerFeatures() {
  const account = senderAccount();
  const hide = (id) => $(id)?.classList.add("hidden");
  if (!isServerAccount(account)) {
    for (const id of ["selFromAlias", "btnAiDraft", "btnAttachFromFiles"]) hide(id);
    return;
  }
  const ask = (path) => DesktopApi.bvApiRequest(account.id, "GET", path, null).catch(() => null);
  const [modules, ai] = await Promise.all([ask("/api/mail/modules"), ask("/api/mail/ai-assistant/status")]);
  if (senderAccount()?.id !== account.id) return;
  const collaboration = modules?.collaborationEnabled !== false;
  $("btnAttachFromFiles").classList.toggle("hidden", !(collaboration && modules?.files !== false));
  const aiOn = ai?.enabled === true && ai?.features?.draft !== false && collaboration && modules?.aiAssistant !== false;
  $("btnAiDraft").classList.toggle("hidden", !aiOn);

  const directory = await ask("/api/mail/directory");
  const entries = Array.isArray(directory) ? directory : Array.isArray(directory?.entries) ? directory.entries : Array.isArray(directory?.users) ? directory.users : [];
  const known = new Set([...state.contacts.map((c) => String(c.email ?? "").toLowerCase()), ...state.directory.map((d) => d.email.toLowerCase())]);
  const options = new Set([...$("contactDatalist").options].map((o) => o.value.toLowerCase()));
  for (const entry of entries.slice(0, 300)) {
    const email = String(entry?.email ?? entry?.address ?? "").trim();
    if (!email || known.has(email.toLowerCase())) continue;
    known.add(email.toLowerCase());
    const name = String(entry?.displayName ?? entry?.fullName ?? "");
    state.directory.push({ displayName: name, email, organization: pickText("Firmenverzeichnis (GAL)", "Company Directory (GAL)") });
    if (!options.has(email.toLowerCase())) $("contactDatalist").append(element("option", { value: email, text: `${name} (GAL)` }));
  }

  const settings = await ask("/api/mail/settings");
  if (senderAccount()?.id !== account.id) return;
  const addresses = [];
  const add = (value) => {
    const text = String(value ?? "").trim();
    if (text && !addresses.some((a) => a.toLowerCase() === text.toLowerCase())) addresses.push(text);
  };
  if (settings) {
    add(account.email);
    for (const entry of Array.isArray(settings.addresses) ? settings.addresses : []) add(entry?.address);
    for (const alias of Array.isArray(settings.aliases) ? settings.aliases : []) if (typeof alias === "string") add(alias);
    for (const masked of Array.isArray(settings.maskedEmails) ? settings.maskedEmails : []) if (masked?.active !== false) add(masked?.address);
  }
  const select = $("selFromAlias");
  select.replaceChildren(...addresses.map((a) => element("option", { value: a, text: a })));
  select.classList.toggle("hidden", addresses.length < 2);
}

// ---- Modal layer -------------------------------------------------------------------------

function openModal(title, { onClose } = {}) {
  $("bvComposeModal")?.remove();
  const overlay = element("div", { id: "bvComposeModal", className: "bv-compose-backdrop", role: "dialog", "aria-modal": "true" });
  const modal = element("div", { className: "bv-dialog", style: "max-width:560px;width:92vw" });
  const close = element("button", { type: "button", className: "bv-icon-btn bv-dialog-close", "aria-label": pickText("Schließen", "Close") });
  close.innerHTML = iconSvg("x", 16);
  modal.append(element("div", { className: "bv-dialog-head" }, [element("h3", { text: title }), close]));
  overlay.append(modal);
  const finish = () => {
    if (!overlay.isConnected) return;
    overlay.remove();
    onClose?.();
  };
  close.addEventListener("click", finish);
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) finish();
  });
  document.body.append(overlay);
  return { overlay, modal, finish };
}

// ---- Recipient picker --------------------------------------------------------------------

function pickerCandidates() {
  const seen = new Set();
  const list = [];
  const add = (name, email, meta) => {
    const key = String(email ?? "").trim().toLowerCase();
    if (!key || seen.has(key)) return;
    seen.add(key);
    list.push({ name: name || email, email, meta });
  };
  for (const c of state.contacts) add(c.displayName, c.email, c.organization || pickText("Kontakt", "Contact"));
  for (const d of state.directory) add(d.displayName, d.email, d.organization || pickText("Firmenverzeichnis (GAL)", "Company Directory (GAL)"));
  const collator = new Intl.Collator(getLocaleTag());
  return list.sort((a, b) => collator.compare(a.name, b.name));
}

function openRecipientPicker(inputId, label) {
  const input = $(inputId);
  const candidates = pickerCandidates();
  const { modal, finish } = openModal(pickText(`Empfänger für „${label}“ wählen`, `Select recipients for "${label}"`), { onClose: () => input.focus() });
  const search = element("input", { id: "cpSearch", className: "bv-input", placeholder: pickText("Name oder E-Mail suchen ...", "Search name or email ...") });
  const list = element("div", { id: "cpList", className: "bv-compose-pick-list" });
  const done = element("button", { id: "cpDone", type: "button", className: "bv-btn bv-btn-primary", text: pickText("Fertig", "Done") });
  modal.append(search, list, element("div", { className: "bv-dialog-actions" }, [done]));
  const draw = () => {
    const needle = search.value.trim().toLowerCase();
    const chosen = new Set(splitRecipients(input.value).map(addressKey));
    const rows = candidates.filter((c) => !needle || [c.name, c.email, c.meta].some((v) => String(v).toLowerCase().includes(needle))).slice(0, 120);
    if (rows.length === 0) {
      list.replaceChildren(element("p", { className: "bv-muted-xs", text: candidates.length === 0 ? pickText("Noch keine Kontakte vorhanden.", "No contacts yet.") : pickText("Keine passenden Kontakte gefunden.", "No matching contacts found.") }));
      return;
    }
    list.replaceChildren(
      ...rows.map((c) => {
        const key = c.email.toLowerCase();
        const row = element("button", { type: "button", className: "bv-compose-pick-row" }, [
          element("span", { text: c.name }),
          element("span", { className: "bv-muted-xs", text: `${c.email} · ${c.meta}` }),
          element("span", { className: "bv-chip", text: chosen.has(key) ? pickText("Gewählt", "Selected") : pickText("Hinzufügen", "Add") }),
        ]);
        row.addEventListener("click", () => {
          const entries = splitRecipients(input.value);
          const kept = entries.filter((e) => addressKey(e) !== key);
          input.value = (kept.length < entries.length ? kept : [...entries, c.email]).join(", ");
          draw();
        });
        return row;
      }),
    );
  };
  search.addEventListener("input", draw);
  done.addEventListener("click", finish);
  draw();
  search.focus();
}

// ---- Editor: selection, toolbar, formatting -------------------------------------------

function selectionInEditor() {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  return $("editor")?.contains(range.commonAncestorContainer) ? range : null;
}

function saveSelection() {
  const range = selectionInEditor();
  if (range) state.savedRange = range.cloneRange();
}

function restoreSelection() {
  const editor = $("editor");
  editor.focus();
  if (!state.savedRange || !editor.contains(state.savedRange.commonAncestorContainer)) return;
  const selection = document.getSelection();
  selection.removeAllRanges();
  selection.addRange(state.savedRange);
}

function runCommand(command, value) {
  if (state.plainText) return false;
  restoreSelection();
  try {
    return document.execCommand(command, false, value);
  } catch {
    return false;
  }
}

function refreshToolbarState() {
  if (state.plainText) return;
  for (const command of STATE_COMMANDS) {
    let on = false;
    try {
      on = document.queryCommandState(command);
    } catch {
      on = false;
    }
    const button = document.querySelector(`[data-cmd="${command}"]`);
    button?.classList.toggle("is-active", on);
    button?.setAttribute("aria-pressed", String(on));
  }
  const range = selectionInEditor();
  let node = range?.startContainer ?? null;
  let inQuote = false;
  while (node && node !== $("editor")) {
    if (node.nodeName === "BLOCKQUOTE") inQuote = true;
    node = node.parentNode;
  }
  $("btnInsertQuote")?.classList.toggle("is-active", inQuote);
  return inQuote;
}

// Puts `node` at the saved selection (the caret goes after it), else at the end.
function insertAtSelection(node) {
  restoreSelection();
  const range = selectionInEditor();
  const last = node.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? node.lastChild : node;
  if (range) {
    range.deleteContents();
    range.insertNode(node);
    if (last) {
      range.setStartAfter(last);
      range.collapse(true);
      const selection = document.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    saveSelection();
  } else {
    $("editor").append(node);
  }
  $("editor").dispatchEvent(new Event("input", { bubbles: true }));
}

function insertPlainText(text) {
  if (!text) return;
  restoreSelection();
  if (!document.execCommand("insertText", false, text)) insertAtSelection(document.createTextNode(text));
}

function closeColourPops() {
  $("textColorPop")?.classList.add("hidden");
  $("hiliteColorPop")?.classList.add("hidden");
}

function applyHighlight(colour) {
  if (!runCommand("hiliteColor", colour)) runCommand("backColor", colour);
}

function wireToolbar() {
  const bar = document.querySelector(".bv-fmt-bar");
  // Buttons keep the editor's selection: it is saved before the click takes focus.
  bar.addEventListener("mousedown", (event) => {
    saveSelection();
    if (event.target instanceof Element && event.target.closest("button")) event.preventDefault();
  });
  for (const button of bar.querySelectorAll("[data-cmd]")) {
    button.addEventListener("click", () => {
      runCommand(button.getAttribute("data-cmd"));
      refreshToolbarState();
    });
  }
  $("selFmtFont").addEventListener("change", (e) => runCommand("fontName", e.target.value));
  $("selFmtSize").addEventListener("change", (e) => runCommand("fontSize", e.target.value));
  const pop = (button, popId, otherId) =>
    $(button).addEventListener("click", () => {
      $(otherId).classList.add("hidden");
      $(popId).classList.toggle("hidden");
    });
  pop("btnTextColor", "textColorPop", "hiliteColorPop");
  pop("btnHiliteColor", "hiliteColorPop", "textColorPop");
  const foreColour = (hex) => {
    runCommand("foreColor", hex);
    $("textColorBar").style.background = hex;
  };
  for (const swatch of document.querySelectorAll("[data-fore]")) {
    swatch.addEventListener("click", () => {
      foreColour(swatch.getAttribute("data-fore"));
      closeColourPops();
    });
  }
  $("inpCustomForeColor").addEventListener("input", (e) => foreColour(e.target.value));
  $("btnResetForeColor").addEventListener("click", () => {
    runCommand("removeFormat");
    closeColourPops();
  });
  for (const swatch of document.querySelectorAll("[data-hilite]")) {
    swatch.addEventListener("click", () => {
      applyHighlight(swatch.getAttribute("data-hilite"));
      $("hiliteColorBar").style.background = swatch.getAttribute("data-hilite");
      closeColourPops();
    });
  }
  $("btnResetHiliteColor").addEventListener("click", () => {
    applyHighlight("transparent");
    closeColourPops();
  });
  document.addEventListener("click", (event) => {
    if (!(event.target instanceof Element) || !event.target.closest(".bv-fmt-color-wrap")) closeColourPops();
  });
  $("btnInsertQuote").addEventListener("click", () => {
    restoreSelection();
    runCommand("formatBlock", refreshToolbarState() ? "P" : "BLOCKQUOTE");
    refreshToolbarState();
  });
  $("btnInsertLink").addEventListener("click", openLinkDialog);
  $("btnInsertInlineImage").addEventListener("click", async () => {
    try {
      const picture = await DesktopApi.pickContactPhoto();
      if (picture) insertPicture(picture, pickText("Bild", "Image"));
    } catch (err) {
      showToast(pickText(`Bild konnte nicht eingefügt werden: ${errorText(err)}`, `Could not insert image: ${errorText(err)}`));
    }
  });
  $("selCannedTpl")?.addEventListener("change", (event) => {
    const template = uiPrefs().cannedTemplates.find((tpl) => String(tpl?.id) === event.target.value);
    event.target.value = "";
    if (template) insertAtSelection(textParagraph(String(template.body ?? "")));
  });
  $("btnModePlain").addEventListener("click", () => setPlainText(true));
  $("btnModeHtml").addEventListener("click", () => setPlainText(false));
  $("btnPickAttachments").addEventListener("click", async () => {
    try {
      const picked = await DesktopApi.pickComposeAttachments();
      state.attachments.push(...(Array.isArray(picked) ? picked : []));
      renderAttachments();
    } catch (err) {
      showToast(pickText(`Anhang-Fehler: ${errorText(err)}`, `Attachment error: ${errorText(err)}`));
    }
  });
  $("btnAttachFromFiles").addEventListener("click", openCloudFiles);
  $("btnAiDraft").addEventListener("click", openAiAssistant);
}

function setPlainText(on) {
  if (on === state.plainText) return;
  const editor = $("editor");
  const text = editor.innerText ?? "";
  state.plainText = on;
  if (on) resizer?.hideImageResizer();
  $("btnModePlain").classList.toggle("active", on);
  $("btnModeHtml").classList.toggle("active", !on);
  $("fmtToolsGroup").classList.toggle("is-disabled", on);
  if (on) {
    editor.replaceChildren(element("pre", { text }));
    closeColourPops();
    editor.focus();
  } else {
    editor.replaceChildren(text.trim() ? textParagraph(text) : blankParagraph());
  }
}

// ---- Link dialog -------------------------------------------------------------------------

// The address as the link will carry it, or null when it is no http(s) or mailto address.
function normalizeLink(raw) {
  let address = String(raw ?? "").trim();
  if (!address) return "";
  if (!/^(?:https?|mailto):/i.test(address)) address = (address.includes("@") && !address.includes("/") ? "mailto:" : "https://") + address;
  return /^(?:https?:\/\/|mailto:)/i.test(address) ? address : null;
}

function openLinkDialog() {
  if (state.plainText) return;
  saveSelection();
  const selected = state.savedRange ? state.savedRange.toString() : "";
  const { modal, finish } = openModal(pickText("Link einfügen", "Insert Link"));
  const url = element("input", { id: "lnkUrl", className: "bv-input", required: true, placeholder: "https://" });
  const label = element("input", { id: "lnkLabel", className: "bv-input" });
  label.value = selected;
  const cancel = element("button", { type: "button", className: "bv-btn bv-btn-secondary", text: pickText("Abbrechen", "Cancel") });
  const form = element("form", { className: "bv-dialog-form" }, [
    url,
    label,
    element("div", { className: "bv-dialog-actions" }, [cancel, element("button", { type: "submit", className: "bv-btn bv-btn-primary", text: pickText("Einfügen", "Insert") })]),
  ]);
  modal.append(form);
  cancel.addEventListener("click", finish);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const address = normalizeLink(url.value);
    if (address === "") return;
    if (address === null) {
      showToast(pickText("Bitte eine gültige http(s)- oder mailto-Adresse eingeben.", "Please enter a valid http(s) or mailto address."));
      return;
    }
    finish();
    insertAtSelection(element("a", { href: address, target: "_blank", rel: "noopener noreferrer", text: label.value.trim() || address }));
  });
  url.focus();
}

// ---- Pictures and files --------------------------------------------------------------------

// The picture resizer, loaded on first use and attached to the editor then.
let resizerLoad = null;
let resizer = null;
function withResizer(work) {
  resizerLoad ??= import("./imageResizer.js").then((module) => {
    module.attachImageResizer($("editor"));
    resizer = module;
    return module;
  });
  resizerLoad.then(work, (err) => {
    resizerLoad = null;
    showToast(String(err));
  });
}

// Selects a newly placed picture in the resizer once it has loaded.
function selectWhenLoaded(picture) {
  const select = () => {
    if (picture.isConnected && !state.plainText) withResizer((m) => m.selectResizableImage(picture, $("editor")));
  };
  if (picture.complete && picture.naturalWidth > 0) select();
  else picture.addEventListener("load", select, { once: true });
}

function insertPicture(source, alt) {
  if (!String(source).startsWith("data:image/")) return null;
  const picture = element("img", { src: source, alt, style: PICTURE_STYLE });
  insertAtSelection(picture);
  selectWhenLoaded(picture);
  return picture;
}

const readAs = (file, how) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader[how](file);
  });

// Types the mail programs of the recipients show are kept; the others become PNG.
async function pictureSource(file) {
  const read = await readAs(file, "readAsDataURL");
  if (KEPT_PICTURE_TYPES.test(read)) return read;
  try {
    const image = new Image();
    image.src = read;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, image.naturalWidth);
    canvas.height = Math.max(1, image.naturalHeight);
    canvas.getContext("2d").drawImage(image, 0, 0);
    return canvas.toDataURL("image/png");
  } catch {
    return read;
  }
}

async function insertPictureFile(file) {
  if (file.size > INLINE_PICTURE_LIMIT) {
    showToast(pickText("Bild zu groß (max. 15 MB)", "Image too large (max. 15 MB)"));
    return;
  }
  insertPicture(await pictureSource(file), file.name ? file.name.replace(/\.[^.]*$/, "") : pickText("Bild", "Image"));
}

async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const chunks = [];
  for (let i = 0; i < bytes.length; i += SLICE) chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE)));
  return btoa(chunks.join(""));
}

async function attachFiles(files) {
  for (const file of files) {
    if (file.size > ATTACHMENT_LIMIT) {
      showToast(oversizeText(file.name));
      continue;
    }
    state.attachments.push({ fileName: file.name, contentType: file.type || "application/octet-stream", contentBase64: await base64Of(file) });
  }
  renderAttachments();
}

// Answers true when the clipboard's file list gave attachments.
async function attachClipboardFiles() {
  const files = await DesktopApi.readClipboardFiles();
  if (!Array.isArray(files) || files.length === 0) return false;
  state.attachments.push(...files);
  renderAttachments();
  showToast(
    files.length === 1
      ? pickText(`Anhang „${files[0].fileName}“ aus Zwischenablage hinzugefügt.`, `Added attachment "${files[0].fileName}" from clipboard.`)
      : pickText(`${files.length} Anhänge aus Zwischenablage hinzugefügt.`, `Added ${files.length} attachments from clipboard.`),
  );
  return true;
}

async function insertClipboardPicture() {
  const picture = await DesktopApi.readClipboardImage();
  if (picture) insertPicture(picture, pickText("Bild", "Image"));
  return Boolean(picture);
}

const sizeFailure = (err) => {
  if (errorText(err).includes("MB")) showToast(errorText(err));
};

const isPicture = (file) => PICTURE_TYPES.has(String(file.type).toLowerCase()) || PICTURE_NAME.test(file.name);

function pastedFiles(data) {
  const files = [];
  const add = (file) => {
    if (file && !files.some((f) => f.name === file.name && f.size === file.size && f.type === file.type)) files.push(file);
  };
  for (const item of data?.items ?? []) if (item.kind === "file") add(item.getAsFile());
  for (const file of data?.files ?? []) add(file);
  return files;
}

async function onEditorPaste(event) {
  state.pasteCount += 1;
  saveSelection();
  const data = event.clipboardData;
  const files = pastedFiles(data);
  const pictures = files.filter(isPicture);
  if (files.length > pictures.length) {
    event.preventDefault();
    return attachFiles(files);
  }
  const html = data?.getData("text/html") ?? "";
  const text = data?.getData("text/plain") ?? "";
  const htmlText = html.replace(/<[^>]*>/g, "").trim();
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const namesFiles = text !== "" && html === "" && lines.length > 0 && lines.every((l) => FILE_NAME_LINE.test(l));
  const names = new Set(pictures.map((p) => p.name.toLowerCase()));
  const namesPictures = text.trim() === "" || lines.every((l) => names.has(l.toLowerCase()) || PICTURE_NAME.test(l));
  event.preventDefault();

  if (pictures.length > 0 && !state.plainText && namesPictures && htmlText === "") {
    const attached = await attachClipboardFiles().catch(() => false);
    if (!attached) for (const picture of pictures) await insertPictureFile(picture);
    return;
  }
  if ((files.length === 0 && !html && !text) || (namesFiles && files.length === 0)) {
    try {
      if (await attachClipboardFiles()) return;
      if (!text && !state.plainText && (await insertClipboardPicture())) return;
      insertPlainText(text);
    } catch (err) {
      if (errorText(err).includes("MB")) showToast(errorText(err));
      else insertPlainText(text);
    }
    return;
  }
  if (html && !state.plainText) {
    const fragment = document.createDocumentFragment();
    insertCheckedHtml(fragment, sanitizeMailHtml(html, false).html);
    const placed = [...fragment.querySelectorAll("img")];
    insertAtSelection(fragment);
    if (htmlText === "" && placed.length === 1) selectWhenLoaded(placed[0]);
    return;
  }
  insertPlainText(text);
}

const isTextField = (target) => target instanceof Element && Boolean(target.closest("input, textarea"));

async function onDocumentPaste(event) {
  if ($("editor").contains(event.target)) return;
  state.pasteCount += 1;
  const files = pastedFiles(event.clipboardData);
  const text = event.clipboardData?.getData("text/plain") ?? "";
  if (files.length > 0 && (!isTextField(event.target) || !text)) {
    event.preventDefault();
    await attachFiles(files);
  } else if (files.length === 0 && !text && !event.clipboardData?.getData("text/html") && !isTextField(event.target)) {
    await attachClipboardFiles().catch(sizeFailure);
  }
}

// Ctrl+V where no paste event arrives (files copied in a file manager): ask the core.
function probeClipboard(event) {
  if (event.shiftKey || event.altKey || isTextField(event.target)) return;
  const pasteCount = state.pasteCount;
  const editorFocused = $("editor").contains(document.activeElement);
  if (editorFocused) saveSelection();
  setTimeout(async () => {
    if (state.pasteCount !== pasteCount) return;
    try {
      if (await attachClipboardFiles()) return;
      if (editorFocused && !state.plainText) await insertClipboardPicture();
    } catch (err) {
      sizeFailure(err);
    }
  }, 90);
}

function wireDrop() {
  const root = $("composeRoot");
  const overlay = $("composeDropOverlay");
  const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");
  root.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    state.dragDepth += 1;
    overlay.classList.remove("hidden");
  });
  root.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  root.addEventListener("dragleave", (event) => {
    if (!carriesFiles(event)) return;
    state.dragDepth = Math.max(0, state.dragDepth - 1);
    if (state.dragDepth === 0) overlay.classList.add("hidden");
  });
  root.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    state.dragDepth = 0;
    overlay.classList.add("hidden");
    attachFiles([...event.dataTransfer.files]);
  });
}

function wireEditor() {
  const editor = $("editor");
  document.addEventListener("selectionchange", () => {
    if (!selectionInEditor()) return;
    saveSelection();
    refreshToolbarState();
  });
  editor.addEventListener("keyup", refreshToolbarState);
  editor.addEventListener("mouseup", refreshToolbarState);
  editor.addEventListener("paste", onEditorPaste);
  // Until the resizer is loaded, a click on a picture loads it; then it listens itself.
  editor.addEventListener("click", (event) => {
    if (!resizer && event.target instanceof HTMLImageElement && !state.plainText) withResizer((m) => m.selectResizableImage(event.target, editor));
  });
  document.addEventListener("paste", onDocumentPaste);
  wireToolbar();
  wireDrop();
}

function startEditor(body) {
  $("editor").replaceChildren(...body);
}

// Where the first words typed go: a new message's first empty field of To and Subject
// (the editor's start once both are given), a reply's or forward's editor above the
// quote, a draft's editor at its end.
function placeFirstFocus() {
  if (state.mode === "new") {
    const empty = ["inpTo", "inpSubject"].find((id) => !$(id).value.trim());
    if (empty) {
      $(empty).focus();
      return;
    }
  }
  const editor = $("editor");
  editor.focus();
  const caret = document.createRange();
  if (state.mode === "draft") {
    caret.selectNodeContents(editor);
    caret.collapse(false);
  } else {
    // The first paragraph stands before the signature and the quote.
    caret.setStart(editor.firstElementChild?.localName === "p" ? editor.firstElementChild : editor, 0);
    caret.collapse(true);
  }
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(caret);
}

// ---- Cloud files ------------------------------------------------------------------------

const query = (params) => new URLSearchParams(params).toString();

async function openCloudFiles() {
  const account = senderAccount();
  let spaces;
  try {
    const answer = await DesktopApi.bvApiRequest(account.id, "GET", "/api/files/spaces", null);
    spaces = Array.isArray(answer?.spaces) ? answer.spaces : [];
  } catch (err) {
    showToast(pickText(`Cloud-Dateien nicht erreichbar: ${errorText(err)}`, `Cloud Files unreachable: ${errorText(err)}`));
    return;
  }
  if (spaces.length === 0) {
    showToast(pickText("Kein Cloud-Dateien-Bereich gefunden.", "No Cloud Files space found."));
    return;
  }
  saveSelection();
  const view = { space: spaces.find((s) => s.kind === "personal") ?? spaces[0], path: "/", entries: [] };
  const { modal, finish } = openModal(pickText("Aus brivant Dateien einfügen", "Insert from brivant Files"));
  const spaceControl =
    spaces.length > 1
      ? element("select", { id: "cfSpaceSel", className: "bv-select" }, spaces.map((s) => element("option", { value: s.id, text: s.name ?? s.id })))
      : element("span", { className: "bv-badge", text: view.space.name ?? view.space.id });
  const search = element("input", { id: "cfSearch", className: "bv-input", placeholder: pickText("Dateien filtern ...", "Filter files ...") });
  const pathBar = element("div", { id: "cfPathBar", className: "bv-row" });
  const list = element("div", { id: "cfList", className: "bv-compose-pick-list" });
  modal.append(element("div", { className: "bv-row" }, [spaceControl, search]), pathBar, list);
  if (spaceControl.localName === "select") {
    spaceControl.value = view.space.id;
    spaceControl.addEventListener("change", () => {
      view.space = spaces.find((s) => String(s.id) === spaceControl.value) ?? view.space;
      load("/");
    });
  }
  const collator = new Intl.Collator(getLocaleTag());
  const draw = () => {
    const back = view.path === "/" ? null : element("button", { type: "button", className: "bv-btn bv-btn-ghost bv-btn-sm", text: pickText("Zurück", "Back") });
    back?.addEventListener("click", () => load(view.path.replace(/\/[^/]*\/?$/, "") || "/"));
    pathBar.replaceChildren(...[back, element("span", { text: `${view.space.name ?? ""}${view.path === "/" ? "" : ` ${view.path}`}` })].filter(Boolean));
    const needle = search.value.trim().toLowerCase();
    const rows = view.entries
      .filter((e) => String(e?.name ?? "").toLowerCase().includes(needle))
      .sort((a, b) => (a.isFolder === b.isFolder ? collator.compare(String(a.name), String(b.name)) : a.isFolder ? -1 : 1));
    if (rows.length === 0) {
      list.replaceChildren(element("p", { className: "bv-muted-xs", text: needle ? pickText("Keine passenden Dateien gefunden.", "No matching files found.") : pickText("Dieser Ordner ist leer.", "This folder is empty.") }));
      return;
    }
    list.replaceChildren(...rows.map((entry) => (entry.isFolder ? folderRow(entry) : fileRow(entry))));
  };
  const folderRow = (entry) => {
    const row = element("button", { type: "button", className: "bv-compose-pick-row", "data-cf-folder": entry.path }, [element("span", { text: entry.name })]);
    row.insertAdjacentHTML("afterbegin", iconSvg("folder", 14));
    row.addEventListener("click", () => load(entry.path));
    return row;
  };
  const fileRow = (entry) => {
    const attach = element("button", { type: "button", className: "bv-btn bv-btn-secondary bv-btn-sm", "data-cf-attach": entry.path, text: pickText("Anhängen", "Attach") });
    const link = element("button", { type: "button", className: "bv-btn bv-btn-ghost bv-btn-sm", "data-cf-link": entry.path, text: pickText("Cloud-Link", "Cloud Link") });
    attach.addEventListener("click", () => attachCloudFile(entry, attach));
    link.addEventListener("click", () => linkCloudFile(entry, link));
    return element("div", { className: "bv-compose-pick-row" }, [element("span", { text: entry.name }), element("span", { className: "bv-muted-xs", text: formatBytes(Number(entry.size) || 0) }), attach, link]);
  };
  const attachCloudFile = async (entry, button) => {
    if (Number(entry.size) > ATTACHMENT_LIMIT) {
      showToast(pickText(`"${entry.name}" ist größer als 25 MB. Nutzen Sie stattdessen "Cloud-Link".`, `"${entry.name}" is larger than 25 MB. Use "Cloud Link" instead.`));
      return;
    }
    button.disabled = true;
    try {
      const answer = await DesktopApi.bvDownloadBase64(account.id, `/api/files/download?${query({ space: view.space.id, path: entry.path })}`);
      state.attachments.push({ fileName: entry.name, contentType: answer?.contentType || entry.contentType || "application/octet-stream", contentBase64: answer.base64 });
      renderAttachments();
      finish();
      showToast(pickText(`"${entry.name}" angehängt.`, `Attached "${entry.name}".`));
    } catch (err) {
      button.disabled = false;
      showToast(pickText(`Datei konnte nicht geladen werden: ${errorText(err)}`, `Could not load file: ${errorText(err)}`));
    }
  };
  const linkCloudFile = async (entry, button) => {
    button.disabled = true;
    let answer;
    try {
      answer = await DesktopApi.bvApiRequest(account.id, "POST", "/api/files/link", { space: view.space.id, paths: [entry.path], password: null, expiryDays: 14 });
    } catch (err) {
      button.disabled = false;
      showToast(pickText(`Link konnte nicht erstellt werden: ${errorText(err)}`, `Could not create link: ${errorText(err)}`));
      return;
    }
    const url = [answer?.url, answer?.portalUrl, answer?.publicUrl, answer?.transfer?.portalUrl, answer?.transfer?.publicUrl].find((u) => typeof u === "string" && u);
    if (!url || !/^https?:\/\//i.test(url)) {
      button.disabled = false;
      showToast(pickText("Server lieferte keinen gültigen HTTP(S)-Link zurück.", "Server did not return a valid HTTP(S) link."));
      return;
    }
    finish();
    const anchor = element("a", { href: url, target: "_blank", rel: "noopener noreferrer", text: `${entry.name} (${pickText("brivant Cloud-Link", "brivant Cloud Link")})` });
    insertAtSelection(element("p", {}, [anchor]));
    showToast(pickText("Sicherer Cloud-Link eingefügt.", "Secure Cloud Link inserted."));
  };
  const load = async (path) => {
    list.replaceChildren(element("p", { className: "bv-muted-xs", text: pickText("Lade Ordner ...", "Loading folder ...") }));
    view.path = path;
    try {
      const answer = await DesktopApi.bvApiRequest(account.id, "GET", `/api/files/list?${query({ space: view.space.id, path })}`, null);
      if (typeof answer?.path === "string") view.path = answer.path;
      view.entries = Array.isArray(answer?.entries) ? answer.entries : Array.isArray(answer?.items) ? answer.items : [];
      draw();
    } catch (err) {
      list.replaceChildren(element("p", { className: "bv-alert-err", text: pickText(`Ordner konnte nicht geladen werden: ${errorText(err)}`, `Could not load folder: ${errorText(err)}`) }));
    }
  };
  search.addEventListener("input", draw);
  load("/");
}

// ---- AI assistant -----------------------------------------------------------------------

const AI_PRESETS = [
  ["Professioneller", "More professional", "Professioneller und klarer umformulieren", "Rewrite more professionally and clearly"],
  ["Kürzer", "Shorter", "Kürzer und prägnanter formulieren", "Rewrite shorter and more concisely"],
  ["Englisch", "English", "Ins Englische übersetzen", "Translate to English"],
  ["Antwort entwerfen", "Draft reply", "Höfliche Antwort entwerfen", "Draft a polite reply"],
];

function aiRoute(prompt) {
  const p = prompt.toLowerCase();
  if (p.includes("übersetz") || p.includes("translat")) return "translate";
  if (["umformulier", "kürz", "rewrite", "shorter", "concise"].some((w) => p.includes(w))) return "rewrite";
  return "draft";
}

function aiTargetLanguage(prompt) {
  const p = prompt.toLowerCase();
  if (p.includes("englisch") || p.includes("english")) return "en";
  if (p.includes("franz") || p.includes("french")) return "fr";
  return "de";
}

function openAiAssistant() {
  const account = senderAccount();
  const { modal, finish } = openModal(pickText("KI-Assistent", "AI Assistant"));
  const prompt = element("textarea", { id: "aiPrompt", className: "bv-textarea", rows: 4 });
  const chips = AI_PRESETS.map(([de, en, fillDe, fillEn]) => {
    const chip = element("button", { type: "button", className: "bv-chip", text: pickText(de, en) });
    chip.addEventListener("click", () => {
      prompt.value = pickText(fillDe, fillEn);
    });
    return chip;
  });
  const cancel = element("button", { type: "button", className: "bv-btn bv-btn-secondary", text: pickText("Abbrechen", "Cancel") });
  const run = element("button", { id: "aiSubmit", type: "button", className: "bv-btn bv-btn-primary", text: pickText("Ausführen", "Run") });
  modal.append(element("div", { className: "bv-row" }, chips), prompt, element("div", { className: "bv-dialog-actions" }, [cancel, run]));
  cancel.addEventListener("click", finish);
  run.addEventListener("click", async () => {
    const text = prompt.value.trim();
    if (!text) return;
    const existing = $("editor").innerText ?? "";
    run.disabled = true;
    let answer;
    try {
      answer = await DesktopApi.bvApiRequest(account.id, "POST", `/api/mail/ai-assistant/${aiRoute(text)}`, {
        prompt: text,
        existingText: existing,
        text: existing,
        targetLanguage: aiTargetLanguage(text),
        subject: $("inpSubject").value.trim(),
        tone: "formal",
      });
    } catch (err) {
      run.disabled = false;
      showToast(pickText(`KI-Assistent Fehler: ${errorText(err)}`, `AI Assistant error: ${errorText(err)}`));
      return;
    }
    const result = [answer?.draft, answer?.rewritten, answer?.translated, answer?.text].find((v) => typeof v === "string" && v);
    if (!result) {
      run.disabled = false;
      showToast(pickText("KI hat keinen Text zurückgegeben.", "AI did not return any text."));
      return;
    }
    $("editor").replaceChildren(textParagraph(result), ...(state.signatureBlock ? [state.signatureBlock.cloneNode(true)] : []));
    if (!$("inpSubject").value.trim() && typeof answer?.subject === "string") $("inpSubject").value = answer.subject;
    finish();
    showToast(pickText("KI-Ergebnis eingefügt.", "AI result inserted."));
  });
  prompt.focus();
}

start();
