// The calendar view of the main window: day, work week, week, month and agenda, series
// expanded here, the event editor, drag and resize, .ics files, the server account's
// calendars, subscriptions, rooms and free/busy, and the reminder loop. Event texts come
// from servers and .ics files: they reach markup only escaped, colours only through
// `safeHexColor`.
import { DesktopApi, escapeHtml, getLocaleTag, iconSvg, pickText, renderIcons, safeHexColor, translateKey } from "./themeEngine.js";
import { confirmDialog, formDialog } from "./modalPrompt.js";
import { listIn } from "./preview.js";
import { windowRows } from "./rowWindow.js";

const GRID_FIRST_HOUR = 6;
const GRID_HOURS = 16;
const HOUR_PX = 52;
const SNAP_MIN = 15;
const SHORTEST_MIN = 15;
const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;
export const EVENT_COLORS = ["#2563B0", "#059669", "#7C3AED", "#D97706", "#DC2626"];
const SUBSCRIPTION_COLOR = "#0891B2";
const REMINDER_PERIOD_MS = 30_000;
const REMINDER_GRACE_MS = 60_000;
const COUNT_CAP = 400;
const COUNT_WITHOUT_LIMIT = 365;
const STEP_CAP = 500;
const WEEKDAY_CODES = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"];
const RRULE_PRESETS = [
  ["", "Keine", "None"],
  ["FREQ=DAILY", "Täglich", "Daily"],
  ["FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "Werktags (Mo-Fr)", "Weekdays (Mon-Fri)"],
  ["FREQ=WEEKLY", "Wöchentlich", "Weekly"],
  ["FREQ=MONTHLY", "Monatlich", "Monthly"],
  ["FREQ=YEARLY", "Jährlich", "Yearly"],
  ["CUSTOM", "Benutzerdefiniert", "Custom"],
];

const cal = {
  mode: "week",
  cursor: startOfDay(new Date()),
  selectedId: null,
  draft: null,
  events: [],
  calendars: [],
  rooms: [],
  calendarsFor: null,
  hidden: new Set(),
  prefill: null,
  freeBusy: null,
  generation: 0,
  ctx: null,
};

const reminders = { timer: null, toast: null, shown: new Set(), generation: 0 };

// --- Dates (local time unless named UTC) ----------------------------------------------------

const pad2 = (n) => String(n).padStart(2, "0");
function startOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}
function endOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate(), 23, 59, 59);
}
function addDays(date, days) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days, date.getHours(), date.getMinutes(), date.getSeconds());
}
export function dayKey(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}
function dateFromKey(key) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(key ?? ""));
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(NaN);
}
function mondayOf(date) {
  return addDays(startOfDay(date), -((date.getDay() + 6) % 7));
}
const timeText = (date) => `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
const minutesOfDay = (date) => date.getHours() * 60 + date.getMinutes();
const utcText = (date) => date.toISOString().replace(/\.\d{3}Z$/, "Z");
const valid = (date) => date instanceof Date && !Number.isNaN(date.getTime());

// An all-day event belongs to the date its stored start names, wherever the user is: it is
// placed from that local midnight to the end of its last local day.
function eventStart(event) {
  if (event.allDay && /^\d{4}-\d{2}-\d{2}/.test(String(event.startUtc ?? ""))) return dateFromKey(event.startUtc);
  return new Date(event.startUtc);
}
function eventEnd(event) {
  if (event.allDay) {
    const last = dateFromKey(event.endUtc);
    return valid(last) ? endOfDay(last) : endOfDay(eventStart(event));
  }
  return new Date(event.endUtc);
}

// --- Series -------------------------------------------------------------------------------

function parseRule(text) {
  const pairs = {};
  for (const part of String(text).replace(/^\s*RRULE:/i, "").split(";")) {
    const at = part.indexOf("=");
    if (at > 0) pairs[part.slice(0, at).trim().toUpperCase()] = part.slice(at + 1).trim().toUpperCase();
  }
  return pairs;
}

// The k-th step of a series, counted from its start so that month ends and summer time
// do not make the walk drift.
function stepAt(start, freq, n) {
  const [y, m, d, H, M, S] = [start.getFullYear(), start.getMonth(), start.getDate(), start.getHours(), start.getMinutes(), start.getSeconds()];
  if (freq === "DAILY") return new Date(y, m, d + n, H, M, S);
  if (freq === "WEEKLY") return new Date(y, m, d + 7 * n, H, M, S);
  if (freq === "MONTHLY") return new Date(y, m + n, d, H, M, S);
  return new Date(y + n, m, d, H, M, S);
}

const STEP_FREQS = ["DAILY", "WEEKLY", "MONTHLY", "YEARLY"];

// The last step on or before `target`: an open-ended series walks from there, so a series
// begun long ago still reaches the range.
function firstStepBefore(start, freq, interval, target) {
  if (target <= start) return 0;
  const days = Math.round((Date.UTC(target.getFullYear(), target.getMonth(), target.getDate()) - Date.UTC(start.getFullYear(), start.getMonth(), start.getDate())) / DAY_MS);
  const units = { DAILY: days, WEEKLY: Math.floor(days / 7), MONTHLY: (target.getFullYear() - start.getFullYear()) * 12 + target.getMonth() - start.getMonth(), YEARLY: target.getFullYear() - start.getFullYear() }[freq];
  let k = Math.max(0, Math.floor(units / interval));
  while (k > 0 && stepAt(start, freq, k * interval) > target) k -= 1;
  return k;
}

function occurrence(event, start, durationMs, series) {
  return { event, start, end: new Date(start.getTime() + durationMs), key: series ? `${event.id}|${dayKey(start)}` : String(event.id), isSeries: series };
}

export function expandOccurrences(events, rangeStart, rangeEnd, hidden = cal.hidden) {
  const out = [];
  const overlaps = (start, durationMs) => start.getTime() + durationMs >= rangeStart.getTime() && start <= rangeEnd;
  for (const event of Array.isArray(events) ? events : []) {
    if (hidden.has(String(event.calendarSlug ?? ""))) continue;
    const start = eventStart(event);
    if (!valid(start)) continue;
    const end = eventEnd(event);
    const durationMs = valid(end) ? Math.max(end - start, SHORTEST_MIN * MINUTE_MS) : 60 * MINUTE_MS;
    const ruleText = String(event.rrule ?? "").trim();
    if (!ruleText) {
      if (overlaps(start, durationMs)) out.push(occurrence(event, start, durationMs, false));
      continue;
    }
    const rule = parseRule(ruleText);
    const freq = rule.FREQ ?? "";
    const interval = Math.max(1, Number.parseInt(rule.INTERVAL, 10) || 1);
    const count = Number.parseInt(rule.COUNT, 10);
    const hasCount = Number.isFinite(count);
    const countLimit = hasCount ? Math.min(count, COUNT_CAP) : COUNT_WITHOUT_LIMIT;
    let timeLimit = rangeEnd;
    const until = /^(\d{4})(\d{2})(\d{2})/.exec(rule.UNTIL ?? "");
    if (until) {
      const untilEnd = new Date(Number(until[1]), Number(until[2]) - 1, Number(until[3]), 23, 59, 59);
      if (untilEnd < timeLimit) timeLimit = untilEnd;
    }
    const byDay = (rule.BYDAY ?? "")
      .split(",")
      .map((d) => d.trim().slice(-2))
      .filter((d) => WEEKDAY_CODES.includes(d));
    const weekly = freq === "WEEKLY" && byDay.length > 0;
    const first = !hasCount && STEP_FREQS.includes(freq) ? firstStepBefore(start, freq, interval, new Date(rangeStart.getTime() - durationMs)) : 0;
    let produced = 0;
    for (let steps = 0, k = first; steps < STEP_CAP; steps++, k++) {
      const step = STEP_FREQS.includes(freq) ? stepAt(start, freq, k * interval) : start;
      if (step > timeLimit || produced >= countLimit) break;
      if (weekly) {
        const monday = mondayOf(step);
        for (let i = 0; i < 7; i++) {
          const day = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i, start.getHours(), start.getMinutes(), start.getSeconds());
          if (!byDay.includes(WEEKDAY_CODES[day.getDay()]) || day < start || day > timeLimit) continue;
          if (produced >= countLimit) break;
          produced += 1;
          if (overlaps(day, durationMs)) out.push(occurrence(event, day, durationMs, true));
        }
        continue;
      }
      produced += 1;
      if (overlaps(step, durationMs)) out.push(occurrence(event, step, durationMs, true));
      if (!STEP_FREQS.includes(freq)) break;
    }
  }
  return out.sort((a, b) => a.start - b.start);
}

// --- Ranges and headings -------------------------------------------------------------------

export function viewRange(mode, cursor) {
  const day = startOfDay(cursor);
  if (mode === "day") return [day, endOfDay(day)];
  if (mode === "workweek") return [mondayOf(day), endOfDay(addDays(mondayOf(day), 4))];
  if (mode === "week") return [mondayOf(day), endOfDay(addDays(mondayOf(day), 6))];
  if (mode === "month") {
    const first = mondayOf(new Date(day.getFullYear(), day.getMonth(), 1));
    return [first, endOfDay(addDays(first, 41))];
  }
  return [addDays(day, -7), endOfDay(addDays(day, 90))];
}

function rangeHeading(mode, [from, to]) {
  const locale = getLocaleTag();
  if (mode === "day") return from.toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
  if (mode === "workweek" || mode === "week")
    return `${from.toLocaleDateString(locale, { day: "numeric", month: "short" })} - ${to.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" })}`;
  return cal.cursor.toLocaleDateString(locale, { month: "long", year: "numeric" });
}

