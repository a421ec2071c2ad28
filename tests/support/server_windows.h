// The set-up of the tests that call the maker's server from the windows: two server
// accounts on one fake, messages for a reader window to open, and the windows.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "support/app_fixture.h"
#include "support/brivant_server_fake.h"

namespace bv::test {

// Accounts "srv-a" and "srv-b" of alice@example.test (known to `fake` with her
// password, which the vault holds for both) and the pool their calls go through;
// srv-a's "INBOX" folder "f-in" with the messages given as (local id, remote uid);
// a compose window "compose-1" and a reader window "reader-42" on "m42".
void seed_server_windows(AppFixture& app, BrivantServerFake& fake,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> messages);

}  // namespace bv::test
