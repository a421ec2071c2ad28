// Mail power tools for the main and reader windows: the structured search dialog, the
// sweep of one sender's mail, the server's phishing check, the PDF exports and saving an
// attachment to the server's files. It reads nothing but its arguments and never imports
// a window's own module. Every mail or server text passes escapeHtml before it becomes
// markup, and the remote id of a message is URL-encoded in every path.
import { DesktopApi, escapeHtml, getLanguage, iconSvg, pickText, translateKey } from "./themeEngine.js";
import { folderDisplayName, genericOverlay } from "./preview.js";

const lower = (value) => String(value ?? "").trim().toLowerCase();
const text = (de, en) => escapeHtml(pickText(de, en));
const keyText = (key, de, en) => escapeHtml(translateKey(key, pickText(de, en)));
const messagePath = (summary) => `/api/mail/messages/${encodeURIComponent(String(summary?.remoteUid ?? ""))}`;

// Fields of a dialog are looked up inside its own overlay: another view of the window may
// hold an element with the same id.
const field = (overlay, id) => overlay.querySelector(`#${id}`);

function footHtml(cancel, submit) {
  return `<div class="bv-modal-foot"><button type="button" class="bv-btn bv-btn-secondary" data-pt-cancel>${cancel}</button><button type="submit" class="bv-btn bv-btn-primary">${submit}</button></div>`;
}

// --- Structured search -----------------------------------------------------------------

export function openStructuredSearchModal(currentText, serverPossible, onSubmit) {
  const input = (id, label, type = "text", placeholder = "", value = "") =>
    `<div class="bv-field"><label for="${id}">${label}</label><input id="${id}" class="bv-input" type="${type}" placeholder="${placeholder}" value="${escapeHtml(value)}"></div>`;
  const box = (id, label, checked = false) => `<label class="bv-ds-check"><input type="checkbox" id="${id}"${checked ? " checked" : ""}><span>${label}</span></label>`;
  const server = serverPossible
    ? box("ssServer", text("Server-Suche nutzen (inkl. PDF/OCR-Volltext)", "Use server search (incl. PDF/OCR full text)"), true) + box("ssArchive", text("Online-Archiv einschließen", "Include Online Archive"))
    : "";
  const body = `<form class="bv-stack bv-ss-form">
    ${input("ssQuery", text("Suchbegriff (Volltext / Anhang / OCR)", "Search term (full text / attachment / OCR)"), "text", text("Rechnung, Vertrag, Projekt ...", "Invoice, contract, project ..."), currentText ?? "")}
    <div class="bv-form-grid-2">${input("ssFrom", text("Von (Absender)", "From (sender)"))}${input("ssTo", text("An (Empfänger)", "To (recipient)"))}</div>
    ${input("ssSubject", text("Betreff enthält", "Subject contains"), "text", text("Betreff-Schlagwort", "Subject keyword"))}
    <div class="bv-form-grid-2">${input("ssDateFrom", text("Von Datum", "From date"), "date")}${input("ssDateTo", text("Bis Datum", "To date"), "date")}</div>
    <div class="bv-ss-boxes">${box("ssAtt", text("Nur mit Anhängen", "With attachments only"))}${box("ssUnread", text("Nur ungelesen", "Unread only"))}${box("ssFlagged", text("Nur markiert", "Flagged only"))}${server}</div>
    ${footHtml(text("Abbrechen", "Cancel"), text("Suchen", "Search"))}
  </form>`;
  const overlay = genericOverlay(560, pickText("Erweiterte E-Mail-Suche", "Advanced Email Search"), "", body);
  overlay.querySelector("[data-pt-cancel]").addEventListener("click", () => overlay.remove());
  overlay.querySelector("form").addEventListener("submit", (event) => {
    event.preventDefault();
    const value = (id) => String(field(overlay, id)?.value ?? "").trim();
    const ticked = (id) => field(overlay, id)?.checked === true;
    const criteria = {
      query: value("ssQuery"),
      from: value("ssFrom"),
      to: value("ssTo"),
      subject: value("ssSubject"),
      dateFrom: value("ssDateFrom"),
      dateTo: value("ssDateTo"),
      hasAttachments: ticked("ssAtt"),
      unreadOnly: ticked("ssUnread"),
      flaggedOnly: ticked("ssFlagged"),
      useServerSearch: ticked("ssServer"),
      includeArchive: ticked("ssArchive"),
    };
    overlay.remove();
    onSubmit(criteria);
  });
  field(overlay, "ssQuery")?.focus();
  return overlay;
}