function moveCursor(direction) {
  const c = cal.cursor;
  if (cal.mode === "month") cal.cursor = new Date(c.getFullYear(), c.getMonth() + direction, 1);
  else cal.cursor = addDays(c, direction * (cal.mode === "day" ? 1 : cal.mode === "agenda" ? 30 : 7));
}

// --- Server calendars ----------------------------------------------------------------------

const textOf = (value) => (value === undefined || value === null ? "" : String(value).trim());

async function loadServerCalendars(ctx) {
  const account = ctx.getActiveBrivantAccount();
  if (!account || ctx.isOffline() || cal.calendarsFor === account.id) return;
  const ask = (path) => DesktopApi.bvApiRequest(account.id, "GET", path, null).catch(() => null);
  const generation = cal.generation;
  const [calendars, subscriptions, rooms] = await Promise.all([ask("/api/mail/calendars"), ask("/api/mail/calendar/subscriptions"), ask("/api/mail/rooms")]);
  if (generation !== cal.generation) return;
  const list = listIn(calendars, ["calendars"]).map((c) => ({
    id: textOf(c?.id) || textOf(c?.slug) || "default",
    name: textOf(c?.name) || textOf(c?.displayName),
    color: textOf(c?.color) || "#2563B0",
    readOnly: c?.readOnly === true || c?.canWrite === false,
    isSubscription: false,
  }));
  for (const s of listIn(subscriptions, ["subscriptions"])) {
    const id = textOf(s?.id) || textOf(s?.slug);
    if (!id || list.some((c) => c.id === id)) continue;
    list.push({ id, name: textOf(s?.name) || textOf(s?.url), color: textOf(s?.color) || SUBSCRIPTION_COLOR, readOnly: true, isSubscription: true });
  }
  cal.calendars = list;
  cal.rooms = listIn(rooms, ["rooms"])
    .map((r) => ({ id: textOf(r?.id), email: textOf(r?.email) || textOf(r?.address), name: textOf(r?.name) || textOf(r?.displayName) || textOf(r?.email), capacity: Number(r?.capacity) || 0 }))
    .filter((r) => r.name);
  cal.calendarsFor = account.id;
}

function accountForNewEvents(ctx) {
  return ctx.getActiveBrivantAccount() ?? ctx.getAccounts()[0] ?? null;
}

// --- Attendees ------------------------------------------------------------------------------

