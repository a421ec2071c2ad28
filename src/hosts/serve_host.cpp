#include "hosts/serve_host.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <charconv>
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
#include "app/command_args.h"
#include "app/events.h"
#include "app/window_contexts.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_call.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "commands/command_bridge.h"
#include "hosts/dev_calls.h"
#include "platform/frontend_files.h"
#include "sync/account_sync.h"
#include "platform/headless_shell.h"

namespace bv {
namespace {

using asio::ip::tcp;

// Limits that keep a local program from wearing the host down: a request head is at
// most 64 KiB, a body at most what its route takes (attachments travel to the core as
// base64), and the whole request must arrive within the read deadline. Reading costs
// no thread; at most kMaxConnectionThreads complete requests are served at once and
// any more are refused with 503.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxInvokeBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxControlBodyBytes = 1024 * 1024;
constexpr auto kReadDeadline = std::chrono::seconds(10);
constexpr int kMaxConnectionThreads = 64;
// What a refused client may still send before the host hangs up on it, so that it
// reads the refusal instead of a reset.
constexpr std::size_t kMaxDrainBytes = 4 * 1024 * 1024;

struct Request {
  std::string method;
  std::string path;   // without query
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t content_length = 0;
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
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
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

std::string response_text(const Response& r) { return head_text(r.status, r.content_type, r.body.size(), r.csp) + r.body; }

Response refusal(int status, const std::string& why) { return {status, "application/json", json_error(why), std::nullopt}; }

// The request line and headers, up to and including the blank line.
std::optional<Request> parse_head(std::string_view head) {
  Request req;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (auto q = target.find('?'); q != std::string::npos) {
    req.query = target.substr(q + 1);
    target.resize(q);
  }
  req.path = target;
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      req.headers[ascii_lowercase(line.substr(0, colon))] = std::string(trim_unicode_whitespace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  if (const auto cl = req.header("content-length"); !cl.empty()) {
    const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), req.content_length);
    if (ec != std::errc() || end != cl.data() + cl.size()) return std::nullopt;
  }
  return req;
}

// The most body bytes a route takes.
std::size_t body_limit(const Request& req) {
  if (req.path.starts_with("/_ipc/invoke/")) return kMaxInvokeBodyBytes;
  if (req.path.starts_with("/_test/")) return kMaxControlBodyBytes;
  return 0;
}

// The recorded copy of a call's arguments, with every secret shown as "•••".
Json recorded_args(const Json& args) {
  if (args.is_object()) {
    Json out = Json::object();
    for (auto it = args.begin(); it != args.end(); ++it) {
      out[it.key()] = is_secret_argument_key(it.key()) ? Json("\u2022\u2022\u2022") : recorded_args(*it);
    }
    return out;
  }
  if (args.is_array()) {
    Json out = Json::array();
    for (const auto& item : args) out.push_back(recorded_args(item));
    return out;
  }
  return args;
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

class ServeHost;

// Reads one request on the host's I/O thread: the head within kMaxHeadBytes, the body
// within its route's limit, all of it within kReadDeadline. An idle or slow client
// costs a socket and a buffer, never a thread.
class RequestReader : public std::enable_shared_from_this<RequestReader> {
 public:
  RequestReader(tcp::socket socket, ServeHost& host);
  ~RequestReader();
  void start();

 private:
  void read_head();
  void on_head(std::error_code ec, std::size_t n);
  void read_body();
  void refuse(int status, const std::string& why);
  void drain();
  void close();

  tcp::socket socket_;
  ServeHost& host_;
  asio::steady_timer deadline_;
  std::array<char, 16 * 1024> chunk_{};
  std::string head_;
  Request request_;
  std::size_t drained_ = 0;
  bool handed_over_ = false;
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
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
    accept(acceptor);
    io_.run();
    return 0;
  }

  // A request read in full: served on a connection thread of its own while fewer
  // than kMaxConnectionThreads are busy, else refused at once.
  void dispatch(tcp::socket socket, Request req) {
    auto job = std::make_shared<std::pair<tcp::socket, Request>>(std::move(socket), std::move(req));
    if (busy_threads_.fetch_add(1) < kMaxConnectionThreads) {
      try {
        std::thread([this, job] {
          handle(job->first, job->second);
          // Free before the client sees the end of the answer, so its next request
          // finds the thread free.
          busy_threads_.fetch_sub(1);
          hang_up(job->first);
        }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread to be had: refused like a full house.
      }
    }
    busy_threads_.fetch_sub(1);
    write(job->first, refusal(503, "too many connections"));
    hang_up(job->first);
  }

  asio::io_context& io() { return io_; }

 private:
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](std::error_code ec, tcp::socket socket) {
      if (!ec) {
        std::make_shared<RequestReader>(std::move(socket), *this)->start();
        accept(acceptor);
        return;
      }
      // Out of descriptors or the like: try again shortly instead of ending the host.
      auto pause = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      pause->async_wait([this, &acceptor, pause](std::error_code) { accept(acceptor); });
    });
  }

