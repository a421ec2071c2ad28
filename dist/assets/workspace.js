// The planning tab: meeting polls, booking pages and public forms on the collaboration
// server, through the core's proxy. Server texts reach markup only escaped; server URLs
// are shown as text, copied, or opened through the shell's URL opener. Every load
// remembers the account, sub-view and poll it asked for and draws nothing once they changed.
import { DesktopApi, escapeHtml, getLocaleTag, iconSvg, pickText } from "./themeEngine.js";
import { copyToClipboard, renderConnectPage, runServerAction, serverAccountSelector, wireServerAccountSelector } from "./context.js";
import { confirmDialog, formDialog } from "./modalPrompt.js";
import { listIn } from "./preview.js";

const DAY_MS = 86_400_000;
const CHOICES = [
  ["Yes", "Ja", "Yes"],
  ["IfNeeded", "Evtl.", "Maybe"],
  ["No", "Nein", "No"],
];

const freshData = () => ({ polls: [], selected: null, booking: null, bookings: [], forms: [], error: "" });
const view = { sub: "polls", generation: 0, ctx: null, root: null, ...freshData() };

const text = (value) => (value === undefined || value === null ? "" : String(value));
const encode = encodeURIComponent;
const account = () => view.ctx?.getActiveBrivantAccount() ?? null;
const toast = (message) => view.ctx?.showToast(message);
const failText = (error) => text(error?.message ?? error);
const api = (method, path, body = null) => DesktopApi.bvApiRequest(account()?.id, method, path, body);
const pollPath = (id, rest = "") => `/api/mail/meeting-polls/${encode(text(id))}${rest}`;

export function resetWorkspaceView() {
  view.generation += 1;
  Object.assign(view, freshData());
}

// --- Rules ----------------------------------------------------------------------------------

const localDateTime = (date, hours) => `${date.toISOString().slice(0, 10)}T${hours}`;

// Tomorrow 10:00 and 14:00 and the day after 11:00, on the UTC dates of now + 1 and + 2 days.
export function slotPresets(now = new Date()) {
  const tomorrow = new Date(now.getTime() + DAY_MS);
  const dayAfter = new Date(now.getTime() + 2 * DAY_MS);
  return [localDateTime(tomorrow, "10:00"), localDateTime(tomorrow, "14:00"), localDateTime(dayAfter, "11:00")];
}

export function readDuration(value, fallback) {
  const minutes = Number.parseInt(text(value), 10);
  return Number.isFinite(minutes) ? minutes : fallback;
}

export function pollSlots(values, minutes) {
  return values
    .map((value) => new Date(text(value)))
    .filter((start) => text(start) !== "" && !Number.isNaN(start.getTime()))
    .map((start) => ({ startUtc: start.toISOString(), endUtc: new Date(start.getTime() + minutes * 60_000).toISOString() }));
}

export function pollParticipants(value) {
  return text(value)
    .split(/[,;]/)
    .map((a) => a.trim())
    .filter(Boolean)
    .map((email) => ({ email, name: email.split("@")[0], required: true }));
}

export const profileSlug = (value) => text(value).trim().toLowerCase().replace(/[^a-z0-9-]/g, "-");

export function eventTypeSlug(title, now = Date.now()) {
  const slug = text(title)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug || `event-${now}`;
}

export const eventTypeMinutes = (value) => Math.min(480, Math.max(10, readDuration(value, 30)));

export function formFields(value) {
  return text(value)
    .split(",")
    .map((label) => label.trim())
    .filter(Boolean)
    .map((label, i) => {
      const lower = label.toLowerCase();
      const type = lower.includes("mail") ? "email" : ["zustimm", "ja", "nein", "consent", "agree", "yes", "no"].some((w) => lower.includes(w)) ? "checkbox" : "text";
      return { id: `f_${i + 1}`, label, type, required: i < 2 };
    });
}

