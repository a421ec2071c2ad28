// The chat and cloud-upload side of the stand-in collaboration server: stateful per
// server, so what a test sends is what the next answer shows. `handle` answers a
// request it knows ({status, json} or {status, bytes, contentType}) and undefined for
// the rest; the server's route table is asked first, so a test can still script a
// failure or a delay for any path.
const CHAT = "/api/mail/chat";

const nowIso = () => new Date().toISOString();

export function createChatModel({ user, host }) {
  let counter = 0;
  const nextId = (prefix) => `${prefix}-${++counter}`;
  const model = {
    user: { principalId: "p-anna", displayName: "Anna Admin", email: user.email },
    channels: [],
    messages: new Map(),
    members: [],
    presence: [],
    ownPresence: null,
    activity: [],
    scheduled: [],
    webhooks: new Map(),
    files: new Map(),
    spaces: [{ id: "space-personal", kind: "personal", name: "Persönlich" }],
  };

  const listOf = (channelId) => {
    if (!model.messages.has(channelId)) model.messages.set(channelId, []);
    return model.messages.get(channelId);
  };
  const channelOf = (id) => model.channels.find((c) => c.id === id);
  const own = (m) => m.authorEmail === model.user.email;
  // What the server answers of a message: the user's own may be edited and deleted.
  const shown = (m) => ({ ...m, canEdit: own(m) && !m.isDeleted, canDelete: own(m) && !m.isDeleted });

  model.addChannel = (channel) => {
    const full = { kind: "public", unreadCount: 0, memberCount: channel.members?.length ?? 1, members: [], ...channel };
    model.channels.push(full);
    listOf(full.id);
    return full;
  };
  model.addMessage = (channelId, message) => {
    const full = {
      id: nextId("m"),
      channelId,
      body: "",
      authorDisplayName: model.user.displayName,
      authorEmail: model.user.email,
      authorPrincipalId: model.user.principalId,
      createdAtUtc: nowIso(),
      reactions: [],
      threadReplyCount: 0,
      ...message,
    };
    listOf(channelId).push(full);
    return full;
  };
  model.message = (channelId, id) => listOf(channelId).find((m) => m.id === id);
  // A channel of `n` messages for the benchmarks: alternating authors, a minute apart.
  model.seedMany = (channelId, n) => {
    const start = Date.UTC(2026, 0, 1);
    const list = listOf(channelId);
    for (let i = 0; i < n; i++)
      list.push({
        id: `bulk-${i}`,
        channelId,
        body: `Nachricht ${i}: ${"Status ".repeat(1 + (i % 7))}`,
        authorDisplayName: i % 3 === 0 ? "Ben Berg" : "Anna Admin",
        authorEmail: i % 3 === 0 ? "ben@example.org" : model.user.email,
        authorPrincipalId: i % 3 === 0 ? "p-ben" : model.user.principalId,
        createdAtUtc: new Date(start + i * 60_000).toISOString(),
        reactions: i % 5 === 0 ? [{ key: "thumbs_up", count: 2, reactedByMe: false }] : [],
        threadReplyCount: 0,
      });
    channelOf(channelId).unlimited = true;
  };

  const totalUnread = () => model.channels.reduce((n, c) => n + (Number(c.unreadCount) || 0), 0);
  const ok = (json = { ok: true }) => ({ status: 200, json });
  const missing = (what) => ({ status: 404, json: { message: `${what} not found` } });

  function messagesAnswer(channel, query) {
    const params = new URLSearchParams(query);
    const limit = Number(params.get("limit")) || 60;
    let list = listOf(channel.id).filter((m) => !m.threadRootMessageId);
    if (params.get("pinnedOnly") === "true") list = list.filter((m) => m.isPinned);
    if (!channel.unlimited) list = list.slice(-limit);
    return ok({ messages: list.map(shown) });
  }

  function postMessage(channel, body) {
    const message = model.addMessage(channel.id, {
      body: String(body?.body ?? ""),
      importance: body?.importance ?? "normal",
      replyToMessageId: body?.replyToMessageId ?? null,
      threadRootMessageId: body?.threadRootMessageId ?? null,
    });
    if (body?.replyToMessageId) {
      const target = model.message(channel.id, body.replyToMessageId);
      if (target) message.replyTo = { body: target.body, authorDisplayName: target.authorDisplayName };
    }
    if (body?.poll)
      message.poll = {
        question: body.poll.question,
        options: body.poll.options.map((text, i) => ({ id: `o${i + 1}`, text, voteCount: 0, votedByMe: false })),
        totalVotes: 0,
        isClosed: false,
      };
    if (Array.isArray(body?.attachmentFileNodeIds))
      message.attachments = body.attachmentFileNodeIds.map((id) => {
        const file = model.files.get(id);
        return { fileNodeId: id, fileName: file?.name ?? id, contentType: file?.contentType ?? "application/octet-stream", sizeBytes: file?.bytes.length ?? 0 };
      });
    if (message.threadRootMessageId) {
      const rootMessage = model.message(channel.id, message.threadRootMessageId);
      if (rootMessage) rootMessage.threadReplyCount = (rootMessage.threadReplyCount ?? 0) + 1;
    }
    return ok({ message: shown(message) });
  }

  function onMessage(channel, message, rest, method, body) {
    if (rest.length === 0 && method === "PUT") {
      message.body = String(body?.body ?? "");
      message.editedAtUtc = nowIso();
      return ok({ message: shown(message) });
    }
    if (rest.length === 0 && method === "DELETE") {
      message.isDeleted = true;
      message.body = "";
      return ok();
    }
    const [what, sub, fileId] = rest;
    if (what === "reactions" && method === "POST") {
      const key = String(body?.key ?? "");
      const found = message.reactions.find((r) => r.key === key);
      if (!found) message.reactions.push({ key, count: 1, reactedByMe: true });
      else if (found.reactedByMe) Object.assign(found, { count: found.count - 1, reactedByMe: false });
      else Object.assign(found, { count: found.count + 1, reactedByMe: true });
      message.reactions = message.reactions.filter((r) => r.count > 0);
      return ok();
    }
    if (what === "pin" && method === "POST") {
      message.isPinned = body?.pinned === true;
      return ok();
    }
    if (what === "poll" && sub === "vote" && method === "POST" && message.poll) {
      for (const option of message.poll.options) {
        if (option.votedByMe) Object.assign(option, { voteCount: option.voteCount - 1, votedByMe: false });
        if ((body?.optionIds ?? []).includes(option.id)) Object.assign(option, { voteCount: option.voteCount + 1, votedByMe: true });
      }
      message.poll.totalVotes = message.poll.options.reduce((n, o) => n + o.voteCount, 0);
      return ok();
    }
    if (what === "thread" && method === "GET")
      return ok({ rootMessage: shown(message), replies: listOf(channel.id).filter((m) => m.threadRootMessageId === message.id).map(shown) });
    if (what === "attachments" && fileId === undefined && sub !== undefined && method === "GET") {
      const file = model.files.get(sub);
      return file ? { status: 200, bytes: file.bytes, contentType: file.contentType } : missing("file");
    }
    return undefined;
  }

  function onChannel(channel, rest, method, query, body) {
    const [what, id, ...more] = rest;
    if (what === undefined && method === "PATCH") {
      if (typeof body?.name === "string") channel.name = body.name;
      if (typeof body?.description === "string") channel.description = body.description;
      return ok({ channel });
    }
    if (what === "messages" && id === undefined && method === "GET") return messagesAnswer(channel, query);
    if (what === "messages" && id === undefined && method === "POST") return postMessage(channel, body);
    if (what === "messages") {
      const message = model.message(channel.id, id);
      return message ? onMessage(channel, message, more, method, body) : missing("message");
    }
    if (what === "read" && method === "POST") {
      channel.unreadCount = 0;
      channel.lastReadMessageId = body?.lastReadMessageId ?? null;
      return ok({ totalUnread: totalUnread() });
    }
    if (what === "meetings" && method === "POST") {
      const room = nextId("room");
      const joinUrl = `https://${host()}/meet/${room}`;
      channel.activeCall = { joinUrl, subject: body?.subject ?? "" };
      const message = model.addMessage(channel.id, { body: body?.subject ?? "", meeting: { joinUrl, subject: body?.subject ?? "", provider: "brivant Meet", startedByName: model.user.displayName } });
      return ok({ joinUrl, room: { url: joinUrl }, message: shown(message) });
    }
    if (what === "leave" && method === "POST") {
      model.channels = model.channels.filter((c) => c !== channel);
      return ok();
    }
    if (what === "members" && method === "POST") {
      channel.members.push({ principalId: nextId("p"), email: String(body?.email ?? ""), displayName: String(body?.email ?? ""), role: "member" });
      channel.memberCount = channel.members.length;
      return ok();
    }
    if (what === "webhooks") {
      const hooks = model.webhooks.get(channel.id) ?? [];
      model.webhooks.set(channel.id, hooks);
      if (id === undefined && method === "GET") return ok({ webhooks: hooks });
      if (id === undefined && method === "POST") {
        const hook = { id: nextId("wh"), name: String(body?.name ?? ""), url: `https://${host()}/hooks/${counter}` };
        hooks.push(hook);
        return ok(hook);
      }
      if (method === "DELETE") {
        model.webhooks.set(channel.id, hooks.filter((h) => h.id !== id));
        return ok();
      }
    }
    return undefined;
  }

  function dmWith(email) {
    const target = String(email ?? "").trim();
    const existing = model.channels.find((c) => c.kind === "dm" && c.members.some((m) => m.email === target));
    if (existing) return ok({ channel: existing });
    const member = model.members.find((m) => m.email === target) ?? { principalId: nextId("p"), email: target, displayName: target };
    return ok({ channel: model.addChannel({ id: nextId("dm"), name: member.displayName, kind: "dm", members: [{ ...model.user, role: "owner" }, { ...member, role: "member" }] }) });
  }

  function fromEmail(body) {
    const existing = model.channels.find((c) => c.linkedConversationId && c.linkedConversationId === body?.linkedConversationId);
    if (existing && body?.reuseExisting) return ok({ channel: existing, reused: true });
    const channel = model.addChannel({
      id: nextId("mailch"),
      name: String(body?.channelName ?? ""),
      kind: body?.isPrivate ? "private" : "public",
      linkedConversationId: body?.linkedConversationId,
      linkedEmail: { linkedSubject: body?.linkedSubject ?? "" },
      members: [{ ...model.user, role: "owner" }],
    });
    if (body?.initialMessage) model.addMessage(channel.id, { body: body.initialMessage });
    return ok({ channel });
  }

  // The chat paths are split into their decoded segments.
  model.handle = ({ method, path, query, json, bytes, contentType }) => {
    if (path === "/api/files/spaces" && method === "GET") return ok({ spaces: model.spaces });
    if (path === "/api/files/content" && method === "PUT") {
      const params = new URLSearchParams(query);
      const id = nextId("node");
      const name = String(params.get("path") ?? "").split("/").pop();
      model.files.set(id, { id, space: params.get("space"), path: params.get("path"), name, contentType: contentType ?? "application/octet-stream", bytes });
      return ok({ item: { id, name, path: params.get("path"), sizeBytes: bytes.length } });
    }
    if (!path.startsWith(CHAT + "/")) return undefined;
    const segments = path.slice(CHAT.length + 1).split("/").map(decodeURIComponent);
    const [head, id, ...rest] = segments;
    if (head === "channels" && id === undefined && method === "GET") return ok({ channels: model.channels, totalUnread: totalUnread() });
    if (head === "channels" && id === undefined && method === "POST") {
      const channel = model.addChannel({ id: nextId("ch"), name: String(json?.name ?? ""), description: String(json?.description ?? ""), kind: json?.kind ?? "public", members: [{ ...model.user, role: "owner" }] });
      return ok({ channel });
    }
    if (head === "channels") {
      const channel = channelOf(id);
      return channel ? onChannel(channel, rest, method, query, json) : missing("channel");
    }
    if (head === "members" && method === "GET") return ok({ members: model.members.slice(0, Number(new URLSearchParams(query).get("limit")) || 150) });
    if (head === "presence" && method === "GET") return ok({ presences: model.presence });
    if (head === "presence" && method === "PUT") {
      model.ownPresence = json;
      return ok();
    }
    if (head === "search" && method === "GET") {
      const params = new URLSearchParams(query);
      const q = String(params.get("q") ?? "").toLowerCase();
      const hits = [...model.messages.values()].flat().filter((m) => !m.isDeleted && m.body.toLowerCase().includes(q));
      return ok({ hits: hits.slice(0, Number(params.get("limit")) || 50).map(shown) });
    }
    if (head === "activity" && method === "GET") return ok({ items: model.activity });
    if (head === "dm" && method === "POST") return dmWith(json?.targetEmail);
    if (head === "from-email" && method === "POST") return fromEmail(json);
    if (head === "scheduled" && id === undefined && method === "GET") return ok({ items: model.scheduled });
    if (head === "scheduled" && id === undefined && method === "POST") {
      const item = { id: nextId("sc"), channelId: json?.channelId, body: json?.body, scheduledForUtc: json?.scheduledForUtc };
      model.scheduled.push(item);
      return ok(item);
    }
    if (head === "scheduled" && method === "DELETE") {
      model.scheduled = model.scheduled.filter((s) => s.id !== id);
      return ok();
    }
    return undefined;
  };

  return model;
}
