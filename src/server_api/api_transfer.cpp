#include "server_api/api_transfer.h"

#include <algorithm>
#include <memory>

#include "app/http_client.h"
#include "app/http_session_pool.h"
#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "mail/accounts.h"
#include "server_api/api_login.h"
#include "server_api/api_request.h"

namespace bv {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

Task<HttpResponse> send_with_token(const HttpClient& client, HttpRequest request, const SecretString& token) {
  set_authorization_header(request, joined_secret({"Bearer ", token.view()}));
  co_return co_await client.send(std::move(request));
}

std::string content_type_of(const HttpResponse& response) {
  const auto value = response.header("Content-Type");
  if (!value) return std::string(kOctetStream);
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
  return visible ? *value : std::string(kOctetStream);
}

// The body under the cap. Without an announced length the buffer reserves the cap:
// untouched pages cost no memory, and no regrowth ever holds two copies at once.
Task<std::string> read_capped_body(HttpResponse& response) {
  const auto announced = response.content_length();
  if (announced && *announced > kApiTransferCap) fail_text(std::string(kDownloadTooLargeText));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(announced.value_or(kApiTransferCap)));
  while (auto chunk = co_await response.next_chunk()) {
    if (bytes.size() + chunk->size() > kApiTransferCap) fail_text(std::string(kDownloadTooLargeText));
    bytes += *chunk;
  }
  // A small body gives the reserved room back; its copy stays below the cap.
  if (bytes.size() < bytes.capacity() / 2) bytes.shrink_to_fit();
  co_return bytes;
}

Task<DownloadedBytes> download_checked(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                       std::string path) {
  const ApiSession session = co_await ensure_api_session(pool, account, password);
  const HttpClient& client = *pool.connect_limited_client;
  HttpRequest request;
  request.url = session.base_url + path;
  HttpResponse response = co_await send_with_token(client, request, session.token);
  if (response.status() == 401) {
    response.cancel();
    const SecretString token = co_await relogin_api_session(pool, account, session.base_url, password, session.token);
    // The second answer is final, a second 401 included.
    response = co_await send_with_token(client, request, token);
  }
  const int status = response.status();
  if (status < 200 || status > 299) fail("Download fehlgeschlagen (HTTP {})", status);
  DownloadedBytes out;
  out.content_type = content_type_of(response);
  out.bytes = co_await read_capped_body(response);
  co_return out;
}

Task<HttpResponse> send_upload(const HttpClient& client, const std::string& url, const SecretString& token,
                               const std::string& content_type, const std::shared_ptr<const std::string>& content) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  set_authorization_header(request, joined_secret({"Bearer ", token.view()}));
  request.headers.push_back({"Content-Type", content_type});
  request.body = HttpSharedBytes{content};
  co_return co_await client.send(std::move(request));
}

Json upload_answer(int status, const std::string& text) {
  if (status < 200 || status > 299) {
    if (const auto message = api_error_message(text)) fail("Upload fehlgeschlagen: {}", *message);
    fail("Upload fehlgeschlagen (HTTP {}): {}", status, text);
  }
  try {
    return parse_json_strict(text);
  } catch (const Error&) {
    return Json{{"ok", true}};
  }
}

}  // namespace

Task<DownloadedBytes> api_download_bytes(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                         std::string_view path) {
  std::string checked = check_api_path(path);
  co_return co_await download_checked(pool, account, password, std::move(checked));
}

Task<DownloadedBytes> api_download_bytes(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                         const ApiPath& path) {
  std::string built = path.text();
  co_return co_await download_checked(pool, account, password, std::move(built));
}

Task<Json> api_upload_file(HttpSessionPool& pool, const Account& account, const SecretString& password,
                           std::string_view space_id, std::string_view remote_path, std::string_view content_type,
                           std::string content) {
  const std::string type = is_blank(content_type) ? std::string(kOctetStream) : std::string(content_type);
  // Built here, not checked as a page path: both values travel percent-encoded.
  const std::string target = fmt::format("/api/files/content?space={}&path={}&overwrite=1",
                                         encode_path_segment(space_id), encode_path_segment(remote_path));
  const auto shared = std::make_shared<const std::string>(std::move(content));
  const ApiSession session = co_await ensure_api_session(pool, account, password);
  const HttpClient& client = *pool.connect_limited_client;
  const std::string url = session.base_url + target;
  HttpResponse response = co_await send_upload(client, url, session.token, type, shared);
  if (response.status() == 401) {
    response.cancel();
    const SecretString token = co_await relogin_api_session(pool, account, session.base_url, password, session.token);
    response = co_await send_upload(client, url, token, type, shared);
  }
  const int status = response.status();
  const std::string text = co_await read_answer_text(response);
  co_return upload_answer(status, text);
}

}  // namespace bv
