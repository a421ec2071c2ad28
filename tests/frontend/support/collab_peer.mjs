// The collaboration server fake as a peer of its own, for the screenshot test: its
// models seeded with a share, a transfer, a poll with votes and a server message with an
// attachment; prints one JSON line (url, the account's address and password) and runs
// until its standard input closes.
import { startCollabServer } from "./collab_server.mjs";

const server = await startCollabServer({ models: true });
server.route("GET", "/api/mail/modules", { json: { files: true } });
server.route("GET", "/api/mail/folders", { json: [{ id: "f-in", name: "Inbox", specialUse: "inbox" }] });
server.route("GET", "/api/mail/folders/f-in/messages?limit=50", { json: { items: [{ id: "srv-1" }] } });
server.route("GET", "/api/mail/messages/srv-1", {
  json: {
    subject: "Quartalsbericht Q1",
    fromName: "Eva Schulz",
    from: "eva@example.org",
    to: "anna@example.org",
    receivedAtUtc: new Date().toISOString(),
    textBody: "Hallo Anna,\n\nanbei der Quartalsbericht. Speichere ihn gern in unseren Dateien.\n\nEva",
    attachments: [{ fileName: "quartalsbericht-q1.pdf", contentType: "application/pdf", contentBase64: Buffer.from("%PDF-1.4 bericht").toString("base64") }],
  },
});
const seed = (method, path, json) => server.files.handle({ method, path, query: "", json, raw: Buffer.alloc(0), headers: {} });
seed("POST", "/api/mail/secureshare/transfers", { subject: "Verträge Kanzlei Berg", mode: "Outbound", recipients: ["berg@kanzlei.example"], expiryDays: 14 });
seed("POST", "/api/mail/secureshare/transfers", { subject: "Belege für die Steuer", mode: "UploadRequest", recipients: [], expiryDays: 7 });
seed("PUT", "/api/files/shares", { space: "sp-personal", path: "/Angebot.pdf", granteeEmail: "ben@example.org", access: "read" });
const poll = server.planning.addPoll({
  title: "Quartalsplanung Q2",
  location: "Raum Elbe",
  durationMinutes: 60,
  slots: [0, 1, 2].map((i) => ({ startUtc: new Date(Date.UTC(2026, 3, 14 + i, 8 + i * 2)).toISOString() })),
});
Object.assign(poll.slots[0], { yesCount: 4, ifNeededCount: 1, noCount: 0, myChoice: "Yes" });
Object.assign(poll.slots[1], { yesCount: 2, ifNeededCount: 2, noCount: 1 });
Object.assign(poll.slots[2], { yesCount: 1, ifNeededCount: 0, noCount: 3 });
poll.voteCount = 5;

const account = server.accountInput();
process.stdout.write(JSON.stringify({ url: server.url, email: account.email, password: account.password }) + "\n");
process.stdin.resume();
process.stdin.on("end", () => server.close().then(() => process.exit(0)));