// The server search's path: only the keys that are set, each URL-encoded.
export function serverSearchPath(criteria) {
  const params = new URLSearchParams();
  for (const [key, name] of [["query", "q"], ["from", "from"], ["to", "to"], ["subject", "subject"], ["dateFrom", "dateFrom"], ["dateTo", "dateTo"]])
    if (criteria[key]) params.set(name, criteria[key]);
  for (const key of ["hasAttachments", "unreadOnly", "flaggedOnly", "includeArchive"]) if (criteria[key]) params.set(key, "true");
  const query = params.toString();
  return `/api/mail/search${query ? `?${query}` : ""}`;
}

// The local filter over rows the store answered.
export function filterRowsByCriteria(rows, c) {
  const from = lower(c.from);
  const to = lower(c.to);
  const subject = lower(c.subject);
  return rows.filter((r) => {
    const day = String(r.receivedAtUtc ?? "").slice(0, 10);
    return (
      (!from || lower(`${r.fromName ?? ""} ${r.fromAddr ?? ""}`).includes(from)) &&
      (!to || lower(r.toAddrs).includes(to)) &&
      (!subject || lower(r.subject).includes(subject)) &&
      (!c.dateFrom || day >= c.dateFrom) &&
      (!c.dateTo || day <= c.dateTo) &&
      (!c.hasAttachments || r.hasAttachments === true) &&
      (!c.unreadOnly || !r.isRead) &&
      (!c.flaggedOnly || r.isFlagged === true)
    );
  });
}

// --- Sweep -------------------------------------------------------------------------------

const SWEEP_ACTIONS = [
  ["delete_all", "Alle Nachrichten dieses Absenders löschen", "Delete all messages from this sender"],
  ["keep_latest", "Alle löschen außer der neuesten Nachricht", "Delete all except the latest message"],
  ["move_all", "Alle Nachrichten verschieben nach:", "Move all messages to:"],
];

async function sweepLocally(summary, sender, action, folderId, loaded) {
  const candidates = loaded
    .filter((m) => m.accountId === summary.accountId && lower(m.fromAddr) === lower(sender))
    .sort((a, b) => String(b.receivedAtUtc ?? "").localeCompare(String(a.receivedAtUtc ?? "")));
  const targets = action === "keep_latest" ? candidates.slice(1) : candidates;
  let moved = 0;
  for (const m of targets) {
    try {
      if (action === "move_all") await DesktopApi.moveMessageToFolder(m.id, folderId);
      else await DesktopApi.moveMessageSpecial(m.id, "trash");
      moved += 1;
    } catch {
      // Counted below: only the moves that succeeded are reported as swept.
    }
  }
  return { moved, failed: targets.length - moved };
}

export function openSweepModal(summary, account, folders, loaded, offline, reload, toast) {
  const sender = String(summary.fromAddr ?? "");
  const name = String(summary.fromName ?? "");
  const own = (folders ?? []).filter((f) => f.accountId === summary.accountId);
  const options = own.map((f) => `<option value="${escapeHtml(f.id)}" data-rid="${escapeHtml(f.remoteId ?? "")}">${escapeHtml(folderDisplayName(f))}</option>`).join("");
  const radios = SWEEP_ACTIONS.map(
    ([value, de, en]) => `<label class="bv-ds-check"><input type="radio" name="swAct" value="${value}"${value === "delete_all" ? " checked" : ""}><span>${text(de, en)}</span></label>`,
  ).join("");
  const body = `<form class="bv-stack bv-sw-form">
    <div><span class="bv-muted-xs">${text("Absender:", "Sender:")}</span> <strong class="bv-sw-name">${escapeHtml(name)}</strong> <code class="bv-sw-addr">${escapeHtml(sender)}</code></div>
    <div class="bv-stack">${radios}<select id="swTargetFolder" class="bv-input">${options}</select></div>
    <label class="bv-ds-check"><input type="checkbox" id="swBlockFuture"><span>${text("Absender zusätzlich für künftige E-Mails blockieren", "Also block sender for future emails")}</span></label>
    ${footHtml(text("Abbrechen", "Cancel"), text("Aufräumen ausführen", "Run sweep"))}
  </form>`;
  const overlay = genericOverlay(520, pickText("Postfach aufräumen (Sweep)", "Clean up mailbox (Sweep)"), "", body);
  overlay.querySelector("[data-pt-cancel]").addEventListener("click", () => overlay.remove());
  overlay.querySelector("form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const action = overlay.querySelector('input[name="swAct"]:checked')?.value ?? "delete_all";
    const select = field(overlay, "swTargetFolder");
    const folderId = select?.value ?? "";
    const remoteId = select?.selectedOptions[0]?.dataset.rid ?? "";
    const block = field(overlay, "swBlockFuture")?.checked === true;
    overlay.remove();
    try {
      if (account?.kind === "brivant" && !offline) {
        const request = { senderAddress: sender, action, blockSender: block };
        if (action === "move_all") request.targetFolderId = remoteId;
        await DesktopApi.bvApiRequest(summary.accountId, "POST", "/api/mail/sweep", request);
        toast(pickText("Sweep für {sender} auf dem brivant Server ausgeführt.", "Sweep for {sender} executed on the brivant server.", { sender }));
      } else {
        const { moved, failed } = await sweepLocally(summary, sender, action, folderId, loaded ?? []);
        const failures = failed > 0 ? pickText(" ({failed} fehlgeschlagen)", " ({failed} failed)", { failed }) : "";
        toast(pickText("{count} Nachricht(en) von {sender} aufgeräumt.", "Swept {count} message(s) from {sender}.", { count: moved, sender }) + failures);
      }
      await reload();
    } catch (err) {
      toast(pickText("Sweep fehlgeschlagen: {err}", "Sweep failed: {err}", { err: String(err) }));
    }
  });
  return overlay;
}

