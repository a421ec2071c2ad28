// A fake of the maker's collaboration server, speaking its REST interface on
// loopback over TestHttpServer (plain HTTP, or TLS with the test CA). It knows users
// with a password and an optional one-time code, hands out bearer tokens a test can
// expire, answers the routes a test registers (404 otherwise) and logs every request.
// Later features register their endpoints as routes; a request is answered as the
// route scripts it (TestHttpResponse: chunked, cut short, any header). It can also
// serve JMAP on its own origin by forwarding to a real JMAP server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.h"

namespace bv::test {

class BrivantServerFake {
 public:
  using RouteHandler = std::function<TestHttpResponse(const TestHttpRequest&)>;

  explicit BrivantServerFake(TestHttpServer::Transport transport = TestHttpServer::Transport::plain);

  // "http://127.0.0.1:<port>", or "https://localhost:<port>" over TLS.
  std::string base_url() const;
  std::uint16_t port() const { return http_.port(); }

  // A login with this e-mail and password succeeds; with `totp_code` set it also
  // needs that code (without one the answer asks for it).
  void add_user(std::string email, std::string password, std::optional<std::string> totp_code = std::nullopt);
  // The answer member that carries a new token: "token" (the default) or "accessToken".
  void set_token_member(std::string member);
  // Every login gets exactly this answer until it is reset with nothing.
  void set_login_answer(std::optional<TestHttpResponse> answer);
  // Runs on the server's thread during each login, before the answer is sent.
  void set_login_hook(std::function<void()> hook);

  // The token's next use is refused with 401.
  void expire_token(const std::string& token);
  void expire_all_tokens();
  // Every token handed out, the first first.
  std::vector<std::string> issued_tokens() const;

  // Answers `method` on `path` (as sent, percent-encoding kept, without the query)
  // for a request with a valid bearer token; 401 without one.
  void route(std::string method, std::string path, TestHttpResponse response);
  void route(std::string method, std::string path, RouteHandler handler);
  // Answers `method path` (with a valid token) with what arrived: {"method", "target"
  // (query included), "body" (the raw text), "contentType" (null when absent)}.
  void echo_route(std::string method, std::string path);
  // Answers every request for `method path`, whatever its credentials: the handler decides.
  void open_route(std::string method, std::string path, RouteHandler handler);

  // With a valid bearer token, /.well-known/jmap answers the upstream server's session
  // with its URLs moved onto this server's origin, and every request under /jmap/ is
  // forwarded upstream with Basic credentials of `user` in place of the token.
  void forward_jmap_to(std::string upstream_origin, std::string user, std::string password);

  // Request bodies are counted and digested, not kept (TestHttpServer's mode).
  void discard_request_bodies() { http_.discard_request_bodies(); }

  std::size_t login_count() const;
  // Every request received, logins included, in arrival order.
  std::vector<TestHttpRequest> requests() const { return http_.requests(); }
  // The requests that were not logins.
  std::vector<TestHttpRequest> api_requests() const;

 private:
  TestHttpResponse answer(const TestHttpRequest& request);
  TestHttpResponse login(const TestHttpRequest& request);
  TestHttpResponse forward_jmap(const TestHttpRequest& request);

  struct JmapUpstream {
    std::string origin;
    std::string user;
    std::string password;
  };

  struct User {
    std::string password;
    std::optional<std::string> totp_code;
  };

  TestHttpServer::Transport transport_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::string token_member_ = "token";
  std::optional<TestHttpResponse> login_answer_;
  std::function<void()> login_hook_;
  std::vector<std::string> issued_;
  std::set<std::string> valid_;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
  std::map<std::pair<std::string, std::string>, RouteHandler> open_routes_;
  std::size_t logins_ = 0;
  std::optional<JmapUpstream> jmap_upstream_;
  TestHttpServer http_;  // last: stops before the state its handler reads goes
};

}  // namespace bv::test
