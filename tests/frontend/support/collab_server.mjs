// A stand-in for the collaboration server on 127.0.0.1, driven by a route table.
// POST /api/auth/login answers a token (or asks for a one-time code for users marked
// so); the lists that a server account's synchronisation reads answer empty unless a
// test routes them; every other request needs the bearer token and is answered from
// the test's table (fixed answers, or functions of the request such as the mail search),
// then by the own-settings model, then (with `models`) from the stateful files and
// planning models, else 404 with a JSON `message`. A route's `wait` or `until` promise
// holds its answer back until it settles. Every request is recorded. With `tls` (PEM `key` and `cert`) it answers HTTPS.
import http from "node:http";
import https from "node:https";

import { createFilesModel } from "./collab_files.mjs";
import { createPlanningModel } from "./collab_planning.mjs";
import { createSettingsModel } from "./settings_model.mjs";

// What synchronising a server account reads; empty unless a test routes it.
const SYNC_DEFAULTS = new Map([
  ["GET /api/mail/folders", []],
  ["GET /api/mail/calendar/events", []],
  ["GET /api/mail/contacts", []],
  ["GET /api/mail/tasks", []],
  ["GET /api/mail/notes", []],
  ["GET /api/mail/chat/channels", { channels: [] }],
]);

const routeKey = (method, path, query = "") => `${method.toUpperCase()} ${path}${query ? "?" + query : ""}`;

export async function startCollabServer({ users = [{ email: "anna@example.org", password: "secret" }], tls, models = false } = {}) {
  const routes = new Map();
  const requests = [];
  const tokens = new Set();
  let issued = 0;
  let files = null;
  let planning = null;
  const settings = createSettingsModel();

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
      const modelAnswer = () => {
        const request = { method: req.method, path: url.pathname, query, json, raw: body, headers: req.headers };
        const modelled = files?.handle(request) ?? planning?.handle(request);
        if (modelled) return send(res, modelled.status, modelled.json ?? modelled);
        return send(res, 404, { message: `no route for ${req.method} ${url.pathname}` });
      };
      let routed = routes.get(routeKey(req.method, url.pathname, query)) ?? routes.get(routeKey(req.method, url.pathname));
      if (typeof routed === "function") routed = routed(requests.at(-1), url.searchParams);
      if (routed?.then) return routed.then((answer) => send(res, answer.status ?? 200, answer.json ?? (answer.bytes ? answer : undefined)));
      if (routed) {
        const answer = () => send(res, routed.status ?? 200, routed.json ?? (routed.bytes ? routed : undefined));
        if (routed.until) return routed.until.then(answer);
        if (routed.wait) return void routed.wait.then(() => (routed.json || routed.bytes || routed.status ? answer() : modelAnswer()));
        return answer();
      }
      const modelled = settings.handle(req.method, url.pathname, json);
      if (modelled) return send(res, modelled.status, modelled.json ?? modelled);
      const fallback = SYNC_DEFAULTS.get(routeKey(req.method, url.pathname));
      if (fallback !== undefined) return send(res, 200, fallback);
      return modelAnswer();
    });
  };
  const server = tls ? https.createServer(tls, handle) : http.createServer(handle);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  if (models) {
    files = createFilesModel({ port });
    planning = createPlanningModel({ port });
  }

  return {
    url: `${tls ? "https" : "http"}://127.0.0.1:${port}`,
    // The add_account input of a server account for the first user.
    accountInput: () => ({ kind: "brivant", displayName: "Anna", email: users[0].email, password: users[0].password, serverUrl: `${tls ? "https" : "http"}://127.0.0.1:${port}` }),
    requests,
    // The models (with `models`); `resetModels` starts them afresh.
    get files() {
      return files;
    },
    get planning() {
      return planning;
    },
    resetModels() {
      files = createFilesModel({ port });
      planning = createPlanningModel({ port });
    },
    // The stateful own-settings model (settings_model.mjs); the route table wins over it.
    settings,
    // answer: {status, json} or {status, bytes, contentType}, optionally with `until` (a
    // promise: the answer is sent once it settles) or `wait` (the same; without status,
    // json or bytes the files or planning model answers then), or a
    // function of the request record and its query parameters that gives one (or a promise
    // of one, to hold the answer back); a query in `path` narrows the route.
    route(method, path, answer) {
      const [bare, query] = path.split("?");
      routes.set(routeKey(method, bare, query), answer);
    },
    // GET /api/mail/search over `messages` (REST message records): q, subject, from and to
    // as case-blind substrings, the flags as "true".
    routeMailSearch(messages) {
      const has = (value, part) => String(value ?? "").toLowerCase().includes(String(part).toLowerCase());
      routes.set(routeKey("GET", "/api/mail/search"), (request, params) => {
        const q = params.get("q");
        const items = messages.filter(
          (m) =>
            (!q || has(m.subject, q) || has(m.snippet, q)) &&
            (!params.get("subject") || has(m.subject, params.get("subject"))) &&
            (!params.get("from") || has(`${m.fromName ?? ""} ${m.from ?? ""}`, params.get("from"))) &&
            (!params.get("to") || has(m.to, params.get("to"))) &&
            (params.get("unreadOnly") !== "true" || m.seen === false) &&
            (params.get("flaggedOnly") !== "true" || m.flagged === true) &&
            (params.get("hasAttachments") !== "true" || m.hasAttachments === true),
        );
        return { json: { items } };
      });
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
