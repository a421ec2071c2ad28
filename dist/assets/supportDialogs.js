// Crash reporting and support in the main window: the banner after a run that ended in
// a crash, the feedback and diagnostics card of the settings, and the support-report
// dialog. Nothing leaves the machine before "Absenden"; every preview is the core's
// redacted diagnostics text. The options come from the caller's state at call time:
// {initialCategory, initialSubject, initialDescription, currentView, language,
// defaultEmail, defaultName, showToast}.
import { DesktopApi, PROGRAM_VERSION, escapeHtml, iconSvg, pickText } from "./themeEngine.js";

export const supportCategories = Object.freeze([
  { id: "bug", icon: "bug", label: () => pickText("Fehler", "Bug") },
  { id: "crash", icon: "alertTriangle", label: () => pickText("Absturz", "Crash") },
  { id: "feedback", icon: "sparkles", label: () => "Feedback" },
  { id: "question", icon: "helpCircle", label: () => pickText("Frage", "Question") },
  { id: "request", icon: "checkCircle", label: () => pickText("Wunsch", "Feature Request") },
]);

// What the dialog shows when the preview cannot be had (e.g. while locked).
const fallbackPreview = () => ({ appVersion: PROGRAM_VERSION, os: "unknown", arch: "unknown", errorCount: 0, pendingCrashCount: 0, previewText: "" });

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);
const toast = (options, text) => options?.showToast?.(text);
const count = (value) => (Number.isFinite(Number(value)) && Number(value) > 0 ? Math.floor(Number(value)) : 0);

// The save dialog of the diagnostics text; a cancelled dialog (null) says nothing.
async function exportDiagnostics(options, [failedDe, failedEn], [savedDe, savedEn]) {
  let bytes;
  try {
    bytes = await DesktopApi.diagExportBundle();
  } catch (err) {
    toast(options, pickText(failedDe, failedEn, { err }));
    return;
  }
  if (bytes !== null && bytes !== undefined) toast(options, pickText(savedDe, savedEn, { bytes }));
}

// --- Crash banner ----------------------------------------------------------------------

export async function showCrashRecoveryBanner(options) {
  const records = await DesktopApi.diagListPendingCrashes().catch(() => []);
  if (!Array.isArray(records) || records.length === 0) return;
  $("bvCrashRecoveryBanner")?.remove();
  const first = records[0] ?? {};
  const countText = records.length === 1 ? pickText("1 Absturzbericht", "1 crash report") : pickText("{n} Absturzberichte", "{n} crash reports", { n: records.length });
  const banner = document.createElement("div");
  banner.id = "bvCrashRecoveryBanner";
  banner.className = "bv-crash-banner";
  banner.setAttribute("role", "alert");
  banner.innerHTML =
    `<div class="bv-crash-main"><span class="bv-crash-ico">${iconSvg("alertTriangle", 18)}</span><div class="bv-crash-text">` +
    `<strong>${escapeHtml(pickText("brivant Desktop wurde beim letzten Start unerwartet beendet ({count}).", "brivant Desktop quit unexpectedly on the last launch ({count}).", { count: countText }))}</strong>` +
    `<div class="bv-crash-detail bv-truncate">${escapeHtml(first.message)} (${escapeHtml(first.location)})</div></div></div>` +
    `<div class="bv-crash-actions"><button id="btnCrashReviewSend" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${iconSvg("send", 13)}${escapeHtml(pickText("Absturzbericht prüfen & senden", "Review & Send Crash Report"))}</button>` +
    `<button id="btnCrashDismiss" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(pickText("Verwerfen", "Dismiss"))}</button></div>`;
  document.body.append(banner);
  banner.querySelector("#btnCrashReviewSend").addEventListener("click", () => {
    banner.remove();
    const message = Array.from(String(first.message ?? "")).slice(0, 90).join("");
    openSupportReport({
      ...options,
      initialCategory: "crash",
      initialSubject: pickText("Absturz in v{ver}: {msg}", "Crash in v{ver}: {msg}", { ver: first.appVersion ?? "", msg: message }),
      initialDescription: pickText("brivant Desktop wurde unerwartet beendet.\n\nWas ich gerade getan habe:\n", "brivant Desktop quit unexpectedly.\n\nWhat I was doing:\n"),
    });
  });
  banner.querySelector("#btnCrashDismiss").addEventListener("click", async () => {
    banner.remove();
    await DesktopApi.diagDismissCrashes().catch(() => {});
    toast(options, pickText("Absturzbericht verworfen.", "Crash report dismissed."));
  });
}

