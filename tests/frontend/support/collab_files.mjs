// The collaboration server fake's cloud files, online office and Secure Share, kept per
// server: four spaces (one read-only) with a small folder tree of real bytes, trash,
// versions, shares, links, transfers. `handle` answers what it knows and leaves the rest
// (undefined) to the server's route table and defaults.
const MODIFIED = "2026-03-02T09:30:00Z";

const normal = (path) => `/${String(path ?? "").split("/").filter(Boolean).join("/")}`;
const parentOf = (path) => normal(normal(path).split("/").slice(0, -1).join("/"));
const nameOf = (path) => normal(path).split("/").pop();

const TYPES = { pdf: "application/pdf", txt: "text/plain", md: "text/markdown", png: "image/png", json: "application/json", docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" };
const typeOf = (name) => TYPES[String(name).split(".").pop().toLowerCase()] ?? "application/octet-stream";

export function createFilesModel({ host = "127.0.0.1", port = 0 } = {}) {
  const spaces = [
    { id: "sp-personal", name: "Meine Dateien", kind: "personal", rootPath: "/" },
    { id: "sp-team", name: "Marketing", kind: "team", rootPath: "/" },
    { id: "sp-shared", name: "Von Ben", kind: "shared", rootPath: "/", readOnly: true },
    { id: "sp-external", name: "Archiv-S3", kind: "external", providerBadge: "S3", rootPath: "/" },
  ];
  // space id → Map(path → entry); an entry is {folder: true} or {bytes, contentType, modifiedBy}.
  const trees = new Map(spaces.map((s) => [s.id, new Map([["/", { folder: true }]])]));
  const trash = new Map(spaces.map((s) => [s.id, []]));
  const versions = new Map();
  const shares = [];
  const transfers = [];
  let usage = { usedBytes: 3_221_225_472, quotaBytes: 10_737_418_240 };
  let office = { enabled: true };
  let nextId = 1;

  const tree = (space) => trees.get(space);
  const put = (space, path, entry) => {
    const t = tree(space);
    for (let p = parentOf(path); !t.has(p); p = parentOf(p)) t.set(p, { folder: true });
    t.set(normal(path), { modifiedUtc: MODIFIED, ...entry });
  };
  const addFile = (space, path, content, extra = {}) => put(space, path, { bytes: Buffer.from(content), contentType: typeOf(path), ...extra });

  // The starting tree.
  put("sp-personal", "/Projekte", { folder: true });
  put("sp-personal", "/Archiv", { folder: true });
  addFile("sp-personal", "/Angebot.pdf", "%PDF-1.4 offer", { modifiedBy: "anna@example.org", shared: true });
  addFile("sp-personal", "/notizen.txt", "Hallo aus den Notizen\n");
  addFile("sp-personal", "/Bericht.docx", "PK docx bytes");
  addFile("sp-personal", "/Projekte/plan.md", "# Plan\n");
  versions.set("sp-personal:/notizen.txt", [{ id: "v1", versionNo: 1, size: 12, createdUtc: MODIFIED, createdBy: "anna@example.org", bytes: Buffer.from("alte Notiz\n") }]);
  addFile("sp-shared", "/Handbuch.pdf", "%PDF-1.4 manual");
  addFile("sp-shared", "/Vorlage.docx", "PK template");

  const ok = (json = { ok: true }) => ({ status: 200, json });
  const fail = (status, message) => ({ status, json: { message } });
  const knownSpace = (id) => trees.has(id);

  function itemOf(space, path, entry) {
    return {
      name: nameOf(path),
      path,
      isFolder: entry.folder === true,
      size: entry.folder ? 0 : entry.bytes.length,
      contentType: entry.folder ? "" : entry.contentType,
      modifiedUtc: entry.modifiedUtc ?? MODIFIED,
      modifiedBy: entry.modifiedBy ?? "",
      shared: entry.shared === true || shares.some((s) => s.space === space && s.path === path),
    };
  }

  function listing(space, path) {
    const at = normal(path);
    const t = tree(space);
    if (!t.get(at)?.folder) return fail(404, "Ordner nicht gefunden");
    const items = [];
    for (const [p, entry] of t) if (p !== "/" && parentOf(p) === at) items.push(itemOf(space, p, entry));
    return ok({ path: at, items });
  }

  function removeTree(space, path) {
    const t = tree(space);
    const at = normal(path);
    const moved = [...t].filter(([p]) => p === at || p.startsWith(`${at}/`));
    for (const [p] of moved) t.delete(p);
    return moved;
  }

  function relocate(space, from, to, keep) {
    const t = tree(space);
    const source = normal(from);
    if (!t.has(source)) return fail(404, "Quelle nicht gefunden");
    // Into a folder that exists, else to the path itself.
    const target = t.get(normal(to))?.folder ? normal(`${to}/${nameOf(source)}`) : normal(to);
    const entries = [...t].filter(([p]) => p === source || p.startsWith(`${source}/`));
    if (!keep) removeTree(space, source);
    for (const [p, entry] of entries) put(space, target + p.slice(source.length), { ...entry });
    return ok();
  }

  const handlers = {
    "GET /api/files/spaces": () => ok({ spaces, usage }),
    "GET /api/files/list": ({ q }) => (knownSpace(q.space) ? listing(q.space, q.path) : fail(404, "Bereich nicht gefunden")),
    "GET /api/files/trash": ({ q }) => ok({ items: (trash.get(q.space) ?? []).map(({ entries, ...t }) => t) }),
    "POST /api/files/trash/restore": ({ b }) => {
      const list = trash.get(b.space) ?? [];
      const at = list.findIndex((t) => t.trashId === b.trashId);
      if (at < 0) return fail(404, "Nicht im Papierkorb");
      const [entry] = list.splice(at, 1);
      for (const [p, e] of entry.entries) put(b.space, p, e);
      return ok();
    },
    "POST /api/files/trash/purge": ({ b }) => {
      const list = trash.get(b.space) ?? [];
      const at = list.findIndex((t) => t.trashId === b.trashId);
      if (at < 0) return fail(404, "Nicht im Papierkorb");
      list.splice(at, 1);
      return ok();
    },
    "GET /api/files/versions": ({ q }) => ok({ versions: (versions.get(`${q.space}:${normal(q.path)}`) ?? []).map(({ bytes, ...v }) => ({ ...v, size: bytes.length })) }),
    "POST /api/files/versions/restore": ({ b }) => {
      const version = (versions.get(`${b.space}:${normal(b.path)}`) ?? []).find((v) => v.id === b.versionId);
      if (!version) return fail(404, "Version nicht gefunden");
      addFile(b.space, b.path, version.bytes);
      return ok();
    },
    "POST /api/files/folder": ({ b }) => {
      if (!knownSpace(b.space) || spaces.find((s) => s.id === b.space)?.readOnly) return fail(403, "Nur Lesen");
      if (tree(b.space).has(normal(b.path))) return fail(409, "Existiert bereits");
      put(b.space, b.path, { folder: true });
      return ok();
    },
    "POST /api/files/mkdir": ({ b }) => {
      if (!knownSpace(b.space)) return fail(404, "Bereich nicht gefunden");
      if (!tree(b.space).has(normal(b.path))) put(b.space, b.path, { folder: true });
      return ok();
    },
    "POST /api/files/rename": ({ b }) => relocate(b.space, b.path, `${parentOf(b.path)}/${b.newName}`, false),
    "POST /api/files/move": ({ b }) => relocate(b.space, b.from, b.to, false),
    "POST /api/files/copy": ({ b }) => relocate(b.space, b.from, b.to, true),
    "POST /api/files/delete": ({ b }) => {
      for (const path of b.paths ?? []) {
        const entries = removeTree(b.space, path);
        if (entries.length === 0) return fail(404, "Nicht gefunden");
        const size = entries.reduce((sum, [, e]) => sum + (e.bytes?.length ?? 0), 0);
        trash.get(b.space).push({ trashId: `t${nextId++}`, name: nameOf(path), originalPath: normal(path), size, entries });
      }
      return ok();
    },
    "GET /api/files/shares": ({ q }) => ok({ shares: shares.filter((s) => s.space === q.space && s.path === normal(q.path)) }),
    "PUT /api/files/shares": ({ b }) => {
      const share = { id: `sh${nextId++}`, space: b.space, path: normal(b.path), granteeEmail: b.granteeEmail, role: b.access };
      shares.push(share);
      return ok({ share });
    },
    "POST /api/files/link": ({ b }) => ok({ url: `https://${host}:${port}/s/${nextId++}`, ...(b.password ? { passwordUsed: b.password } : { generatedPassword: "Gen-Pass-42" }) }),
    "GET /api/files/download": ({ q }) => {
      const entry = tree(q.space)?.get(normal(q.path));
      if (!entry || entry.folder) return fail(404, "Datei nicht gefunden");
      return { status: 200, bytes: entry.bytes, contentType: entry.contentType };
    },
    "PUT /api/files/content": ({ q, raw, headers }) => {
      if (!knownSpace(q.space)) return fail(404, "Bereich nicht gefunden");
      addFile(q.space, q.path, raw, { contentType: headers["content-type"] ?? "application/octet-stream" });
      return ok({ path: normal(q.path), size: raw.length });
    },
    "GET /api/mail/wopi/status": () => ok(office),
    "POST /api/mail/wopi/session/file": ({ b }) => ok({ editorUrl: `https://${host}:${port}/office/edit?space=${encodeURIComponent(b.space)}&path=${encodeURIComponent(b.path)}&mode=${b.mode}` }),
    "GET /api/mail/secureshare/transfers": () => ok({ transfers }),
    "POST /api/mail/secureshare/transfers": ({ b }) => {
      const id = `tr${nextId++}`;
      const transfer = {
        id,
        subject: b.subject,
        mode: b.mode,
        isRevoked: false,
        recipients: b.recipients ?? [],
        expiresAtUtc: new Date(Date.UTC(2026, 3, 1 + Number(b.expiryDays || 0))).toISOString(),
        downloadCount: 0,
        portalUrl: `https://${host}:${port}/secure/${id}`,
      };
      transfers.push(transfer);
      return ok({ transfer, ...(b.password ? { passwordUsed: b.password } : { generatedPassword: "SS-Gen-7" }) });
    },
  };

  // Paths with an id in them.
  const patterned = [
    [/^DELETE \/api\/files\/shares\/([^/]+)$/, (m) => {
      const at = shares.findIndex((s) => s.id === decodeURIComponent(m[1]));
      if (at < 0) return fail(404, "Freigabe nicht gefunden");
      shares.splice(at, 1);
      return ok();
    }],
    [/^DELETE \/api\/mail\/secureshare\/transfers\/([^/]+)$/, (m) => {
      const transfer = transfers.find((t) => t.id === decodeURIComponent(m[1]));
      if (!transfer) return fail(404, "Transfer nicht gefunden");
      transfer.isRevoked = true;
      return ok();
    }],
    [/^GET \/api\/mail\/secureshare\/transfers\/([^/]+)\/audit-pdf$/, (m) => ({ status: 200, bytes: Buffer.from(`%PDF-1.4 audit ${decodeURIComponent(m[1])}`), contentType: "application/pdf" })],
  ];

  return {
    spaces,
    trees,
    transfers,
    shares,
    handle(request) {
      const q = Object.fromEntries(new URLSearchParams(request.query));
      const input = { q, b: request.json ?? {}, raw: request.raw, headers: request.headers };
      const direct = handlers[`${request.method} ${request.path}`];
      if (direct) return direct(input);
      for (const [pattern, handler] of patterned) {
        const match = pattern.exec(`${request.method} ${request.path}`);
        if (match) return handler(match, input);
      }
      return undefined;
    },
    file: (space, path) => tree(space)?.get(normal(path)),
    addFile,
    // n files in `path`, for the benchmarks and the large-folder tests.
    seedFolder(space, path, n) {
      put(space, path, { folder: true });
      for (let i = 0; i < n; i++) addFile(space, `${normal(path)}/datei-${String(i).padStart(5, "0")}.txt`, `file ${i}`);
    },
    setUsage: (value) => (usage = value),
    setOffice: (value) => (office = value),
    removeSpace(kind) {
      const at = spaces.findIndex((s) => s.kind === kind);
      if (at >= 0) spaces.splice(at, 1);
    },
  };
}
