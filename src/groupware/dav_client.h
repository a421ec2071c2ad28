// The CalDAV/CardDAV side of the groupware: the one HTTP client of every DAV
// request, the check of a collection URL, the resolution of server hrefs against it
// and the user name of Basic authentication. An href that leads to another scheme,
// host or port is refused, so credentials never travel beyond the collection's
// server; the client follows no redirect.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"

namespace bv {

class HttpClient;
class SecretString;
struct Account;
struct HttpRequest;

// The process' DAV client, built on first use: 25 s per request, 10 s to connect,
// redirects handed back as answers, the product's user agent.
std::shared_ptr<HttpClient> dav_http_client();

// A checked collection URL: the parser's text of it and its parts.
struct DavUrl {
  std::string text;
  UrlParts parts;
};

// Trims the text and accepts https with a host, or http on localhost, 127.0.0.1 or
// [::1]. Throws bv::Error with the German text of the fault.
DavUrl parse_dav_url(std::string_view collection_url);

// The href (trimmed) resolved against the collection URL as an absolute URL on the
// collection's scheme, host and port. Throws bv::Error with the German text.
std::string resolve_dav_href(std::string_view collection_url, std::string_view href);

// The account's user name, trimmed, when it has one that is not blank; else its e-mail.
std::string dav_user_name(const Account& account);

// Basic authentication of a DAV request: dav_user_name and the password.
void set_dav_basic_authorization(HttpRequest& request, const Account& account, const SecretString& password);

}  // namespace bv
