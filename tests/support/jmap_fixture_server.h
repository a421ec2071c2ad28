// A JMAP server for what a real one does not show on demand: it serves a session
// object the test writes (relative URLs by default) to the Authorization values it was
// told to accept, 401 to any other, redirects /.well-known/jmap to it, and answers any
// other path with the replies a test scripts. On TestHttpServer, so plain HTTP on
// 127.0.0.1 or TLS with the test CA. Later features add their endpoints as scripts.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/http_test_server.h"

namespace bv::test {

class JmapFixtureServer {
 public:
  using Reply = std::function<TestHttpResponse(const TestHttpRequest&)>;

  explicit JmapFixtureServer(TestHttpServer::Transport transport = TestHttpServer::Transport::plain);

  // "http://127.0.0.1:<port>", or "https://localhost:<port>" over TLS.
  std::string base_url() const;
  std::uint16_t port() const { return http_.port(); }

  // A session of account "u1" with the core and mail capabilities and relative API,
  // upload and download URLs under /jmap/.
  static Json default_session();
  // Served at /jmap/session; /.well-known/jmap answers 307 to it.
  void set_session(Json session);
  // The exact Authorization value the session is served to ("Basic ..." / "Bearer ...").
  void accept_authorization(std::string value);
  void accept_basic(std::string_view user, std::string_view password);

  // Replies for `path` (as sent, without the query), used one after another; the last
  // one stays. Without a script a path gets 404.
  void script(std::string path, std::vector<TestHttpResponse> replies);
  void script(std::string path, Reply reply);

  std::vector<TestHttpRequest> requests() const { return http_.requests(); }
  std::vector<TestHttpRequest> requests_to(std::string_view path) const;

 private:
  TestHttpResponse answer(const TestHttpRequest& request);

  TestHttpServer::Transport transport_;
  mutable std::mutex mutex_;
  Json session_ = default_session();
  std::set<std::string> accepted_;
  std::map<std::string, std::vector<TestHttpResponse>> scripted_;
  std::map<std::string, Reply> replies_;
  TestHttpServer http_;  // last: stops before the state its handler reads goes
};

}  // namespace bv::test
