// The one logger of the process. Its filter is fixed: the application's own records
// at info and above, records of libraries at warn and above. There is no log file.
// Never log command payloads, arguments, passwords, keys or message contents.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace bv {

enum class LogStream { standard_output, standard_error };

// Installs the logger once; later calls change nothing. Colour codes are on unless
// NO_COLOR holds a non-empty value that is valid UTF-8.
void init_logging(LogStream stream);

// The application's logger (usable before init_logging: it then writes to stderr).
spdlog::logger& logger();

// Entry point for records of libraries (GLib, curl, ...): kept only from warn up.
void log_library_record(spdlog::level::level_enum level, std::string_view domain, std::string_view text);

// Exposed for tests of the colour rule.
bool colours_enabled_by_environment();

}  // namespace bv
