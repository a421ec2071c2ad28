// A stand-in for the collaboration server on 127.0.0.1, driven by a route table.
// POST /api/auth/login answers a token (or asks for a one-time code for users marked
// so); the lists that a server account's synchronisation reads answer empty unless a
// test routes them; every other request needs the bearer token and is answered from
// the test's table, else 404 with a JSON `message`. Every request is recorded. With
// `tls` (PEM `key` and `cert`) it answers HTTPS. Paths the chat and team-inbox models know
// (`server.chat`, `server.teamInbox`) are answered from their state; a route answer with `until` (a promise) waits for it.
import http from "node:http";
import https from "node:https";

import { createChatModel } from "./chat_model.mjs";
import { createTeamInboxModel } from "./team_inbox_model.mjs";

// What synchronising a server account reads; empty unless a test routes it.
const SYNC_DEFAULTS = new Map([
  ["GET /api/mail/folders", []],
  ["GET /api/mail/calendar/events", []],
  ["GET /api/mail/contacts", []],
  ["GET /api/mail/tasks", []],
  ["GET /api/mail/notes", []],
]);

const routeKey = (method, path, query = "") => `${method.toUpperCase()} ${path}${query ? "?" + query : ""}`;

export async function startCollabServer({ users = [{ email: "anna@example.org", password: "secret" }], tls } = {}) {
  const routes = new Map();
  const requests = [];
  const tokens = new Set();
  let issued = 0;
  let port = 0;
  const chat = createChatModel({ user: users[0], host: () => `127.0.0.1:${port}` });
  const teamInbox = createTeamInboxModel();

  const send = (res, status, answer) => {
    if (answer?.bytes !== undefined) {
      res.writeHead(status, { "Content-Type": answer.contentType ?? "application/octet-stream" });
      res.end(Buffer.from(answer.bytes));
      return;
    }
    const body = answer === undefined ? "" : JSON.stringify(answer);
    res.writeHead(status, body ? { "Content-Type": "application/json" } : {});
    res.end(body);
  };

  const login = (res, body) => {
    let input = {};
    try {
      input = JSON.parse(body.toString("utf8"));
    } catch {
      return send(res, 400, { message: "malformed login" });
    }
    const user = users.find((u) => u.email === input.email && u.password === input.password);
    if (!user) return send(res, 401, { message: "Invalid credentials" });
    if (user.totpCode && !input.totpCode) return send(res, 200, { requiresTotp: true });
    if (user.totpCode && input.totpCode !== user.totpCode) return send(res, 401, { message: "Invalid code" });
    const token = `tok-${++issued}`;
    tokens.add(token);
    return send(res, 200, { token });
  };

  const handle = (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, "http://127.0.0.1");
      const query = url.search.slice(1);
      const text = body.toString("utf8");
      let json;
      try {
        json = text ? JSON.parse(text) : undefined;
      } catch {
        json = undefined;
      }
      requests.push({ method: req.method, path: url.pathname, query, headers: req.headers, body: text, json });

      if (req.method === "POST" && url.pathname === "/api/auth/login") return login(res, body);
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
      if (!bearer || !tokens.has(bearer[1])) return send(res, 401, { message: "Unauthorized" });
      const routed = routes.get(routeKey(req.method, url.pathname, query)) ?? routes.get(routeKey(req.method, url.pathname));
      if (routed) {
        const answer = () => send(res, routed.status ?? 200, routed.json ?? (routed.bytes ? routed : undefined));
        return routed.until ? routed.until.then(answer) : answer();
      }
      const asked = { method: req.method, path: url.pathname, query, json, bytes: body, contentType: req.headers["content-type"] };
      const modelled = chat.handle(asked) ?? teamInbox.handle(asked);
      if (modelled) return send(res, modelled.status, modelled.json ?? modelled);
      const fallback = SYNC_DEFAULTS.get(routeKey(req.method, url.pathname));
      if (fallback !== undefined) return send(res, 200, fallback);
      return send(res, 404, { message: `no route for ${req.method} ${url.pathname}` });
    });
  };
  const server = tls ? https.createServer(tls, handle) : http.createServer(handle);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;

  return {
    url: `${tls ? "https" : "http"}://127.0.0.1:${port}`,
    // The add_account input of a server account for the first user.
    accountInput: () => ({ kind: "brivant", displayName: "Anna", email: users[0].email, password: users[0].password, serverUrl: `${tls ? "https" : "http"}://127.0.0.1:${port}` }),
    requests,
    chat,
    teamInbox,
    // answer: {status, json} or {status, bytes, contentType}; a query in `path` narrows the route.
    route(method, path, answer) {
      const [bare, query] = path.split("?");
      routes.set(routeKey(method, bare, query), answer);
    },
    unroute(method, path) {
      const [bare, query] = path.split("?");
      routes.delete(routeKey(method, bare, query));
    },
    requestsTo(method, path) {
      return requests.filter((r) => r.method === method && r.path === path);
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
