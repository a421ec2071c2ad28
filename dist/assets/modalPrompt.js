// Promise dialogs shared by the windows: a confirmation, a one-field prompt and a small
// form. Each answers exactly once and then removes itself; opening a second one of a
// kind first answers the open one as cancelled, so no caller waits forever.
import { iconSvg, pickText } from "./themeEngine.js";

const CONFIRM_ID = "bvConfirmOverlay";
const PROMPT_ID = "bvPromptOverlay";

let openConfirm = null;
let openPrompt = null;

// An element with its properties (className, text, any attribute) and children.
export function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "className") node.className = value;
    else if (key === "text") node.textContent = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  node.append(...children.filter(Boolean));
  return node;
}

function overlayShell(id, maxWidth, title, closeId) {
  document.getElementById(id)?.remove();
  const overlay = element("div", { id, className: "bv-compose-backdrop", role: "dialog", "aria-modal": "true" });
  const modal = element("div", { className: "bv-dialog", style: `max-width:${maxWidth}px;width:92vw` });
  const close = element("button", { id: closeId, type: "button", className: "bv-icon-btn bv-dialog-close", "aria-label": pickText("Schließen", "Close") });
  close.innerHTML = iconSvg("x", 16);
  modal.append(element("div", { className: "bv-dialog-head" }, [element("h3", { text: title ?? "" }), close]));
  overlay.append(modal);
  return { overlay, modal, close };
}

// Returns a function that answers the dialog once: it removes the overlay and the key
// listener and resolves the promise.
function answerOnce(overlay, keyListener, resolve, onDone) {
  let answered = false;
  return (value) => {
    if (answered) return;
    answered = true;
    window.removeEventListener("keydown", keyListener, true);
    overlay.remove();
    onDone();
    resolve(value);
  };
}

export function confirmDialog(options = {}) {
  openConfirm?.(false);
  return new Promise((resolve) => {
    const { overlay, modal, close } = overlayShell(CONFIRM_ID, 420, options.title, "bvCfClose");
    const cancel = element("button", { id: "bvCfCancel", type: "button", className: "bv-btn bv-btn-secondary", text: options.cancelText || pickText("Abbrechen", "Cancel") });
    const ok = element("button", { id: "bvCfOk", type: "button", className: `bv-btn ${options.danger ? "bv-btn-danger" : "bv-btn-primary"}`, text: options.confirmText || "OK" });
    modal.append(element("p", { className: "bv-dialog-message", text: options.message ?? "" }), element("div", { className: "bv-dialog-actions" }, [cancel, ok]));
    const onKey = (event) => {
      if (event.key !== "Escape" && event.key !== "Enter") return;
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") finish(false);
      else finish(options.focusCancel ? document.activeElement === ok : true);
    };
    const finish = answerOnce(overlay, onKey, resolve, () => {
      if (openConfirm === finish) openConfirm = null;
    });
    openConfirm = finish;
    window.addEventListener("keydown", onKey, true);
    close.addEventListener("click", () => finish(false));
    cancel.addEventListener("click", () => finish(false));
    ok.addEventListener("click", () => finish(true));
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) finish(false);
    });
    document.body.append(overlay);
    (options.focusCancel ? cancel : ok).focus();
  });
}

function inputFor(field, id) {
  const input = element("input", {
    id,
    className: "bv-input",
    type: field.inputType || "text",
    placeholder: field.placeholder,
    required: field.required === true,
    autocomplete: "off",
  });
  input.value = field.defaultValue ?? "";
  return input;
}

// The prompt and the form share one overlay; `read` turns the form into the answer.
function formOverlay({ title, hint, maxWidth, confirmText, rows, read, focus }) {
  openPrompt?.(null);
  return new Promise((resolve) => {
    const { overlay, modal, close } = overlayShell(PROMPT_ID, maxWidth, title, "bvPrClose");
    const cancel = element("button", { id: "bvPrCancel", type: "button", className: "bv-btn bv-btn-secondary", text: pickText("Abbrechen", "Cancel") });
    const submit = element("button", { type: "submit", className: "bv-btn bv-btn-primary" });
    submit.innerHTML = iconSvg("check", 14);
    submit.append(document.createTextNode(confirmText));
    const form = element("form", { id: "bvPrForm", className: "bv-dialog-form" }, [
      hint ? element("p", { className: "bv-muted-xs", text: hint }) : null,
      ...rows,
      element("div", { className: "bv-dialog-actions" }, [cancel, submit]),
    ]);
    modal.append(form);
    const onKey = (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      finish(null);
    };
    const finish = answerOnce(overlay, onKey, resolve, () => {
      if (openPrompt === finish) openPrompt = null;
    });
    openPrompt = finish;
    window.addEventListener("keydown", onKey, true);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      finish(read());
    });
    close.addEventListener("click", () => finish(null));
    cancel.addEventListener("click", () => finish(null));
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) finish(null);
    });
    document.body.append(overlay);
    focus?.focus();
    focus?.select?.();
  });
}

export function promptDialog(options = {}) {
  const input = inputFor(options, "bvPrInput");
  const label = element("label", { className: "bv-field" }, [element("span", { className: "bv-field-label", text: options.label ?? "" }), input]);
  return formOverlay({
    title: options.title,
    hint: options.hint,
    maxWidth: 440,
    confirmText: options.confirmText || "OK",
    rows: [label],
    read: () => input.value,
    focus: input,
  });
}

export function formDialog(options = {}) {
  const inputs = (options.fields ?? []).map((field, index) => {
    const input = inputFor(field, `bvPrField${index}`);
    input.dataset.mf = field.id;
    return input;
  });
  const rows = inputs.map((input, index) =>
    element("label", { className: "bv-field" }, [element("span", { className: "bv-field-label", text: options.fields[index].label ?? "" }), input]),
  );
  return formOverlay({
    title: options.title,
    hint: options.hint,
    maxWidth: 460,
    confirmText: options.confirmText || pickText("Speichern", "Save"),
    rows,
    read: () => Object.fromEntries(inputs.map((input) => [input.dataset.mf, input.value])),
    focus: inputs[0],
  });
}

export function closeOpenDialogs() {
  openConfirm?.(false);
  openPrompt?.(null);
}
