// Drawing and small rules that the main window's reading pane and the reader window
// share: the header card's pieces, the banners and cards built from a MessageDetail,
// the body made safe, the snooze times, the menus' placement, the move dialog and the
// quick reply's undo countdown. It reads nothing but its arguments and never imports
// a window's own module, so every page can load it. Every mail- or server-given text
// passes escapeHtml before it becomes markup.
import { avatarColor, escapeHtml, formatBytes, getLocaleTag, iconSvg, initialsOf, normalizeHex, pickText, sanitizeMailHtml, translateKey } from "./themeEngine.js";
import { analyzeLinks, buildFolderTree, canPreviewFile, genericOverlay, parseListUnsubscribe } from "./preview.js";

const LABEL_FALLBACK = "#64748B";
const lower = (value) => String(value ?? "").toLowerCase();

export const specialUseOf = (detail) => lower(detail?.summary?.folderSpecialUse);
export const isDraft = (detail) => specialUseOf(detail) === "drafts";

// --- Header card -------------------------------------------------------------------------

// A custom label's colour by name or id (any case), else the neutral grey; always a hex
// colour, so the alpha suffixes below stay valid CSS.
export function labelColor(label, customLabels) {
  const wanted = lower(label);
  const found = (customLabels ?? []).find((l) => lower(l?.name) === wanted || lower(l?.id) === wanted);
  return normalizeHex(found?.color) ?? LABEL_FALLBACK;
}

export function labelPillHtml(label, customLabels) {
  const c = labelColor(label, customLabels);
  return `<span class="bv-lbl-pill" style="background:${c}22;color:${c};border-color:${c}55">${escapeHtml(label)}</span>`;
}

export function initialsAvatarHtml(name, address, size) {
  const picked = avatarColor(String(address ?? "").trim() || name);
  const color = /^#[0-9a-f]{3,8}$/i.test(picked) ? picked : LABEL_FALLBACK;
  return `<span class="bv-avatar" style="background:${color};width:${size}px;height:${size}px;font-size:${Math.round(size * 0.37)}px">${escapeHtml(initialsOf(name, address))}</span>`;
}

const AUTH_CLASS = { pass: "bv-auth-pass", fail: "bv-auth-fail" };

export function authStripHtml(badges) {
  const badge = (label, value, suffix = "") => {
    const result = lower(value) || "none";
    return `<span class="bv-auth-badge ${AUTH_CLASS[result] ?? "bv-auth-none"}">${iconSvg("shield", 12)} ${escapeHtml(`${label}: ${result.toUpperCase()}${suffix}`)}</span>`;
  };
  const domain = badges?.dkimDomain ? ` (${badges.dkimDomain})` : "";
  return `<div class="bv-auth-strip">${badge("SPF", badges?.spf)}${badge("DKIM", badges?.dkim, domain)}${badge("DMARC", badges?.dmarc)}</div>`;
}

export function receivedTimeText(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? String(text ?? "") : date.toLocaleString(getLocaleTag());
}

// --- Banners and cards ----------------------------------------------------------------------

const PROTOCOL_NAMES = { openpgp: "OpenPGP", smime: "S/MIME" };

export function cryptoBannerHtml(crypto) {
  if (!crypto || !(crypto.signed || crypto.encrypted)) return "";
  const proto = PROTOCOL_NAMES[lower(crypto.protocol)] ?? String(crypto.protocol ?? "").toUpperCase();
  const status = lower(crypto.signatureStatus);
  const parts = [];
  if (crypto.encrypted)
    parts.push(crypto.decrypted ? pickText("{proto} Ende-zu-Ende entschlüsselt", "{proto} end-to-end decrypted", { proto }) : pickText("{proto} verschlüsselt (privater Schlüssel fehlt)", "{proto} encrypted (private key missing)", { proto }));
  if (crypto.signed) {
    if (status === "valid") parts.push(pickText("{proto}-Signatur verifiziert", "{proto} signature verified", { proto }));
    else if (status === "invalid") parts.push(pickText("{proto}-Signatur UNGÜLTIG", "{proto} signature INVALID", { proto }));
    else parts.push(pickText("{proto} signiert (Schlüssel noch nicht im Schlüsselbund)", "{proto} signed (key not yet in keyring)", { proto }));
  }
  const good = (!crypto.signed || status === "valid") && (!crypto.encrypted || crypto.decrypted) && !crypto.blockRemoteImages;
  const bad = status === "invalid" || (crypto.encrypted && !crypto.decrypted);
  const tone = bad ? "bad" : good ? "ok" : "warn";
  const signer = crypto.signerName || crypto.signerEmail || "";
  const fingerprint = crypto.fingerprint ? ` · FP: ${String(crypto.fingerprint).slice(0, 16)}` : "";
  const who = signer || fingerprint ? `<div class="bv-crypto-signer">${escapeHtml(signer + fingerprint)}</div>` : "";
  const detail = crypto.detail ? `<div class="bv-crypto-detail">${escapeHtml(crypto.detail)}</div>` : "";
  return `<div class="bv-crypto-banner bv-crypto-banner-${tone}">${iconSvg(crypto.encrypted ? "lock" : "shield", 16)}<div><div class="bv-crypto-text">${escapeHtml(parts.join(" · "))}</div>${who}${detail}</div></div>`;
}

