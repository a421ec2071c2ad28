// The vCard reader: the contacts of a CardDAV answer or an imported .vcf file. It
// reads a handful of properties (FN, EMAIL, TEL, ORG, TITLE, NOTE, UID) and never
// fails: cards it cannot use are left out.
#pragma once

#include <string_view>
#include <vector>

#include "groupware/groupware_records.h"

namespace bv {

// The contacts in the order of their END:VCARD lines, with that account id. Ids are
// "vcf-" + account + "-" + UID, else a random UUID. Grouped lines ("item1.EMAIL")
// count as their property.
std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id);

}  // namespace bv
