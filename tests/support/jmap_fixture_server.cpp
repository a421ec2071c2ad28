#include "support/jmap_fixture_server.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace bv::test {

JmapFixtureServer::JmapFixtureServer(TestHttpServer::Transport transport)
    : transport_(transport), http_(transport, [this](const TestHttpRequest& r) { return answer(r); }) {}

std::string JmapFixtureServer::base_url() const {
  return transport_ == TestHttpServer::Transport::tls ? fmt::format("https://localhost:{}", port())
                                                      : fmt::format("http://127.0.0.1:{}", port());
}

Json JmapFixtureServer::default_session() {
  return Json{
      {"capabilities", {{"urn:ietf:params:jmap:core", Json::object()}, {"urn:ietf:params:jmap:mail", Json::object()}}},
      {"accounts", {{"u1", {{"name", "alice"}}}}},
      {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "u1"}}},
      {"apiUrl", "/jmap/api/"},
      {"uploadUrl", "/jmap/upload/{accountId}/"},
      {"downloadUrl", "/jmap/download/{accountId}/{blobId}/{name}?type={type}"},
      {"state", "0"},
  };
}

void JmapFixtureServer::set_session(Json session) {
  std::lock_guard lk(mutex_);
  session_ = std::move(session);
}

void JmapFixtureServer::accept_authorization(std::string value) {
  std::lock_guard lk(mutex_);
  accepted_.insert(std::move(value));
}

void JmapFixtureServer::accept_basic(std::string_view user, std::string_view password) {
  accept_authorization("Basic " + base64_encode(fmt::format("{}:{}", user, password)));
}

void JmapFixtureServer::script(std::string path, std::vector<TestHttpResponse> replies) {
  std::lock_guard lk(mutex_);
  scripted_[std::move(path)] = std::move(replies);
}

void JmapFixtureServer::script(std::string path, Reply reply) {
  std::lock_guard lk(mutex_);
  replies_[std::move(path)] = std::move(reply);
}

std::vector<TestHttpRequest> JmapFixtureServer::requests_to(std::string_view path) const {
  auto all = requests();
  std::erase_if(all, [&](const TestHttpRequest& r) { return r.path != path; });
  return all;
}

TestHttpResponse JmapFixtureServer::answer(const TestHttpRequest& request) {
  Reply reply;
  {
    std::lock_guard lk(mutex_);
    if (auto it = scripted_.find(request.path); it != scripted_.end() && !it->second.empty()) {
      TestHttpResponse next = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return next;
    }
    if (auto it = replies_.find(request.path); it != replies_.end()) {
      reply = it->second;
    } else if (request.path == "/.well-known/jmap") {
      return redirect_response(307, base_url() + "/jmap/session");
    } else if (request.path == "/jmap/session") {
      if (!accepted_.contains(request.header("authorization").value_or(""))) {
        return json_response(401, R"({"type":"urn:ietf:params:jmap:error:unauthorized"})");
      }
      return json_response(200, json_to_text(session_));
    } else {
      return json_response(404, "{}");
    }
  }
  return reply(request);
}

}  // namespace bv::test