export const csvName = (title) => `${(text(title) || pickText("formular", "form")).replace(/[^\p{L}\p{N}_-]+/gu, "_")}.csv`;

export function slotTime(value) {
  const date = new Date(text(value));
  if (!text(value) || Number.isNaN(date.getTime())) return text(value);
  return date.toLocaleString(getLocaleTag(), { weekday: "short", day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}

const pollOf = (raw) => ({
  id: text(raw?.id),
  title: text(raw?.title),
  status: text(raw?.status),
  location: text(raw?.location),
  durationMinutes: readDuration(raw?.durationMinutes, 30),
  voteCount: Number(raw?.voteCount) || 0,
  openUrl: text(raw?.openUrl),
  slots: Array.isArray(raw?.slots) ? raw.slots : [],
});

// --- Loading --------------------------------------------------------------------------------

function stamp() {
  view.generation += 1;
  const taken = { generation: view.generation, accountId: account()?.id, sub: view.sub, pollId: view.selected?.id };
  return () => !view.ctx.isLocked() && taken.generation === view.generation && taken.accountId === account()?.id && taken.sub === view.sub && taken.pollId === view.selected?.id;
}

async function loadPolls(current) {
  const polls = listIn(await api("GET", "/api/mail/meeting-polls"), ["polls"]).map(pollOf);
  if (!current()) return false;
  view.polls = polls;
  const wanted = view.selected ?? polls[0] ?? null;
  if (!wanted) return true;
  try {
    const detail = pollOf(await api("GET", pollPath(wanted.id)));
    if (!current()) return false;
    view.selected = detail;
  } catch {
    if (!current()) return false;
    // The selected poll is gone; a first poll that cannot be fetched is shown from the list.
    view.selected = view.selected ? null : wanted;
  }
  return true;
}

async function loadBooking(current) {
  const [booking, bookings] = await Promise.all([api("GET", "/api/mail/booking"), api("GET", "/api/mail/booking/bookings").catch(() => null)]);
  if (!current()) return false;
  view.booking = booking && typeof booking === "object" ? booking : {};
  view.bookings = Array.isArray(bookings?.bookings) || Array.isArray(bookings) ? listIn(bookings, ["bookings"]) : listIn(view.booking, ["bookings"]);
  return true;
}

async function loadForms(current) {
  const forms = listIn(await api("GET", "/api/mail/forms"), ["forms"]);
  if (!current()) return false;
  view.forms = forms;
  return true;
}

const LOADERS = { polls: loadPolls, booking: loadBooking, forms: loadForms };

export async function renderWorkspaceView(ctx) {
  view.ctx = ctx;
  if (ctx.isLocked()) return;
  const root = document.getElementById("tabWorkspace");
  if (!root) return;
  view.root = root;
  if (!account()) {
    renderConnectPage(root, ctx, {
      icon: "poll",
      headerTitle: "Planung & Formulare",
      title: pickText("Terminumfragen, Buchungen & Formulare", "Meeting Polls, Bookings & Forms"),
      subtitle: pickText("Verbinden Sie ein brivant-Konto, um Termine und Formulare zu planen.", "Connect a brivant account to plan meetings and forms."),
      highlights: [
        pickText("Terminumfragen mit Abstimmung und Kalendereinladung", "Meeting polls with voting and calendar invitations"),
        pickText("Öffentliche Buchungsseiten mit Terminarten", "Public booking pages with event types"),
        pickText("Formulare, 1:1 Kunden-Checks und CSV-Export", "Forms, 1:1 customer checks and CSV export"),
      ],
    });
    return;
  }
  view.error = "";
  const current = stamp();
  const generation = view.generation;
  try {
    if (!(await LOADERS[view.sub](current))) return;
  } catch (error) {
    if (generation !== view.generation || ctx.isLocked()) return;
    view.error = failText(error);
  }
  if (ctx.isLocked()) return;
  drawPage();
}

const reload = () => renderWorkspaceView(view.ctx);

// --- Drawing --------------------------------------------------------------------------------

const button = (attrs, iconName, label, cls = "bv-btn bv-btn-ghost bv-btn-sm") =>
  `<button type="button" class="${cls}" ${attrs}>${iconName ? iconSvg(iconName, 14) : ""}<span>${escapeHtml(label)}</span></button>`;
const muted = (value) => `<p class="bv-muted-xs">${escapeHtml(value)}</p>`;

function drawPage() {
  const sub = (id, label) => `<button type="button" class="bv-seg-btn${view.sub === id ? " active" : ""}" data-ws-sub="${id}">${escapeHtml(label)}</button>`;
  const bodies = { polls: pollsHtml, booking: bookingHtml, forms: formsHtml };
  view.root.innerHTML = `<div class="bv-suite-page-flex bv-ws-page">
  <div class="bv-suite-top-bar">${iconSvg("poll", 18)}<h2 class="bv-files-title">${escapeHtml(pickText("Planung & Formulare", "Scheduling & Forms"))}</h2>
    <div class="bv-seg-group">${sub("polls", pickText("Terminumfragen", "Meeting Polls"))}${sub("booking", pickText("Buchungsseiten", "Booking Pages"))}${sub("forms", pickText("Formulare", "Forms"))}</div>
    <span class="bv-preview-spacer"></span>${serverAccountSelector(view.ctx, "wsAccountPicker")}</div>
  ${view.error ? `<div class="bv-files-error" id="wsError" role="alert">${iconSvg("alertTriangle", 14)}<span>${escapeHtml(view.error)}</span></div>` : ""}
  <div class="bv-suite-detail-pane bv-ws-body" style="flex:1">${bodies[view.sub]()}</div>
</div>`;
  wirePage();
}

function pollsHtml() {
  const [slot1, slot2, slot3] = slotPresets();
  const field = (label, control) => `<label class="bv-field"><span class="bv-field-label">${escapeHtml(label)}</span>${control}</label>`;
  const form = `<form id="mpCreateForm" class="bv-card bv-share-form">
  <h3>${escapeHtml(pickText("Neue Terminumfrage", "New Meeting Poll"))}</h3>
  ${field(pickText("Titel", "Title"), '<input id="mpTitle" class="bv-input" required autocomplete="off" />')}
  ${field(pickText("Dauer (Minuten)", "Duration (minutes)"), '<input id="mpDuration" class="bv-input" type="number" min="15" max="480" value="45" />')}
  ${field(pickText("Ort", "Location"), '<input id="mpLocation" class="bv-input" autocomplete="off" />')}
  ${field(pickText("Zeitfenster 1", "Time slot 1"), `<input id="mpSlot1" class="bv-input" type="datetime-local" required value="${slot1}" />`)}
  ${field(pickText("Zeitfenster 2", "Time slot 2"), `<input id="mpSlot2" class="bv-input" type="datetime-local" required value="${slot2}" />`)}
  ${field(pickText("Zeitfenster 3 (optional)", "Time slot 3 (optional)"), `<input id="mpSlot3" class="bv-input" type="datetime-local" value="${slot3}" />`)}
  ${field(pickText("Teilnehmer (durch Komma getrennt)", "Participants (comma-separated)"), '<input id="mpParticipants" class="bv-input" autocomplete="off" />')}
  <div class="bv-row"><button type="submit" class="bv-btn bv-btn-primary">${iconSvg("plus", 14)}<span>${escapeHtml(pickText("Umfrage erstellen", "Create Poll"))}</span></button></div>
</form>`;
  const cards = view.polls.length
    ? view.polls
        .map(
          (p, i) => `<div class="bv-card bv-ws-poll${p.id === view.selected?.id ? " active" : ""}" tabindex="0" data-poll-open="${i}">
  <div class="bv-share-transfer-head"><strong>${escapeHtml(p.title)}</strong><span class="bv-tag">${escapeHtml(p.status)}</span></div>
  <div class="bv-muted-xs">${escapeHtml(pickText("Dauer: {min} Min. · {votes} Stimmen", "Duration: {min} min · {votes} votes", { min: p.durationMinutes, votes: p.voteCount }))}</div>
  <div class="bv-row">${p.openUrl ? button(`data-poll-copy="${i}"`, "copy", pickText("Link kopieren", "Copy Link")) + button(`data-poll-mail="${i}"`, "mail", pickText("In E-Mail", "Send via Email")) : ""}${button(`data-poll-delete="${i}"`, "trash", pickText("Löschen", "Delete"), "bv-btn bv-btn-danger bv-btn-sm")}</div>
</div>`,
        )
        .join("")
    : muted(pickText("Noch keine Terminumfragen vorhanden.", "No meeting polls yet."));
  return `<div class="bv-card-grid">${pollDetailHtml()}${form}
  <section class="bv-share-list"><h3>${escapeHtml(pickText("Ihre Terminumfragen", "Your Meeting Polls"))} (${view.polls.length})</h3>${cards}</section></div>`;
}

function pollDetailHtml() {
  const poll = view.selected;
  if (!poll || poll.slots.length === 0) return "";
  const open = poll.status.toLowerCase() === "open";
  const rows = poll.slots
    .map((slot, i) => {
      const votes = CHOICES.map(([choice, de, en]) => button(`data-vote="${choice}" data-slot="${i}"`, "", pickText(de, en), `bv-btn bv-btn-sm ${slot?.myChoice === choice ? "bv-btn-primary" : "bv-btn-ghost"}`)).join("");
      const finalize = open ? button(`data-finalize="${i}"`, "check", pickText("Festlegen", "Finalize"), "bv-btn bv-btn-secondary bv-btn-sm") : "";
      return `<tr><td>${escapeHtml(slotTime(slot?.startUtc))}</td><td>${escapeHtml(text(slot?.yesCount ?? 0))}</td><td>${escapeHtml(text(slot?.ifNeededCount ?? 0))}</td><td>${escapeHtml(text(slot?.noCount ?? 0))}</td><td><span class="bv-file-actions">${votes}${finalize}</span></td></tr>`;
    })
    .join("");
  const location = poll.location ? ` · ${escapeHtml(poll.location)}` : "";
  return `<section class="bv-card bv-ws-detail" id="mpDetail" style="grid-column:1 / -1"><h3>${escapeHtml(poll.title)}</h3>
  <div class="bv-muted-xs">${escapeHtml(pickText("Status:", "Status:"))} ${escapeHtml(poll.status)}${location}</div>
  ${poll.openUrl ? `<div class="bv-row">${button('id="btnCopyVotingLink"', "copy", pickText("Abstimmungslink kopieren", "Copy Voting Link"))}</div>` : ""}
  <table class="bv-table bv-files-table" data-bv-table="desktop-polls"><thead><tr><th>Zeitfenster</th><th>Ja</th><th>Wenn nötig</th><th>Nein</th><th>Aktion</th></tr></thead><tbody>${rows}</tbody></table></section>`;
}

function bookingHtml() {
  const booking = view.booking ?? {};
  const pageUrl = text(booking.publicUrl);
  const types = listIn(booking.eventTypes, []);
  const typeRows = types.length
    ? types
        .map((t, i) => {
          const url = text(t?.publicUrl);
          const links = url ? button(`data-type-copy="${i}"`, "copy", pickText("Kopieren", "Copy")) + button(`data-type-open="${i}"`, "external", pickText("Vorschau", "Preview")) : "";
          return `<div class="bv-share-grant"><strong>${escapeHtml(text(t?.title))}</strong><span class="bv-tag">${escapeHtml(pickText("{min} Min.", "{min} min", { min: readDuration(t?.durationMinutes, 30) }))}</span><span class="bv-preview-spacer"></span>${links}${button(`data-type-delete="${i}"`, "trash", pickText("Löschen", "Delete"), "bv-btn bv-btn-danger bv-btn-sm")}</div>`;
        })
        .join("")
    : muted(pickText("Keine Terminarten konfiguriert.", "No event types configured."));
  const bookingRows = view.bookings.length
    ? view.bookings
        .map(
          (b, i) => `<div class="bv-share-grant"><strong>${escapeHtml(text(b?.eventTypeTitle) || pickText("Termin", "Appointment"))}</strong><span class="bv-tag">${escapeHtml(text(b?.status) || pickText("Bestätigt", "Confirmed"))}</span>
  <span>${escapeHtml(text(b?.guestName) || "-")}</span><span class="bv-muted-xs">${escapeHtml(text(b?.guestEmail) || "-")}</span><span>${escapeHtml(slotTime(b?.startUtc))}</span><span class="bv-preview-spacer"></span>${button(`data-booking-cancel="${i}"`, "x", pickText("Stornieren", "Cancel"))}</div>`,
        )
        .join("")
    : muted(pickText("Aktuell keine anstehenden Buchungen.", "No upcoming bookings right now."));
  const page = pageUrl
    ? `<div class="bv-share-banner"><code class="bv-share-banner-value" id="bookingPageUrl">${escapeHtml(pageUrl)}</code>${button('id="btnCopyBookingPage"', "copy", pickText("Kopieren", "Copy"))}${button('id="btnOpenBookingPage"', "external", pickText("Öffnen", "Open"))}</div>`
    : "";
  return `<section class="bv-card bv-ws-section"><div class="bv-share-transfer-head"><h3>${escapeHtml(pickText("Ihre Buchungsseiten & Terminarten", "Your Booking Pages & Event Types"))}</h3><span class="bv-preview-spacer"></span>
  ${button('id="btnEditBookingProfile"', "user", "Profil/Slug")}${button('id="btnNewEventType"', "plus", pickText("Neue Terminart", "New Event Type"), "bv-btn bv-btn-primary bv-btn-sm")}</div>
  ${page}<div class="bv-share-grants">${typeRows}</div></section>
<section class="bv-card bv-ws-section"><h3>${escapeHtml(pickText("Gebuchte Termine", "Booked Appointments"))} (${view.bookings.length})</h3><div class="bv-share-grants">${bookingRows}</div></section>`;
}

function formsHtml() {
  const rows = view.forms.length
    ? view.forms
        .map((f, i) => {
          const links = text(f?.publicUrl) ? button(`data-form-copy="${i}"`, "copy", pickText("Formular-Link kopieren", "Copy Form Link")) + button(`data-form-open="${i}"`, "external", "Öffnen") : "";
          return `<div class="bv-share-grant"><strong>${escapeHtml(text(f?.title))}</strong><span class="bv-muted-xs">${escapeHtml(pickText("{n} Einsendungen", "{n} submissions", { n: Number(f?.submissionCount) || 0 }))}</span><span class="bv-preview-spacer"></span>
  ${links}${button(`data-form-check="${i}"`, "send", pickText("1:1 Kunden-Check", "1:1 Customer Check"))}${button(`data-form-csv="${i}"`, "download", pickText("CSV exportieren", "Export CSV"))}${button(`data-form-delete="${i}"`, "trash", pickText("Löschen", "Delete"), "bv-btn bv-btn-danger bv-btn-sm")}</div>`;
        })
        .join("")
    : muted(pickText("Noch keine Formulare vorhanden.", "No forms yet."));
  const web = account()?.serverUrl ? button('id="btnOpenFormsWeb"', "globe", pickText("Im Web öffnen", "Open in Web")) : "";
  return `<section class="bv-card bv-ws-section"><div class="bv-share-transfer-head"><h3>${escapeHtml(pickText("Ihre Formulare", "Your Forms"))} (${view.forms.length})</h3><span class="bv-preview-spacer"></span>
  ${web}${button('id="btnNewForm"', "plus", pickText("Neues Formular", "New Form"), "bv-btn bv-btn-primary bv-btn-sm")}</div><div class="bv-share-grants">${rows}</div></section>`;
}

// --- Wiring and actions -----------------------------------------------------------------------

function wirePage() {
  const root = view.root;
  wireServerAccountSelector(root, "wsAccountPicker", view.ctx, () => {
    resetWorkspaceView();
    reload();
  });
  const page = root.querySelector(".bv-ws-page");
  page.addEventListener("click", onClick);
  page.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target.matches?.("[data-poll-open]")) selectPoll(view.polls[Number(event.target.dataset.pollOpen)]);
  });
  root.querySelector("#mpCreateForm")?.addEventListener("submit", (event) => {
    event.preventDefault();
    createPoll(event.target);
  });
}

