// The team-inbox side of the stand-in collaboration server: shared mailboxes with their
// conversations (status, priority, assignee, SLA flag) and internal notes, kept per
// server. `handle` answers the paths it knows and undefined for the rest.
const BASE = "/api/mail/team-inbox";

export function createTeamInboxModel() {
  let counter = 0;
  const model = { mailboxes: [], threads: [] };
  const ok = (json = { ok: true }) => ({ status: 200, json });
  const missing = (what) => ({ status: 404, json: { message: `${what} not found` } });

  model.addMailbox = (mailbox) => {
    model.mailboxes.push({ openCount: 0, ...mailbox });
    return mailbox;
  };
  model.addThread = (thread) => {
    const full = { status: "open", priority: "normal", updatedAtUtc: new Date().toISOString(), notes: [], slaBreached: false, ...thread };
    model.threads.push(full);
    return full;
  };
  const summary = ({ notes, ...rest }) => rest;

  model.handle = ({ method, path, query, json }) => {
    if (!path.startsWith(BASE + "/")) return undefined;
    const params = new URLSearchParams(query);
    const [head, key, sub, noteId] = path.slice(BASE.length + 1).split("/").map(decodeURIComponent);
    if (head === "mailboxes" && method === "GET") return ok({ mailboxes: model.mailboxes });
    if (head !== "threads") return undefined;
    if (key === undefined && method === "GET") {
      const status = params.get("status");
      return ok({ threads: model.threads.filter((t) => t.mailboxId === params.get("mailboxId") && (!status || t.status === status)).map(summary) });
    }
    const thread = model.threads.find((t) => t.threadKey === key && (t.mailboxId === (params.get("mailboxId") ?? json?.mailboxId)));
    if (!thread) return missing("thread");
    if (sub === undefined && method === "GET") return ok({ thread });
    if (sub === undefined && method === "PUT") {
      Object.assign(thread, { status: json?.status, priority: json?.priority, assigneeEmail: json?.assigneeEmail ?? null, assigneeName: json?.clearAssignee ? null : thread.assigneeName });
      if (json?.clearAssignee) thread.assigneeEmail = null;
      return ok({ thread });
    }
    if (sub === "notes" && noteId === undefined && method === "POST") {
      const note = { id: `note-${++counter}`, authorName: "Anna Admin", authorEmail: "anna@example.org", createdAtUtc: new Date().toISOString(), body: String(json?.body ?? "") };
      thread.notes.push(note);
      return ok({ note });
    }
    if (sub === "notes" && method === "DELETE") {
      thread.notes = thread.notes.filter((n) => n.id !== noteId);
      return ok();
    }
    return undefined;
  };
  return model;
}
