// Developer lines of the key store, the OpenPGP acceptance tests, the MIME helpers
// of received-mail crypto, the OpenPGP reading of received mail and the signing and
// encryption of an outbox item: records go in and come out in their JSON form, bytes
// as Base64. The analysis of a whole received message runs with the application's
// database and vault. One more routes the HTTP layer's host
// names, so a test outside the process can point key look-ups at a loopback server.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "base/base64.h"
#include "base/error.h"
#include "hosts/dev_calls.h"
#include "mail_crypto/crypto_analysis.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/key_store.h"
#include "mail_crypto/openpgp_acceptance.h"
#include "mail_crypto/openpgp_receive.h"
#include "mail_crypto/outgoing_crypto.h"
#include "net/http_client.h"
#include "store/accounts.h"
#include "store/outbox.h"

namespace bv {
namespace {

std::string dev_bytes_arg(const Json& args, std::string_view key) {
  const auto bytes = base64_decode(dev_text_arg(args, key));
  if (!bytes) fail("dev argument `{}`: not Base64", key);
  return std::string(bytes->begin(), bytes->end());
}

Json b64(std::string_view bytes) { return Json(base64_encode(bytes)); }

std::shared_ptr<AppState> managed_state(const std::shared_ptr<AppHandle>& app) {
  auto state = app->state();
  if (!state) fail_text("state not managed");
  return state;
}

Task<Json> dev_store_crypto_key(std::shared_ptr<AppHandle> app, Json args) {
  const JsonFieldReader r(args);
  const Json* record = r.find("record");
  auto work = [state = managed_state(app), record = crypto_key_record_from_json(record ? *record : Json())] {
    store_crypto_key(*state->db, record);
  };
  co_await await_task_result("store_crypto_key", std::move(work));
  co_return Json(nullptr);
}

Task<Json> dev_find_crypto_key(std::shared_ptr<AppHandle> app, Json args) {
  auto work = [state = managed_state(app), email = dev_text_arg(args, "email"),
               protocol = dev_text_arg(args, "protocol"), own_only = dev_bool_arg(args, "ownOnly")] {
    const auto found = find_crypto_key(*state->db, email, protocol, own_only);
    return found ? to_json(*found) : Json(nullptr);
  };
  co_return co_await await_task_result("find_crypto_key", std::move(work));
}

Task<Json> dev_openpgp_key_acceptance(std::shared_ptr<AppHandle>, Json args) {
  auto work = [armored = dev_text_arg(args, "armored"), email = dev_text_arg(args, "email")] {
    const auto key = parse_openpgp_public_key(armored);
    if (!key) fail("not an OpenPGP public key");
    return Json{{"userIdMatches", user_id_matches_email(key->user_ids, email)},
                {"expired", key_has_expired(*key)},
                {"revoked", is_key_revoked(*key)}};
  };
  co_return co_await await_task_result("openpgp_key_acceptance", std::move(work));
}

Task<Json> dev_mime_split_header_body(std::shared_ptr<AppHandle>, Json args) {
  const std::string data = dev_bytes_arg(args, "dataB64");
  const HeaderAndBody split = split_header_body(data);
  co_return Json{{"headersB64", b64(split.headers)}, {"bodyB64", b64(split.body)}};
}

Task<Json> dev_mime_find_header_value(std::shared_ptr<AppHandle>, Json args) {
  co_return Json(find_header_value(dev_bytes_arg(args, "headersB64"), dev_text_arg(args, "name")));
}

Task<Json> dev_mime_split_multipart_parts(std::shared_ptr<AppHandle>, Json args) {
  const std::string data = dev_bytes_arg(args, "dataB64");
  const auto parts = split_multipart_parts(data);
  co_return parts ? Json::array({b64(parts->first), b64(parts->second)}) : Json(nullptr);
}

Task<Json> dev_mime_to_crlf_line_endings(std::shared_ptr<AppHandle>, Json args) {
  co_return b64(to_crlf_line_endings(dev_bytes_arg(args, "dataB64")));
}

Json analysis_json(const std::optional<CryptoAnalysis>& analysis) {
  if (!analysis) return Json(nullptr);
  return Json{{"info", crypto_info_json(analysis->info)},
              {"contentB64", analysis->content ? b64(*analysis->content) : Json(nullptr)}};
}

// {dataB64, sender (text or null)} for one of the three OpenPGP reading routines.
template <typename Routine>
Task<Json> dev_openpgp_receive(std::shared_ptr<AppHandle> app, Json args, const char* name, Routine routine) {
  auto work = [state = managed_state(app), data = dev_bytes_arg(args, "dataB64"),
               sender = JsonFieldReader(args).optional_text("sender"), routine] {
    const std::optional<std::string_view> from = sender ? std::optional<std::string_view>(*sender) : std::nullopt;
    return analysis_json(routine(*state, data, from));
  };
  co_return co_await await_task_result(name, std::move(work));
}

Task<Json> dev_pgp_decrypt_message(std::shared_ptr<AppHandle> app, Json args) {
  return dev_openpgp_receive(std::move(app), std::move(args), "pgp_decrypt_message",
                             [](AppState& s, std::string_view data, std::optional<std::string_view> from) {
                               return std::optional(decrypt_openpgp_message(data, from, *s.db, *s.vault));
                             });
}

Task<Json> dev_pgp_verify_mime_signed(std::shared_ptr<AppHandle> app, Json args) {
  return dev_openpgp_receive(std::move(app), std::move(args), "pgp_verify_mime_signed",
                             [](AppState& s, std::string_view data, std::optional<std::string_view> from) {
                               return std::optional(verify_pgp_mime_signed(data, from, *s.db));
                             });
}

Task<Json> dev_pgp_verify_cleartext(std::shared_ptr<AppHandle> app, Json args) {
  return dev_openpgp_receive(std::move(app), std::move(args), "pgp_verify_cleartext",
                             [](AppState& s, std::string_view data, std::optional<std::string_view> from) {
                               return verify_cleartext_signed(data, from, *s.db);
                             });
}

Task<Json> dev_analyze_message_crypto(std::shared_ptr<AppHandle> app, Json args) {
  auto work = [state = managed_state(app), data = dev_bytes_arg(args, "dataB64")] {
    return analysis_json(analyze_message_crypto(data, *state->db, *state->vault));
  };
  co_return co_await await_task_result("analyze_message_crypto", std::move(work));
}

// curl's CONNECT_TO entries ("host:port:connect-host:connect-port"); the trusted CA
// comes from SSL_CERT_FILE as for every request.
Task<Json> dev_http_connect_to(std::shared_ptr<AppHandle>, Json args) {
  const Json* entries = JsonFieldReader(args).find("entries");
  if (!entries || !entries->is_array()) fail("dev argument `entries`: not a list of texts");
  std::vector<std::string> list;
  for (const auto& entry : *entries) {
    if (!entry.is_string()) fail("dev argument `entries`: not a list of texts");
    list.push_back(entry.get<std::string>());
  }
  http_connect_to_for_tests(std::move(list));
  co_return Json(nullptr);
}

Task<Json> dev_apply_outgoing_crypto(std::shared_ptr<AppHandle> app, Json args) {
  const Json* list = JsonFieldReader(args).find("recipients");
  if (!list || !list->is_array()) fail("dev argument `recipients`: not a list of texts");
  std::vector<std::string> recipients;
  for (const auto& entry : *list) {
    if (!entry.is_string()) fail("dev argument `recipients`: not a list of texts");
    recipients.push_back(entry.get<std::string>());
  }
  auto work = [state = managed_state(app), id = dev_text_arg(args, "outboxId"), recipients = std::move(recipients)] {
    const auto item = load_outbox_item(*state->db, id);
    if (!item) fail("Ausgangsnachricht nicht gefunden: {}", id);
    const auto account = load_account(*state->db, item->account_id);
    if (!account) fail_text("Konto nicht gefunden");
    return Json{{"messageB64", base64_encode(apply_outgoing_crypto(*state->db, *state->vault, *account, *item,
                                                                   recipients))}};
  };
  co_return co_await await_task_result("apply_outgoing_crypto", std::move(work));
}

const std::array<DevCall, 13> kCryptoDevCalls{{
    {"apply_outgoing_crypto", dev_apply_outgoing_crypto},
    {"store_crypto_key", dev_store_crypto_key},
    {"find_crypto_key", dev_find_crypto_key},
    {"openpgp_key_acceptance", dev_openpgp_key_acceptance},
    {"mime_split_header_body", dev_mime_split_header_body},
    {"mime_find_header_value", dev_mime_find_header_value},
    {"mime_split_multipart_parts", dev_mime_split_multipart_parts},
    {"mime_to_crlf_line_endings", dev_mime_to_crlf_line_endings},
    {"pgp_decrypt_message", dev_pgp_decrypt_message},
    {"pgp_verify_mime_signed", dev_pgp_verify_mime_signed},
    {"pgp_verify_cleartext", dev_pgp_verify_cleartext},
    {"analyze_message_crypto", dev_analyze_message_crypto},
    {"http_connect_to", dev_http_connect_to},
}};

}  // namespace

std::span<const DevCall> crypto_dev_calls() { return kCryptoDevCalls; }

}  // namespace bv
