// Files the user hands over (pasted from the clipboard, picked in a dialog). They are
// opened with links followed but never left blocking on a FIFO or a device, judged by
// the opened descriptor rather than an earlier look at the path, and read only up to
// a limit, so a file that grows meanwhile can never carry more than the limit in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "storage/file_ops.h"

namespace bv {

// Opens for reading, non-blocking; throws bv::Error with the system's text.
UniqueFd open_user_file(const std::filesystem::path& path);

// Whether the open descriptor is a regular file; throws the system's text.
bool is_regular_file(int fd);

// At most `limit` + 1 bytes from the descriptor; a result longer than `limit` means
// the file is over it. Throws the system's text.
std::vector<std::uint8_t> read_up_to_limit(int fd, std::size_t limit);

}  // namespace bv