// `texts` holds the window's own wording: `title(format)`, `invoiceNumber`, `quantity`.
export function invoiceCardHtml(z, texts) {
  if (!z) return "";
  const currency = z.currency ?? "";
  const row = (label, value, mono = false) => `<div class="bv-zf-row"><span>${escapeHtml(label)}</span><span${mono ? ' class="bv-mono"' : ""}>${escapeHtml(value)}</span></div>`;
  const due = z.dueDate ? ` / ${z.dueDate}` : "";
  const lines = Array.isArray(z.lines) && z.lines.length > 0
    ? `<table class="bv-zf-lines"><thead><tr><th>${escapeHtml(pickText("Position", "Item"))}</th><th>${escapeHtml(texts.quantity)}</th><th>${escapeHtml(pickText("Netto", "Net"))}</th></tr></thead><tbody>${z.lines
        .map((l) => `<tr><td>${escapeHtml(l?.name ?? "")}</td><td>${escapeHtml(l?.quantity ?? "")}</td><td>${escapeHtml(`${l?.netTotal ?? ""} ${currency}`)}</td></tr>`)
        .join("")}</tbody></table>`
    : "";
  return `<div class="bv-zf-card"><div class="bv-zf-head"><span>${escapeHtml(texts.title(z.format ?? ""))}</span><strong class="bv-zf-total">${escapeHtml(`${z.grossTotal ?? ""} ${currency}`)}</strong></div>
${row(texts.invoiceNumber, z.invoiceNumber ?? "")}${row(pickText("Aussteller", "Issuer"), z.sellerName ?? "")}${row(pickText("Datum / Fällig", "Date / Due"), `${z.issueDate ?? ""}${due}`)}${row(pickText("Netto / USt.", "Net / VAT"), `${z.netTotal ?? ""} / ${z.taxTotal ?? ""} ${currency}`)}${z.iban ? row("IBAN", z.iban, true) : ""}${lines}</div>`;
}

export function aiCardHtml(ai, title) {
  if (!ai) return "";
  const list = (items) => (items.length ? `<ul>${items.map((i) => `<li>${escapeHtml(i)}</li>`).join("")}</ul>` : "");
  const actions = ai.actions.length ? `<div class="bv-ai-actions"><strong>${escapeHtml(pickText("Aktionspunkte:", "Action items:"))}</strong>${list(ai.actions)}</div>` : "";
  return `<div class="bv-ai-card"><div class="bv-ai-title">${iconSvg("sparkles", 14)} ${escapeHtml(title)}</div><p>${escapeHtml(ai.summary)}</p>${list(ai.bullets)}${actions}</div>`;
}

// The server's summary answer as the card keeps it; missing lists are empty.
export function aiSummaryFrom(answer) {
  const texts = (value) => (Array.isArray(value) ? value.map((v) => String(v ?? "")) : []);
  return {
    summary: answer?.summary ? String(answer.summary) : pickText("Keine Zusammenfassung verfügbar.", "No summary available."),
    bullets: texts(answer?.keyPoints ?? answer?.bullets),
    actions: texts(answer?.actionItems),
  };
}

export const AI_BODY_LIMIT = 12_000;
export const aiSummaryBody = (detail, uid) => ({
  messageId: uid,
  subject: detail.summary?.subject ?? "",
  body: String(detail.textBody || detail.htmlBody || "").slice(0, AI_BODY_LIMIT),
});

