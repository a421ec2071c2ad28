// Starts the stand-in collaboration server with the chat and team-inbox state of a seed
// file and prints one JSON line (url, email, password) on stdout; it ends when stdin
// closes. For the screenshot driver, which starts it as it starts Dovecot.
//   node collab_server_cli.mjs SEED.json
import { readFile } from "node:fs/promises";

import { startCollabServer } from "./collab_server.mjs";

const seed = JSON.parse(await readFile(process.argv[2], "utf8"));
const user = seed.user ?? { email: "anna@example.org", password: "secret" };
const server = await startCollabServer({ users: [user] });
const { chat, teamInbox } = server;
// Message times in the seed are minutes before now, so the feed reads as today's.
const minutesAgo = (n) => new Date(Date.now() - n * 60_000).toISOString();
chat.members = seed.members ?? [];
chat.presence = seed.presence ?? [];
for (const channel of seed.channels ?? []) chat.addChannel(channel);
const ids = new Map();
for (const { channelId, ref, minutes, replyToRef, threadRootRef, ...message } of seed.messages ?? []) {
  const added = chat.addMessage(channelId, { ...message, createdAtUtc: minutesAgo(minutes ?? 0) });
  if (ref) ids.set(ref, added);
  if (replyToRef) {
    const target = ids.get(replyToRef);
    Object.assign(added, { replyToMessageId: target.id, replyTo: { body: target.body, authorDisplayName: target.authorDisplayName } });
  }
  if (threadRootRef) {
    const rootMessage = ids.get(threadRootRef);
    added.threadRootMessageId = rootMessage.id;
    rootMessage.threadReplyCount = (rootMessage.threadReplyCount ?? 0) + 1;
  }
}
for (const mailbox of seed.mailboxes ?? []) teamInbox.addMailbox(mailbox);
for (const { minutes, ...thread } of seed.threads ?? []) teamInbox.addThread({ ...thread, updatedAtUtc: minutesAgo(minutes ?? 0) });

process.stdout.write(JSON.stringify({ url: server.url, email: user.email, password: user.password }) + "\n");
process.stdin.resume();
process.stdin.on("end", async () => {
  await server.close();
  process.exit(0);
});
