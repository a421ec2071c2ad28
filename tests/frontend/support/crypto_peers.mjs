// gpg and openssl as independent peers of the crypto views: a throw-away GNUPGHOME with
// keys made by gpg, and a test CA with user certificates and PKCS#12 files made by
// openssl. Everything lives in one temporary folder, removed by close().
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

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
    close: () => rmSync(dir, { recursive: true, force: true }),
  };
}