// Every attachment except inline pictures that the body references by content id.
export const listedAttachments = (detail) => (detail?.attachments ?? []).filter((a) => !(a.isInline && a.contentId));

// `cloudOffered`: the account's server stores files, so "Dateien" is drawn beside "Speichern".
export function attachmentListHtml(detail, cloudOffered = false) {
  const list = listedAttachments(detail);
  if (list.length === 0) return "";
  const pills = list.map((a) => {
    const name = escapeHtml(a.fileName ?? "");
    const preview = canPreviewFile(a.fileName, a.contentType)
      ? `<button type="button" class="bv-att-btn" data-preview-att="${escapeHtml(a.id)}" data-att-name="${name}">${escapeHtml(translateKey("desktop.preview", pickText("Vorschau", "Preview")))}</button>`
      : "";
    const cloud = cloudOffered
      ? `<button type="button" class="bv-att-btn" data-cloud-att="${escapeHtml(a.id)}" data-att-name="${name}">${escapeHtml(translateKey("desktop.saveToFiles", pickText("Dateien", "Files")))}</button>`
      : "";
    const save = `<button type="button" class="bv-att-btn" data-save-att="${escapeHtml(a.id)}" data-att-name="${name}">${escapeHtml(translateKey("desktop.save", pickText("Speichern", "Save")))}</button>`;
    return `<span class="bv-att-pill">${iconSvg("paperclip", 13)}<span class="bv-att-name">${name}</span><span class="bv-att-size">${escapeHtml(formatBytes(a.sizeBytes))}</span>${preview}${cloud}${save}</span>`;
  });
  return `<div class="bv-att-list">${pills.join("")}</div>`;
}

export function hasInvitation(detail) {
  const byAttachment = (detail?.attachments ?? []).some((a) => {
    const type = lower(a.contentType);
    return lower(a.fileName).endsWith(".ics") || type.includes("text/calendar") || type.includes("application/ics");
  });
  if (byAttachment) return true;
  return String(detail?.rawHeaders ?? "")
    .split(/\r?\n/)
    .some((line) => lower(line).startsWith("content-type:") && lower(line).includes("text/calendar"));
}

// The body made safe, what it links to and what it lists: remote content only when the
// user allows it and the crypto status does not forbid it.
export function mailBodyOf(detail, remoteAllowed) {
  const cryptoBlocked = detail?.crypto?.blockRemoteImages === true;
  const html = String(detail?.htmlBody ?? "").trim()
    ? sanitizeMailHtml(detail.htmlBody, remoteAllowed && !cryptoBlocked)
    : { html: `<pre>${escapeHtml(detail?.textBody ?? "")}</pre>`, blockedRemoteImages: 0 };
  return { html: html.html, blocked: html.blockedRemoteImages, cryptoBlocked, links: analyzeLinks(html.html), unsubscribe: parseListUnsubscribe(detail?.rawHeaders) };
}

// A toolbar button: the icon, and a label beside it when one is given.
export const toolButtonHtml = (id, iconName, title, label = "", extra = "") =>
  `<button id="${id}" type="button" class="bv-icon-btn${extra}" title="${escapeHtml(title)}">${iconSvg(iconName, 16)}${label ? `<span class="bv-btn-lbl">${escapeHtml(label)}</span>` : ""}</button>`;

export function linkShieldBadge(links) {
  const n = links.links.length;
  const tone = links.dangerCount > 0 ? "bv-auth-fail" : links.warnCount > 0 ? "bv-auth-none" : "bv-auth-pass";
  return { text: links.dangerCount > 0 ? `Links (${n} · ${links.dangerCount}!)` : `Links (${n})`, tone };
}

// --- Replies -------------------------------------------------------------------------------

const firstAddress = (list) => String(list ?? "").split(/[,;]/).map((a) => a.trim()).find(Boolean) ?? "";

// Whom a quick reply is addressed to, as the heading names it.
export function quickReplyTarget(detail) {
  const s = detail.summary ?? {};
  return specialUseOf(detail) === "sent" ? s.toAddrs ?? "" : s.fromName || s.fromAddr || "";
}

// The one recipient of a quick reply: in a sent folder the first addressee.
export function quickReplyRecipient(detail) {
  const s = detail.summary ?? {};
  if (specialUseOf(detail) === "sent") return firstAddress(s.toAddrs) || detail.replyTo || s.fromAddr || "";
  return detail.replyTo || s.fromAddr || "";
}