export function readAttendees(text) {
  let list;
  try {
    list = JSON.parse(String(text ?? ""));
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .map((a) => (typeof a === "string" ? { email: a } : a && typeof a === "object" ? a : {}))
    .map((a) => ({ email: textOf(a.email), name: textOf(a.name), partStat: textOf(a.partStat) || "NEEDS-ACTION", role: textOf(a.role) || "required" }))
    .filter((a) => a.email);
}

const addressesIn = (text, separators) =>
  String(text ?? "")
    .split(separators)
    .map((a) => a.trim())
    .filter((a) => a.includes("@"));

// --- Drawing -------------------------------------------------------------------------------

const eventColor = (event) => safeHexColor(event.color);
const weekdayShort = (date) => date.toLocaleDateString(getLocaleTag(), { weekday: "short" });

function daysOfMode([from, to]) {
  const days = [];
  for (let d = from; d <= to; d = addDays(d, 1)) days.push(d);
  return days;
}

function gridEventHtml(occ) {
  const ev = occ.event;
  const dayStart = startOfDay(occ.start);
  const startMin = minutesOfDay(occ.start);
  const endMin = Math.max(startMin + SHORTEST_MIN, Math.min(24 * 60, Math.round((occ.end - dayStart) / MINUTE_MS)));
  const top = Math.max(0, ((startMin - GRID_FIRST_HOUR * 60) / 60) * HOUR_PX);
  const height = Math.max(22, ((endMin - startMin) / 60) * HOUR_PX);
  const title = textOf(ev.title);
  const times = `${timeText(occ.start)} - ${timeText(occ.end)}`;
  const tip = `${title} (${times}) · ${pickText("Ziehen zum Verschieben, unterer Rand zum Verlängern", "Drag to move, drag bottom edge to resize")}`;
  // A box too low for two lines shows time and title side by side.
  const classes = `bv-tg-ev${height < 40 ? " short" : ""}${ev.id === cal.selectedId ? " selected" : ""}`;
  return `<div class="${classes}" data-cal-ev="${escapeHtml(ev.id)}" data-occ-key="${escapeHtml(occ.key)}" data-ev-dur-min="${Math.round((occ.end - occ.start) / MINUTE_MS)}" draggable="true" title="${escapeHtml(tip)}" style="top:${top}px;height:${height}px;--ev-c:${eventColor(ev)}">
    <div class="bv-tg-ev-time">${escapeHtml(height < 40 ? timeText(occ.start) : times)}${occ.isSeries ? ` <span class="bv-ico">${iconSvg("repeat", 11)}</span>` : ""}</div>
    <div class="bv-tg-ev-title">${escapeHtml(title)}</div>
    ${height > 44 && textOf(ev.location) ? `<div class="bv-tg-ev-loc">${escapeHtml(textOf(ev.location))}</div>` : ""}
    <div class="bv-tg-resize" data-resize-ev="${escapeHtml(ev.id)}" title="${escapeHtml(pickText("Dauer im 15-Min.-Raster anpassen", "Adjust duration in 15-min increments"))}"></div>
  </div>`;
}

function onDay(occ, day) {
  return occ.start <= endOfDay(day) && occ.end >= day;
}

function timeGridHtml(occurrences, days) {
  const today = dayKey(new Date());
  const pill = (occ) =>
    `<button type="button" class="bv-cal-pill" data-cal-ev="${escapeHtml(occ.event.id)}" data-occ-key="${escapeHtml(occ.key)}" draggable="true" style="--ev-c:${eventColor(occ.event)}">${escapeHtml(textOf(occ.event.title))}</button>`;
  const head = days
    .map((d) => {
      const allDay = occurrences.filter((o) => o.event.allDay && onDay(o, d));
      return `<div class="bv-tg-head${dayKey(d) === today ? " today" : ""}"><span class="bv-tg-wd">${escapeHtml(weekdayShort(d))}</span><span class="bv-tg-dn">${d.getDate()}</span><div class="bv-tg-allday">${allDay.map(pill).join("")}</div></div>`;
    })
    .join("");
  const hours = Array.from({ length: GRID_HOURS }, (_, i) => GRID_FIRST_HOUR + i);
  const now = new Date();
  const columns = days
    .map((d) => {
      const key = dayKey(d);
      const timed = occurrences.filter((o) => !o.event.allDay && dayKey(o.start) === key);
      const nowLine =
        key === today && now.getHours() >= GRID_FIRST_HOUR && now.getHours() < GRID_FIRST_HOUR + GRID_HOURS
          ? `<div class="bv-tg-now" style="top:${((minutesOfDay(now) - GRID_FIRST_HOUR * 60) / 60) * HOUR_PX}px"></div>`
          : "";
      return `<div class="bv-tg-col${key === today ? " today" : ""}" data-tg-day="${key}">${hours.map((h) => `<div class="bv-tg-slot" data-tg-hour="${h}"></div>`).join("")}${timed.map(gridEventHtml).join("")}${nowLine}</div>`;
    })
    .join("");
  return `<div class="bv-tg" style="--tg-days:${days.length}">
    <div class="bv-tg-header"><div class="bv-tg-gutter">${escapeHtml(pickText("Zeit", "Time"))}</div>${head}</div>
    <div class="bv-tg-body"><div class="bv-tg-hours">${hours.map((h) => `<div class="bv-tg-hour">${pad2(h)}:00</div>`).join("")}</div>${columns}</div>
  </div>`;
}

function monthHtml(occurrences, days) {
  const today = dayKey(new Date());
  const month = cal.cursor.getMonth();
  const names = [
    ["Mo", "Mon"],
    ["Di", "Tue"],
    ["Mi", "Wed"],
    ["Do", "Thu"],
    ["Fr", "Fri"],
    ["Sa", "Sat"],
    ["So", "Sun"],
  ];
  const cells = days
    .map((d) => {
      const key = dayKey(d);
      const items = occurrences.filter((o) => onDay(o, d));
      const pills = items
        .slice(0, 3)
        .map(
          (o) =>
            `<div class="bv-cal-pill" data-cal-ev="${escapeHtml(o.event.id)}" data-occ-key="${escapeHtml(o.key)}" draggable="true" style="--ev-c:${eventColor(o.event)}"><span class="bv-cal-pill-time">${escapeHtml(o.event.allDay ? pickText("Ganzt.", "All day") : timeText(o.start))}</span> ${escapeHtml(textOf(o.event.title))}${o.isSeries ? " ↻" : ""}</div>`,
        )
        .join("");
      const more = items.length > 3 ? `<div class="bv-cal-more">${escapeHtml(pickText("+{n} weitere", "+{n} more", { n: items.length - 3 }))}</div>` : "";
      return `<div class="bv-cal-cell${d.getMonth() !== month ? " other" : ""}${key === today ? " today" : ""}" data-cal-day="${key}"><div class="bv-cal-dn">${d.getDate()}</div>${pills}${more}</div>`;
    })
    .join("");
  return `<div class="bv-cal-month"><div class="bv-cal-wds">${names.map(([de, en]) => `<div>${escapeHtml(pickText(de, en))}</div>`).join("")}</div><div class="bv-cal-grid">${cells}</div></div>`;
}

// One card per occurrence, all of one height: the agenda draws only those near the view.
const AGENDA_PITCH = 70;

function agendaCardHtml(o) {
  const locale = getLocaleTag();
  const ev = o.event;
  const date = `${o.start.toLocaleDateString(locale, { weekday: "short" })} ${o.start.toLocaleDateString(locale)}`;
  const when = ev.allDay ? pickText("Ganztägig", "All day") : `${timeText(o.start)} - ${timeText(o.end)}`;
  const reminder = Number.isInteger(ev.reminderMinutes) && ev.reminderMinutes >= 0 ? `<span class="bv-tag"><span class="bv-ico">${iconSvg("bell", 12)}</span>${ev.reminderMinutes}m</span>` : "";
  return `<div class="bv-cal-agenda-card${ev.id === cal.selectedId ? " selected" : ""}" data-cal-ev="${escapeHtml(ev.id)}" data-occ-key="${escapeHtml(o.key)}" style="--ev-c:${eventColor(ev)}">
    <div class="bv-cal-agenda-title">${escapeHtml(textOf(ev.title))}</div>
    <div class="bv-cal-agenda-meta">${escapeHtml(date)} · ${escapeHtml(when)}${textOf(ev.location) ? ` · ${escapeHtml(textOf(ev.location))}` : ""}${o.isSeries ? escapeHtml(pickText(" · Serie", " · Recurring")) : ""} ${reminder}</div>
  </div>`;
}

function agendaHtml(occurrences) {
  if (occurrences.length === 0) return `<div class="bv-suite-empty"><p>${escapeHtml(pickText("Keine Termine im gewählten Zeitraum.", "No events in the selected time range."))}</p></div>`;
  return `<div id="calAgendaRows" class="bv-cal-agenda"></div>`;
}

function calendarListHtml() {
  if (cal.calendars.length <= 1) return "";
  const rows = cal.calendars
    .map((c) => {
      const name = c.name || (c.isSubscription ? pickText("ICS-Abo", "ICS Subscription") : pickText("Kalender", "Calendar"));
      const remove = c.isSubscription
        ? `<button type="button" class="bv-icon-btn" data-del-sub="${escapeHtml(c.id)}" title="${escapeHtml(pickText("Abo entfernen", "Remove subscription"))}"><span class="bv-ico">${iconSvg("x", 14)}</span></button>`
        : "";
      return `<label class="bv-cal-list-row"><input type="checkbox" class="bv-cal-check" data-cal-vis="${escapeHtml(c.id)}"${cal.hidden.has(c.id) ? "" : " checked"}><span class="bv-cal-dot" style="background:${safeHexColor(c.color)}"></span><span class="bv-cal-list-name">${escapeHtml(name)}</span>${remove}</label>`;
    })
    .join("");
  return `<aside class="bv-cal-list"><h3>${escapeHtml(pickText("Kalender & Abos", "Calendars & Subscriptions"))}</h3>${rows}</aside>`;
}

// What the editor shows of a stored rule: a preset only for exactly its text, so that
// saving an untouched event keeps an interval or an end.
export function rulePreset(rule) {
  const text = String(rule ?? "")
    .replace(/^\s*RRULE:/i, "")
    .trim()
    .toUpperCase();
  if (text === "") return "";
  return RRULE_PRESETS.some(([value]) => value === text && value !== "CUSTOM") ? text : "CUSTOM";
}

const option = (value, label, selected) => `<option value="${escapeHtml(value)}"${value === selected ? " selected" : ""}>${escapeHtml(label)}</option>`;

function editorHtml(event, online) {
  const draft = cal.draft;
  const start = event ? eventStart(event) : null;
  const end = event ? eventEnd(event) : null;
  const date = event ? (event.allDay ? String(event.startUtc).slice(0, 10) : valid(start) ? dayKey(start) : "") : (draft?.date ?? dayKey(cal.cursor));
  const startTime = event ? (valid(start) && !event.allDay ? timeText(start) : "10:00") : (draft?.start ?? "10:00");
  const endTime = event ? (valid(end) && !event.allDay ? timeText(end) : "11:00") : (draft?.end ?? "11:00");
  const preset = rulePreset(event?.rrule);
  const attendees = event ? readAttendees(event.attendeesJson).map((a) => a.email) : cal.prefill ? [cal.prefill] : [];
  const color = safeHexColor(event?.color);
  const reminder = event && Number.isInteger(event.reminderMinutes) ? String(event.reminderMinutes) : "";
  const showAs = event?.showAs || "busy";
  const reminders = [
    ["", "Keine", "None"],
    ["0", "Bei Beginn", "At time of event"],
    ["5", "5 Min. vorher", "5 min before"],
    ["15", "15 Min. vorher", "15 min before"],
    ["30", "30 Min. vorher", "30 min before"],
    ["60", "1 Stunde vorher", "1 hour before"],
    ["1440", "1 Tag vorher", "1 day before"],
  ];
  const showAsChoices = [
    ["busy", "Beschäftigt", "Busy"],
    ["free", "Frei", "Free"],
    ["tentative", "Mit Vorbehalt", "Tentative"],
    ["oof", "Abwesend", "Out of office"],
  ];
  const rooms = cal.rooms
    .map((r) => `<option value="${escapeHtml(r.capacity ? pickText("{name} ({n} Pers.)", "{name} ({n} people)", { name: r.name, n: r.capacity }) : r.name)}"></option>`)
    .join("");
  const freeBusy = cal.freeBusy
    ? `<div class="bv-cal-fb"><strong>${escapeHtml(pickText("Terminplanungs-Assistent (Frei/Belegt):", "Scheduling Assistant (Free/Busy):"))}</strong>${cal.freeBusy
        .map(
          (r) =>
            `<div class="bv-cal-fb-row"><span>${escapeHtml(r.email)}</span>${
              r.conflicts > 0
                ? `<span class="bv-tag bv-tag-danger">${escapeHtml(r.conflicts === 1 ? pickText("1 Konflikt", "1 conflict") : pickText("{n} Konflikte", "{n} conflicts", { n: r.conflicts }))}</span>`
                : `<span class="bv-tag bv-tag-zf">${escapeHtml(pickText("Frei", "Free"))}</span>`
            }</div>`,
        )
        .join("")}</div>`
    : "";
  const label = (id, de, en) => `<label class="bv-field-label" for="${id}">${escapeHtml(pickText(de, en))}</label>`;
  return `<form id="calEvForm" class="bv-cal-editor">
    <div class="bv-cal-editor-head"><h3>${escapeHtml(event ? pickText("Termin bearbeiten", "Edit Event") : pickText("Neuer Termin", "New Event"))}</h3>${
      event ? `<button id="btnEvNewMode" type="button" class="bv-btn bv-btn-ghost bv-btn-sm">${escapeHtml(pickText("+ Neu", "+ New"))}</button>` : ""
    }</div>
    ${label("evTitle", "Titel", "Title")}<input id="evTitle" class="bv-input" required value="${escapeHtml(textOf(event?.title))}" placeholder="${escapeHtml(pickText("z. B. Quartals-Review", "e.g. Quarterly Review"))}">
    <div class="bv-cal-row"><div>${label("evDate", "Datum", "Date")}<input id="evDate" class="bv-input" type="date" value="${escapeHtml(date)}"></div>
    <div>${label("evShowAs", "Anzeigen als", "Show as")}<select id="evShowAs" class="bv-select">${showAsChoices.map(([v, de, en]) => option(v, pickText(de, en), showAs)).join("")}</select></div></div>
    <label class="bv-cal-allday"><input id="evAllDay" class="bv-cal-check" type="checkbox"${event?.allDay ? " checked" : ""}> ${escapeHtml(pickText("Ganztägiger Termin", "All-day event"))}</label>
    <div id="evTimeRow" class="bv-cal-row${event?.allDay ? " hidden" : ""}"><div>${label("evStart", "Beginn", "Start")}<input id="evStart" class="bv-input" type="time" value="${startTime}"></div><div>${label("evEnd", "Ende", "End")}<input id="evEnd" class="bv-input" type="time" value="${endTime}"></div></div>
    ${label("evRrulePreset", "Wiederholung", "Repeat")}<select id="evRrulePreset" class="bv-select">${RRULE_PRESETS.map(([v, de, en]) => option(v, pickText(de, en), preset)).join("")}</select>
    <input id="evRruleCustom" class="bv-input${preset === "CUSTOM" ? "" : " hidden"}" value="${escapeHtml(preset === "CUSTOM" ? textOf(event?.rrule) : "")}" placeholder="FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE">
    ${label("evReminder", "Erinnerung", "Reminder")}<select id="evReminder" class="bv-select">${reminders.map(([v, de, en]) => option(v, pickText(de, en), reminder)).join("")}</select>
    ${label("evLocation", "Ort / Konferenzraum", "Location / Conference Room")}<input id="evLocation" class="bv-input" list="bvRoomsDatalist" value="${escapeHtml(textOf(event?.location))}" placeholder="${escapeHtml(pickText("Raum, Adresse oder Videolink", "Room, address, or video link"))}"><datalist id="bvRoomsDatalist">${rooms}</datalist>
    ${label("evAttendees", "Teilnehmer (E-Mails kommagetrennt)", "Attendees (comma-separated emails)")}<input id="evAttendees" class="bv-input" value="${escapeHtml(attendees.join(", "))}" placeholder="anna@example.com, ben@example.com">
    ${online ? `<button id="btnCheckFreeBusy" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Frei/Belegt prüfen", "Check Free/Busy"))}</button>` : ""}
    ${freeBusy}
    ${label("evDesc", "Beschreibung / Notizen", "Description / Notes")}<textarea id="evDesc" class="bv-input" rows="3">${escapeHtml(textOf(event?.description))}</textarea>
    <div class="bv-cal-colors"><span>${escapeHtml(pickText("Farbe:", "Color:"))}</span>${EVENT_COLORS.map((c) => `<button type="button" class="bv-cal-swatch${c === color ? " active" : ""}" data-ev-color="${c}" style="background:${c}" aria-label="${c}"></button>`).join("")}<input id="evColor" type="hidden" value="${color}"></div>
    <div class="bv-dialog-actions">${event ? `<button id="btnEvDel" type="button" class="bv-btn bv-btn-danger">${escapeHtml(pickText("Löschen", "Delete"))}</button>` : ""}<button type="submit" class="bv-btn bv-btn-primary">${escapeHtml(pickText("Speichern", "Save"))}</button></div>
  </form>`;
}

export async function renderCalendarView(ctx) {
  cal.ctx = ctx;
  const root = document.getElementById("tabCalendar");
  if (!root || ctx.isLocked()) return;
  const generation = cal.generation;
  await loadServerCalendars(ctx);
  let answer;
  try {
    answer = await DesktopApi.listEvents();
  } catch {
    answer = [];
  }
  if (generation !== cal.generation || ctx.isLocked()) return;
  cal.events = Array.isArray(answer) ? answer : [];
  const range = viewRange(cal.mode, cal.cursor);
  const occurrences = expandOccurrences(cal.events, range[0], range[1]);
  const selected = cal.events.find((e) => e.id === cal.selectedId) ?? null;
  if (!selected) cal.selectedId = null;
  const online = !!ctx.getActiveBrivantAccount() && !ctx.isOffline();
  const modes = [
    ["day", "Tag", "Day"],
    ["workweek", "Arbeitswoche", "Work Week"],
    ["week", "Woche", "Week"],
    ["month", "Monat", "Month"],
    ["agenda", "Agenda", "Agenda"],
  ]
    .map(([mode, de, en]) => `<button type="button" class="bv-chip${cal.mode === mode ? " active" : ""}" data-cal-mode="${mode}">${escapeHtml(pickText(de, en))}</button>`)
    .join("");
  const stage = cal.mode === "agenda" ? agendaHtml(occurrences) : cal.mode === "month" ? monthHtml(occurrences, daysOfMode(range)) : timeGridHtml(occurrences, daysOfMode(range));
  const list = calendarListHtml();
  // A redraw of the same view keeps where the user had scrolled to.
  const before = root.querySelector(".bv-cal-stage");
  const scrolled = before?.dataset.calView === cal.mode ? before.scrollTop : 0;
  root.innerHTML = `<div class="bv-suite-page-flex bv-cal-page">
    <div class="bv-suite-top-bar">
      <span class="bv-ico" data-icon="calendar"></span>
      <h2>${escapeHtml(translateKey("common.calendar", pickText("Kalender", "Calendar")))}</h2>
      <button id="btnCalPrev" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Zurück", "Previous"))}"><span class="bv-ico" data-icon="chevronLeft"></span></button>
      <button id="btnCalToday" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("Heute", "Today"))}</button>
      <button id="btnCalNext" type="button" class="bv-icon-btn" aria-label="${escapeHtml(pickText("Weiter", "Next"))}"><span class="bv-ico" data-icon="chevronRight"></span></button>
      <span id="calRangeLabel" class="bv-cal-range">${escapeHtml(rangeHeading(cal.mode, range))}</span>
      <span class="bv-cal-modes">${modes}</span>
      <span class="bv-cal-actions">
        ${online ? `<button id="btnCalAddSub" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText("ICS-Abo", "ICS Subscription"))}</button>` : ""}
        <button id="btnCalImport" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText(".ics Import", "Import .ics"))}</button>
        <button id="btnCalExport" type="button" class="bv-btn bv-btn-secondary bv-btn-sm">${escapeHtml(pickText(".ics Export", "Export .ics"))}</button>
      </span>
    </div>
    <div class="bv-cal-panes${list ? " with-list" : ""}">${list}<div class="bv-cal-stage" data-cal-view="${cal.mode}">${stage}</div><div class="bv-suite-editor-pane bv-cal-editor-pane">${editorHtml(selected, online)}</div></div>
  </div>`;
  renderIcons(root);
  wireCalendar(root, ctx, selected, occurrences, scrolled);
}

const redraw = () => (cal.ctx ? renderCalendarView(cal.ctx) : undefined);

// --- Actions --------------------------------------------------------------------------------

function formTimes(form) {
  const date = form.querySelector("#evDate").value;
  const start = form.querySelector("#evStart").value || "09:00";
  const end = form.querySelector("#evEnd").value || "10:00";
  return { date, start, end };
}

function localUtc(date, time) {
  const local = new Date(`${date}T${time}:00`);
  return valid(local) ? utcText(local) : `${date}T${time}:00Z`;
}

async function saveEditor(form, ctx, event) {
  const accountId = event?.accountId ?? accountForNewEvents(ctx)?.id;
  if (!accountId) {
    ctx.showToast(pickText("Bitte verbinden Sie zuerst ein Konto.", "Please connect an account first."));
    ctx.openAccountModal(true);
    return;
  }
  const value = (id) => form.querySelector(`#${id}`).value;
  const allDay = form.querySelector("#evAllDay").checked;
  const { date, start, end } = formTimes(form);
  const preset = value("evRrulePreset");
  const rrule = (preset === "CUSTOM" ? value("evRruleCustom").trim() : preset) || null;
  const reminder = value("evReminder");
  const attendees = addressesIn(value("evAttendees"), /[,;]/).map((email) => ({ email, partStat: "NEEDS-ACTION", role: "required" }));
  const stored = await DesktopApi.saveEvent({
    ...(event ?? {}),
    id: event?.id ?? "",
    accountId,
    remoteHref: event?.remoteHref ?? null,
    title: value("evTitle").trim(),
    description: value("evDesc").trim(),
    location: value("evLocation").trim(),
    startUtc: allDay ? `${date}T00:00:00Z` : localUtc(date, start),
    endUtc: allDay ? `${date}T23:59:59Z` : localUtc(date, end),
    allDay,
    color: safeHexColor(value("evColor")),
    calendarSlug: event?.calendarSlug || "default",
    rrule,
    attendeesJson: attendees.length ? JSON.stringify(attendees) : null,
    reminderMinutes: reminder === "" ? null : Number(reminder),
    showAs: value("evShowAs") || "busy",
  });
  cal.selectedId = stored?.id ?? null;
  cal.prefill = null;
  cal.draft = null;
  ctx.showToast(attendees.length ? pickText("Termin gespeichert & Einladungen versendet.", "Event saved & invitations sent.") : pickText("Termin gespeichert.", "Event saved."));
  await redraw();
}

