// Resizing inline pictures in editable hosts (the compose editor, the rich editors of the
// server settings, the signature editor): a frame with handles over the selected picture,
// a size read-out while dragging and a toolbar with presets, a width field, alignment and
// removal. Every change fires an input event on the host, so its owner sees the new HTML.
import { iconSvg, pickText } from "./themeEngine.js";

const MIN_WIDTH = 32;
const MAX_WIDTH = 2400;
const SNAP_PX = 8;
const MIN_HEIGHT = 16;
const FALLBACK_HOST_WIDTH = 600;
const MIN_HOST_WIDTH = 120;
const VISIBLE_MIN_PX = 6;
const GAP = 8;
const TOOLBAR_FALLBACK = { width: 360, height: 36 };
const PRESS_GRACE_MS = 180;
const STYLE_ID = "bv-desktop-img-resizer-styles";
const HOST_PICTURES = ".bv-editor img, .bv-sh-rich img, #sigEditor img";
const PRESETS = [
  ["0.25", "25%", "Klein (25 %)", "Small (25%)"],
  ["0.5", "50%", "Mittel (50 %)", "Medium (50%)"],
  ["0.75", "75%", "Groß (75 %)", "Large (75%)"],
  ["1", "100%", "Volle Breite (100 %)", "Full width (100%)"],
  ["1:1", "1:1", "Originalgröße (1:1)", "Original size (1:1)"],
];
const ALIGNMENTS = [
  ["left", "alignLeft", "Linksbündig", "Align left"],
  ["center", "alignCenter", "Zentriert", "Align center"],
  ["right", "alignRight", "Rechtsbündig", "Align right"],
];
const HANDLES = ["nw", "ne", "sw", "se", "w", "e"];

const STYLES = `
.bv-editor img, .bv-sh-rich img, #sigEditor img { cursor: pointer; max-width: 100%; height: auto; }
.bv-imgr-overlay { position: fixed; z-index: 9990; display: none; box-sizing: border-box; border: 2px solid var(--accent, #2563B0); pointer-events: none; }
.bv-imgr-handle { position: absolute; box-sizing: border-box; border: 2px solid var(--accent, #2563B0); background: var(--surface, #FFFFFF); pointer-events: auto; transition: transform .1s ease; touch-action: none; }
.bv-imgr-handle::before { content: ""; position: absolute; inset: -3px; }
.bv-imgr-handle:hover, .bv-imgr-handle.dragging { transform: scale(1.18); }
.bv-imgr-handle[data-imgr-handle="nw"], .bv-imgr-handle[data-imgr-handle="ne"], .bv-imgr-handle[data-imgr-handle="sw"], .bv-imgr-handle[data-imgr-handle="se"] { width: 12px; height: 12px; border-radius: 50%; }
.bv-imgr-handle[data-imgr-handle="nw"] { left: -6px; top: -6px; cursor: nwse-resize; }
.bv-imgr-handle[data-imgr-handle="ne"] { right: -6px; top: -6px; cursor: nesw-resize; }
.bv-imgr-handle[data-imgr-handle="sw"] { left: -6px; bottom: -6px; cursor: nesw-resize; }
.bv-imgr-handle[data-imgr-handle="se"] { right: -6px; bottom: -6px; cursor: nwse-resize; }
.bv-imgr-handle[data-imgr-handle="w"], .bv-imgr-handle[data-imgr-handle="e"] { top: 50%; width: 8px; height: 28px; margin-top: -14px; border-radius: 4px; cursor: ew-resize; }
.bv-imgr-handle[data-imgr-handle="w"] { left: -5px; }
.bv-imgr-handle[data-imgr-handle="e"] { right: -5px; }
.bv-imgr-hud { position: absolute; right: 4px; bottom: 4px; display: none; padding: 2px 6px; border-radius: 4px; background: rgba(15, 23, 42, .82); color: #FFFFFF; font: 11px/1.4 var(--mono, monospace); white-space: nowrap; }
.bv-imgr-toolbar { position: fixed; z-index: 9995; display: none; align-items: center; gap: 2px; padding: 4px; border: 1px solid var(--border, #E2E8F0); border-radius: 8px; background: var(--surface, #FFFFFF); box-shadow: var(--shadow); color: var(--text, #0F172A); font-size: 12px; }
.bv-imgr-toolbar button { display: inline-flex; align-items: center; height: 26px; padding: 0 8px; border: 0; border-radius: 5px; background: transparent; color: inherit; font-size: 12px; font-weight: 600; cursor: pointer; }
.bv-imgr-toolbar button:hover { background: var(--surface-hover, #EEF2F7); }
.bv-imgr-toolbar button.active { background: var(--accent, #2563B0); color: #FFFFFF; }
.bv-imgr-toolbar .bv-imgr-danger { color: var(--danger, #DC2626); }
.bv-imgr-px { width: 66px; height: 24px; padding: 0 4px; border: 1px solid var(--border, #E2E8F0); border-radius: 5px; background: var(--surface-2, #F8FAFC); color: inherit; font: 12px var(--mono, monospace); }
.bv-imgr-unit { padding: 0 4px 0 2px; color: var(--text-muted, #52627A); }
.bv-imgr-sep { width: 1px; height: 18px; margin: 0 4px; background: var(--border, #E2E8F0); }
`;

