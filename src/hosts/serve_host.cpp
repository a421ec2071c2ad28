#include "hosts/serve_host.h"

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/events.h"
#include "app/window_contexts.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/command_bridge.h"
#include "platform/frontend_files.h"
#include "platform/headless_shell.h"

namespace bv {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct Request {
  std::string method;
  std::string path;   // without query
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::optional<std::string> csp;
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

std::string head_text(int status, const std::string& content_type, std::optional<std::size_t> length,
                      const std::optional<std::string>& csp) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  h += "Content-Type: " + content_type + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (csp) h += "Content-Security-Policy: " + *csp + "\r\n";
  h += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return h;
}

std::string json_error(const std::string& text) { return Json({{"ok", false}, {"e", text}}).dump(); }

std::optional<Request> read_request(tcp::socket& socket) {
  asio::streambuf buffer(kMaxHeaderBytes + kMaxBodyBytes);
  std::error_code ec;
  const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec || head_size > kMaxHeaderBytes) return std::nullopt;
  std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  const std::string head = data.substr(0, head_size);
  Request req;
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (auto q = target.find('?'); q != std::string::npos) {
    req.query = target.substr(q + 1);
    target.resize(q);
  }
  req.path = target;
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      req.headers[ascii_lowercase(line.substr(0, colon))] = std::string(trim_unicode_whitespace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (const auto cl = req.header("content-length"); !cl.empty()) {
    try {
      length = std::stoull(cl);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (length > kMaxBodyBytes) return std::nullopt;
  req.body = data.substr(head_size);
  if (req.body.size() < length) {
    std::string rest(length - req.body.size(), '\0');
    asio::read(socket, asio::buffer(rest), ec);
    if (ec) return std::nullopt;
    req.body += rest;
  }
  req.body.resize(length);
  return req;
}

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto end = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(key + "=", 0) == 0) return percent_decode_bytes(pair.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

// One open event stream of a window.
struct EventStream {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> records;
  bool closed = false;
};

class ServeHost {
 public:
  ServeHost(HeadlessShell& shell, std::shared_ptr<AppHandle> app)
      : shell_(shell), bridge_{std::move(app), std::make_shared<EventSubscriptions>(), shell_permission_table()} {}

  // Called by the headless shell for every emitted event.
  void deliver(std::string_view event, const Json& payload) {
    for (const auto& target : bridge_.subscriptions->targets(event)) {
      const std::string record = event_record_json(event, target.id, payload);
      std::lock_guard lk(mutex_);
      auto it = streams_.find(target.label);
      if (it == streams_.end()) continue;
      for (const auto& stream : it->second) {
        std::lock_guard slk(stream->mutex);
        stream->records.push_back(record);
        stream->cv.notify_all();
      }
    }
  }

  int serve(unsigned short port) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port_ = acceptor.local_endpoint().port();
    control_ = new_invoke_key();
    std::cout << Json({{"url", "http://127.0.0.1:" + std::to_string(port_) + "/"}, {"control", control_}}).dump()
              << std::endl;
    // The host ends when its parent closes our standard input; open streams and
    // detached work end with the process.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    for (;;) {
      tcp::socket socket(io);
      std::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) break;
      std::thread([this, s = std::move(socket)]() mutable { handle(std::move(s)); }).detach();
    }
    return 0;
  }

 private:
  void handle(tcp::socket socket) {
    auto req = read_request(socket);
    if (!req) {
      write(socket, {400, "application/json", json_error("bad request"), std::nullopt});
      return;
    }
    const std::string host = req->header("host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      write(socket, {403, "application/json", json_error("wrong host"), std::nullopt});
      return;
    }
    if (req->method == "GET" && req->path == "/_ipc/events") {
      stream_events(socket, *req);
      return;
    }
    write(socket, route(*req));
  }

  static void write(tcp::socket& socket, const Response& r) {
    std::error_code ec;
    const std::string head = head_text(r.status, r.content_type, r.body.size(), r.csp);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(r.body)};
    asio::write(socket, parts, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Response route(Request& req) {
    if (req.path.rfind("/_ipc/invoke/", 0) == 0) {
      if (req.method != "POST") return {405, "application/json", json_error("POST only"), std::nullopt};
      return invoke(req, percent_decode_bytes(req.path.substr(std::string_view("/_ipc/invoke/").size())));
    }
    if (req.path.rfind("/_test/", 0) == 0) {
      if (!invoke_key_matches(control_, req.header("x-bv-control"))) {
        return {403, "application/json", json_error("control token required"), std::nullopt};
      }
      return control(req);
    }
    if (req.path.rfind("/_ipc/", 0) == 0) return {404, "application/json", json_error("not found"), std::nullopt};
    if (req.method != "GET" && req.method != "HEAD") return {405, "application/json", json_error("GET only"), std::nullopt};
    auto file = serve_frontend_path(embedded_frontend_files(), req.path, content_security_policy());
    if (!file) return {404, "text/plain", "not found", std::nullopt};
    Response r{200, file->content_type, req.method == "HEAD" ? std::string() : std::move(file->body),
               file->content_security_policy};
    return r;
  }

  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard lk(mutex_);
    for (const auto& [t, label] : tokens_) {
      if (invoke_key_matches(t, token)) return label;
    }
    return std::nullopt;
  }