// An all-day event moves by whole days and keeps its stored form: its end, a whole
// number of days after its start, falls in the day before.
export async function moveEvent(ctx, event, start, end) {
  const startUtc = event.allDay ? `${dayKey(start)}T00:00:00Z` : utcText(start);
  const endUtc = event.allDay ? `${dayKey(new Date(end.getTime() - 1000))}T23:59:59Z` : utcText(end);
  const account = ctx.getAccounts().find((a) => a.id === event.accountId);
  if (account?.kind === "brivant" && event.remoteHref && !ctx.isOffline()) {
    const body = { startUtc, endUtc, scope: "series" };
    if (textOf(event.calendarSlug)) body.calendarId = event.calendarSlug;
    await DesktopApi.bvApiRequest(account.id, "POST", `/api/mail/calendar/events/${encodeURIComponent(event.remoteHref)}/move`, body).catch(() => {});
  }
  return DesktopApi.saveEvent({ ...event, startUtc, endUtc });
}

function storedSpan(event) {
  const start = eventStart(event);
  const end = eventEnd(event);
  return { start, minutes: Math.max(SHORTEST_MIN, valid(end) ? Math.round((end - start) / MINUTE_MS) : 60) };
}

async function dropOnGrid(ctx, event, column, offsetY) {
  const day = dateFromKey(column.dataset.tgDay);
  if (event.allDay) return dropOnDay(ctx, event, column.dataset.tgDay);
  const minutes = Math.round((GRID_FIRST_HOUR * 60 + (Math.max(0, offsetY) / HOUR_PX) * 60) / SNAP_MIN) * SNAP_MIN;
  const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 0, minutes);
  const { minutes: length } = storedSpan(event);
  await moveEvent(ctx, event, start, new Date(start.getTime() + length * MINUTE_MS));
  ctx.showToast(pickText('Termin "{title}" verschoben ({time}).', 'Event "{title}" moved ({time}).', { title: textOf(event.title), time: timeText(start) }));
  await redraw();
}