const attempt = (work, success, failFrame) => runServerAction(work, { showToast: toast, success, failFrame, onSuccess: reload });

const openUrl = (url) => DesktopApi.openExternalUrl(text(url)).catch((error) => toast(failText(error)));

function onClick(event) {
  const target = event.target.closest?.("button, [data-poll-open]");
  if (!target) return;
  const d = target.dataset;
  const at = (list, key) => list[Number(d[key])];
  const types = listIn(view.booking?.eventTypes, []);
  if (d.wsSub) {
    if (d.wsSub === view.sub) return;
    view.sub = d.wsSub;
    view.error = "";
    return reload();
  }
  if (d.pollCopy !== undefined) return copyToClipboard(at(view.polls, "pollCopy").openUrl, toast, pickText("Link kopiert.", "Link copied."));
  if (d.pollMail !== undefined) return mailPoll(at(view.polls, "pollMail"));
  if (d.pollDelete !== undefined) return deletePoll(at(view.polls, "pollDelete"));
  if (d.vote) return vote(view.selected?.slots[Number(d.slot)], d.vote);
  if (d.finalize !== undefined) return finalize(view.selected?.slots[Number(d.finalize)]);
  if (d.typeCopy !== undefined) return copyToClipboard(text(at(types, "typeCopy")?.publicUrl), toast, pickText("Link kopiert.", "Link copied."));
  if (d.typeOpen !== undefined) return openUrl(at(types, "typeOpen")?.publicUrl);
  if (d.typeDelete !== undefined) return deleteWithConfirm(pickText("Terminart wirklich löschen?", "Delete this event type?"), `/api/mail/booking/event-types/${encode(text(at(types, "typeDelete")?.id))}`, pickText("Terminart gelöscht.", "Event type deleted."));
  if (d.bookingCancel !== undefined) return cancelBooking(at(view.bookings, "bookingCancel"));
  if (d.formCopy !== undefined) return copyToClipboard(text(at(view.forms, "formCopy")?.publicUrl), toast, pickText("Link kopiert.", "Link copied."));
  if (d.formOpen !== undefined) return openUrl(at(view.forms, "formOpen")?.publicUrl);
  if (d.formCheck !== undefined) return customerCheck(at(view.forms, "formCheck"));
  if (d.formCsv !== undefined) return exportCsv(at(view.forms, "formCsv"));
  if (d.formDelete !== undefined) return deleteWithConfirm(pickText("Formular wirklich löschen?", "Delete this form?"), `/api/mail/forms/${encode(text(at(view.forms, "formDelete")?.id))}`, pickText("Formular gelöscht.", "Form deleted."));
  if (d.pollOpen !== undefined && target.tagName !== "BUTTON") return selectPoll(at(view.polls, "pollOpen"));
  const handlers = {
    btnCopyVotingLink: () => copyToClipboard(view.selected?.openUrl, toast, pickText("Link kopiert.", "Link copied.")),
    btnCopyBookingPage: () => copyToClipboard(text(view.booking?.publicUrl), toast, pickText("Link kopiert.", "Link copied.")),
    btnOpenBookingPage: () => openUrl(view.booking?.publicUrl),
    btnEditBookingProfile: editProfile,
    btnNewEventType: newEventType,
    btnNewForm: newForm,
    btnOpenFormsWeb: () => openUrl(`${text(account()?.serverUrl).replace(/\/+$/, "")}/mail/`),
  };
  handlers[target.id]?.();
}

