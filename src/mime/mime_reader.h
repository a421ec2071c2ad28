// Reads one received RFC 5322 message (from IMAP, JMAP or an imported file) into the
// record the store is built from. The bytes come from strangers: every missing or
// malformed field takes its default, and only bytes that are no message at all fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/parsed_message.h"

namespace bv {

// Throws bv::Error "Failed to parse RFC 5322 email" when `raw` is not a message.
// `trusted_authserv_ids` decides whose Authentication-Results are believed
// (default_trusted_authserv_ids gives an account's).
ParsedMessage parse_mail_message(std::string_view raw, const std::vector<std::string>& trusted_authserv_ids);

// The addresses of every mailbox of an address-list field value (members of groups in
// their place) that has one, in list order, read as the From field of a received
// message is.
std::vector<std::string> mailbox_addresses_of(std::string_view field_value);

// Which e-invoice reader an attachment is offered to: by name and type, XML first.
enum class EinvoiceReader { none, xml, pdf };
EinvoiceReader einvoice_reader_for(std::string_view file_name, std::string_view content_type);

}  // namespace bv
