// The SMTP submission sink (tests/peers/smtp_sink.py) on 127.0.0.1 for the front-end
// tests, with Dovecot's server certificate; every accepted message is read back and
// parsed into its headers and its decoded text, HTML and attachment parts.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { freePort } from "./dovecot.mjs";

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../peers/smtp_sink.py");

const unfold = (head) => head.replace(/\r?\n[ \t]+/g, " ");

function parseHeaders(head) {
  const headers = {};
  for (const line of unfold(head).split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] ??= line.slice(colon + 1).trim();
  }
  return headers;
}

// RFC 2047 words (B and Q) in a header text.
function decodeWords(text) {
  return String(text ?? "").replace(/=\?([^?]+)\?([bqBQ])\?([^?]*)\?=(\s+(?==\?))?/g, (_, charset, kind, data) =>
    kind.toUpperCase() === "B"
      ? Buffer.from(data, "base64").toString("utf8")
      : Buffer.from(data.replace(/_/g, " ").replace(/=([0-9A-F]{2})/gi, (__, h) => String.fromCharCode(parseInt(h, 16))), "latin1").toString("utf8"),
  );
}

function decodeBody(body, encoding) {
  const kind = String(encoding ?? "").toLowerCase();
  if (kind === "base64") return Buffer.from(body.replace(/\s+/g, ""), "base64");
  if (kind === "quoted-printable") {
    const bytes = body.replace(/=\r?\n/g, "").replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));
    return Buffer.from(bytes, "latin1");
  }
  return Buffer.from(body, "latin1");
}

// Walks the MIME tree; leaves land in `parts` with their type, name and bytes.
function walk(raw, parts) {
  const split = raw.search(/\r?\n\r?\n/);
  const head = split < 0 ? raw : raw.slice(0, split);
  const body = split < 0 ? "" : raw.slice(split).replace(/^\r?\n\r?\n/, "");
  const headers = parseHeaders(head);
  const type = headers["content-type"] ?? "text/plain";
  const boundary = /boundary="?([^";]+)"?/i.exec(type)?.[1];
  if (/^multipart\//i.test(type) && boundary) {
    const pieces = body.split(`--${boundary}`).slice(1);
    for (const piece of pieces) {
      if (piece.startsWith("--")) break;
      // The line break before a delimiter belongs to the delimiter.
      walk(piece.replace(/^\r?\n/, "").replace(/\r?\n$/, ""), parts);
    }
    return headers;
  }
  const name = /(?:file)?name\*?="?([^";]+)"?/i.exec(`${headers["content-disposition"] ?? ""};${type}`)?.[1];
  parts.push({
    type: type.split(";")[0].trim().toLowerCase(),
    disposition: (headers["content-disposition"] ?? "").split(";")[0].trim().toLowerCase(),
    name: name === undefined ? null : decodeWords(name),
    bytes: decodeBody(body, headers["content-transfer-encoding"]),
  });
  return headers;
}

export function parseMessage(raw) {
  const parts = [];
  const headers = walk(raw, parts);
  const text = parts.find((p) => p.type === "text/plain" && p.disposition !== "attachment");
  const html = parts.find((p) => p.type === "text/html" && p.disposition !== "attachment");
  return {
    headers,
    subject: decodeWords(headers.subject),
    to: decodeWords(headers.to),
    cc: decodeWords(headers.cc),
    text: text ? text.bytes.toString("utf8") : "",
    html: html ? html.bytes.toString("utf8") : "",
    attachments: parts.filter((p) => p !== text && p !== html && p.name !== null),
  };
}

// `caFile` is Dovecot's CA; its certificate and key lie beside it.
export async function startSmtpSink({ caFile, login, password }) {
  const dir = mkdtempSync(path.join(tmpdir(), "bv-smtp-"));
  const certDir = path.dirname(caFile);
  const [starttlsPort, tlsPort, plainPort] = [await freePort(), await freePort(), await freePort()];
  const proc = spawn(
    "/usr/bin/python3",
    [script, "--dir", dir, "--starttls-port", starttlsPort, "--tls-port", tlsPort, "--plain-port", plainPort,
      "--cert", path.join(certDir, "server-chain.crt"), "--key", path.join(certDir, "server.key"), "--user", `${login}:${password}`].map(String),
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).on("line", (line) => line.startsWith("READY") && resolve());
    proc.once("exit", (code) => reject(new Error(`smtp sink ended with ${code}`)));
  });
  return {
    tlsPort,
    // Every message received so far, in order, parsed.
    messages() {
      return readdirSync(dir)
        .filter((f) => f.endsWith(".eml"))
        .sort()
        .map((f) => parseMessage(readFileSync(path.join(dir, f), "latin1")));
    },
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
