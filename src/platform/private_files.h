// Per-user protection of the data directory. The desktop platform the product was
// first written for protects application data per user by itself; here we set it:
// directories 0700, files 0600. Nothing here ever loosens a mode.
#pragma once

#include <filesystem>

namespace bv {

// Creates `dir` (and missing parents) when needed and leaves it with mode 0700 or
// stricter. Throws bv::Error when it cannot be created or is not a directory.
void ensure_private_directory(const std::filesystem::path& dir);

// Removes group and other permissions from an existing file; a missing file is fine.
// Throws bv::Error when the mode cannot be changed.
void restrict_file_to_owner(const std::filesystem::path& file);

}  // namespace bv