function selectPoll(poll) {
  if (!poll) return;
  view.selected = poll;
  return reload();
}

async function createPoll(form) {
  const field = (id) => form.querySelector(`#${id}`);
  const title = field("mpTitle").value.trim();
  const minutes = readDuration(field("mpDuration").value, 45);
  const slots = pollSlots(["mpSlot1", "mpSlot2", "mpSlot3"].map((id) => field(id).value), minutes);
  if (!title || slots.length === 0) return;
  const location = field("mpLocation").value.trim();
  const body = { title, location: location || null, durationMinutes: minutes, allowOpenLink: true, slots, participants: pollParticipants(field("mpParticipants").value) };
  try {
    const answer = await api("POST", "/api/mail/meeting-polls", body);
    if (answer?.poll) view.selected = pollOf(answer.poll);
    toast(pickText("Terminumfrage erstellt.", "Meeting poll created."));
    reload();
  } catch (error) {
    toast(failText(error));
  }
}

async function mailPoll(poll) {
  try {
    await DesktopApi.openComposeWindow({ accountId: account()?.id, replyToMessageId: null, mode: "new", to: null, subject: pickText("Terminumfrage: {title}", "Meeting Poll: {title}", { title: poll.title }) });
    await copyToClipboard(poll.openUrl, toast, pickText("Umfrage-Link kopiert (im Editor einfügen).", "Poll link copied (paste in editor)."));
  } catch (error) {
    toast(failText(error));
  }
}

