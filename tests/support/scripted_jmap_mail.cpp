#include "support/scripted_jmap_mail.h"

namespace bv::test {

ScriptedJmapMail::ScriptedJmapMail(JmapFixtureServer& fixture) {
  fixture.script("/jmap/api/", [this](const TestHttpRequest& request) { return answer(request); });
}

void ScriptedJmapMail::add_email(const std::string& id, const std::string& mailbox, bool seen) {
  Json keywords = Json::object();
  if (seen) keywords["$seen"] = true;
  emails[id] = Json{{"id", id},        {"blobId", "b" + id},      {"mailboxIds", {{mailbox, true}}},
                    {"keywords", keywords}, {"subject", "Subject " + id}, {"receivedAt", "2025-01-01T00:00:00Z"}};
}

int ScriptedJmapMail::requests() const {
  std::lock_guard lk(mutex_);
  return count_;
}

std::vector<Json> ScriptedJmapMail::bodies() const {
  std::lock_guard lk(mutex_);
  return bodies_;
}

Json ScriptedJmapMail::get_emails(const Json& ids, const Json& properties) const {
  Json list = Json::array();
  Json not_found = Json::array();
  for (const auto& id : ids) {
    const auto it = emails.find(id.get<std::string>());
    if (it == emails.end()) {
      not_found.push_back(id);
      continue;
    }
    Json email = Json::object();
    for (const auto& p : properties) {
      const std::string name = p.get<std::string>();
      if (it->second.contains(name)) email[name] = it->second[name];
    }
    list.push_back(std::move(email));
  }
  return Json{{"accountId", "u1"}, {"state", email_state}, {"list", list}, {"notFound", not_found}};
}

TestHttpResponse ScriptedJmapMail::answer(const TestHttpRequest& request) {
  std::lock_guard lk(mutex_);
  const Json body = Json::parse(request.body);
  bodies_.push_back(body);
  if (fail_request(count_++)) return json_response(500, "down");
  std::map<std::string, Json> results;
  Json responses = Json::array();
  for (const auto& call : body["methodCalls"]) {
    const std::string method = call[0];
    Json args = call[1];
    const std::string id = call[2];
    if (args.contains("#ids")) {
      const Json ref = args["#ids"];
      const Json& source = results[ref["resultOf"].get<std::string>()];
      const std::string path = ref["path"].get<std::string>().substr(1);
      args["ids"] = source.contains(path) ? source[path] : Json::array();
    }
    Json result;
    std::string name = method;
    if (method == "Mailbox/get") {
      result = Json{{"accountId", "u1"}, {"state", mailbox_state}, {"list", mailboxes}};
    } else if (method == "Email/changes") {
      const auto it = changes.find(args["sinceState"].get<std::string>());
      if (it == changes.end()) {
        name = "error";
        result = Json{{"type", "cannotCalculateChanges"}};
      } else {
        result = it->second;
      }
    } else if (method == "Email/query") {
      Json ids = Json::array();
      for (const auto& entry : emails) ids.push_back(entry.first);
      result = Json{{"accountId", "u1"}, {"ids", ids}};
    } else if (method == "Email/get") {
      result = get_emails(args["ids"], args["properties"]);
    }
    results[id] = result;
    if (const auto forced_it = forced.find(id); forced_it != forced.end()) {
      if (!forced_it->second.is_null()) responses.push_back(forced_it->second);
      continue;
    }
    responses.push_back(Json::array({name, result, id}));
  }
  return json_response(200, json_to_text(Json{{"methodResponses", responses}}));
}

}  // namespace bv::test