// --- Phishing check ----------------------------------------------------------------------

const PHISHING_VERDICTS = ["phishing", "high", "danger"];
const SUSPICIOUS_VERDICTS = ["suspicious", "medium", "warn"];

export function phishingVerdict(result) {
  const verdict = lower(result?.verdict ?? result?.level);
  const score = Number(result?.score ?? result?.riskScore ?? 0) || 0;
  if (PHISHING_VERDICTS.includes(verdict) || (!verdict && score >= 5)) return { kind: "phishing", score };
  if (SUSPICIOUS_VERDICTS.includes(verdict) || (!verdict && score >= 2.5)) return { kind: "suspicious", score };
  return { kind: "clean", score };
}

const VERDICT_LOOK = {
  phishing: ["bv-auth-fail", "desktop.verdictPhishing", "Phishing-Warnung", "Phishing warning"],
  suspicious: ["bv-auth-none", "desktop.verdictSuspicious", "Verdächtig", "Suspicious"],
  clean: ["bv-auth-pass", "desktop.verdictClean", "Unauffällig", "Clean"],
};

const SEVERITY_LOOK = { high: ["bv-auth-fail", "Hoch", "High"], medium: ["bv-auth-none", "Mittel", "Medium"] };

function findingHtml(finding) {
  if (typeof finding !== "object" || finding === null) return `<div class="bv-ph-finding">${escapeHtml(finding)}</div>`;
  const title = finding.title ?? finding.ruleId ?? finding.rule ?? pickText("Hinweis", "Notice");
  const detail = finding.detail ?? finding.description ?? finding.reason ?? "";
  const points = finding.points ?? finding.scoreDelta;
  const [tone, de, en] = SEVERITY_LOOK[lower(finding.severity)] ?? ["bv-auth-pass", "Info", "Info"];
  const extra = points !== undefined && points !== null && Number.isFinite(Number(points)) ? ` (+${Number(points).toFixed(1)})` : "";
  return `<div class="bv-ph-finding"><div class="bv-row"><strong>${escapeHtml(title)}</strong><span class="bv-tag ${tone}">${text(de, en)}${extra}</span></div>${detail ? `<div class="bv-muted-xs">${escapeHtml(detail)}</div>` : ""}</div>`;
}

function phishingHtml(result) {
  const { kind, score } = phishingVerdict(result);
  const [tone, key, de, en] = VERDICT_LOOK[kind];
  const auth = result?.auth ?? {};
  const badges = ["spf", "dkim", "dmarc"]
    .map((name) => {
      const value = String(auth[name] ?? "").trim().toUpperCase() || "NONE";
      const look = value === "PASS" ? "bv-auth-pass" : value === "FAIL" ? "bv-auth-fail" : "bv-auth-none";
      return `<span class="bv-tag ${look}">${name.toUpperCase()}: ${escapeHtml(value)}</span>`;
    })
    .join("");
  const findings = Array.isArray(result?.findings) ? result.findings : Array.isArray(result?.reasons) ? result.reasons : [];
  const list = findings.length > 0 ? findings.map(findingHtml).join("") : `<div class="bv-muted-xs">${keyText("desktop.noPhishingFindings", "Keine Auffälligkeiten durch die Server-Heuristik erkannt.", "No anomalies detected by the server heuristic.")}</div>`;
  const domains = Array.isArray(result?.linkDomains) ? result.linkDomains : [];
  const links = domains.length > 0 ? `<div><div class="bv-ds-caption">${keyText("desktop.detectedLinkTargets", "Erkannte Link-Ziele:", "Detected link targets:")}</div><div class="bv-ds-chips">${domains.map((d) => `<code class="bv-ph-domain">${escapeHtml(d)}</code>`).join("")}</div></div>` : "";
  return `<div class="bv-stack bv-ph">
    <div class="bv-row"><strong>${keyText("desktop.riskLevel", "Risikostufe:", "Risk level:")}</strong><span class="bv-tag ${tone} bv-ph-verdict">${keyText(key, de, en)}</span><span class="bv-ph-score">(Score: ${score.toFixed(1)})</span></div>
    <div class="bv-row bv-ph-auth">${badges}</div>
    <div class="bv-ph-findings">${list}</div>
    ${links}
    <div class="bv-modal-foot"><button type="button" class="bv-btn bv-btn-secondary" data-pt-cancel>${keyText("common.close", "Schließen", "Close")}</button></div>
  </div>`;
}

