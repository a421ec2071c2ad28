#include "support/smtp_sink_peer.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/fixtures.h"
#include "support/loopback_ports.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace bv::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

std::vector<Json> json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::istringstream lines(file_text(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

class SinkProcess {
 public:
  SinkProcess() {
    folder_ = std::make_unique<TempDir>("brivant-smtp-sink");
    peer.dir = folder_->path();
    const auto script = source_dir() / "tests" / "peers" / "smtp_sink.py";
    for (int attempt = 0; attempt < 3; ++attempt) {
      peer.starttls_port = free_loopback_port();
      peer.tls_port = free_loopback_port();
      peer.plain_port = free_loopback_port();
      const auto out = peer.dir / ("stdout-" + std::to_string(attempt));
      const bool ready = process_.start(
          {"/usr/bin/python3", script.string(), "--dir", peer.dir.string(), "--starttls-port",
           std::to_string(peer.starttls_port), "--tls-port", std::to_string(peer.tls_port), "--plain-port",
           std::to_string(peer.plain_port), "--cert", test_pki().server_chain, "--key", test_pki().server_key,
           "--user", peer.login + ":" + peer.password},
          out, [&] { return file_text(out).find("READY") != std::string::npos; }, std::chrono::seconds(15));
      if (ready) return;
    }
    throw std::runtime_error("the SMTP sink did not start; see " + peer.dir.string());
  }

  SmtpSinkPeer peer;

 private:
  std::unique_ptr<TempDir> folder_;
  PeerProcess process_;  // stopped before the folder goes
};

}  // namespace

const SmtpSinkPeer& smtp_sink_peer() {
  static SinkProcess process;
  return process.peer;
}

Account smtp_sink_account(std::string id, std::uint16_t port, std::optional<std::string> tls_mode) {
  Account a;
  a.id = std::move(id);
  a.display_name = "Alice";
  a.email = smtp_sink_peer().login;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = port;
  a.smtp_tls = std::move(tls_mode);
  return a;
}

std::vector<SinkDelivery> smtp_sink_deliveries() {
  std::vector<SinkDelivery> out;
  for (Json& envelope : json_lines(smtp_sink_peer().dir / "envelopes.jsonl")) {
    std::string data = file_text(smtp_sink_peer().dir / envelope["eml"].get<std::string>());
    out.push_back({std::move(envelope), std::move(data)});
  }
  return out;
}

std::vector<SinkDelivery> smtp_sink_deliveries_since(std::size_t count) {
  auto all = smtp_sink_deliveries();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
  return all;
}

std::vector<Json> smtp_sink_mail_commands() { return json_lines(smtp_sink_peer().dir / "mail.jsonl"); }

}  // namespace bv::test
