// The keyring section of the settings category "crypto": own identities and the
// correspondents' OpenPGP keys and S/MIME certificates as the core keeps them, with
// key generation, the PKCS#12, WKD and paste imports, copying a public key, the default
// key and deletion. Every successful action draws the section again; the main window
// also draws it again on "crypto:updated" while the category is shown.
//
// Key records come from pasted blocks, .p12 files and key directories: every text of
// theirs reaches markup through escapeHtml, and the public material only the clipboard.
// Passphrases and pasted keys go only into their command's arguments.
import { DesktopApi, escapeHtml, getLocaleTag, iconSvg, pickText } from "./themeEngine.js";
import { isLocked, lockGeneration, showToast, state } from "./main.js";

const de = (german, english) => pickText(german, english);
const icon = (name, size = 16) => `<span class="bv-ico">${iconSvg(name, size)}</span>`;
const text = (value) => escapeHtml(String(value ?? ""));
const errorText = (error) => String(error?.message ?? error);

// The opening of every OpenPGP armour header line, and of a PEM certificate's.
const PGP_ARMOR_START = "-----BEGIN PGP";
const PEM_CERT_START = "-----BEGIN CERTIFICATE";

// Which paste import a text goes to: OpenPGP wins over a certificate in the same block.
export function pastedMaterialKind(material) {
  if (material.includes(PGP_ARMOR_START)) return "openpgp";
  if (material.includes(PEM_CERT_START)) return "smime";
  return null;
}

// Each host's latest draw: an older load that answers late draws nothing.
const draws = new WeakMap();

// Loads the keyring and draws the section into `host`; nothing while the vault is locked,
// also when it locks during the load.
export async function renderCryptoSettingsSection(host) {
  if (!host || isLocked()) return;
  const draw = (draws.get(host) ?? 0) + 1;
  draws.set(host, draw);
  const generation = lockGeneration();
  let keys;
  let failure = null;
  try {
    keys = await DesktopApi.cryptoListKeys();
  } catch (error) {
    failure = errorText(error);
  }
  if (draws.get(host) !== draw || generation !== lockGeneration() || isLocked()) return;
  if (failure !== null) {
    host.innerHTML = `<div id="cryptoKeyringCard" class="bv-card bv-stack"><div class="bv-alert-err" role="alert">${text(
      de(`Schlüsselbund konnte nicht geladen werden: ${failure}`, `Could not load keyring: ${failure}`),
    )}</div></div>`;
    return;
  }
  const list = Array.isArray(keys) ? keys : [];
  const own = list.filter((k) => k.isOwn === true);
  const contacts = list.filter((k) => k.isOwn !== true);
  const accounts = Array.isArray(state.accounts) ? state.accounts : [];
  host.innerHTML = sectionHtml(own, contacts, accounts);
  wireSection(host, list, accounts);
}

// --- Drawing ----------------------------------------------------------------------------------

