// A Dovecot IMAP server on 127.0.0.1 for the front-end tests: its own throw-away CA
// (the core trusts it through SSL_CERT_FILE pointed at `caFile`, the system's CAs plus
// this one, so that other TLS peers stay trusted as usual), one user, mail in Maildir under the
// test's folder, and a small IMAP client that sets up and inspects the mailbox.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import tls from "node:tls";
import { pathToFileURL } from "node:url";

const SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt";

export const IMAP_USER = { name: "Alice", email: "alice@example.test", password: "alice-secret" };
export const SECOND_IMAP_USER = { name: "Bob", email: "bob@example.test", password: "bob-secret" };

export const freePort = () =>
  new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

function makeCa(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=Front-end Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  writeFileSync(path.join(dir, "server.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30", "-out", "server.crt", "-extfile", "server.ext");
  execFileSync("sh", ["-c", "cat server.crt ca.crt > server-chain.crt"], { cwd: dir });
  execFileSync("sh", ["-c", `cat ${SYSTEM_CAS} ca.crt > trust-bundle.crt`], { cwd: dir });
}

const config = (dir, port) => `instance_name = brivant-frontend-${port}
base_dir = ${dir}/run
state_dir = ${dir}/state
log_path = ${dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
default_internal_user = dovecot
default_login_user = dovenull
ssl = required
ssl_cert = <${dir}/server-chain.crt
ssl_key = <${dir}/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u ${dir}/users
}
userdb {
  driver = passwd-file
  args = username_format=%u ${dir}/users
}
mail_location = maildir:~/Maildir:LAYOUT=fs
protocol imap {
  mail_max_userip_connections = 100
}
namespace inbox {
  inbox = yes
  separator = /
  prefix =
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = ${port}
    ssl = yes
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
`;

// One IMAP session: `command(text)` sends a tagged command and answers its untagged
// lines; `append(mailbox, message, flags)` stores a message.
async function imapSession(port, ca, user = IMAP_USER) {
  const socket = tls.connect({ host: "127.0.0.1", port, ca, servername: "localhost" });
  let buffer = "";
  let failure = null;
  let wake = () => {};
  socket.setEncoding("utf8");
  socket.on("data", (chunk) => {
    buffer += chunk;
    wake();
  });
  socket.on("error", (err) => {
    failure = err;
    wake();
  });
  // Resolves with the buffer once `done(lines)` holds for its complete lines.
  const until = (done) =>
    new Promise((resolve, reject) => {
      wake = () => {
        if (failure) return reject(failure);
        const lines = buffer.split("\r\n").slice(0, -1);
        if (done(lines)) resolve(lines);
      };
      wake();
    });
  await until((lines) => lines.length > 0);
  buffer = "";
  let n = 0;
  const command = async (text, literal) => {
    const tag = `t${++n}`;
    socket.write(`${tag} ${text}\r\n`);
    if (literal !== undefined) {
      await until((lines) => lines.some((l) => l.startsWith("+")));
      buffer = "";
      socket.write(literal + "\r\n");
    }
    const lines = await until((ls) => ls.some((l) => l.startsWith(`${tag} `)));
    buffer = "";
    const status = lines.find((l) => l.startsWith(`${tag} `));
    if (!status.startsWith(`${tag} OK`)) throw new Error(`${text.split(" ")[0]}: ${status}`);
    return lines.filter((l) => l.startsWith("* "));
  };
  await command(`LOGIN "${user.email}" "${user.password}"`);
  return {
    command,
    append: (mailbox, message, flags = "") => command(`APPEND "${mailbox}" (${flags}) {${Buffer.byteLength(message)}}`, message),
    close: () => socket.end(),
  };
}

// `users`: the mailboxes served; the first is the one `imap` and `accountInput` use unless told.
export async function startDovecot({ users = [IMAP_USER] } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "bv-dovecot-"));
  chmodSync(dir, 0o755);
  makeCa(dir);
  const nobody = execFileSync("id", ["-u", "nobody"]).toString().trim();
  const nogroup = execFileSync("id", ["-g", "nobody"]).toString().trim();
  mkdirSync(path.join(dir, "home"));
  chownSync(path.join(dir, "home"), Number(nobody), Number(nogroup));
  const line = (u) => `${u.email}:{PLAIN}${u.password}:${nobody}:${nogroup}::${dir}/home/${u.email.split("@")[0]}::`;
  writeFileSync(path.join(dir, "users"), users.map(line).join("\n") + "\n");
  const port = await freePort();
  writeFileSync(path.join(dir, "dovecot.conf"), config(dir, port));
  const proc = spawn("dovecot", ["-F", "-c", path.join(dir, "dovecot.conf")], { stdio: "ignore" });
  const ca = execFileSync("cat", [path.join(dir, "ca.crt")]).toString();
  for (let i = 0; ; i++) {
    try {
      const probe = await imapSession(port, ca);
      probe.close();
      break;
    } catch (err) {
      if (i > 100) throw new Error(`dovecot did not start: ${err}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  return {
    port,
    caFile: path.join(dir, "trust-bundle.crt"),
    // The server's key and chain (for 127.0.0.1), for another loopback TLS server.
    serverTls: () => ({ key: readFileSync(path.join(dir, "server.key")), cert: readFileSync(path.join(dir, "server-chain.crt")) }),
    // Runs `work(session)` in a fresh IMAP session of `user`.
    async imap(work, user = users[0]) {
      const session = await imapSession(port, ca, user);
      try {
        return await work(session);
      } finally {
        session.close();
      }
    },
    // The account input that the core's add_account takes for this server.
    accountInput: (user = users[0]) => ({
      kind: "imap_smtp",
      displayName: user.name,
      email: user.email,
      password: user.password,
      imapHost: "127.0.0.1",
      imapPort: port,
      imapTls: "tls",
      smtpHost: "127.0.0.1",
      smtpPort: 1,
      smtpTls: "tls",
    }),
    async close() {
      proc.kill("SIGTERM");
      await new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.once("exit", resolve)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Run as a program (the desktop screenshot test does), it prints the port, the CA file,
// the first user and, under `second`, the other as one JSON line and serves until its
// standard input closes.
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const server = await startDovecot({ users: [IMAP_USER, SECOND_IMAP_USER] });
  console.log(JSON.stringify({ port: server.port, caFile: server.caFile, ...IMAP_USER, second: SECOND_IMAP_USER }));
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.close();
    process.exit(0);
  });
}
