// The account wizard: one form in `accountModal` that may ask the core to discover the
// settings from an address, collects the credentials (and a one-time code when the
// server asks for one) and hands one AccountInput to the core, whose live check decides.
// Every opening builds the form anew, so nothing of an earlier attempt survives; the
// password never stays in the form after a cancel or a success.
import { DesktopApi, escapeHtml, pickText } from "./themeEngine.js";
import { isLocked, reloadMailWorkspace, showToast, workspaceHooks } from "./main.js";

const $ = (id) => document.getElementById(id);
const setHidden = (el, hidden) => el?.classList.toggle("hidden", hidden);

// The discovery result of the open form; a new form forgets it.
let discovered = null;

const KIND_OPTIONS = () => [
  ["brivant", pickText("brivant Server (JMAP + Push, Chat, Meetings, Dateien)", "brivant Server (JMAP + Push, Chat, Meetings, Files)")],
  ["jmap", "Universal JMAP (RFC 8620/8621 · Fastmail, Stalwart, Cyrus)"],
  ["imap_smtp", pickText("Klassisch IMAP / SMTP (Legacy-Fallback)", "Classic IMAP / SMTP (Legacy Fallback)")],
];

const field = (id, label, input, labelId) =>
  `<div class="bv-field"><label for="${id}"${labelId ? ` id="${labelId}"` : ""}>${escapeHtml(label)}</label>${input}</div>`;

function formHtml(serverKind) {
  const kind = serverKind ? "brivant" : "jmap";
  const options = KIND_OPTIONS()
    .map(([value, label]) => `<option value="${value}"${value === kind ? " selected" : ""}>${escapeHtml(label)}</option>`)
    .join("");
  return `<form id="wizAccountForm" class="bv-stack" novalidate>
  <div class="bv-field">
    <label for="wizEmail">${escapeHtml(pickText("E-Mail-Adresse (JMAP-First Auto-Discovery über /.well-known/jmap, DNS SRV & brivant)", "Email Address (JMAP-First Auto-Discovery via /.well-known/jmap, DNS SRV & brivant)"))}</label>
    <div class="bv-row"><input id="wizEmail" class="bv-input" type="email" required placeholder="name@firma.de" autocomplete="email" style="flex:1">
    <button id="btnDiscover" class="bv-btn bv-btn-secondary" type="button">${escapeHtml(pickText("Automatisch erkennen", "Auto-discover"))}</button></div>
    <div id="wizNote" class="bv-muted-xs" role="status"></div>
  </div>
  ${field("wizKind", pickText("Protokoll / Kontotyp", "Protocol / Account Type"), `<select id="wizKind" class="bv-select">${options}</select>`)}
  ${field("wizName", pickText("Anzeigename", "Display Name"), `<input id="wizName" class="bv-input" type="text" placeholder="Max Mustermann" autocomplete="name">`)}
  ${field(
    "wizPass",
    pickText("Passwort / JMAP API-Token (im lokalen AES-256-GCM Tresor gesichert)", "Password / JMAP API Token (stored in local AES-256-GCM vault)"),
    `<input id="wizPass" class="bv-input" type="password" required autocomplete="current-password" placeholder="${escapeHtml(pickText("Passwort oder API-Token eingeben", "Enter password or API token"))}">`,
    "wizPassLabel",
  )}
  <div id="wizServerBox" class="bv-stack">
    ${field("wizServerUrl", "", `<input id="wizServerUrl" class="bv-input" type="url" autocomplete="url">`, "wizServerUrlLabel")}
    <div id="wizTotpField" class="bv-field hidden"><label for="wizTotp">${escapeHtml(pickText("6-stelliger 2FA-Code (TOTP Authenticator)", "6-digit 2FA Code (TOTP Authenticator)"))}</label>
      <input id="wizTotp" class="bv-input" type="text" inputmode="numeric" maxlength="8" placeholder="123456" autocomplete="one-time-code"></div>
  </div>
  <div id="wizImapBox" class="bv-form-grid-2 hidden">
    ${field("wizImapHost", "IMAP Host", `<input id="wizImapHost" class="bv-input" type="text" placeholder="imap.firma.de">`)}
    ${field("wizImapPort", "IMAP Port", `<input id="wizImapPort" class="bv-input" type="number" value="993">`)}
    ${field("wizSmtpHost", "SMTP Host", `<input id="wizSmtpHost" class="bv-input" type="text" placeholder="smtp.firma.de">`)}
    ${field("wizSmtpPort", "SMTP Port", `<input id="wizSmtpPort" class="bv-input" type="number" value="587">`)}
  </div>
  <div id="wizLoginUserField" class="bv-field hidden"><label for="wizLoginUser">${escapeHtml(pickText("Benutzername (optional, falls abweichend von E-Mail-Adresse)", "Username (optional, if different from email address)"))}</label>
    <input id="wizLoginUser" class="bv-input" type="text" autocomplete="username" placeholder="${escapeHtml(pickText("Leer lassen für E-Mail-Adresse", "Leave blank to use email address"))}"></div>
  <div class="bv-row-between">
    <button id="btnWizCancel" class="bv-btn bv-btn-ghost" type="button">${escapeHtml(pickText("Abbrechen", "Cancel"))}</button>
    <button id="btnWizConnect" class="bv-btn bv-btn-primary" type="submit">${escapeHtml(pickText("Prüfen & Verbinden", "Test & Connect"))}</button>
  </div>
</form>`;
}