export const replySubject = (subject) => (/^re:/i.test(String(subject ?? "")) ? String(subject) : `Re: ${subject ?? ""}`);
export const quickReplyHtml = (text) => `<div>${String(text).split(/\r?\n/).map(escapeHtml).join("<br />")}</div>`;

export function quickReplyHint(seconds, offline, undoWord) {
  const base = seconds > 0 ? pickText("Strg+Enter sendet ({sec}s Rückgängig-Puffer)", `Ctrl+Enter sends ({sec}s ${undoWord})`, { sec: seconds }) : pickText("Strg+Enter sendet sofort", "Ctrl+Enter sends immediately");
  return offline ? base + pickText(" (in Offline-Postausgang)", " (to Offline Outbox)") : base;
}

// The quick-reply form under a message: `text` fills the box; `sending` keeps the button
// disabled while this message's reply counts down; `undoWord` is the window's English
// name for the undo delay.
export function quickReplyFormHtml(detail, { text, seconds, offline, undoWord, sending }) {
  const target = quickReplyTarget(detail);
  return `<form id="quickReplyForm" class="bv-quick-reply">
  <div class="bv-row-between"><strong>${escapeHtml(translateKey("desktop.quickReplyTo", pickText("Schnellantwort an {target}", "Quick reply to {target}"), { target }))}</strong>
  <button id="btnQuickReplyFull" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(translateKey("desktop.fullEditor", pickText("Vollständiger Editor", "Full editor")))}</button></div>
  <textarea id="quickReplyText" class="bv-textarea" rows="2" placeholder="${escapeHtml(translateKey("desktop.quickReplyPh", pickText("Schnelle Antwort schreiben ... (Strg+Enter zum Senden)", "Write a quick reply ... (Ctrl+Enter to send)")))}">${escapeHtml(text)}</textarea>
  <div class="bv-row-between"><span class="bv-muted-xs">${escapeHtml(quickReplyHint(seconds, offline, undoWord))}</span>
  <button id="btnQuickReplySend" type="submit" class="bv-btn bv-btn-primary bv-btn-sm"${sending ? " disabled" : ""}>${escapeHtml(translateKey("desktop.send", pickText("Senden", "Send")))}</button></div></form>`;
}