// --- Feedback and diagnostics card --------------------------------------------------------

export async function renderDiagnosticsSection(host, options) {
  if (!host) return;
  const preview = await DesktopApi.diagGetPreview(true).catch(() => null);
  const p = preview && typeof preview === "object" ? preview : null;
  const pending = count(p?.pendingCrashCount);
  host.innerHTML =
    `<div class="bv-card bv-stack bv-diag-card"><div class="bv-row-between bv-diag-head"><div><h3>${iconSvg("bug", 16)} ${escapeHtml(pickText("Fehlerbericht, Absturz-Diagnose & Feedback", "Bug Report, Crash Diagnostics & Feedback"))}</h3>` +
    `<div class="bv-muted-xs">${escapeHtml(pickText('100% Opt-In (Zero-Telemetry): Daten verlassen Ihr Gerät erst nach Klick auf "Absenden"', '100% opt-in (zero telemetry): data only leaves your device when you click "Submit"'))}</div></div>` +
    `<div class="bv-row"><button id="btnSettingsExportDiag" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("download", 13)}${escapeHtml(pickText("Diagnose lokal speichern", "Save Diagnostics Locally"))}</button>` +
    `<button id="btnSettingsOpenSupport" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${iconSvg("send", 13)}${escapeHtml(pickText("Fehler / Feedback senden", "Send Bug Report / Feedback"))}</button></div></div>` +
    `<div class="bv-row"><span class="bv-tag">${escapeHtml(pickText("Erfasste UI-Fehler (Sitzung):", "Captured UI errors (session):"))} ${count(p?.errorCount)}</span>` +
    `<span class="bv-tag">${escapeHtml(pickText("Offene Absturzberichte:", "Pending crash reports:"))} ${pending}</span>` +
    `<span class="bv-tag">Version: v${escapeHtml(p?.appVersion || PROGRAM_VERSION)}</span></div>` +
    (pending > 0
      ? `<div class="bv-diag-crash-box"><div><strong>${escapeHtml(pickText("{n} Absturzbericht(e) lokal gespeichert.", "{n} crash report(s) stored locally.", { n: pending }))}</strong> ` +
        `${escapeHtml(pickText("Sie können diese jetzt prüfen und an das brivant-Team senden.", "You can review and send them to the brivant team now."))}</div>` +
        `<div class="bv-row"><button id="btnSettingsSendCrash" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Absturz senden", "Send Crash Report"))}</button>` +
        `<button id="btnSettingsClearCrash" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Löschen", "Delete"))}</button></div></div>`
      : "") +
    `<details class="bv-diag-details"><summary>${escapeHtml(pickText("Vorschau der bereinigten Diagnose-Daten anzeigen", "Show preview of scrubbed diagnostic data"))}</summary>` +
    `<pre class="bv-diag-pre">${escapeHtml(p?.previewText || pickText("Keine Diagnose-Daten verfügbar.", "No diagnostic data available."))}</pre></details></div>`;
  host.querySelector("#btnSettingsOpenSupport").addEventListener("click", () => openSupportReport({ ...options, initialCategory: "feedback" }));
  host.querySelector("#btnSettingsSendCrash")?.addEventListener("click", () => openSupportReport({ ...options, initialCategory: "crash" }));
  host.querySelector("#btnSettingsClearCrash")?.addEventListener("click", async () => {
    await DesktopApi.diagDismissCrashes().catch(() => {});
    toast(options, pickText("Gespeicherte Absturzberichte gelöscht.", "Stored crash reports deleted."));
    await renderDiagnosticsSection(host, options);
  });
  host.querySelector("#btnSettingsExportDiag").addEventListener("click", () =>
    exportDiagnostics(options, ["Export fehlgeschlagen: {err}", "Export failed: {err}"], ["Diagnose-Bericht gespeichert ({bytes} Bytes).", "Diagnostic report saved ({bytes} bytes)."]),
  );
}

// --- Support-report dialog -------------------------------------------------------------------