  Response invoke(Request& req, std::string command) {
    const auto label = label_for(req.header("x-bv-token"));
    if (!label) return {403, "application/json", json_error("unknown window token"), std::nullopt};
    Json args = Json::object();
    if (!req.body.empty()) {
      bool readable = true;
      try {
        args = Json::parse(req.body);
      } catch (const Json::exception&) {
        readable = false;
      }
      // The body may carry passwords: wipe our raw copy once it is read.
      OPENSSL_cleanse(req.body.data(), req.body.size());
      if (!readable) return {400, "application/json", json_error("malformed call from the page"), std::nullopt};
      if (args.is_null()) args = Json::object();
    }
    {
      std::lock_guard lk(mutex_);
      calls_.push_back({{"window", *label}, {"command", command}, {"args", args}});
    }
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    route_bridge_call(bridge_, *label, std::move(command), std::move(args),
                      ReplyChannel([promise](CommandReply r) { promise->set_value(std::move(r)); }));
    return {200, "application/json", bridge_reply_envelope(future.get()), std::nullopt};
  }

  void stream_events(tcp::socket& socket, const Request& req) {
    const auto label = label_for(query_value(req.query, "token"));
    if (!label) {
      write(socket, {403, "application/json", json_error("unknown window token"), std::nullopt});
      return;
    }
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lk(mutex_);
      streams_[*label].push_back(stream);
    }
    std::error_code ec;
    asio::write(socket, asio::buffer(head_text(200, "text/event-stream", std::nullopt, std::nullopt) + ": open\n\n"), ec);
    while (!ec) {
      std::string record;
      {
        std::unique_lock slk(stream->mutex);
        // A comment line every few seconds finds a closed connection.
        if (!stream->cv.wait_for(slk, std::chrono::seconds(5), [&] { return !stream->records.empty(); })) {
          slk.unlock();
          asio::write(socket, asio::buffer(std::string(": ping\n\n")), ec);
          continue;
        }
        record = std::move(stream->records.front());
        stream->records.pop_front();
      }
      asio::write(socket, asio::buffer("data: " + record + "\n\n"), ec);
    }
    std::lock_guard lk(mutex_);
    std::erase(streams_[*label], stream);
  }

  Response control(const Request& req) {
    auto ok = [](Json v) { return Response{200, "application/json", v.dump(), std::nullopt}; };
    auto bad = [](const std::string& why) { return Response{400, "application/json", json_error(why), std::nullopt}; };
    Json body = Json::object();
    if (!req.body.empty()) {
      try {
        body = Json::parse(req.body);
      } catch (const Json::exception&) {
        return bad("malformed JSON");
      }
    }
    if (req.path == "/_test/windows" && req.method == "POST") {
      if (!body.contains("label") || !body["label"].is_string()) return bad("label required");
      const std::string label = body["label"];
      std::optional<std::string> bound;
      if (body.contains("boundMessageId") && body["boundMessageId"].is_string()) bound = body["boundMessageId"];
      auto state = bridge_.app->state();
      if (label.rfind("reader-", 0) == 0) {
        if (!bound) return bad("a reader window needs boundMessageId");
        state->window_contexts->record(label, ReaderContext{*bound});
      } else if (label.rfind("compose-", 0) == 0) {
        state->window_contexts->record(label, ComposeContext{bound});
      }
      if (!shell_.window_exists(label)) {
        WindowSpec desc;
        desc.label = label;
        shell_.create_window(desc);
      }
      const std::string token = new_invoke_key();
      std::lock_guard lk(mutex_);
      tokens_.emplace_back(token, label);
      return ok({{"token", token}});
    }
    if (req.path == "/_test/state" && req.method == "GET") {
      Json notes = Json::array();
      for (const auto& [summary, text] : shell_.notifications()) notes.push_back({summary, text});
      std::lock_guard lk(mutex_);
      return ok({{"windows", shell_.window_labels()},
                 {"windowActions", shell_.window_actions()},
                 {"openedUrls", shell_.opened_urls()},
                 {"autostart", shell_.autostart_enabled()},
                 {"autostartChanges", shell_.autostart_changes()},
                 {"notifications", notes},
                 {"calls", calls_}});
    }
    if (req.path == "/_test/dialogs" && req.method == "POST") {
      if (body.contains("open")) {
        if (!body["open"].is_array()) return bad("open: a list of paths");
        shell_.script_open_dialog(body["open"].get<std::vector<std::string>>());
      }
      if (body.contains("save")) {
        shell_.script_save_dialog(body["save"].is_string() ? std::optional<std::string>(body["save"].get<std::string>())
                                                           : std::nullopt);
      }
      return ok(nullptr);
    }
    if (req.path == "/_test/emit" && req.method == "POST") {
      if (!body.contains("event") || !body["event"].is_string()) return bad("event required");
      emit_event(shell_, body["event"].get<std::string>(), body.value("payload", Json()));
      return ok(nullptr);
    }
    if (req.path == "/_test/calls" && req.method == "DELETE") {
      std::lock_guard lk(mutex_);
      calls_ = Json::array();
      return ok(nullptr);
    }
    return {404, "application/json", json_error("not found"), std::nullopt};
  }

  HeadlessShell& shell_;
  BridgeHost bridge_;
  unsigned short port_ = 0;
  std::string control_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> tokens_;  // token, label
  std::map<std::string, std::vector<std::shared_ptr<EventStream>>> streams_;
  Json calls_ = Json::array();
};

}  // namespace

int run_serve_host(HeadlessShell& shell, const std::shared_ptr<AppHandle>& app, unsigned short port) {
  ServeHost host(shell, app);
  shell.set_event_sink([&host](std::string_view event, const Json& payload) { host.deliver(event, payload); });
  try {
    return host.serve(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brivant-headless --serve: %s\n", e.what());
    return 1;
  }
}

}  // namespace bv