function deletePoll(poll) {
  return attempt(async () => {
    await api("DELETE", pollPath(poll.id));
    if (view.selected?.id === poll.id) view.selected = null;
  }, pickText("Terminumfrage gelöscht.", "Meeting poll deleted."));
}

const vote = (slot, choice) => slot && attempt(() => api("POST", pollPath(view.selected.id, "/vote"), { choices: { [text(slot.id)]: choice } }), pickText("Stimme gespeichert.", "Vote saved."));

const finalize = (slot) =>
  slot && attempt(() => api("POST", pollPath(view.selected.id, "/finalize"), { slotId: text(slot.id) }), pickText("Termin festgelegt und Kalendereinladung versendet.", "Meeting finalized and calendar invitation sent."));

const cancelBooking = (booking) =>
  attempt(() => api("POST", `/api/mail/booking/bookings/${encode(text(booking?.id))}/cancel`, { reason: pickText("Durch Gastgeber storniert", "Cancelled by host") }), pickText("Buchung storniert.", "Booking cancelled."));

// Only a confirmed deletion says so; the list reloads either way.
async function deleteWithConfirm(question, path, success) {
  if (!(await confirmDialog({ title: question, message: question, danger: true, confirmText: pickText("Löschen", "Delete") }))) return;
  const done = await attempt(() => api("DELETE", path), success, ["Löschen fehlgeschlagen: {err}", "Delete failed: {err}"]);
  if (!done) reload();
}

