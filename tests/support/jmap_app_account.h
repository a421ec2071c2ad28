// The set-up of the command tests that talk JMAP to the fixture server: one JMAP
// account in the application's store, and the API answers the tests script.
#pragma once

#include <string_view>

#include "support/app_fixture.h"
#include "support/jmap_fixture_server.h"

namespace bv::test {

// Account "j1" of "alice" on `server`, which accepts her password "pw" (the vault
// holds it too), and the pool its calls go through.
void add_jmap_app_account(AppFixture& app, JmapFixtureServer& server);

// A JMAP API answer of session state "s" with these methodResponses (JSON text).
TestHttpResponse jmap_api_answer(std::string_view method_responses);

}  // namespace bv::test
