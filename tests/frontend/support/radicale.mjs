// Radicale on 127.0.0.1 from a throw-away folder, for CalDAV write-through tests: one user
// whose login is the IMAP test user's address, and a calendar collection made for it.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

import { freePort } from "./dovecot.mjs";

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => socket.end(() => resolve(true)));
    socket.once("error", () => resolve(false));
  });

export async function startRadicale({ user, password }) {
  const dir = mkdtempSync(path.join(tmpdir(), "bv-radicale-"));
  writeFileSync(path.join(dir, "users"), `${user}:${password}\n`);
  const port = await freePort();
  writeFileSync(
    path.join(dir, "config"),
    `[server]\nhosts = 127.0.0.1:${port}\n[auth]\ntype = htpasswd\nhtpasswd_filename = ${dir}/users\nhtpasswd_encryption = plain\ndelay = 0\n` +
      `[rights]\ntype = owner_only\n[storage]\nfilesystem_folder = ${dir}/collections\n[web]\ntype = none\n[logging]\nlevel = warning\n`,
  );
  const proc = spawn("radicale", ["-C", path.join(dir, "config")], { stdio: "ignore" });
  let ended = false;
  proc.once("exit", () => (ended = true));
  for (let i = 0; !(await accepts(port)); i++) {
    if (ended || i > 400) throw new Error("radicale did not start");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const base = `http://127.0.0.1:${port}`;
  const authorization = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
  const send = async (method, url, body, headers = {}) => {
    const response = await fetch(new URL(url, base), { method, headers: { Authorization: authorization, ...headers }, body });
    return { status: response.status, text: await response.text() };
  };
  // In the form the server's own answers name it: the "@" of an address login escaped.
  const calendarUrl = `${base}/${encodeURIComponent(user)}/calendar/`;
  const made = await send(
    "MKCALENDAR",
    calendarUrl,
    '<?xml version="1.0" encoding="utf-8"?><c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>Arbeit</d:displayname></d:prop></d:set></c:mkcalendar>',
    { "Content-Type": "application/xml" },
  );
  if (made.status !== 201) throw new Error(`MKCALENDAR answered ${made.status}`);
  return {
    calendarUrl,
    send,
    // Every event of the calendar as the server holds it: calendar-query without a filter.
    report: async () =>
      (
        await send(
          "REPORT",
          calendarUrl,
          '<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>',
          { Depth: "1", "Content-Type": "application/xml" },
        )
      ).text,
    async close() {
      if (!ended) {
        proc.kill("SIGTERM");
        await new Promise((resolve) => proc.once("exit", resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