const SUBJECT_MAX = 150;
const DESCRIPTION_MAX = 3500;
const SUBJECT_MIN = 3;
const DESCRIPTION_MIN = 10;

function submitContent() {
  return `${iconSvg("send", 14)}<span>${escapeHtml(pickText("Absenden", "Submit"))}</span>`;
}

// The selected category's button primary, the others secondary.
function showSelected(overlay, selected) {
  for (const b of overlay.querySelectorAll("[data-sr-cat]")) {
    b.classList.toggle("bv-btn-primary", b.dataset.srCat === selected);
    b.classList.toggle("bv-btn-secondary", b.dataset.srCat !== selected);
  }
}

// The diagnostics box from the preview record.
function diagnosticsBoxHtml(preview) {
  const pending = count(preview.pendingCrashCount);
  return (
    `<label class="bv-diag-check"><input id="srIncDiag" type="checkbox" checked><span>${escapeHtml(
      pickText("Bereinigte System- & Fehlerdiagnose anhängen (App v{ver}, {os}/{arch}, {cnt} Fehlerereignisse)", "Attach scrubbed system & error diagnostics (App v{ver}, {os}/{arch}, {cnt} error events)", {
        ver: preview.appVersion,
        os: preview.os,
        arch: preview.arch,
        cnt: count(preview.errorCount),
      }),
    )}</span></label>` +
    (pending > 0
      ? `<label class="bv-diag-check bv-diag-crash"><input id="srIncCrash" type="checkbox" checked><span>${escapeHtml(
          pickText("{n} erfassten Absturzbericht (bereinigter Stacktrace) anhängen", "Attach {n} captured crash report(s) (scrubbed stack trace)", { n: pending }),
        )}</span></label>`
      : "") +
    `<details><summary>${escapeHtml(pickText("Exakte übertragene Diagnose-Daten ansehen", "Inspect exact diagnostic data to be sent"))}</summary><pre id="srDiagPreview" class="bv-diag-pre">${escapeHtml(preview.previewText ?? "")}</pre></details>` +
    `<div class="bv-muted-xs bv-diag-note">${iconSvg("lock", 11)}<span>${escapeHtml(pickText("Es werden niemals E-Mail-Inhalte, Anhänge, Passwörter oder lokale Benutzerpfade übertragen.", "Email contents, attachments, passwords, and local user paths are never transmitted."))}</span></div>`
  );
}