function sectionHtml(own, contacts, accounts) {
  return (
    `<div class="bv-stack bv-crypto-section">` +
    `<div id="cryptoKeyringCard" class="bv-card bv-stack">` +
    `<div class="bv-row-between"><h3>${icon("shield", 16)} ${text(
      de("S/MIME & OpenPGP Ende-zu-Ende-Kryptografie (lokal)", "S/MIME & OpenPGP End-to-End Cryptography (local)"),
    )}</h3>` +
    `<span class="bv-enc-pill bv-crypto-count">${text(
      de(`${own.length} eigene · ${contacts.length} Kontakte`, `${own.length} personal · ${contacts.length} contacts`),
    )}</span></div>` +
    `<div class="bv-alert-info">${text(
      de(
        "Nachrichten werden lokal nach RFC 3156 (PGP/MIME) und RFC 8551 (S/MIME) signiert, verschlüsselt, geprüft und entschlüsselt, auch offline und für jedes JMAP- oder IMAP-Konto. Private Schlüssel liegen im verschlüsselten lokalen Tresor.",
        "Mail is signed, encrypted, verified and decrypted locally according to RFC 3156 (PGP/MIME) and RFC 8551 (S/MIME), also offline and for any JMAP or IMAP account. Private keys are kept in the encrypted local vault.",
      ),
    )}</div>` +
    generateFormHtml(accounts) +
    p12FormHtml() +
    wkdFormHtml() +
    pasteFormHtml() +
    `</div>` +
    keyListHtml(
      "cryptoOwnKeys",
      de("Eigene Identitäten", "Personal Identities"),
      own,
      de("Noch kein eigener OpenPGP- oder S/MIME-Schlüssel hinterlegt.", "No personal OpenPGP or S/MIME key stored yet."),
    ) +
    keyListHtml(
      "cryptoContactKeys",
      de("Kontaktschlüssel & Zertifikate", "Contact Keys & Certificates"),
      contacts,
      de(
        "Noch keine öffentlichen Kontaktschlüssel gespeichert (über WKD suchen oder .asc/.pem importieren).",
        "No public contact keys stored yet (look up via WKD or import .asc/.pem).",
      ),
    ) +
    `</div>`
  );
}

const field = (id, labelDe, labelEn, control) =>
  `<div class="bv-field"><label for="${id}">${text(de(labelDe, labelEn))}</label>${control}</div>`;

const generateLabel = () => de("OpenPGP-Schlüsselpaar erzeugen", "Generate OpenPGP Keypair");
const p12Label = () => de(".p12 / .pfx auswählen & importieren", "Select & Import .p12 / .pfx");
const wkdLabel = () => de("Suchen", "Search");
const pasteLabel = () => de("Schlüssel / Zertifikat importieren", "Import Key / Certificate");

function generateFormHtml(accounts) {
  const first = accounts[0];
  const select =
    accounts.length === 0
      ? ""
      : field(
          "pgpGenAccount",
          "Konto",
          "Account",
          `<select id="pgpGenAccount" class="bv-select">${accounts
            .map((a) => `<option value="${text(a.id)}">${text(a.displayName)} &lt;${text(a.email)}&gt;</option>`)
            .join("")}</select>`,
        );
  return (
    `<form id="formGenPgp" class="bv-stack bv-enc-form" novalidate><h4>${text(
      de("Neues OpenPGP-Schlüsselpaar erzeugen (Ed25519 / Curve25519)", "Generate New OpenPGP Keypair (Ed25519 / Curve25519)"),
    )}</h4>` +
    select +
    `<div class="bv-crypto-form-grid">` +
    field("pgpGenName", "Name", "Name", `<input id="pgpGenName" class="bv-input" type="text" required placeholder="Erika Mustermann" value="${text(first?.displayName)}">`) +
    field(
      "pgpGenEmail",
      "E-Mail-Adresse",
      "Email Address",
      `<input id="pgpGenEmail" class="bv-input" type="email" required placeholder="erika@example.com" value="${text(first?.email)}">`,
    ) +
    `</div><div><button id="btnGenPgp" class="bv-btn bv-btn-primary" type="submit">${icon("key", 14)}<span>${text(generateLabel())}</span></button></div></form>`
  );
}

function p12FormHtml() {
  return (
    `<form id="formImportSmimeP12" class="bv-stack bv-enc-form" novalidate><h4>${text(
      de("Eigenes S/MIME-Zertifikat importieren (.p12 / .pfx)", "Import Personal S/MIME Certificate (.p12 / .pfx)"),
    )}</h4>` +
    field(
      "smimeP12Pass",
      "Zertifikat-Passwort (PKCS#12)",
      "Certificate Password (PKCS#12)",
      `<input id="smimeP12Pass" class="bv-input" type="password" autocomplete="off" placeholder="${text(
        de("Passphrase der .p12/.pfx-Datei", "Passphrase of the .p12/.pfx file"),
      )}">`,
    ) +
    `<div><button id="btnPickP12" class="bv-btn bv-btn-ghost" type="submit">${icon("upload", 14)}<span>${text(p12Label())}</span></button></div></form>`
  );
}

