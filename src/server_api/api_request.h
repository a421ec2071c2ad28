// Every JSON call to the maker's server: a checked relative path under /api/, the
// account's token (renewed once after a 401), the answer turned into one JSON value
// or one error text, and the guard that commands run before reaching the server.
// A path is never allowed to leave /api/ or to smuggle a second header line.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

class HttpClient;
class HttpResponse;
struct Account;
struct AppState;
struct HttpSessionPool;
struct OnlineServerAccount;

// The path trimmed (query kept), or bv::Error: not under "/api/", "://", CR, LF, NUL,
// backslash or '#' anywhere, an encoded dot, slash or backslash before the query, a
// "." or ".." segment before the query.
std::string check_api_path(std::string_view path);

// A path the core builds: a fixed template that passes check_api_path, its "{}"
// places filled in order with values written through encode_path_segment. A value
// may hold "/" (sent as %2F); a value that is exactly "." or ".." is refused.
class ApiPath {
 public:
  // Throws bv::Error for a refused value; a template that fails the check or whose
  // places do not match the values is a fault of the caller and throws too.
  ApiPath(std::string_view path_template, std::initializer_list<std::string_view> values);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The `message` text of a failed answer's JSON object; nothing for any other body.
std::optional<std::string> api_error_message(std::string_view text);

// Sends method and URL with the headers of an API request: Authorization (Bearer
// token), Accept JSON, and Content-Type JSON when `body` is given.
Task<HttpResponse> build_api_request(const HttpClient& client, std::string_view method, std::string_view url,
                                     const SecretString& token, const std::optional<Json>& body);

// The body argument of a request that sends none: a named object, because the
// request's coroutine keeps a reference to its body until it ends.
inline const std::optional<Json> kNoApiBody;

// One request for the account: {"ok": true} for an empty 2xx answer, the JSON of a
// 2xx answer, else {"raw": text}. Throws bv::Error with the text shown to the user.
Task<Json> api_request(HttpSessionPool& pool, const Account& account, const SecretString& password,
                       std::string_view method, std::string_view path, const std::optional<Json>& body);
// The same for a path the core built, which needs no encoded-traversal test.
Task<Json> api_request(HttpSessionPool& pool, const Account& account, const SecretString& password,
                       std::string_view method, const ApiPath& path, const std::optional<Json>& body);

// The account of the maker's server and its password, for a command about to reach
// the server: vault open, not offline, the account exists and is of the server kind,
// its password is in the vault. Throws bv::Error with the German or English text.
OnlineServerAccount require_online_server_account(AppState& state, std::string_view account_id);

}  // namespace bv