async function editProfile() {
  const name = text(account()?.displayName);
  const answer = await formDialog({
    title: pickText("Buchungsprofil bearbeiten", "Edit Booking Profile"),
    fields: [
      { id: "slug", label: pickText("Persönlicher Slug", "Personal slug"), required: true },
      { id: "displayName", label: pickText("Öffentlicher Name", "Public name"), required: true, defaultValue: name },
    ],
  });
  const slug = profileSlug(answer?.slug);
  if (!answer || !slug) return;
  await attempt(() => api("PUT", "/api/mail/booking/profile", { slug, displayName: text(answer.displayName).trim() || name, enabled: true }), pickText("Buchungsprofil aktualisiert.", "Booking profile updated."), [
    "Buchungsprofil Fehler: {err}",
    "Booking profile error: {err}",
  ]);
}

async function newEventType() {
  const answer = await formDialog({
    title: pickText("Neue Terminart erstellen", "Create New Event Type"),
    fields: [
      { id: "title", label: pickText("Titel", "Title"), required: true },
      { id: "duration", label: pickText("Dauer (Minuten)", "Duration (minutes)"), inputType: "number", defaultValue: "30", required: true },
    ],
  });
  const title = text(answer?.title).trim();
  if (!answer || !title) return;
  const body = { title, slug: eventTypeSlug(title), durationMinutes: eventTypeMinutes(answer.duration), enabled: true };
  await attempt(() => api("POST", "/api/mail/booking/event-types", body), pickText('Terminart "{title}" erstellt.', 'Event type "{title}" created.', { title }), [
    "Terminart konnte nicht erstellt werden: {err}",
    "Could not create event type: {err}",
  ]);
}

