#include "support/brivant_server_fake.h"

#include <fmt/format.h>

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