async function dropOnDay(ctx, event, dayText) {
  const day = dateFromKey(dayText);
  const { start: old, minutes: length } = storedSpan(event);
  const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), old.getHours(), old.getMinutes(), old.getSeconds());
  await moveEvent(ctx, event, start, new Date(start.getTime() + length * MINUTE_MS));
  ctx.showToast(pickText('Termin "{title}" auf {date} verschoben.', 'Event "{title}" moved to {date}.', { title: textOf(event.title), date: dayKey(start) }));
  await redraw();
}

// Pressing the handle and moving changes the length in 15-minute steps at once; release
// stores it, a cancelled gesture puts the height back.
function startResize(ctx, handle, event, pointer) {
  const box = handle.closest(".bv-tg-ev");
  const before = box.style.height;
  const minutes = Number(box.dataset.evDurMin) || SHORTEST_MIN;
  const fromY = pointer.clientY;
  let changed = minutes;
  pointer.preventDefault();
  pointer.stopPropagation();
  // The box is draggable: while its edge is pulled it must not start a move.
  box.draggable = false;
  handle.setPointerCapture?.(pointer.pointerId);
  const move = (e) => {
    changed = Math.max(SHORTEST_MIN, minutes + Math.round(((e.clientY - fromY) / HOUR_PX) * 60 / SNAP_MIN) * SNAP_MIN);
    box.style.height = `${Math.max(22, (changed / 60) * HOUR_PX)}px`;
  };
  const done = () => {
    box.draggable = true;
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", release);
    handle.removeEventListener("pointercancel", cancel);
    window.removeEventListener("blur", cancel);
  };
  const cancel = () => {
    done();
    box.style.height = before;
  };
  const release = async () => {
    done();
    if (changed === minutes) return;
    const { start } = storedSpan(event);
    await moveEvent(ctx, event, start, new Date(start.getTime() + changed * MINUTE_MS));
    ctx.showToast(pickText("Termindauer auf {n} Min. angepasst.", "Event duration adjusted to {n} min.", { n: changed }));
    await redraw();
  };
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", release);
  handle.addEventListener("pointercancel", cancel);
  window.addEventListener("blur", cancel);
}