// The dialog without its diagnostics box and with no category chosen yet.
function dialogHtml(options) {
  const cats = supportCategories
    .map((c) => `<button type="button" class="bv-btn bv-btn-sm bv-btn-secondary" data-sr-cat="${c.id}">${iconSvg(c.icon, 13)}${escapeHtml(c.label())}</button>`)
    .join("");
  return (
    `<div class="bv-modal bv-sr-modal" role="dialog" aria-modal="true" aria-labelledby="srTitle">` +
    `<div class="bv-modal-head"><div class="bv-row"><span class="bv-sr-accent">${iconSvg("bug", 18)}</span><div><h2 id="srTitle">${escapeHtml(pickText("Fehler melden, Absturzbericht & Feedback", "Report a Bug, Crash Report & Feedback"))}</h2>` +
    `<div class="bv-muted-xs">${escapeHtml(pickText("Direkt an das brivant-Entwicklerteam · 100% Opt-In, ohne E-Mail-Inhalte", "Directly to the brivant development team · 100% opt-in, no email content"))}</div></div></div>` +
    `<button id="srClose" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Schließen", "Close"))}">${iconSvg("x", 16)}</button></div>` +
    `<form id="srForm" class="bv-modal-body bv-stack" novalidate>` +
    `<div class="bv-field"><span class="bv-field-label">${escapeHtml(pickText("Kategorie", "Category"))}</span><div id="srCats" class="bv-row">${cats}</div></div>` +
    `<div class="bv-field"><div class="bv-row-between"><label for="srSubject">${escapeHtml(pickText("Betreff", "Subject"))}</label><span id="srSubjCnt" class="bv-muted-xs"></span></div>` +
    `<input id="srSubject" class="bv-input" type="text" maxlength="${SUBJECT_MAX}" placeholder="${escapeHtml(pickText("Kurze Zusammenfassung (z. B. Kalender-Sync, Ordnerbaum, Wunsch) ...", "Short summary (e.g. calendar sync, folder tree, feature idea) ..."))}" value="${escapeHtml(options.initialSubject ?? "")}"></div>` +
    `<div class="bv-field"><div class="bv-row-between"><label for="srDesc">${escapeHtml(pickText("Beschreibung / Schritte zur Reproduktion", "Description / Steps to Reproduce"))}</label><span id="srDescCnt" class="bv-muted-xs"></span></div>` +
    `<textarea id="srDesc" class="bv-textarea" rows="5" maxlength="${DESCRIPTION_MAX}" placeholder="${escapeHtml(pickText("Was ist passiert? Was haben Sie erwartet? Welche Schritte lösen das Problem aus?", "What happened? What did you expect? What steps reproduce the issue?"))}">${escapeHtml(options.initialDescription ?? "")}</textarea></div>` +
    `<div class="bv-form-grid-2"><div class="bv-field"><label for="srEmail">${escapeHtml(pickText("E-Mail für Rückfragen (optional)", "Email for follow-up (optional)"))}</label>` +
    `<input id="srEmail" class="bv-input" type="email" placeholder="${escapeHtml(pickText("Leer lassen für anonymes Feedback", "Leave blank for anonymous feedback"))}" value="${escapeHtml(options.defaultEmail ?? "")}"></div>` +
    `<div class="bv-field"><label for="srName">Name (optional)</label><input id="srName" class="bv-input" type="text" placeholder="${escapeHtml(pickText("Ihr Name", "Your name"))}" value="${escapeHtml(options.defaultName ?? "")}"></div></div>` +
    `<div id="srDiagBox" class="bv-diag-box bv-stack"></div>` +
    `<div id="srErr" class="bv-alert-err hidden" role="alert"></div>` +
    `<div class="bv-row-between bv-sr-foot"><button id="srExportLocal" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("download", 13)}${escapeHtml(pickText("Lokal speichern (.txt)", "Save Locally (.txt)"))}</button>` +
    `<div class="bv-row"><button id="srCancel" type="button" class="bv-btn bv-btn-ghost">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button>` +
    `<button id="srSubmit" type="submit" class="bv-btn bv-btn-primary">${submitContent()}</button></div></div>` +
    `</form></div>`
  );
}

function thankYouHtml(result) {
  const reference = String(result?.reference ?? "");
  return (
    `<div class="bv-sr-done">` +
    `<div class="bv-sr-done-mark">${iconSvg("checkCircle", 24)}</div>` +
    `<h3>${escapeHtml(pickText("Vielen Dank! Ihre Meldung wurde übermittelt.", "Thank you! Your report has been submitted."))}</h3>` +
    `<p class="bv-muted-xs">${pickText(
      "Unser Team prüft Ihren Bericht und meldet sich bei angegebener E-Mail-Adresse zurück. Übermittelt via <strong>{via}</strong>.",
      "Our team will review your report and get back to you if you provided an email address. Submitted via <strong>{via}</strong>.",
      { via: escapeHtml(result?.routedVia ?? "") },
    )}</p>` +
    `<div class="bv-sr-ticket"><div class="bv-muted-xs">${escapeHtml(pickText("Ticket-Nummer", "Ticket Number"))}</div>` +
    `<div><span id="srTicketNumber" class="bv-sr-ticket-num">${escapeHtml(result?.ticketNumber ?? "")}</span>` +
    (reference !== "" ? ` <span id="srTicketRef" class="bv-muted-xs">(${escapeHtml(reference)})</span>` : "") +
    `</div></div>` +
    `<div class="bv-row bv-sr-done-actions"><button id="srCopyTicket" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${iconSvg("copy", 13)}${escapeHtml(pickText("Kopieren", "Copy"))}</button>` +
    `<button id="srDoneClose" type="button" class="bv-btn bv-btn-primary bv-btn-sm">${escapeHtml(pickText("Schließen", "Close"))}</button></div></div>`
  );
}

