// The plain-mail MBOX the import benchmarks read: 10,000 messages of about 30 KB, every
// fourth with a Base64 attachment. Deterministic; never used by tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// Message n: headers, a text body of varied lines, and for every fourth an attachment.
std::string mbox_corpus_message(int n);

// `count` messages in MBOX form into `file`; their bytes in all.
std::uint64_t write_mbox_corpus(const std::filesystem::path& file, int count);

}  // namespace bench