async function checkFreeBusy(ctx, form) {
  const emails = addressesIn(form.querySelector("#evAttendees").value, /[,;\s]/);
  if (emails.length === 0) return ctx.showToast(pickText("Bitte geben Sie mindestens eine Teilnehmer-E-Mail ein.", "Please enter at least one attendee email address."));
  const account = ctx.getActiveBrivantAccount();
  if (!account) return;
  const { date, start, end } = formTimes(form);
  try {
    const answer = await DesktopApi.bvApiRequest(account.id, "POST", "/api/mail/calendar/freebusy", { emails, startUtc: localUtc(date, start), endUtc: localUtc(date, end) });
    const results = listIn(answer, ["results", "calendars"]);
    cal.freeBusy = emails.map((email) => {
      const entry = results.find((r) => textOf(r?.email).toLowerCase() === email.toLowerCase());
      return { email, conflicts: Array.isArray(entry?.busy) ? entry.busy.length : 0 };
    });
  } catch (err) {
    return ctx.showToast(pickText("Frei/Belegt-Abfrage fehlgeschlagen: {error}", "Free/Busy lookup failed: {error}", { error: String(err?.message ?? err) }));
  }
  // The drawing keeps what the user has typed so far.
  const typed = Object.fromEntries([...form.querySelectorAll("input[id], select[id], textarea[id]")].map((f) => [f.id, f.type === "checkbox" ? f.checked : f.value]));
  await redraw();
  const again = document.getElementById("calEvForm");
  for (const [id, value] of Object.entries(typed)) {
    const f = again?.querySelector(`#${id}`);
    if (!f) continue;
    if (f.type === "checkbox") f.checked = value;
    else f.value = value;
  }
}

