// File contents to and from the maker's server, outside the JSON road of api_request:
// a download into memory under a fixed cap, and an upload that replaces the file at a
// path of a cloud-file space. Both run on the pool's transfer client (15 s to connect,
// no overall limit) and renew the token once after a 401. A download never holds
// more than the cap, and an upload body is never copied for its second attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

class ApiPath;
struct Account;
struct HttpSessionPool;

// 25 MiB: a body of exactly this size is accepted, one byte more is refused.
inline constexpr std::uint64_t kApiTransferCap = 26'214'400;

inline constexpr std::string_view kDownloadTooLargeText =
    "Datei ist für die Schnellvorschau zu groß (> 25 MB). Bitte herunterladen.";

struct DownloadedBytes {
  // The answer's Content-Type whole when it is visible ASCII or tabs, "" when empty,
  // else (or when missing) "application/octet-stream".
  std::string content_type;
  std::string bytes;
};

// GET of a front-end path (checked by check_api_path) with only the Authorization
// header. Throws bv::Error: the path's or the session's text, the HTTP client's
// error, "Download fehlgeschlagen (HTTP {})", or the too-large text, announced or
// counted before each piece is kept.
Task<DownloadedBytes> api_download_bytes(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                         std::string_view path);
// The same for a path the core built.
Task<DownloadedBytes> api_download_bytes(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                         const ApiPath& path);

// PUT of `content` to /api/files/content?space=..&path=..&overwrite=1 (both values
// percent-encoded, "/" as %2F). A blank content type is sent as
// "application/octet-stream", any other as given. The server's JSON answer, or
// {"ok": true} for a 2xx answer that is not JSON. Throws bv::Error: the session's
// text, the HTTP client's error, "Upload fehlgeschlagen: {}" with the answer's
// message, else "Upload fehlgeschlagen (HTTP {}): {}" with the whole body.
Task<Json> api_upload_file(HttpSessionPool& pool, const Account& account, const SecretString& password,
                           std::string_view space_id, std::string_view remote_path, std::string_view content_type,
                           std::string content);

// The file body of a streamed upload is read this many bytes at a time.
inline constexpr std::size_t kUploadReadSize = 4096;

// GET of a front-end path (checked by check_api_path) streamed into `target` without
// a size limit, one chunk in memory at a time: nothing is created before a 2xx
// status, the bytes go to a temporary file beside the target that replaces it only
// once the whole body has arrived, so a failure leaves an existing file as it was.
// The count of bytes written. Throws bv::Error: the texts of api_download_bytes (but
// the too-large one), "Zieldatei konnte nicht erstellt werden: {}" with the target,
// the HTTP client's error for a body cut short, the system's text for a failed write.
Task<std::uint64_t> api_download_to_file(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                         std::string_view path, std::filesystem::path target);

// PUT of a local file to the cloud-file path as api_upload_file does, its content
// streamed from disk without an announced length, and sent again from its first byte
// after a 401. Throws bv::Error: "Datei konnte nicht geöffnet werden: {}" with the
// path (for the renewal's opening the system's text alone), else as api_upload_file.
Task<void> api_upload_local_file(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                 std::string_view space_id, std::string_view remote_path, std::string_view content_type,
                                 std::filesystem::path file);

}  // namespace bv