const r = {
  img: null,
  host: null,
  frame: null,
  toolbar: null,
  hud: null,
  observer: null,
  drag: null,
  graceUntil: 0,
  placing: false,
  globalsWired: false,
};
const attached = new WeakSet();

const fire = (host) => host?.dispatchEvent(new Event("input", { bubbles: true }));
const clamp = (value, min, max) => Math.min(max, Math.max(min, value));
const inUi = (target) => target instanceof Element && !!target.closest("[data-bv-imgr-ui]");

function ensureStyles() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement("style");
  style.id = STYLE_ID;
  style.textContent = STYLES;
  document.head.append(style);
}

function hostWidth() {
  const host = r.host;
  if (!host) return FALLBACK_HOST_WIDTH;
  const css = getComputedStyle(host);
  const width = host.clientWidth - parseFloat(css.paddingLeft || "0") - parseFloat(css.paddingRight || "0") - 4;
  return Math.max(MIN_HOST_WIDTH, width);
}

function aspectOf(img) {
  if (img.naturalWidth > 0 && img.naturalHeight > 0) return img.naturalWidth / img.naturalHeight;
  const rect = img.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0 ? rect.width / rect.height : 1;
}

// Sizes the picture; `max` is the drag's larger limit, `announce` fires the input event.
function applyWidth(width, max = MAX_WIDTH, announce = true) {
  const img = r.img;
  if (!img) return 0;
  const w = clamp(Math.round(width), MIN_WIDTH, max);
  const h = Math.max(MIN_HEIGHT, Math.round(w / aspectOf(img)));
  img.style.width = `${w}px`;
  img.style.height = "auto";
  img.style.maxWidth = "100%";
  img.style.maxHeight = "";
  img.setAttribute("width", String(w));
  img.setAttribute("height", String(h));
  const field = r.toolbar?.querySelector(".bv-imgr-px");
  if (field && document.activeElement !== field) field.value = String(w);
  place();
  if (announce) fire(r.host);
  return h;
}

function presetWidth(value) {
  const img = r.img;
  const host = hostWidth();
  const natural = img?.naturalWidth || 0;
  if (value === "1:1") return natural || host;
  const base = natural ? Math.min(host, natural) : host;
  return Math.max(MIN_WIDTH, Math.round(base * Number(value)));
}

const isAuto = (margin) => margin === "auto";
const isZero = (margin) => margin === "0" || margin === "0px";

function currentAlignment(img) {
  const { marginLeft, marginRight } = img.style;
  if (isAuto(marginLeft) && isAuto(marginRight)) return "center";
  if (isAuto(marginLeft) && isZero(marginRight)) return "right";
  if (isZero(marginLeft) && isAuto(marginRight)) return "left";
  return null;
}

function align(kind) {
  const img = r.img;
  if (!img) return;
  img.style.display = "block";
  if (!img.style.marginTop) img.style.marginTop = "6px";
  if (!img.style.marginBottom) img.style.marginBottom = "6px";
  const [left, right] = { center: ["auto", "auto"], right: ["auto", "0"], left: ["0", "auto"] }[kind];
  img.style.marginLeft = left;
  img.style.marginRight = right;
  place();
  fire(r.host);
}

function removePicture() {
  const { img, host } = r;
  hideImageResizer();
  img?.remove();
  fire(host);
  host?.focus();
}

function toolbarHtml() {
  const presets = PRESETS.map(([value, label, de, en]) => `<button type="button" data-imgr-preset="${value}" title="${pickText(de, en)}">${label}</button>`).join("");
  const aligns = ALIGNMENTS.map(([kind, icon, de, en]) => `<button type="button" data-imgr-align="${kind}" title="${pickText(de, en)}" aria-label="${pickText(de, en)}">${iconSvg(icon, 14)}</button>`).join("");
  const width = pickText("Breite in Pixel", "Width in pixels");
  const remove = pickText("Bild entfernen", "Remove image");
  return `${presets}<span class="bv-imgr-sep"></span><input type="number" class="bv-imgr-px" min="${MIN_WIDTH}" max="${MAX_WIDTH}" step="10" title="${width}" aria-label="${width}"><span class="bv-imgr-unit">px</span><span class="bv-imgr-sep"></span>${aligns}<span class="bv-imgr-sep"></span><button type="button" class="bv-imgr-danger" data-imgr-remove title="${remove}" aria-label="${remove}">${iconSvg("trash", 14)}</button>`;
}