function wkdFormHtml() {
  return (
    `<form id="formWkdLookup" class="bv-stack bv-enc-form" novalidate><h4>${text(
      de(
        "Kontaktschlüssel automatisch suchen (WKD & öffentlicher Schlüsselserver)",
        "Look Up a Contact's Key Automatically (WKD & Public Key Server)",
      ),
    )}</h4>` +
    `<div class="bv-row"><input id="wkdEmailInput" class="bv-input bv-settings-grow" type="email" required aria-label="${text(
      de("E-Mail-Adresse", "Email Address"),
    )}" placeholder="kontakt@example.com">` +
    `<button id="btnWkdLookup" class="bv-btn bv-btn-ghost" type="submit">${icon("search", 14)}<span>${text(wkdLabel())}</span></button></div></form>`
  );
}

function pasteFormHtml() {
  return (
    `<form id="formImportArmored" class="bv-stack bv-enc-form" novalidate><h4>${text(
      de("OpenPGP-Block (.asc) oder S/MIME-Zertifikat (.pem) einfügen", "Paste OpenPGP Block (.asc) or S/MIME Certificate (.pem)"),
    )}</h4>` +
    `<textarea id="cryptoPasteMaterial" class="bv-input bv-crypto-paste" rows="2" spellcheck="false" aria-label="${text(
      de("Schlüssel oder Zertifikat", "Key or certificate"),
    )}" placeholder="-----BEGIN PGP PUBLIC KEY BLOCK----- / -----BEGIN CERTIFICATE-----"></textarea>` +
    `<div><button id="btnImportPaste" class="bv-btn bv-btn-ghost" type="submit">${icon("key", 14)}<span>${text(pasteLabel())}</span></button></div></form>`
  );
}

function keyListHtml(id, heading, keys, emptyText) {
  const rows = keys.length === 0 ? `<div class="bv-muted-xs">${text(emptyText)}</div>` : keys.map(keyRowHtml).join("");
  return `<div id="${id}" class="bv-card bv-stack"><h3>${text(heading)} <span class="bv-tag">${keys.length}</span></h3>${rows}</div>`;
}

function validUntil(notAfterUtc) {
  if (notAfterUtc === null || notAfterUtc === undefined || notAfterUtc === "") return "";
  const date = new Date(notAfterUtc);
  const shown = Number.isNaN(date.getTime()) ? String(notAfterUtc) : date.toLocaleDateString(getLocaleTag());
  return de(`Gültig bis: ${shown}`, `Valid until: ${shown}`);
}

function keyRowHtml(key) {
  const smime = key.protocol === "smime";
  const name = String(key.displayName ?? "").trim() !== "" ? key.displayName : key.email;
  const until = validUntil(key.notAfterUtc);
  const issuer = String(key.issuer ?? "");
  const meta = [issuer, until].filter((part) => part !== "").join(" · ");
  const id = text(key.id);
  return (
    `<div class="bv-crypto-key-row" data-key-id="${id}">` +
    `<div class="bv-crypto-key-main">` +
    `<div class="bv-row bv-crypto-key-head"><span class="bv-tag${smime ? " bv-tag-accent" : ""}">${smime ? "S/MIME" : "OpenPGP"}</span>` +
    (key.isDefault === true ? `<span class="bv-badge">${text(de("Standard", "Default"))}</span>` : "") +
    `<strong class="bv-truncate">${text(name)}</strong><span class="bv-muted-xs bv-truncate">&lt;${text(key.email)}&gt;</span></div>` +
    `<div class="bv-mono bv-crypto-fp">FP: ${text(String(key.fingerprint ?? "").slice(0, 40))}</div>` +
    (meta !== "" ? `<div class="bv-muted-xs bv-crypto-meta">${text(meta)}</div>` : "") +
    `</div><div class="bv-row bv-crypto-key-actions">` +
    `<button type="button" class="bv-btn bv-btn-ghost bv-btn-sm" data-copy-pub="${id}" title="${text(
      de("Öffentlichen Schlüssel / Zertifikat kopieren", "Copy public key / certificate"),
    )}">${icon("copy", 13)}<span>Public Key</span></button>` +
    (key.isOwn === true && key.isDefault !== true
      ? `<button type="button" class="bv-btn bv-btn-ghost bv-btn-sm" data-def-key="${id}">${text(de("Als Standard", "Set Default"))}</button>`
      : "") +
    `<button type="button" class="bv-btn bv-btn-ghost bv-btn-sm bv-crypto-del" data-del-key="${id}">${icon("trash", 13)}<span>${text(
      de("Löschen", "Delete"),
    )}</span></button>` +
    `</div></div>`
  );
}