export async function runServerPhishingCheck(detail, toast) {
  const summary = detail?.summary ?? {};
  const lang = encodeURIComponent(getLanguage() || "de");
  let result;
  try {
    result = await DesktopApi.bvApiRequest(summary.accountId, "POST", `${messagePath(summary)}/phishing-check?lang=${lang}`, {});
  } catch (err) {
    toast(pickText("Phishing-Prüfung nicht verfügbar: {err}", "Phishing check unavailable: {err}", { err: String(err) }));
    return;
  }
  openPhishingDialog(result ?? {});
}

// The dialog of one server answer.
export function openPhishingDialog(result) {
  const title = translateKey("desktop.phishingCheckTitle", pickText("Server Phishing- & Sicherheitsprüfung", "Server Phishing & Security Check"));
  const overlay = genericOverlay(560, title, "", phishingHtml(result));
  overlay.querySelector("[data-pt-cancel]").addEventListener("click", () => overlay.remove());
  return overlay;
}

// --- PDF exports --------------------------------------------------------------------------

const PDF_SUFFIX = { pdf: "/pdf", conversation: "/conversation/pdf", court: "/court-pdf" };

// Only A-Z, a-z, 0-9, "_" and "-" of the subject reach the save dialog: no path, no
// separator, nothing the file system reads specially.
export function pdfExportName(subject, kind) {
  const cut = Array.from(String(subject || "mail")).slice(0, 40).join("");
  return `${cut.replace(/[^A-Za-z0-9_-]/gu, "_")}_${kind}.pdf`;
}

export async function downloadMailPdfExport(detail, kind, toast) {
  const summary = detail?.summary ?? {};
  const suffix = PDF_SUFFIX[kind];
  if (!suffix) return;
  const fileName = pdfExportName(summary.subject, kind);
  try {
    const bytes = await DesktopApi.pickAndDownloadSpaceFile(summary.accountId, `${messagePath(summary)}${suffix}`, fileName);
    if (bytes === null || bytes === undefined) return;
    toast(pickText("{fileName} gespeichert ({kb} KB).", "Saved {fileName} ({kb} KB).", { fileName, kb: Math.round(Number(bytes) / 1024) }));
  } catch (err) {
    toast(pickText("PDF-Export fehlgeschlagen: {err}", "PDF export failed: {err}", { err: String(err) }));
  }
}

// The three PDF kinds as menu entries (`data-pdf-kind`).
export function pdfMenuHtml() {
  return [
    ["pdf", "desktop.pdfMessage", "Nachricht als PDF", "Message as PDF"],
    ["conversation", "desktop.pdfConversation", "Konversation als PDF", "Conversation as PDF"],
    ["court", "desktop.pdfCourt", "Forensisches Gerichts-PDF", "Forensic Court PDF"],
  ]
    .map(([kind, key, de, en]) => `<button type="button" class="bv-ctx-item" data-pdf-kind="${kind}">${iconSvg("fileText", 14)} ${keyText(key, de, en)}</button>`)
    .join("");
}

// --- Cloud files --------------------------------------------------------------------------

export async function saveAttachmentToCloudFiles(_accountId, attachmentId, fileName, toast) {
  try {
    const stored = await DesktopApi.saveAttachmentToCloudFiles(attachmentId);
    const name = String(stored ?? "") || fileName;
    toast(pickText('"{name}" in Ihren brivant Dateien gespeichert.', 'Saved "{name}" to your brivant Files.', { name }));
  } catch (err) {
    toast(pickText("Speichern in Dateien fehlgeschlagen: {err}", "Failed to save to Files: {err}", { err: String(err?.message ?? err) }));
  }
}
