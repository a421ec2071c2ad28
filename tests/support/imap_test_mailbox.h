// Filling a test server's mailboxes over a session of the IMAP client, as another
// mail program would.
#pragma once

#include <string>
#include <string_view>

#include "sync/imap_client.h"

namespace bv::test {

// Appends one small message with a synchronizing literal, as an APPEND of any size
// goes: command line, continuation, then the bytes.
void append_test_message(ImapSession& s, std::string_view mailbox);

// CREATE that also accepts a mailbox left by an earlier test in the same process.
void create_test_mailbox(ImapSession& s, const std::string& remote_id);

}  // namespace bv::test
