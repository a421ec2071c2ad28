#include "app/site.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace bv {
namespace {

// Second-level registries of country-code domains, then the private registries and
// hosting platforms that hand out names under a suffix of their own.
constexpr std::array<std::string_view, 84> kTwoLabelSuffixes = {
    "co.uk", "org.uk", "ac.uk", "gov.uk", "me.uk", "net.uk", "ltd.uk", "plc.uk",
    "com.au", "net.au", "org.au", "edu.au", "gov.au", "id.au",
    "co.nz", "net.nz", "org.nz", "govt.nz", "ac.nz",
    "co.jp", "or.jp", "ne.jp", "ac.jp", "go.jp", "ed.jp",
    "com.br", "org.br", "net.br", "gov.br", "edu.br",
    "com.cn", "net.cn", "org.cn", "gov.cn", "edu.cn",
    "com.mx", "org.mx", "gob.mx",
    "com.tr", "org.tr", "gov.tr",
    "co.za", "org.za", "gov.za",
    "co.in", "net.in", "org.in", "gov.in",
    "co.il", "org.il",
    "co.kr", "or.kr",
    "com.sg", "com.hk", "com.tw", "com.ar",
    "com.pl", "net.pl", "org.pl",
    "com.es", "com.pt", "com.ua", "com.ru",
    "co.at", "or.at", "gv.at", "priv.at",
    // private registries
    "eu.org", "uk.com", "us.com",
    // hosting, content-delivery and application platforms
    "github.io", "gitlab.io", "herokuapp.com", "appspot.com", "blogspot.com", "netlify.app",
    "vercel.app", "pages.dev", "workers.dev", "firebaseapp.com", "web.app", "azurewebsites.net",
    "cloudfront.net", "fly.dev",
};

constexpr std::array<std::string_view, 3> kThreeLabelSuffixes = {
    "s3.amazonaws.com", "storage.googleapis.com", "compute.amazonaws.com"};

std::string join_last(const std::vector<std::string_view>& labels, std::size_t count) {
  std::string out;
  for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
    if (i > labels.size() - count) out.push_back('.');
    out.append(labels[i]);
  }
  return out;
}

bool is_ip_address(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

}  // namespace

int public_suffix_label_count(const std::vector<std::string_view>& labels) {
  const auto listed = [&](const auto& list, std::size_t count) {
    const std::string tail = join_last(labels, count);
    return std::find(list.begin(), list.end(), tail) != list.end();
  };
  if (labels.size() > 2 && listed(kThreeLabelSuffixes, 3)) return 3;
  if (labels.size() >= 2 && listed(kTwoLabelSuffixes, 2)) return 2;
  return 1;
}

std::optional<std::string> registrable_domain(std::string_view host) {
  std::string_view trimmed = trim_whitespace(host);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  const std::string normal = ascii_lower(trimmed);
  if (normal.empty() || is_ip_address(normal)) return std::nullopt;
  std::vector<std::string_view> labels;
  std::string_view rest = normal;
  for (;;) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const auto suffix = static_cast<std::size_t>(public_suffix_label_count(labels));
  if (labels.size() <= suffix) return std::nullopt;
  return join_last(labels, suffix + 1);
}

}  // namespace bv