function buildUi() {
  if (r.frame) return;
  ensureStyles();
  const frame = document.createElement("div");
  frame.className = "bv-imgr-overlay";
  frame.setAttribute("data-bv-imgr-ui", "");
  frame.innerHTML = HANDLES.map((h) => `<div class="bv-imgr-handle" data-imgr-handle="${h}"></div>`).join("") + '<div class="bv-imgr-hud"></div>';
  const toolbar = document.createElement("div");
  toolbar.className = "bv-imgr-toolbar";
  toolbar.setAttribute("data-bv-imgr-ui", "");
  toolbar.setAttribute("role", "toolbar");
  toolbar.innerHTML = toolbarHtml();
  document.body.append(frame, toolbar);
  r.frame = frame;
  r.toolbar = toolbar;
  r.hud = frame.querySelector(".bv-imgr-hud");

  // Pressing the toolbar keeps the focus (and the caret) in the editor.
  toolbar.addEventListener("mousedown", (event) => {
    if (!event.target.closest(".bv-imgr-px")) event.preventDefault();
  });
  toolbar.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button || !r.img) return;
    if (button.dataset.imgrPreset) applyWidth(presetWidth(button.dataset.imgrPreset));
    else if (button.dataset.imgrAlign) align(button.dataset.imgrAlign);
    else if (button.hasAttribute("data-imgr-remove")) removePicture();
  });
  const field = toolbar.querySelector(".bv-imgr-px");
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      const w = Math.trunc(Number(field.value));
      if (Number.isFinite(w) && w >= MIN_WIDTH) applyWidth(w);
      field.blur();
      r.host?.focus();
    } else if (event.key === "Escape") {
      event.preventDefault();
      hideImageResizer();
    }
  });
  field.addEventListener("change", () => {
    const w = Math.trunc(Number(field.value));
    if (r.img && Number.isFinite(w) && w >= MIN_WIDTH) applyWidth(w);
  });
  for (const handle of frame.querySelectorAll(".bv-imgr-handle")) handle.addEventListener("pointerdown", startDrag);
}

function startDrag(event) {
  const img = r.img;
  if (!img || event.button !== 0) return;
  event.preventDefault();
  event.stopPropagation();
  const handle = event.currentTarget;
  handle.setPointerCapture?.(event.pointerId);
  handle.classList.add("dragging");
  const dir = handle.dataset.imgrHandle;
  r.drag = {
    handle,
    dir,
    x: event.clientX,
    y: event.clientY,
    width: Math.max(MIN_WIDTH, img.getBoundingClientRect().width),
    max: Math.max(MAX_WIDTH, hostWidth(), img.naturalWidth || 0),
    host: hostWidth(),
  };
  handle.addEventListener("pointermove", moveDrag);
  handle.addEventListener("pointerup", endDrag);
  handle.addEventListener("pointercancel", endDrag);
}

function moveDrag(event) {
  const d = r.drag;
  if (!d || !r.img) return;
  const dx = (event.clientX - d.x) * (d.dir.includes("w") ? -1 : 1);
  const dy = (event.clientY - d.y) * (d.dir.includes("n") ? -1 : 1);
  let change = dx;
  if (d.dir.length === 2) {
    const vertical = dy * aspectOf(r.img);
    change = Math.abs(dx) >= Math.abs(vertical) ? dx : vertical;
  }
  let w = clamp(Math.round(d.width + change), MIN_WIDTH, d.max);
  if (Math.abs(w - d.host) <= SNAP_PX) w = Math.round(d.host);
  const h = applyWidth(w, d.max, false);
  const natural = r.img.naturalWidth;
  r.hud.textContent = `${w} x ${h} px${natural ? ` (${Math.round((w / natural) * 100)}%)` : ""}`;
  r.hud.style.display = "block";
}

function endDrag() {
  const d = r.drag;
  if (!d) return;
  r.drag = null;
  d.handle.classList.remove("dragging");
  d.handle.removeEventListener("pointermove", moveDrag);
  d.handle.removeEventListener("pointerup", endDrag);
  d.handle.removeEventListener("pointercancel", endDrag);
  if (r.hud) r.hud.style.display = "none";
  r.graceUntil = performance.now() + PRESS_GRACE_MS;
  fire(r.host);
}

function showUi(visible) {
  for (const el of [r.frame, r.toolbar]) {
    el.style.display = el === r.toolbar ? "flex" : "block";
    el.style.visibility = visible ? "visible" : "hidden";
  }
}