async function addSubscription(ctx) {
  const account = ctx.getActiveBrivantAccount();
  if (!account) return;
  const answer = await formDialog({
    title: pickText("Externen Kalender abonnieren", "Subscribe to External Calendar"),
    confirmText: pickText("Abonnieren", "Subscribe"),
    fields: [
      { id: "url", label: pickText("Kalender-URL (.ics / webcal://)", "Calendar URL (.ics / webcal://)"), required: true },
      { id: "name", label: pickText("Anzeigename", "Display Name"), required: true, defaultValue: pickText("Externer Kalender", "External Calendar") },
    ],
  });
  const url = textOf(answer?.url);
  if (!url) return;
  const name = textOf(answer.name) || pickText("Externer Kalender", "External Calendar");
  try {
    await DesktopApi.bvApiRequest(account.id, "POST", "/api/mail/calendar/subscriptions", { url, name, color: SUBSCRIPTION_COLOR });
  } catch (err) {
    return ctx.showToast(pickText("ICS-Abo fehlgeschlagen: {error}", "ICS subscription failed: {error}", { error: String(err?.message ?? err) }));
  }
  cal.calendarsFor = null;
  ctx.showToast(pickText('Kalender-Abo "{name}" hinzugefügt.', 'Calendar subscription "{name}" added.', { name }));
  await redraw();
}

async function removeSubscription(ctx, id) {
  const account = ctx.getActiveBrivantAccount();
  if (!account) return;
  const sure = await confirmDialog({ title: pickText("Abo entfernen", "Remove subscription"), message: pickText("Kalender-Abo wirklich entfernen?", "Remove this calendar subscription?"), danger: true });
  if (!sure) return;
  await DesktopApi.bvApiRequest(account.id, "DELETE", `/api/mail/calendar/subscriptions/${encodeURIComponent(id)}`, null).catch(() => {});
  cal.calendarsFor = null;
  await redraw();
}

const countText = (n, de, one, many) => pickText(de, n === 1 ? one : many, { n });

async function importIcs(ctx) {
  const account = accountForNewEvents(ctx);
  if (!account) {
    ctx.showToast(pickText("Bitte verbinden Sie zuerst ein Konto.", "Please connect an account first."));
    return ctx.openAccountModal(true);
  }
  let count;
  try {
    count = await DesktopApi.pickAndImportIcs(account.id);
  } catch (err) {
    return ctx.showToast(pickText("Import fehlgeschlagen: {error}", "Import failed: {error}", { error: String(err?.message ?? err) }));
  }
  if (count === null || count === undefined) return;
  ctx.showToast(countText(Number(count), "{n} Termin(e) importiert.", "1 event imported.", "{n} events imported."));
  await redraw();
}

async function exportIcs(ctx) {
  let count;
  try {
    count = await DesktopApi.pickAndExportIcs();
  } catch (err) {
    return ctx.showToast(pickText("Export fehlgeschlagen: {error}", "Export failed: {error}", { error: String(err?.message ?? err) }));
  }
  if (count === null || count === undefined) return;
  ctx.showToast(countText(Number(count), "{n} Termin(e) als .ics exportiert.", "1 event exported as .ics.", "{n} events exported as .ics."));
}