export async function openSupportReport(options = {}) {
  $("bvSupportReportOverlay")?.remove();
  const asking = DesktopApi.diagGetPreview(true).catch(() => null);
  // The form is made while the core builds the preview, and shown with it.
  const overlay = document.createElement("div");
  overlay.id = "bvSupportReportOverlay";
  overlay.className = "bv-modal-backdrop";
  overlay.innerHTML = dialogHtml(options);
  const answer = await asking;
  const preview = answer && typeof answer === "object" ? answer : fallbackPreview();
  let selected = options.initialCategory || (count(preview.pendingCrashCount) > 0 ? "crash" : "bug");
  overlay.querySelector("#srDiagBox").innerHTML = diagnosticsBoxHtml(preview);
  showSelected(overlay, selected);
  $("bvSupportReportOverlay")?.remove();
  document.body.append(overlay);
  const form = overlay.querySelector("#srForm");
  const subject = overlay.querySelector("#srSubject");
  const description = overlay.querySelector("#srDesc");
  const error = overlay.querySelector("#srErr");
  const submit = overlay.querySelector("#srSubmit");
  const close = () => overlay.remove();

  const drawCounts = () => {
    overlay.querySelector("#srSubjCnt").textContent = `${subject.value.trim().length} / ${SUBJECT_MAX}`;
    overlay.querySelector("#srDescCnt").textContent = `${description.value.trim().length} / ${DESCRIPTION_MAX}`;
  };
  drawCounts();
  subject.addEventListener("input", drawCounts);
  description.addEventListener("input", drawCounts);

  overlay.querySelector("#srCats").addEventListener("click", (event) => {
    const button = event.target.closest("[data-sr-cat]");
    if (!button) return;
    selected = button.dataset.srCat;
    showSelected(overlay, selected);
  });
  overlay.querySelector("#srClose").addEventListener("click", close);
  overlay.querySelector("#srCancel").addEventListener("click", close);
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) close();
  });
  overlay.querySelector("#srExportLocal").addEventListener("click", () =>
    exportDiagnostics(options, ["Speichern fehlgeschlagen: {err}", "Save failed: {err}"], ["Diagnose-Bericht lokal gespeichert ({bytes} Bytes).", "Diagnostic report saved locally ({bytes} bytes)."]),
  );

  const fail = (text, field) => {
    error.textContent = text;
    setHidden(error, false);
    field?.focus();
  };
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    setHidden(error, true);
    const subjectText = subject.value.trim();
    const descriptionText = description.value.trim();
    if (subjectText.length < SUBJECT_MIN) return fail(pickText("Bitte geben Sie einen Betreff mit mindestens 3 Zeichen ein.", "Please enter a subject of at least 3 characters."), subject);
    if (descriptionText.length < DESCRIPTION_MIN)
      return fail(pickText("Bitte beschreiben Sie Ihr Anliegen mit mindestens 10 Zeichen.", "Please describe your issue in at least 10 characters."), description);
    submit.disabled = true;
    submit.innerHTML = `${iconSvg("refresh", 14)}<span>${escapeHtml(pickText("Wird gesendet ...", "Submitting ..."))}</span>`;
    const request = {
      category: selected,
      subject: subjectText,
      description: descriptionText,
      reporterEmail: overlay.querySelector("#srEmail").value.trim(),
      reporterName: overlay.querySelector("#srName").value.trim(),
      currentView: options.currentView ?? "",
      language: options.language || "de",
      includeDiagnostics: overlay.querySelector("#srIncDiag").checked,
      includeCrash: overlay.querySelector("#srIncCrash")?.checked === true,
    };
    let result;
    try {
      result = await DesktopApi.diagSubmitSupportReport(request);
    } catch (err) {
      fail(pickText("{err} Tipp: Sie können die Diagnose unten links auch lokal als .txt speichern.", "{err} Tip: You can also save the diagnostics locally as a .txt file at the bottom left.", { err }));
      submit.disabled = false;
      submit.innerHTML = submitContent();
      return;
    }
    form.innerHTML = thankYouHtml(result);
    const number = String(result?.ticketNumber ?? "");
    toast(options, pickText("Meldung gesendet ({num}).", "Report submitted ({num}).", { num: number }));
    form.querySelector("#srDoneClose").addEventListener("click", close);
    form.querySelector("#srCopyTicket").addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(number);
      } catch {
        return;
      }
      toast(options, pickText("Ticket-Nummer {num} kopiert.", "Ticket number {num} copied.", { num: number }));
    });
  });
  subject.focus();
}
