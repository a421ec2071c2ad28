#include "support/fake_mail_server.h"

#include <algorithm>

namespace bv::test {
namespace {

// The text of a message of the fake server: subject "<folder> <uid>".
std::string fake_raw(const std::string& folder, std::uint32_t uid) {
  return "From: Sender <sender@example.test>\r\nSubject: " + folder + " " + std::to_string(uid) +
         "\r\nMessage-ID: <" + folder + "-" + std::to_string(uid) + "@example.test>\r\n\r\nText " +
         std::to_string(uid) + "\r\n";
}

}  // namespace

std::vector<FakeMessage> plain_messages(std::uint32_t count, std::string flags) {
  std::vector<FakeMessage> out;
  for (std::uint32_t uid = 1; uid <= count; ++uid) out.push_back({uid, flags});
  return out;
}

FakeMailServer::FakeMailServer(std::vector<FakeFolder> folders)
    : folders_(std::move(folders)), server_([this](ScriptedPeer& p) { serve(p); }, ScriptedImapServer::Tls::implicit) {}

Account FakeMailServer::account() const {
  Account a;
  a.id = "acc";
  a.email = "user@example.test";
  a.imap_host = "127.0.0.1";
  a.imap_port = server_.port();
  return a;
}

void FakeMailServer::on_download(std::string folder, std::uint32_t uid, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_[{std::move(folder), uid}] = std::move(action);
}

std::vector<std::vector<std::string>> FakeMailServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FakeMailServer::serve(ScriptedPeer& p) {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = connections_.size();
    connections_.emplace_back();
  }
  p.send("* OK fake ready\r\n");
  const FakeFolder* selected = nullptr;
  for (;;) {
    std::string line = p.read_line();
    if (line.empty()) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    {
      std::lock_guard lock(mutex_);
      connections_[index].push_back(command);
    }
    if (command.starts_with("LIST")) {
      std::string out;
      for (const auto& f : folders_) out += "* LIST (\\HasNoChildren" + f.attributes + ") \"/\" \"" + f.name + "\"\r\n";
      p.send(out + tag + " OK listed\r\n");
    } else if (command.starts_with("SELECT")) {
      selected = nullptr;
      for (const auto& f : folders_) {
        if (command == "SELECT \"" + f.name + "\"") selected = &f;
      }
      if (!selected) {
        p.send(tag + " NO no such mailbox\r\n");
        continue;
      }
      p.send("* " + std::to_string(selected->messages.size()) + " EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n" + tag +
             " OK [READ-WRITE] selected\r\n");
    } else if (command.starts_with("FETCH")) {
      std::string out;
      // "FETCH first:last (UID FLAGS)", sequence numbers from 1.
      const std::size_t colon = command.find(':');
      const std::size_t first = std::stoul(command.substr(6, colon - 6));
      const std::size_t last = std::min<std::size_t>(std::stoul(command.substr(colon + 1)), selected->messages.size());
      for (std::size_t i = first - 1; i < last; ++i) {
        const auto& m = selected->messages[i];
        out += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(m.uid) + " FLAGS (" + m.flags + "))\r\n";
      }
      p.send(out + tag + " OK fetched\r\n");
    } else if (command.starts_with("UID FETCH ")) {
      const std::uint32_t uid = static_cast<std::uint32_t>(std::stoul(command.substr(10)));
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        if (auto it = actions_.find({selected->name, uid}); it != actions_.end()) action = it->second;
      }
      if (action) action();
      const FakeMessage* m = nullptr;
      for (const auto& candidate : selected->messages) {
        if (candidate.uid == uid) m = &candidate;
      }
      const std::string head = "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (" + m->flags + ") BODY[] ";
      switch (m->trick) {
        case Trick::none: {
          const std::string raw = fake_raw(selected->name, uid);
          p.send(head + "{" + std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n" + tag + " OK fetched\r\n");
          break;
        }
        case Trick::too_large:
          p.send(head + "{52428801}\r\n");
          p.drain();
          return;
        case Trick::stall:
          p.send(head + "{500}\r\nFrom: a");
          p.drain();
          return;
        case Trick::flood:
          p.send(untagged_lines(4'097, 30) + tag + " OK fetched\r\n");
          p.drain();
          return;
      }
    } else if (command.starts_with("LOGOUT")) {
      p.send("* BYE bye\r\n" + tag + " OK logged out\r\n");
      return;
    } else {
      p.send(tag + " OK done\r\n");
    }
  }
}

}  // namespace bv::test