// --- Actions ----------------------------------------------------------------------------------

const byId = (host, id) => host.querySelector(`#${id}`);

// Disables `button` (with `busyLabel` shown when given) while `work` runs; `work` answers
// whether the section is drawn again, else the button is restored.
async function busy(host, button, busyLabel, work) {
  const label = button.querySelector("span:last-child");
  const before = label?.textContent;
  button.disabled = true;
  if (busyLabel && label) label.textContent = busyLabel;
  let redraw = false;
  try {
    redraw = await work();
  } finally {
    if (!redraw) {
      button.disabled = false;
      if (label) label.textContent = before;
    }
  }
  if (redraw) await renderCryptoSettingsSection(host);
}

function wireSection(host, keys, accounts) {
  const importAccount = () => accounts[0]?.id ?? null;
  const select = byId(host, "pgpGenAccount");
  select?.addEventListener("change", () => {
    const account = accounts.find((a) => a.id === select.value);
    if (!account) return;
    byId(host, "pgpGenName").value = account.displayName ?? "";
    byId(host, "pgpGenEmail").value = account.email ?? "";
  });

  byId(host, "formGenPgp").addEventListener("submit", (event) => {
    event.preventDefault();
    const email = byId(host, "pgpGenEmail").value.trim();
    if (email === "") return;
    const name = byId(host, "pgpGenName").value.trim();
    const accountId = select ? select.value : null;
    busy(host, byId(host, "btnGenPgp"), de("Erzeuge Ed25519 / Curve25519 Schlüssel ...", "Generating Ed25519 / Curve25519 key ..."), async () => {
      try {
        const record = await DesktopApi.cryptoGeneratePgp(accountId, name, email);
        const fp = String(record?.fingerprint ?? "").slice(0, 12);
        showToast(de(`OpenPGP-Schlüsselpaar für ${record?.email} erstellt (${fp}).`, `OpenPGP keypair created for ${record?.email} (${fp}).`));
        return true;
      } catch (error) {
        showToast(de(`Fehler: ${errorText(error)}`, `Error: ${errorText(error)}`));
        return false;
      }
    });
  });

  byId(host, "formImportSmimeP12").addEventListener("submit", (event) => {
    event.preventDefault();
    const pass = byId(host, "smimeP12Pass");
    busy(host, byId(host, "btnPickP12"), null, async () => {
      try {
        const record = await DesktopApi.pickAndImportSmimeP12(importAccount(), pass.value);
        if (record === null || record === undefined) return false;
        pass.value = "";
        const who = record.email || record.displayName;
        showToast(de(`S/MIME-Zertifikat für ${who} importiert.`, `S/MIME certificate imported for ${who}.`));
        return true;
      } catch (error) {
        showToast(de(`S/MIME Import fehlgeschlagen: ${errorText(error)}`, `S/MIME import failed: ${errorText(error)}`));
        return false;
      }
    });
  });

  byId(host, "formWkdLookup").addEventListener("submit", (event) => {
    event.preventDefault();
    const email = byId(host, "wkdEmailInput").value.trim();
    if (email === "") return;
    busy(host, byId(host, "btnWkdLookup"), de("Suche ...", "Searching ..."), async () => {
      try {
        await DesktopApi.cryptoLookupWkd(email);
        showToast(de(`OpenPGP-Schlüssel für ${email} gefunden und gespeichert.`, `OpenPGP key for ${email} found and saved.`));
        return true;
      } catch (error) {
        showToast(errorText(error));
        return false;
      }
    });
  });

  byId(host, "formImportArmored").addEventListener("submit", (event) => {
    event.preventDefault();
    const area = byId(host, "cryptoPasteMaterial");
    const material = area.value.trim();
    if (material === "") return;
    busy(host, byId(host, "btnImportPaste"), null, async () => {
      const kind = pastedMaterialKind(material);
      if (kind === null) {
        showToast(de("Format nicht erkannt. Bitte OpenPGP (.asc) oder X.509 PEM einfügen.", "Format not recognized. Please paste OpenPGP (.asc) or X.509 PEM."));
        return false;
      }
      try {
        if (kind === "openpgp") {
          const record = await DesktopApi.cryptoImportPgp(importAccount(), material, null);
          const who = record?.email || record?.displayName;
          showToast(
            record?.isOwn === true
              ? de(`OpenPGP-Schlüssel (eigener) für ${who} importiert.`, `OpenPGP key (personal) imported for ${who}.`)
              : de(`OpenPGP-Schlüssel (Kontakt) für ${who} importiert.`, `OpenPGP key (contact) imported for ${who}.`),
          );
        } else {
          const record = await DesktopApi.cryptoImportSmimeCert(null, material);
          const who = record?.email || record?.displayName;
          showToast(de(`S/MIME-Zertifikat für ${who} importiert.`, `S/MIME certificate imported for ${who}.`));
        }
        area.value = "";
        return true;
      } catch (error) {
        showToast(de(`Import fehlgeschlagen: ${errorText(error)}`, `Import failed: ${errorText(error)}`));
        return false;
      }
    });
  });

  host.querySelector(".bv-crypto-section").addEventListener("click", (event) => {
    const copy = event.target.closest("[data-copy-pub]");
    if (copy) return copyPublicKey(keys.find((k) => String(k.id) === copy.dataset.copyPub));
    const def = event.target.closest("[data-def-key]");
    if (def) return keyAction(host, def, () => DesktopApi.cryptoSetDefaultKey(def.dataset.defKey), de("Standard-Schlüssel aktualisiert.", "Default key updated."));
    const del = event.target.closest("[data-del-key]");
    if (del) {
      if (!window.confirm(de("Diesen Schlüssel wirklich dauerhaft aus dem lokalen Schlüsselbund entfernen?", "Permanently remove this key from your local keyring?")))
        return;
      return keyAction(host, del, () => DesktopApi.cryptoDeleteKey(del.dataset.delKey), de("Schlüssel entfernt.", "Key removed."));
    }
  });
}

async function copyPublicKey(key) {
  if (!key) return;
  try {
    await navigator.clipboard.writeText(String(key.publicMaterial ?? ""));
    showToast(de("Öffentlicher Schlüssel in die Zwischenablage kopiert.", "Public key copied to clipboard."));
  } catch {
    showToast(de("Kopieren in die Zwischenablage fehlgeschlagen.", "Failed to copy to clipboard."));
  }
}

function keyAction(host, button, call, done) {
  return busy(host, button, null, async () => {
    try {
      await call();
      showToast(done);
      return true;
    } catch (error) {
      showToast(de(`Fehler: ${errorText(error)}`, `Error: ${errorText(error)}`));
      return false;
    }
  });
}