async function newForm() {
  const answer = await formDialog({
    title: pickText("Neues Formular erstellen", "Create New Form"),
    fields: [
      { id: "title", label: pickText("Titel", "Title"), required: true },
      { id: "fields", label: pickText("Felder (durch Komma getrennt)", "Fields (comma-separated)"), defaultValue: pickText("Name, E-Mail, Nachricht, Zustimmung", "Name, Email, Message, Consent") },
    ],
  });
  const title = text(answer?.title).trim();
  if (!answer || !title) return;
  const fields = formFields(text(answer.fields).trim() || pickText("Name, E-Mail, Nachricht", "Name, Email, Message"));
  await attempt(() => api("POST", "/api/mail/forms", { title, status: "published", fields }), pickText('Formular "{title}" erstellt.', 'Form "{title}" created.', { title }), [
    "Formular-Erstellung fehlgeschlagen: {err}",
    "Failed to create form: {err}",
  ]);
}

async function customerCheck(form) {
  const title = text(form?.title) || pickText("Formular", "Form");
  const answer = await formDialog({
    title: pickText("1:1 Kunden-Check senden ({title})", "Send 1:1 Customer Check ({title})", { title }),
    fields: [
      { id: "email", label: pickText("Empfänger-Adresse", "Recipient address"), inputType: "email", required: true },
      { id: "name", label: pickText("Name (optional)", "Name (optional)") },
    ],
  });
  const email = text(answer?.email).trim();
  if (!answer || !email) return;
  try {
    const result = await api("POST", `/api/mail/forms/${encode(text(form?.id))}/checks`, { recipientEmail: email, recipientName: text(answer.name).trim() || null, sendEmail: true });
    const link = text(result?.checkUrl) || text(result?.url);
    if (link) await copyToClipboard(link, toast, pickText("1:1 Check gesendet an {email} (Link kopiert).", "1:1 check sent to {email} (link copied).", { email }));
    else toast(pickText("1:1 Check gesendet an {email}.", "1:1 check sent to {email}.", { email }));
  } catch (error) {
    toast(pickText("Kunden-Check fehlgeschlagen: {err}", "Customer check failed: {err}", { err: failText(error) }));
  }
}

async function exportCsv(form) {
  try {
    const written = await DesktopApi.pickAndDownloadSpaceFile(account()?.id, `/api/mail/forms/${encode(text(form?.id))}/export.csv`, csvName(form?.title));
    if (written !== null && written !== undefined) toast(pickText("CSV-Export gespeichert.", "CSV export saved."));
  } catch (error) {
    toast(failText(error));
  }
}
