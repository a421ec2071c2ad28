// Independent clients for reading back what a test peer holds: a small Python script
// (imaplib, urllib) run once, its printed lines handed back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv::test {

// Writes `script` to `file`, runs it with /usr/bin/python3 and `args`, and gives the lines it
// printed, line ends removed.
// The start of a script that reads a JMAP server: run with the server URL, user and
// password, it defines `url`, `auth`, `session`, `api`, the mail `account` and
// `post(calls)`, which answers the methodResponses.
inline constexpr std::string_view kPythonJmapClient = R"PY(
import base64, json, sys, urllib.parse, urllib.request
url, user, password = sys.argv[1:4]
auth = {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
session = json.load(urllib.request.urlopen(urllib.request.Request(url + "/.well-known/jmap", headers=auth)))
api = urllib.parse.urljoin(url + "/", session["apiUrl"])
account = session["primaryAccounts"]["urn:ietf:params:jmap:mail"]
def post(calls):
    body = json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"], "methodCalls": calls}).encode()
    req = urllib.request.Request(api, data=body, headers=dict(auth, **{"Content-Type": "application/json"}))
    return json.load(urllib.request.urlopen(req))["methodResponses"]
)PY";

std::vector<std::string> python_output_lines(const std::filesystem::path& file, const std::string& script,
                                             const std::vector<std::string>& args);

}  // namespace bv::test
