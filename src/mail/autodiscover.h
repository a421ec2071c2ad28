// Suggests account settings for what the user typed: an address, a host name or a
// server URL. Known providers answer from a built-in table without any request;
// otherwise candidate servers are asked whether they are the maker's server or a
// JMAP server, then DNS over HTTPS (SRV, then MX). It never stores anything and never
// fails: every failed request only means "not found".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace bv {

class HttpClient;

struct DiscoveryResult {
  std::string detected_kind;  // the account kind's text: "brivant", "jmap" or "imap_smtp"
  std::string provider_name;
  std::optional<std::string> server_url;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> imap_tls;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> smtp_tls;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::string note;

  friend bool operator==(const DiscoveryResult&, const DiscoveryResult&) = default;
};

// The twelve keys in field order, absent values as null.
Json discovery_result_to_json(const DiscoveryResult& result);

// 1 to 253 bytes of ASCII letters, digits, '-' and '.', with a '.', not starting or
// ending with '.'.
bool looks_like_domain(std::string_view text);

// The whole run for the argument of discover_account. Requests go one after another
// through the process-wide discovery client (4 s each, at most twelve).
Task<DiscoveryResult> discover_account_settings(std::string email_or_host);

// The base URLs probed for a domain, in order and without repeats: the typed base
// URL, then mail., jmap. and the bare domain when it looks like a domain.
std::vector<std::string> discovery_candidates(const std::optional<std::string>& base_url, std::string_view domain);

// GET {base}/health answers 2xx with a JSON object whose "product" is "brivant" (any case).
Task<bool> probe_own_server(const HttpClient& client, std::string_view base_url);
// GET {base}/.well-known/jmap answers 401 with WWW-Authenticate, or 2xx with a JSON
// object holding "apiUrl" and "capabilities".
Task<bool> probe_jmap_endpoint(const HttpClient& client, std::string_view base_url);

// Built on first use and kept: 4 s for each whole request, the product's user agent,
// the same-site redirect rule.
const HttpClient& autodiscover_http_client();

// Test set-ups only: the DNS-over-HTTPS endpoint (its "/dns-query" URL) to ask.
void autodiscover_resolver_url_for_tests(std::string url);

}  // namespace bv