const note = (text) => {
  $("wizNote").textContent = text;
};

function applyKind() {
  const kind = $("wizKind").value;
  setHidden($("wizServerBox"), kind === "imap_smtp");
  setHidden($("wizImapBox"), kind !== "imap_smtp");
  setHidden($("wizLoginUserField"), kind === "brivant");
  if (kind !== "brivant") {
    setHidden($("wizTotpField"), true);
    $("wizTotp").value = "";
  }
  const jmap = kind === "jmap";
  $("wizServerUrlLabel").textContent = jmap
    ? pickText("JMAP Server-URL oder Session-URL (RFC 8620)", "JMAP Server URL or Session URL (RFC 8620)")
    : pickText("brivant Server-URL (JMAP + Push + komplette Suite)", "brivant Server URL (JMAP + Push + full suite)");
  $("wizServerUrl").placeholder = jmap ? "https://api.fastmail.com/jmap/session" : "https://mail.firma.de";
}

const kindOf = (detected) => (detected === "brivant" || detected === "jmap" ? detected : "imap_smtp");
const present = (value) => value !== null && value !== undefined && String(value) !== "";

async function discover() {
  const address = $("wizEmail").value.trim();
  if (!address) return;
  const button = $("btnDiscover");
  button.disabled = true;
  note(pickText("Suche JMAP / brivant Server (DNS SRV _jmap._tcp, /.well-known/jmap, MX) ...", "Discovering JMAP / brivant server (DNS SRV _jmap._tcp, /.well-known/jmap, MX) ..."));
  try {
    const result = await DesktopApi.discoverAccount(address);
    // A lock or a new opening meanwhile replaced this form.
    if (!button.isConnected) return;
    discovered = result;
    note(`${result.providerName}: ${result.note}`);
    $("wizKind").value = kindOf(result.detectedKind);
    applyKind();
    for (const [id, key] of [["wizServerUrl", "serverUrl"], ["wizImapHost", "imapHost"], ["wizSmtpHost", "smtpHost"]]) {
      if (present(result[key])) $(id).value = result[key];
    }
    for (const [id, key] of [["wizImapPort", "imapPort"], ["wizSmtpPort", "smtpPort"]]) {
      if (present(result[key]) && Number(result[key]) !== 0) $(id).value = String(result[key]);
    }
  } catch (err) {
    if (!button.isConnected) return;
    note(pickText(`Erkennung fehlgeschlagen: ${err}`, `Discovery failed: ${err}`));
  } finally {
    button.disabled = false;
  }
}

// The first problem of the typed values, or null.
function validationError(kind, email, password, serverUrl, imapHost) {
  if (!email.includes("@")) return pickText("Bitte eine gültige E-Mail-Adresse eingeben.", "Please enter a valid email address.");
  if (password === "") return pickText("Bitte Passwort oder API-Token eingeben.", "Please enter a password or API token.");
  if (kind !== "imap_smtp" && !serverUrl) return pickText("Bitte eine Server-URL eingeben oder auf Automatisch erkennen klicken.", "Please enter a server URL or click Auto-discover.");
  if (kind === "imap_smtp" && !imapHost) return pickText("Bitte einen IMAP-Host angeben.", "Please enter an IMAP host.");
  return null;
}

const portOf = (id, fallback) => {
  const value = Number($(id).value);
  return Number.isFinite(value) && value !== 0 ? value : fallback;
};