function place() {
  const { img, host, frame, toolbar } = r;
  if (!frame) return;
  if (!img || !host || !img.isConnected || !host.isConnected) return hideImageResizer();
  const pic = img.getBoundingClientRect();
  const box = host.getBoundingClientRect();
  if (pic.width === 0 || pic.height === 0 || box.width === 0 || box.height === 0) return hideImageResizer();
  const left = Math.max(pic.left, box.left);
  const top = Math.max(pic.top, box.top);
  const right = Math.min(pic.right, box.right);
  const bottom = Math.min(pic.bottom, box.bottom);
  if (right - left < VISIBLE_MIN_PX || bottom - top < VISIBLE_MIN_PX) return showUi(false);
  showUi(true);
  Object.assign(frame.style, { left: `${left}px`, top: `${top}px`, width: `${right - left}px`, height: `${bottom - top}px` });

  const tw = toolbar.offsetWidth || TOOLBAR_FALLBACK.width;
  const th = toolbar.offsetHeight || TOOLBAR_FALLBACK.height;
  let y = top - GAP - th;
  if (y < Math.max(GAP, box.top - th - 4)) {
    const below = bottom + GAP;
    y = below + th <= Math.min(window.innerHeight - GAP, box.bottom + th) ? below : top + GAP;
  }
  y = clamp(y, GAP, Math.max(GAP, window.innerHeight - th - GAP));
  const x = clamp(pic.left + pic.width / 2 - tw / 2, GAP, Math.max(GAP, window.innerWidth - tw - GAP));
  Object.assign(toolbar.style, { left: `${x}px`, top: `${y}px` });

  const rendered = pic.width;
  for (const button of toolbar.querySelectorAll("[data-imgr-preset]")) button.classList.toggle("active", Math.abs(presetWidth(button.dataset.imgrPreset) - rendered) <= SNAP_PX);
  const alignment = currentAlignment(img);
  for (const button of toolbar.querySelectorAll("[data-imgr-align]")) button.classList.toggle("active", button.dataset.imgrAlign === alignment);
  const field = toolbar.querySelector(".bv-imgr-px");
  if (document.activeElement !== field) field.value = String(Math.round(rendered));
}

// One placing per animation frame for scrolling and resizing.
function schedulePlace() {
  if (r.placing || !r.img) return;
  r.placing = true;
  requestAnimationFrame(() => {
    r.placing = false;
    if (r.img) place();
  });
}

function onKey(event) {
  if (!r.img) return;
  if (event.key === "Escape") {
    hideImageResizer();
    return;
  }
  if (inUi(event.target)) return;
  // Typing in another field (the focus left by Tab) never deletes the picture.
  if (event.target instanceof Element && !r.host?.contains(event.target) && event.target.matches("input, textarea, select, [contenteditable]")) {
    hideImageResizer();
    return;
  }
  if (event.key === "Backspace" || event.key === "Delete") {
    event.preventDefault();
    event.stopPropagation();
    removePicture();
    return;
  }
  const printable = event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
  if (printable || event.key === "Enter" || event.key.startsWith("Arrow")) hideImageResizer();
}

function onPress(event) {
  if (!r.img || performance.now() < r.graceUntil) return;
  const target = event.target;
  if (target === r.img || inUi(target) || (target instanceof Element && target.matches(HOST_PICTURES))) return;
  hideImageResizer();
}

function wireGlobals() {
  if (r.globalsWired) return;
  r.globalsWired = true;
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("mousedown", onPress, true);
  window.addEventListener("scroll", schedulePlace, { capture: true, passive: true });
  window.addEventListener("resize", schedulePlace);
}

export function attachImageResizer(host) {
  if (!host || attached.has(host)) return;
  attached.add(host);
  wireGlobals();
  host.addEventListener("click", (event) => {
    const target = event.target;
    if (target instanceof HTMLImageElement && host.contains(target)) selectResizableImage(target, host);
    else if (r.host === host) hideImageResizer();
  });
  host.addEventListener("input", () => {
    if (r.host !== host) return;
    if (!r.img?.isConnected || !host.contains(r.img)) hideImageResizer();
    else schedulePlace();
  });
}

export function selectResizableImage(img, host) {
  if (!img?.isConnected || !host || host.getAttribute("contenteditable") === "false") return;
  wireGlobals();
  buildUi();
  if (r.img !== img) {
    r.observer?.disconnect();
    r.img = img;
    r.host = host;
    r.observer = new ResizeObserver(schedulePlace);
    r.observer.observe(host);
    r.observer.observe(img);
    if (!img.complete) img.addEventListener("load", schedulePlace, { once: true });
  }
  place();
}

export function hideImageResizer() {
  if (r.drag) endDrag();
  r.img = null;
  r.host = null;
  r.observer?.disconnect();
  r.observer = null;
  if (!r.frame) return;
  for (const el of [r.frame, r.toolbar]) el.style.display = "none";
  r.hud.style.display = "none";
}
