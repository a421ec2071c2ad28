// The SMTP submission sink of the tests (tests/peers/smtp_sink.py, run by the system's
// Python, which has aiosmtpd) on 127.0.0.1 with a certificate the core trusts: every
// accepted message lands in its folder.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { freePort } from "./dovecot.mjs";

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../peers/smtp_sink.py");

// `cert` and `key`: a server certificate for 127.0.0.1 (the Dovecot helper's will do).
export async function startSmtpSink({ cert, key, user }) {
  const dir = mkdtempSync(path.join(tmpdir(), "bv-smtp-"));
  const [starttls, tls, plain] = [await freePort(), await freePort(), await freePort()];
  const args = [script, "--dir", dir, "--starttls-port", starttls, "--tls-port", tls, "--plain-port", plain, "--cert", cert, "--key", key, "--user", `${user.email}:${user.password}`];
  const proc = spawn("/usr/bin/python3", args.map(String), { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).on("line", (line) => line.trim() === "READY" && resolve());
    proc.once("exit", (code) => reject(new Error(`smtp sink ended with ${code}`)));
  });
  return {
    tlsPort: tls,
    // The envelopes of the accepted messages.
    envelopes() {
      try {
        return readFileSync(path.join(dir, "envelopes.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
    async close() {
      proc.kill("SIGTERM");
      await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.once("exit", resolve)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
