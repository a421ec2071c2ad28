// The update dialog of the main window: what the core found and verified, the install
// button and the progress of the download and installation. While an installation
// runs (state.updateInstalling) the dialog cannot be closed and nothing starts twice.
import { DesktopApi, escapeHtml, formatBytes, iconSvg, isGermanUi, pickText } from "./themeEngine.js";
import { isLocked, showToast, state } from "./main.js";

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);

// German UI: the German notes, else the English ones; any other language the reverse.
export function releaseNotes(info) {
  const deNotes = String(info?.notesDe ?? "");
  const enNotes = String(info?.notesEn ?? "");
  if (isGermanUi()) return deNotes || enNotes || "Sicherheits- und Leistungsaktualisierung für brivant Desktop.";
  return enNotes || deNotes || "Security and performance update for brivant Desktop.";
}

function bodyHtml(info) {
  const installing = state.updateInstalling === true;
  return (
    `<div class="bv-stack bv-upd">` +
    `<div class="bv-row-between bv-upd-head"><div><div class="bv-upd-title">${escapeHtml(pickText(`brivant Desktop v${info?.latestVersion ?? ""} verfügbar`, `brivant Desktop v${info?.latestVersion ?? ""} available`))}</div>` +
    `<div class="bv-muted-xs">${escapeHtml(
      `${pickText("Installiert", "Installed")}: v${info?.currentVersion ?? ""} · ${pickText("Paketgröße", "Package size")}: ${formatBytes(Number(info?.sizeBytes))} · ${pickText("Plattform", "Platform")}: ${info?.platformKey ?? ""}`,
    )}</div></div>` +
    `<span class="bv-enc-pill">${iconSvg("shield", 12)}${escapeHtml(pickText("Ed25519 + SHA-256 verifiziert", "Ed25519 + SHA-256 verified"))}</span></div>` +
    `<div class="bv-alert-info bv-upd-notes">${escapeHtml(releaseNotes(info))}</div>` +
    `<div class="bv-upd-sha">SHA-256: ${escapeHtml(info?.sha256 ?? "")}</div>` +
    `<div id="updProgressWrap" class="bv-stack bv-upd-progress hidden"><div class="bv-row-between"><span id="updProgressLabel">${escapeHtml(pickText("Bereite Download vor ...", "Preparing download ..."))}</span>` +
    `<strong id="updProgressPct">0%</strong></div><div class="bv-upd-prog-track"><div id="updProgressFill" class="bv-upd-prog-fill" style="width:0"></div></div></div>` +
    `<div id="updModalErr" class="bv-alert-err hidden" role="alert"></div>` +
    `<div class="bv-row bv-upd-actions"><button id="btnUpdLater" type="button" class="bv-btn bv-btn-ghost"${installing ? " disabled" : ""}>${escapeHtml(pickText("Später", "Later"))}</button>` +
    `<button id="btnUpdInstallNow" type="button" class="bv-btn bv-btn-primary"${installing ? " disabled" : ""}>${iconSvg("download", 14)}${escapeHtml(pickText("Jetzt installieren & neu starten", "Install now & restart"))}</button></div></div>`
  );
}

async function install() {
  if (state.updateInstalling) return;
  state.updateInstalling = true;
  const later = $("btnUpdLater");
  const now = $("btnUpdInstallNow");
  for (const button of [later, now]) if (button) button.disabled = true;
  setHidden($("updModalErr"), true);
  setHidden($("updProgressWrap"), false);
  let result;
  try {
    result = await DesktopApi.downloadAndInstallUpdate();
  } catch (err) {
    const box = $("updModalErr");
    if (box) {
      box.textContent = String(err);
      setHidden(box, false);
    }
    for (const button of [later, now]) if (button) button.disabled = false;
    state.updateInstalling = false;
    return;
  }
  // The program ends itself shortly: the buttons stay disabled.
  showToast(String(result?.message ?? ""));
}

export function openUpdateModal(info) {
  if (isLocked()) return;
  const modal = $("updateModal");
  const body = $("updateModalBody");
  if (!modal || !body) return;
  setHidden(modal, false);
  body.innerHTML = bodyHtml(info);
  body.querySelector("#btnUpdLater").addEventListener("click", () => setHidden(modal, true));
  body.querySelector("#btnUpdInstallNow").addEventListener("click", install);
  if (!state.updateInstalling) body.querySelector("#btnUpdInstallNow").focus();
}

// Every "update:progress" event; its phase is not looked at.
export function showUpdateProgress(progress) {
  const wrap = $("updProgressWrap");
  if (!wrap) return;
  setHidden(wrap, false);
  const percent = Number(progress?.percent) || 0;
  $("updProgressLabel").textContent = String(progress?.message ?? "");
  $("updProgressPct").textContent = `${percent}%`;
  $("updProgressFill").style.width = `${percent}%`;
}
