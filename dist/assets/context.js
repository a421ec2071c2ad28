// Small view functions the collaboration views share: clipboard copy, the selector of
// the active server account, the page shown while no server account is connected,
// and the mini markdown of server texts. Server values reach markup only escaped, and
// links only through the shell's URL opener.
import { escapeHtml, iconSvg, pickText } from "./themeEngine.js";

export async function copyToClipboard(text, showToast, message = "In die Zwischenablage kopiert.") {
  const value = String(text ?? "");
  if (!value) return;
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(value);
      showToast?.(message);
    } catch {
      showToast?.("Kopieren fehlgeschlagen.");
    }
    return;
  }
  const area = document.createElement("textarea");
  area.value = value;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;top:0;left:0;opacity:0;pointer-events:none";
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
  showToast?.(message);
}

// Runs a server action: a failure becomes a toast (inside the German/English frame
// `failFrame` when given), a success its text and then `onSuccess` (the views reload).
export async function runServerAction(work, { showToast, success, failFrame, onSuccess }) {
  try {
    await work();
  } catch (error) {
    const err = String(error?.message ?? error ?? "");
    showToast?.(failFrame ? pickText(failFrame[0], failFrame[1], { err }) : err);
    return false;
  }
  if (success) showToast?.(success);
  onSuccess?.();
  return true;
}

export function serverAccountSelector(ctx, elementId) {
  const accounts = ctx.getBrivantAccounts();
  if (accounts.length === 0) return "";
  if (accounts.length === 1) {
    const account = accounts[0];
    return `<span class="bv-tag" title="${escapeHtml(account.serverUrl ?? "")}">${iconSvg("shield", 12)} ${escapeHtml(account.email ?? "")}</span>`;
  }
  const active = ctx.getActiveBrivantAccount();
  const options = accounts
    .map((a) => `<option value="${escapeHtml(a.id)}"${a.id === active?.id ? " selected" : ""}>${escapeHtml(a.email ?? "")}</option>`)
    .join("");
  return `<select id="${escapeHtml(elementId)}" class="bv-input bv-select-compact" aria-label="brivant-Konto wählen" title="brivant-Konto wählen">${options}</select>`;
}

export function wireServerAccountSelector(root, elementId, ctx, onChange) {
  const select = root.querySelector(`#${CSS.escape(elementId)}`);
  select?.addEventListener("change", () => {
    ctx.setActiveBrivantAccountId(select.value);
    onChange?.();
  });
}

export function renderConnectPage(root, ctx, options = {}) {
  const highlights = (options.highlights ?? []).map((h) => `<li>${iconSvg("check", 14)}<span>${escapeHtml(h)}</span></li>`).join("");
  root.innerHTML = `<div class="bv-suite-page-flex">
  <div class="bv-suite-top-bar">${iconSvg(options.icon, 18)}<span>${escapeHtml(options.headerTitle || options.title || "")}</span></div>
  <div class="bv-suite-empty"><div class="bv-suite-empty-card">
    ${iconSvg(options.icon, 28)}
    <h3>${escapeHtml(options.title ?? "")}</h3>
    <p>${escapeHtml(options.subtitle ?? "")}</p>
    <ul class="bv-suite-feature-list">${highlights}</ul>
    <div class="bv-row">
      <button id="btnConnectBrivantSuite" type="button" class="bv-btn bv-btn-primary">brivant-Konto verbinden</button>
      <button id="btnGoMailSuite" type="button" class="bv-btn bv-btn-secondary">Zurück zu E-Mail</button>
    </div>
  </div></div>
</div>`;
  root.querySelector("#btnConnectBrivantSuite").addEventListener("click", () => ctx.openAccountModal(true));
  root.querySelector("#btnGoMailSuite").addEventListener("click", () => ctx.switchTab("mail"));
}

const MARKDOWN_TOKEN = /`([^`\n]+)`|\*\*([\s\S]+?)\*\*|(https?:\/\/[^\s<>"']+)/g;

const breaks = (escaped) => escaped.replace(/\r?\n/g, "<br />");
const extLink = (url) => `<a class="bv-ext-link" href="#" data-ext-url="${escapeHtml(url)}">${escapeHtml(url)}</a>`;

// Pieces are escaped one by one, so an address never swallows an escaped entity.
function markdownPieces(text) {
  let html = "";
  let last = 0;
  for (const match of text.matchAll(MARKDOWN_TOKEN)) {
    const [whole, code, strong, url] = match;
    html += breaks(escapeHtml(text.slice(last, match.index)));
    if (code !== undefined) html += `<code class="bv-inline-code">${escapeHtml(code)}</code>`;
    else if (strong !== undefined) html += `<strong>${markdownPieces(strong)}</strong>`;
    else html += extLink(url);
    last = match.index + whole.length;
  }
  return html + breaks(escapeHtml(text.slice(last)));
}

export function miniMarkdown(text) {
  return markdownPieces(String(text ?? ""));
}