function accountInput(kind, email, password, serverUrl, imapHost, smtpHost) {
  const imapPort = portOf("wizImapPort", 993);
  const smtpPort = portOf("wizSmtpPort", 587);
  const login = $("wizLoginUser").value.trim();
  const imap = kind === "imap_smtp";
  return {
    kind,
    displayName: $("wizName").value.trim() || email,
    email,
    password,
    totpCode: $("wizTotp").value.trim() || null,
    serverUrl: imap ? null : serverUrl,
    imapHost: imap ? imapHost : null,
    imapPort,
    imapTls: present(discovered?.imapTls) ? discovered.imapTls : imapPort === 143 ? "starttls" : "tls",
    smtpHost: imap ? smtpHost || imapHost : null,
    smtpPort,
    smtpTls: present(discovered?.smtpTls) ? discovered.smtpTls : smtpPort === 465 ? "tls" : "starttls",
    username: kind !== "brivant" && login ? login : email,
    caldavUrl: present(discovered?.caldavUrl) ? discovered.caldavUrl : null,
    carddavUrl: present(discovered?.carddavUrl) ? discovered.carddavUrl : null,
  };
}

async function connect(event) {
  event.preventDefault();
  const kind = $("wizKind").value;
  const email = $("wizEmail").value.trim();
  const password = $("wizPass").value;
  const serverUrl = $("wizServerUrl").value.trim();
  const imapHost = $("wizImapHost").value.trim();
  const smtpHost = $("wizSmtpHost").value.trim();
  const problem = validationError(kind, email, password, serverUrl, imapHost);
  if (problem) return note(problem);
  const button = $("btnWizConnect");
  const imap = kind === "imap_smtp";
  button.disabled = true;
  button.textContent = imap ? pickText("Verbinde (IMAP) ...", "Connecting (IMAP) ...") : pickText("Verbinde (JMAP) ...", "Connecting (JMAP) ...");
  try {
    await DesktopApi.addAccount(accountInput(kind, email, password, serverUrl, imapHost, smtpHost));
    if (!button.isConnected) return;
    emptySecrets();
    setHidden($("accountModal"), true);
    showToast(
      imap
        ? pickText(`Konto ${email} (IMAP/SMTP) verbunden. Synchronisation läuft ...`, `Account ${email} (IMAP/SMTP) connected. Syncing ...`)
        : pickText(`Konto ${email} über JMAP + Echtzeit-Push verbunden!`, `Account ${email} connected via JMAP + real-time push!`),
    );
    reloadMailWorkspace();
  } catch (err) {
    if (!button.isConnected) return;
    if (String(err).includes("TOTP_REQUIRED")) {
      setHidden($("wizTotpField"), false);
      note(
        pickText(
          "Für dieses Konto ist 2FA aktiv. Bitte geben Sie Ihren 6-stelligen TOTP-Code ein und klicken Sie erneut auf Verbinden.",
          "2FA is enabled for this account. Please enter your 6-digit TOTP code and click Connect again.",
        ),
      );
      $("wizTotp").focus();
    } else {
      note(pickText(`Fehler: ${err}`, `Error: ${err}`));
    }
  } finally {
    button.disabled = false;
    button.textContent = pickText("Prüfen & Verbinden", "Test & Connect");
  }
}

function emptySecrets() {
  $("wizPass").value = "";
  $("wizTotp").value = "";
}

// `serverKind` true preselects the server kind, false the JMAP kind.
export function openAccountWizard(serverKind) {
  if (isLocked()) return;
  const body = $("accountModalBody");
  if (!body) return;
  discovered = null;
  body.innerHTML = formHtml(serverKind);
  $("wizKind").addEventListener("change", applyKind);
  $("btnDiscover").addEventListener("click", discover);
  $("wizAccountForm").addEventListener("submit", connect);
  $("btnWizCancel").addEventListener("click", () => {
    emptySecrets();
    setHidden($("accountModal"), true);
  });
  applyKind();
  setHidden($("accountModal"), false);
  $("wizEmail").focus();
}

export function installAccountWizard() {
  workspaceHooks.wizard.open = openAccountWizard;
  setHidden($("btnAddAccountSidebar"), false);
  // The welcome panel of the reading pane is redrawn often; one listener serves all.
  document.addEventListener("click", (event) => {
    if (event.target.closest?.("#btnWelcomeConnect")) openAccountWizard(true);
  });
}
