// The shell's window interface for compose and reader windows, and what both kinds of
// secondary window do alike: record their own errors, pass the user's activity on and
// show a toast.
import { DesktopApi, invokeCommand } from "./themeEngine.js";

// Closes the window this page lives in.
export function closeCurrentWindow() {
  return invokeCommand("shell:window_close");
}

const ACTIVITY_REPORT_MS = 30_000;

// Records the page's unexpected errors with the core as "<kind>.error" and
// "<kind>.rejection"; nothing is shown and a failing record is ignored.
export function installWindowErrorCapture(kind, fallbackName) {
  window.addEventListener("error", (event) => {
    const where = `${event.filename || "inline"}:${event.lineno || 0}`;
    DesktopApi.diagRecordFrontendError(`${kind}.error`, event.message || `${fallbackName} error`, where).catch(() => {});
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    const message = reason instanceof Error ? reason.message : reason ? String(reason) : `${fallbackName} rejection`;
    DesktopApi.diagRecordFrontendError(`${kind}.rejection`, message, reason instanceof Error && reason.stack ? reason.stack : null).catch(() => {});
  });
}

// The main window's idle lock reads `bv_last_activity`; the core hears of the activity
// at most every 30 s (and once at start).
export function trackWindowActivity(eventNames) {
  let reported = 0;
  const note = () => {
    try {
      localStorage.setItem("bv_last_activity", String(Date.now()));
    } catch {
      // A full or refused storage only loses the stamp.
    }
    const now = Date.now();
    if (now - reported < ACTIVITY_REPORT_MS) return;
    reported = now;
    DesktopApi.recordUserActivity().catch(() => {});
  };
  for (const name of eventNames) window.addEventListener(name, note, { passive: true, capture: true });
  note();
}

// The toast of a secondary window: one text at a time, gone after 3.4 s.
export function showToast(text) {
  const toast = document.getElementById("toast");
  if (!toast) return;
  clearTimeout(showToast.timer);
  toast.textContent = String(text);
  toast.classList.remove("hidden");
  showToast.timer = setTimeout(() => toast.classList.add("hidden"), 3_400);
}