  void handle(tcp::socket& socket, Request& req) {
    const std::string host = req.header("host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      write(socket, refusal(403, "wrong host"));
      return;
    }
    if (req.method == "GET" && req.path == "/_ipc/events") {
      stream_events(socket, req);
      return;
    }
    write(socket, route(req));
  }

  static void write(tcp::socket& socket, const Response& r) {
    std::error_code ec;
    const std::string head = head_text(r.status, r.content_type, r.body.size(), r.csp);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(r.body)};
    asio::write(socket, parts, ec);
  }

  static void hang_up(tcp::socket& socket) {
    std::error_code ec;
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
        args = parse_call_json(req.body, 1);  // the body is the arguments object
      } catch (const Json::exception&) {
        readable = false;
      }
      // The body may carry passwords: wipe our raw copy once it is read.
      wipe_string(req.body);
      if (!readable) return {400, "application/json", json_error("malformed call from the page"), std::nullopt};
      if (args.is_null()) args = Json::object();
    }
    {
      std::lock_guard lk(mutex_);
      calls_.push_back({{"window", *label}, {"command", command}, {"args", recorded_args(args)}});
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
                 {"windowSchemes", shell_.window_schemes()},
                 {"notifications", notes},
                 {"calls", calls_}});
    }
    // The calendar and address-book pull waits its interval no more: the next sync pulls.
    if (req.path == "/_test/dav_pull_due" && req.method == "POST") {
      std::lock_guard lk(mutex_);
      dav_pull_ahead_ += kDavPullInterval;
      set_dav_pull_clock([ahead = dav_pull_ahead_] { return std::chrono::steady_clock::now() + ahead; });
      return ok(nullptr);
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
    if (req.path == "/_test/clipboard" && req.method == "POST") {
      std::vector<std::string> uris;
      if (body.contains("uris")) {
        if (!body["uris"].is_array()) return bad("uris: a list of texts");
        for (const auto& uri : body["uris"]) {
          if (!uri.is_string()) return bad("uris: a list of texts");
          uris.push_back(uri.get<std::string>());
        }
      }
      std::optional<std::vector<std::uint8_t>> png;
      if (body.contains("pngBase64") && !body["pngBase64"].is_null()) {
        if (!body["pngBase64"].is_string()) return bad("pngBase64: a text");
        png = base64_decode(body["pngBase64"].get<std::string>());
        if (!png) return bad("pngBase64: not Base64");
      }
      shell_.set_clipboard(std::move(uris), std::move(png));
      return ok(nullptr);
    }
    if (req.path == "/_test/emit" && req.method == "POST") {
      if (!body.contains("event") || !body["event"].is_string()) return bad("event required");
      emit_event(shell_, body["event"].get<std::string>(), body.value("payload", Json()));
      return ok(nullptr);
    }
    if (req.path == "/_test/dev" && req.method == "POST") {
      if (!body.contains("dev") || !body["dev"].is_string()) return bad("dev required");
      auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
      auto future = answer->get_future();
      run_dev_call(bridge_.app, body["dev"].get<std::string>(), body.value("args", Json::object()),
                   [answer](bool done, std::string json) { answer->set_value({done, std::move(json)}); });
      auto [done, json] = future.get();
      return {200, "application/json", std::string(done ? R"({"ok":true,"v":)" : R"({"ok":false,"e":)") + json + "}",
              std::nullopt};
    }
    if (req.path == "/_test/calls" && req.method == "DELETE") {
      std::lock_guard lk(mutex_);
      calls_ = Json::array();
      return ok(nullptr);
    }
    return {404, "application/json", json_error("not found"), std::nullopt};
  }

  asio::io_context io_;
  std::atomic<int> busy_threads_{0};
  HeadlessShell& shell_;
  BridgeHost bridge_;
  unsigned short port_ = 0;
  std::string control_;
  std::chrono::seconds dav_pull_ahead_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> tokens_;  // token, label
  std::map<std::string, std::vector<std::shared_ptr<EventStream>>> streams_;
  Json calls_ = Json::array();
};


