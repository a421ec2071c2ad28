// gpg and openssl as independent peers of the crypto views: a throw-away GNUPGHOME with
// keys made by gpg, and a test CA with user certificates and PKCS#12 files made by
// openssl. Everything lives in one temporary folder, removed by close().
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

let sequence = 0;
const headers = ({ from, to, subject }) =>
  `From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nMessage-ID: <crypto-${process.pid}-${++sequence}@example.test>\r\n` +
  `Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n`;

export function cryptoPeers() {
  const dir = mkdtempSync(path.join(tmpdir(), "bv-crypto-peers-"));
  const home = path.join(dir, "gnupg");
  execFileSync("mkdir", ["-m", "700", home]);
  const gpg = (args, input) =>
    execFileSync("gpg", ["--homedir", home, "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "", ...args], {
      input,
      stdio: ["pipe", "pipe", "pipe"],
    }).toString();
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] }).toString();
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=Test Mail CA");
  let serial = 1;

  return {
    dir,
    gpg,
    // A new Ed25519 key of gpg for `email` (no passphrase); answers its fingerprint.
    gpgKey(name, email) {
      gpg(["--quick-gen-key", `${name} <${email}>`, "ed25519", "sign,cert", "1y"]);
      const fpr = gpg(["--with-colons", "--list-keys", email])
        .split("\n")
        .find((line) => line.startsWith("fpr:"))
        .split(":")[9];
      gpg(["--quick-add-key", fpr, "cv25519", "encr", "1y"]);
      return fpr;
    },
    gpgPublic: (email) => gpg(["--armor", "--export", email]),
    gpgSecret: (email) => gpg(["--armor", "--export-secret-keys", email]),
    // The primary fingerprints gpg reads in `armored` (nothing is imported).
    gpgImportFingerprints(armored) {
      const out = execFileSync("gpg", ["--homedir", home, "--batch", "--with-colons", "--import-options", "show-only", "--import"], {
        input: armored,
        stdio: ["pipe", "pipe", "pipe"],
      }).toString();
      // A key's first fingerprint line follows its "pub" line; subkeys' follow "sub".
      const lines = out.split("\n");
      return lines.flatMap((line, i) => (line.startsWith("fpr:") && lines[i - 1]?.startsWith("pub:") ? [line.split(":")[9]] : []));
    },
    // A certificate for `email` issued by the test CA: { pem, keyFile, certFile, p12File(pass) }.
    userCert(name, email) {
      const base = `user${serial}`;
      writeFileSync(path.join(dir, `${base}.ext`), `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\nsubjectAltName=email:${email}\n`);
      openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", `${base}.key`, "-out", `${base}.csr`, "-subj", `/CN=${name}/emailAddress=${email}`);
      openssl("x509", "-req", "-in", `${base}.csr`, "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", String(serial++), "-days", "365", "-out", `${base}.crt`, "-extfile", `${base}.ext`);
      return {
        pem: readFileSync(path.join(dir, `${base}.crt`), "utf8"),
        keyFile: path.join(dir, `${base}.key`),
        certFile: path.join(dir, `${base}.crt`),
        p12File(passphrase) {
          const file = path.join(dir, `${base}.p12`);
          openssl("pkcs12", "-export", "-inkey", `${base}.key`, "-in", `${base}.crt`, "-certfile", "ca.crt", "-passout", `pass:${passphrase}`, "-out", file);
          return file;
        },
      };
    },
    // Messages as gpg and openssl write them, each a whole RFC 5322 text with CRLF lines.
    pgpSignedMessage({ from, to, subject, body, tamper = false }) {
      const part = `Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n${body}\r\n`;
      const signature = gpg(["--armor", "--detach-sign", "--digest-algo", "SHA256", "--local-user", from], part).replace(/\r?\n/g, "\r\n");
      const shown = tamper ? part.replace(body, `${body} (altered)`) : part;
      return (
        headers({ from, to, subject }) +
        `Content-Type: multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; boundary="bv-sig"\r\n\r\n` +
        `--bv-sig\r\n${shown}\r\n--bv-sig\r\nContent-Type: application/pgp-signature; name="signature.asc"\r\n\r\n${signature}\r\n--bv-sig--\r\n`
      );
    },
    // Encrypted by gpg to the armoured public key `recipientKey` (imported first), and
    // signed inside by `from` when `sign` is set; `html` makes the body an HTML part.
    pgpEncryptedMessage({ from, to, subject, body, recipientKey, sign = false, html = false }) {
      gpg(["--import"], recipientKey);
      const part = `Content-Type: text/${html ? "html" : "plain"}; charset=utf-8\r\n\r\n${body}\r\n`;
      const signing = sign ? ["--sign", "--local-user", from] : [];
      const armored = gpg(["--armor", "--trust-model", "always", ...signing, "--encrypt", "--recipient", to], part).replace(/\r?\n/g, "\r\n");
      return (
        headers({ from, to, subject }) +
        `Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="bv-enc"\r\n\r\n` +
        `--bv-enc\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n` +
        `--bv-enc\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n\r\n${armored}\r\n--bv-enc--\r\n`
      );
    },
    // openssl's S/MIME: signed (`signer` from userCert) or enveloped with AES-256-CBC.
    smimeMessage({ from, to, subject, html, signer, recipientCertFile }) {
      const part = path.join(dir, `part${serial++}.txt`);
      writeFileSync(part, `Content-Type: text/html; charset=utf-8\r\n\r\n${html}\r\n`);
      const common = ["-from", from, "-to", to, "-subject", subject, "-in", part];
      const args = signer
        ? ["cms", "-sign", "-signer", signer.certFile, "-inkey", signer.keyFile, ...common]
        : ["cms", "-encrypt", "-aes-256-cbc", ...common, recipientCertFile];
      const id = `Message-ID: <crypto-${process.pid}-${++sequence}@example.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n`;
      return id + openssl(...args).replace(/\r?\n/g, "\r\n");
    },
    close: () => rmSync(dir, { recursive: true, force: true }),
  };
}
