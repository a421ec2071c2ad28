#include "support/brivant_server_fake.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace bv::test {
namespace {

constexpr std::string_view kLoginPath = "/api/auth/login";

std::optional<std::string> bearer_token(const TestHttpRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

std::optional<std::string> text_member(const Json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TestHttpResponse message_response(int status, std::string_view message) {
  return json_response(status, json_to_text(Json{{"message", message}}));
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to the upstream server with Basic credentials; its status, type and body.
TestHttpResponse send_upstream(const std::string& method, const std::string& url, const std::string& user,
                               const std::string& password, const std::optional<std::string>& content_type,
                               const std::string& body) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return message_response(502, "upstream unavailable");
  std::string answer;
  curl_slist* headers = nullptr;
  if (content_type) headers = curl_slist_append(headers, ("Content-Type: " + *content_type).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);  // upstream's own /.well-known redirect
  const CURLcode result = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (result != CURLE_OK) return message_response(502, curl_easy_strerror(result));
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  TestHttpResponse response;
  response.status = static_cast<int>(status);
  if (type != nullptr) response.headers.push_back({"Content-Type", type});
  response.body = std::move(answer);
  return response;
}

// Every upstream URL of a session moved onto `origin`: the same paths, served here.
void move_session_urls(Json& session, const std::string& upstream, const std::string& origin) {
  for (const char* key : {"apiUrl", "downloadUrl", "uploadUrl", "eventSourceUrl"}) {
    const auto it = session.find(key);
    if (it == session.end() || !it->is_string()) continue;
    std::string url = it->get<std::string>();
    if (url.starts_with(upstream)) url = origin + url.substr(upstream.size());
    *it = url;
  }
}

}  // namespace

BrivantServerFake::BrivantServerFake(TestHttpServer::Transport transport)
    : transport_(transport), http_(transport, [this](const TestHttpRequest& r) { return answer(r); }) {}

std::string BrivantServerFake::base_url() const {
  return transport_ == TestHttpServer::Transport::tls ? fmt::format("https://localhost:{}", port())
                                                      : fmt::format("http://127.0.0.1:{}", port());
}

void BrivantServerFake::add_user(std::string email, std::string password, std::optional<std::string> totp_code) {
  std::lock_guard lk(mutex_);
  users_[std::move(email)] = User{std::move(password), std::move(totp_code)};
}

void BrivantServerFake::set_token_member(std::string member) {
  std::lock_guard lk(mutex_);
  token_member_ = std::move(member);
}

void BrivantServerFake::set_login_answer(std::optional<TestHttpResponse> answer) {
  std::lock_guard lk(mutex_);
  login_answer_ = std::move(answer);
}

void BrivantServerFake::set_login_hook(std::function<void()> hook) {
  std::lock_guard lk(mutex_);
  login_hook_ = std::move(hook);
}

void BrivantServerFake::expire_token(const std::string& token) {
  std::lock_guard lk(mutex_);
  valid_.erase(token);
}

void BrivantServerFake::expire_all_tokens() {
  std::lock_guard lk(mutex_);
  valid_.clear();
}

std::vector<std::string> BrivantServerFake::issued_tokens() const {
  std::lock_guard lk(mutex_);
  return issued_;
}

void BrivantServerFake::route(std::string method, std::string path, TestHttpResponse response) {
  route(std::move(method), std::move(path), [response](const TestHttpRequest&) { return response; });
}

void BrivantServerFake::route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lk(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void BrivantServerFake::echo_route(std::string method, std::string path) {
  route(std::move(method), std::move(path), [](const TestHttpRequest& r) {
    const auto type = r.header("content-type");
    const Json echo{{"method", r.method}, {"target", r.target}, {"body", r.body},
                    {"contentType", type ? Json(*type) : Json(nullptr)}};
    return json_response(200, json_to_text(echo));
  });
}

void BrivantServerFake::open_route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lk(mutex_);
  open_routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void BrivantServerFake::forward_jmap_to(std::string upstream_origin, std::string user, std::string password) {
  std::lock_guard lk(mutex_);
  jmap_upstream_ = JmapUpstream{std::move(upstream_origin), std::move(user), std::move(password)};
}

std::size_t BrivantServerFake::login_count() const {
  std::lock_guard lk(mutex_);
  return logins_;
}

std::vector<TestHttpRequest> BrivantServerFake::api_requests() const {
  auto all = requests();
  std::erase_if(all, [](const TestHttpRequest& r) { return r.path == kLoginPath; });
  return all;
}

TestHttpResponse BrivantServerFake::answer(const TestHttpRequest& request) {
  if (request.method == "POST" && request.path == kLoginPath) return login(request);
  RouteHandler handler;
  {
    std::lock_guard lk(mutex_);
    if (const auto open = open_routes_.find({request.method, request.path}); open != open_routes_.end()) {
      handler = open->second;
    }
  }
  if (handler) return handler(request);
  if (request.path == "/.well-known/jmap" || request.path.starts_with("/jmap/")) {
    std::lock_guard lk(mutex_);
    if (jmap_upstream_) {
      const auto token = bearer_token(request);
      if (!token || !valid_.contains(*token)) return message_response(401, "Unauthorized");
      handler = [this](const TestHttpRequest& r) { return forward_jmap(r); };
    }
  }
  if (handler) return handler(request);
  {
    std::lock_guard lk(mutex_);
    const auto it = routes_.find({request.method, request.path});
    if (it == routes_.end()) return message_response(404, "Not found");
    const auto token = bearer_token(request);
    if (!token || !valid_.contains(*token)) return message_response(401, "Unauthorized");
    handler = it->second;
  }
  return handler(request);
}

TestHttpResponse BrivantServerFake::forward_jmap(const TestHttpRequest& request) {
  JmapUpstream upstream;
  {
    std::lock_guard lk(mutex_);
    upstream = *jmap_upstream_;
  }
  const std::string target = request.query.empty() ? request.path : request.path + "?" + request.query;
  TestHttpResponse answer = send_upstream(request.method, upstream.origin + target, upstream.user, upstream.password,
                                          request.header("content-type"), request.body);
  if (request.method != "GET" || answer.status != 200) return answer;
  try {
    Json session = parse_json_strict(answer.body);
    if (session.is_object() && session.contains("apiUrl")) {
      move_session_urls(session, upstream.origin, base_url());
      answer.body = json_to_text(session);
    }
  } catch (const Error&) {
  }
  return answer;
}

TestHttpResponse BrivantServerFake::login(const TestHttpRequest& request) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mutex_);
    ++logins_;
    hook = login_hook_;
  }
  if (hook) hook();
  std::lock_guard lk(mutex_);
  if (login_answer_) return *login_answer_;
  Json body;
  try {
    body = parse_json_strict(request.body);
  } catch (const Error&) {
    return message_response(400, "Bad request");
  }
  if (!body.is_object()) return message_response(400, "Bad request");
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  const auto user = email ? users_.find(*email) : users_.end();
  if (user == users_.end() || password != user->second.password) return message_response(401, "Invalid credentials");
  if (user->second.totp_code) {
    const auto code = text_member(body, "totpCode");
    if (!code) return json_response(200, R"({"requiresTotp":true})");
    if (*code != *user->second.totp_code) return message_response(401, "Invalid one-time code");
  }
  const std::string token = fmt::format("token-{}-{}", issued_.size() + 1, *email);
  issued_.push_back(token);
  valid_.insert(token);
  return json_response(200, json_to_text(Json{{token_member_, token}, {"requiresTotp", false}}));
}

}  // namespace bv::test
