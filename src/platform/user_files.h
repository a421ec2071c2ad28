// Files the user hands over (pasted from the clipboard, picked in a dialog). They are
// opened with links followed but never left blocking on a FIFO or a device, judged by
// the opened descriptor rather than an earlier look at the path, and read only up to
// a limit, so a file that grows meanwhile can never carry more than the limit in.
// Files the user saves to are never left half-written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Saves to a path the user chose: `write` fills a new temporary file beside it,
// which is flushed and renamed over the path. On any failure the temporary file is
// removed, so an existing file keeps its content. Throws the system's text, or what
// `write` threw.
void save_user_file(const std::filesystem::path& path, const std::function<void(int fd)>& write);

}  // namespace bv
