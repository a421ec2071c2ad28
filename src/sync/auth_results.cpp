#include "sync/auth_results.h"

namespace bv {

AuthBadges default_auth_badges() { return AuthBadges{}; }

Json auth_badges_json(const AuthBadges& badges) {
  Json j = Json::object();
  j["spf"] = badges.spf;
  j["dkim"] = badges.dkim;
  j["dmarc"] = badges.dmarc;
  j["dkimDomain"] = badges.dkim_domain ? Json(*badges.dkim_domain) : Json(nullptr);
  return j;
}

std::string auth_badges_to_json(const AuthBadges& badges) { return json_to_text(auth_badges_json(badges)); }

}  // namespace bv