RequestReader::RequestReader(tcp::socket socket, ServeHost& host)
    : socket_(std::move(socket)), host_(host), deadline_(host.io()) {}

// Bodies may carry passwords: what passed through our buffers is wiped.
RequestReader::~RequestReader() {
  wipe_bytes(chunk_.data(), chunk_.size());
  wipe_string(head_);
  wipe_string(request_.body);
}

void RequestReader::start() {
  deadline_.expires_after(kReadDeadline);
  deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && !self->handed_over_) self->close();
  });
  read_head();
}

void RequestReader::read_head() {
  socket_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](std::error_code ec, std::size_t n) { self->on_head(ec, n); });
}

void RequestReader::on_head(std::error_code ec, std::size_t n) {
  if (ec) return close();
  const std::size_t search_from = head_.size() >= 3 ? head_.size() - 3 : 0;
  head_.append(chunk_.data(), n);
  const std::size_t end = head_.find("\r\n\r\n", search_from);
  if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
    if (head_.size() >= kMaxHeadBytes) return refuse(431, "request head too large");
    return read_head();
  }
  auto req = parse_head(std::string_view(head_).substr(0, end + 4));
  if (!req) return refuse(400, "bad request");
  if (req->content_length > body_limit(*req)) return refuse(413, "request body too large");
  request_ = std::move(*req);
  request_.body.reserve(request_.content_length);  // no regrowth leaves copies behind
  request_.body.append(head_, end + 4, std::min(head_.size() - end - 4, request_.content_length));
  read_body();
}

void RequestReader::read_body() {
  const std::size_t missing = request_.content_length - request_.body.size();
  if (missing == 0) {
    handed_over_ = true;
    deadline_.cancel();
    host_.dispatch(std::move(socket_), std::move(request_));
    return;
  }
  socket_.async_read_some(asio::buffer(chunk_.data(), std::min(missing, chunk_.size())),
                          [self = shared_from_this()](std::error_code ec, std::size_t n) {
                            if (ec) return self->close();
                            self->request_.body.append(self->chunk_.data(), n);
                            self->read_body();
                          });
}

void RequestReader::refuse(int status, const std::string& why) {
  auto text = std::make_shared<std::string>(response_text(refusal(status, why)));
  asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](std::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->socket_.shutdown(tcp::socket::shutdown_send, ec);
    self->drain();
  });
}

// Reads and drops what the client still sends, until it stops, the limit or the
// deadline: closing with unread input would reset the connection before the client
// has read the refusal.
void RequestReader::drain() {
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrainBytes) return self->close();
    self->drain();
  });
}

void RequestReader::close() {
  std::error_code ec;
  socket_.close(ec);
  deadline_.cancel();
}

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