// The mailto part before "?", percent-decoded when it decodes.
export function mailtoAddress(href) {
  const raw = String(href).replace(/^mailto:/i, "").split("?")[0];
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

export const domainOf = (address) => {
  const text = String(address ?? "");
  return text.includes("@") ? "@" + text.slice(text.lastIndexOf("@") + 1) : "";
};

export function emlExportName(subject, maxLength, fallback) {
  return String(subject || fallback).slice(0, maxLength).replace(/[^A-Za-z0-9_-]/g, "_") + ".eml";
}

export const rsvpWord = (partStat) =>
  ({ ACCEPTED: pickText("Zugesagt", "Accepted"), TENTATIVE: pickText("Mit Vorbehalt", "Tentative"), DECLINED: pickText("Abgelehnt", "Declined") })[partStat] ?? partStat;

// --- Snooze --------------------------------------------------------------------------------

export const SNOOZE_CHOICES = [
  ["later_today", "desktop.snoozeLaterToday", "Später heute (+3 Std.)", "Later today (+3 hrs)"],
  ["tomorrow", "desktop.snoozeTomorrow", "Morgen 08:00 Uhr", "Tomorrow 08:00"],
  ["weekend", "desktop.snoozeWeekend", "Wochenende (Sa 09:00)", "Weekend (Sat 09:00)"],
  ["next_week", "desktop.snoozeNextWeek", "Nächste Woche (Mo 08:00)", "Next week (Mon 08:00)"],
];

// The local time a snooze choice stands for, as ISO 8601 UTC; a weekday choice made on
// that weekday means the one a week later.
export function snoozeUntil(choice, now = new Date()) {
  const at = new Date(now);
  const nextWeekday = (day, hour) => {
    const ahead = (day - at.getDay() + 7) % 7 || 7;
    at.setDate(at.getDate() + ahead);
    at.setHours(hour, 0, 0, 0);
  };
  if (choice === "later_today") at.setHours(at.getHours() + 3, 0, 0, 0);
  else if (choice === "tomorrow") {
    at.setDate(at.getDate() + 1);
    at.setHours(8, 0, 0, 0);
  } else if (choice === "weekend") nextWeekday(6, 9);
  else nextWeekday(1, 8);
  return at.toISOString();
}

// --- Menus and dialogs -----------------------------------------------------------------------

// Puts `menu` under `button`: left = max(8, min(button left − offset, window width − margin)).
export function placeMenuBelow(menu, button, offset, margin) {
  const rect = button.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(rect.left - offset, window.innerWidth - margin))}px`;
  menu.style.top = `${rect.bottom + 4}px`;
}

const MOVE_ICONS = { inbox: "inbox", archive: "archive", trash: "trash", junk: "shield" };

// The move dialog over one account's folders in tree order; `onChoose(folderId)` hears the
// choice after the dialog closed.
export function openMoveDialog(folders, currentFolderId, onChoose) {
  const rows = [];
  const walk = (nodes, path) => {
    for (const node of nodes) {
      const full = [...path, node.leafName];
      rows.push({ folder: node.folder, name: node.leafName, path: full.join(" / "), depth: node.depth });
      walk(node.children, full);
    }
  };
  walk(buildFolderTree(folders), []);
  const body = `<input id="mvFilter" class="bv-input" type="search" placeholder="${escapeHtml(translateKey("desktop.searchFolders", pickText("Zielordner suchen ...", "Search folders ...")))}"><div id="mvList" class="bv-move-list"></div>`;
  const overlay = genericOverlay(480, translateKey("desktop.moveToFolder", pickText("In Ordner verschieben", "Move to folder")), "", body);
  const list = overlay.querySelector("#mvList");
  const draw = () => {
    const wanted = overlay.querySelector("#mvFilter").value.trim().toLowerCase();
    const shown = wanted ? rows.filter((r) => r.path.toLowerCase().includes(wanted) || r.name.toLowerCase().includes(wanted)) : rows;
    list.innerHTML = shown.length
      ? shown
          .map((r) => {
            const current = r.folder.id === currentFolderId;
            const indent = wanted ? 10 : 10 + 16 * Math.min(4, r.depth);
            const mark = current ? ` ${escapeHtml(pickText("(aktuell)", "(current)"))}` : "";
            return `<button type="button" class="bv-move-item" data-move-to="${escapeHtml(r.folder.id)}" style="padding-left:${indent}px"${current ? " disabled" : ""} title="${escapeHtml(r.path)}">${iconSvg(MOVE_ICONS[lower(r.folder.specialUse)] ?? "folder", 14)} ${escapeHtml(wanted ? r.path : r.name)}${mark}</button>`;
          })
          .join("")
      : `<div class="bv-move-empty">${escapeHtml(pickText("Kein passender Ordner gefunden.", "No matching folder found."))}</div>`;
  };
  overlay.querySelector("#mvFilter").addEventListener("input", draw);
  list.addEventListener("click", (event) => {
    const row = event.target.closest("[data-move-to]");
    if (!row || row.disabled) return;
    overlay.remove();
    onChoose(row.dataset.moveTo);
  });
  draw();
  overlay.querySelector("#mvFilter").focus();
}

// --- Undo countdown ------------------------------------------------------------------------

// The one countdown of a window's undo bar. `start(seconds, send, restore)` stops any
// running one (whose reply is then dropped), counts down and runs `send` at 0;
// `cancel()` runs `restore`; `sendNow()` cuts it short and answers what `send` answers.
export function createUndoCountdown(textFor) {
  let running = null;
  const bar = () => document.getElementById("undoSendBar");
  const stop = () => {
    if (!running) return null;
    clearInterval(running.timer);
    const was = running;
    running = null;
    bar()?.classList.add("hidden");
    return was;
  };
  return {
    isRunning: () => running !== null,
    start(seconds, send, restore) {
      stop();
      let left = seconds;
      const text = document.getElementById("undoSendText");
      if (text) text.textContent = textFor(left);
      bar()?.classList.remove("hidden");
      running = {
        send,
        restore,
        timer: setInterval(() => {
          left -= 1;
          if (left > 0) {
            if (text) text.textContent = textFor(left);
            return;
          }
          stop()?.send();
        }, 1_000),
      };
    },
    cancel() {
      stop()?.restore();
    },
    sendNow() {
      return stop()?.send();
    },
    // Drops a running reply without sending it.
    drop: () => void stop(),
  };
}