function wireCalendar(root, ctx, selected, occurrences, scrolled) {
  const byId = (id) => cal.events.find((e) => e.id === id);
  root.querySelector("#btnCalPrev").addEventListener("click", () => {
    moveCursor(-1);
    redraw();
  });
  root.querySelector("#btnCalNext").addEventListener("click", () => {
    moveCursor(1);
    redraw();
  });
  root.querySelector("#btnCalToday").addEventListener("click", () => {
    cal.cursor = startOfDay(new Date());
    redraw();
  });
  for (const button of root.querySelectorAll("[data-cal-mode]"))
    button.addEventListener("click", () => {
      cal.mode = button.dataset.calMode;
      redraw();
    });
  root.querySelector("#btnCalAddSub")?.addEventListener("click", () => addSubscription(ctx));
  root.querySelector("#btnCalImport").addEventListener("click", () => importIcs(ctx));
  root.querySelector("#btnCalExport").addEventListener("click", () => exportIcs(ctx));
  for (const box of root.querySelectorAll("[data-cal-vis]"))
    box.addEventListener("change", () => {
      if (box.checked) cal.hidden.delete(box.dataset.calVis);
      else cal.hidden.add(box.dataset.calVis);
      redraw();
    });
  for (const button of root.querySelectorAll("[data-del-sub]"))
    button.addEventListener("click", (e) => {
      e.preventDefault();
      removeSubscription(ctx, button.dataset.delSub);
    });

  const stage = root.querySelector(".bv-cal-stage");
  const agenda = root.querySelector("#calAgendaRows");
  if (agenda) windowRows(stage, agenda, { count: occurrences.length, pitch: AGENDA_PITCH, rowHtml: (i) => agendaCardHtml(occurrences[i]) }).scrollTo(scrolled);
  else stage.scrollTop = scrolled;
  stage.addEventListener("click", (e) => {
    if (e.target.closest("[data-resize-ev]")) return;
    const item = e.target.closest("[data-cal-ev]");
    if (item) {
      cal.selectedId = item.dataset.calEv;
      cal.prefill = null;
      cal.freeBusy = null;
      cal.draft = null;
      return redraw();
    }
    const slot = e.target.closest(".bv-tg-slot");
    if (slot) {
      const hour = Number(slot.dataset.tgHour);
      cal.selectedId = null;
      cal.draft = { date: slot.closest("[data-tg-day]").dataset.tgDay, start: `${pad2(hour)}:00`, end: `${pad2(Math.min(23, hour + 1))}:00` };
      return redraw().then(() => document.getElementById("evTitle")?.focus());
    }
    const cell = e.target.closest("[data-cal-day]");
    if (cell) {
      cal.selectedId = null;
      cal.draft = { date: cell.dataset.calDay, start: "10:00", end: "11:00" };
      return redraw().then(() => document.getElementById("evTitle")?.focus());
    }
  });
  stage.addEventListener("dragstart", (e) => {
    const item = e.target.closest?.("[data-cal-ev]");
    if (item) e.dataTransfer.setData("text/plain", item.dataset.calEv);
  });
  stage.addEventListener("dragover", (e) => {
    if (e.target.closest?.("[data-tg-day], [data-cal-day]")) e.preventDefault();
  });
  stage.addEventListener("drop", (e) => {
    const event = byId(e.dataTransfer.getData("text/plain"));
    if (!event) return;
    const column = e.target.closest("[data-tg-day]");
    const cell = e.target.closest("[data-cal-day]");
    if (!column && !cell) return;
    e.preventDefault();
    if (column) dropOnGrid(ctx, event, column, e.clientY - column.getBoundingClientRect().top);
    else dropOnDay(ctx, event, cell.dataset.calDay);
  });
  for (const handle of root.querySelectorAll("[data-resize-ev]")) {
    handle.addEventListener("pointerdown", (e) => {
      const event = byId(handle.dataset.resizeEv);
      if (event) startResize(ctx, handle, event, e);
    });
  }

  const form = root.querySelector("#calEvForm");
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    saveEditor(form, ctx, selected).catch((err) => ctx.showToast(String(err?.message ?? err)));
  });
  form.querySelector("#evAllDay").addEventListener("change", (e) => form.querySelector("#evTimeRow").classList.toggle("hidden", e.target.checked));
  form.querySelector("#evRrulePreset").addEventListener("change", (e) => form.querySelector("#evRruleCustom").classList.toggle("hidden", e.target.value !== "CUSTOM"));
  for (const swatch of form.querySelectorAll("[data-ev-color]"))
    swatch.addEventListener("click", () => {
      form.querySelector("#evColor").value = swatch.dataset.evColor;
      for (const s of form.querySelectorAll("[data-ev-color]")) s.classList.toggle("active", s === swatch);
    });
  form.querySelector("#btnEvNewMode")?.addEventListener("click", () => {
    cal.selectedId = null;
    cal.draft = null;
    cal.freeBusy = null;
    redraw();
  });
  form.querySelector("#btnCheckFreeBusy")?.addEventListener("click", () => checkFreeBusy(ctx, form));
  form.querySelector("#btnEvDel")?.addEventListener("click", async () => {
    const title = textOf(selected.title);
    const sure = await confirmDialog({ title: pickText("Löschen", "Delete"), message: pickText('Termin "{title}" löschen?', 'Delete event "{title}"?', { title }), danger: true });
    if (!sure) return;
    try {
      await DesktopApi.deleteEvent(selected.id);
    } catch (err) {
      return ctx.showToast(String(err?.message ?? err));
    }
    cal.selectedId = null;
    ctx.showToast(pickText("Termin gelöscht.", "Event deleted."));
    await redraw();
  });
}

// --- Entry points of the main window and the contacts view -----------------------------------

export function prefillNewEventWithAttendee(address) {
  cal.prefill = textOf(address) || null;
  cal.selectedId = null;
  cal.draft = null;
  cal.freeBusy = null;
}

// --- Reminders ------------------------------------------------------------------------------

export function reminderText(event, minutes) {
  const when = minutes === 0 ? pickText("jetzt", "now") : pickText("in {n} Min.", "in {n} min", { n: minutes });
  const location = textOf(event.location);
  return pickText("Erinnerung ({when}): {title}", "Reminder ({when}): {title}", { when, title: textOf(event.title) }) + (location ? ` · ${location}` : "");
}

async function reminderTick() {
  const generation = reminders.generation;
  let events;
  try {
    events = await DesktopApi.listEvents();
  } catch {
    events = [];
  }
  if (generation !== reminders.generation) return;
  const now = Date.now();
  for (const event of Array.isArray(events) ? events : []) {
    const minutes = event.reminderMinutes;
    if (!Number.isInteger(minutes) || minutes < 0) continue;
    const start = eventStart(event);
    if (!valid(start)) continue;
    const due = start.getTime() - minutes * MINUTE_MS;
    const key = [event.id, event.startUtc, minutes].join(":");
    if (now < due || now > start.getTime() + REMINDER_GRACE_MS || reminders.shown.has(key)) continue;
    reminders.shown.add(key);
    const text = reminderText(event, minutes);
    reminders.toast?.(text);
    try {
      if (typeof Notification !== "undefined" && Notification.permission === "granted") new Notification(pickText("brivant Kalender", "brivant Calendar"), { body: text });
    } catch {
      // A page that may not show notifications keeps the toast alone.
    }
  }
}

// Checks at once, then every 30 s; a slow check overlapping the next shows nothing twice.
export function startCalendarReminderLoop(showToast) {
  if (reminders.timer !== null) return;
  reminders.toast = showToast;
  reminders.timer = setInterval(reminderTick, REMINDER_PERIOD_MS);
  reminderTick();
}

export function stopCalendarReminderLoop() {
  reminders.generation += 1;
  clearInterval(reminders.timer);
  reminders.timer = null;
}

export function resetCalendarView() {
  stopCalendarReminderLoop();
  reminders.shown.clear();
  cal.generation += 1;
  Object.assign(cal, { selectedId: null, draft: null, events: [], calendars: [], rooms: [], calendarsFor: null, hidden: new Set(), prefill: null, freeBusy: null });
}
