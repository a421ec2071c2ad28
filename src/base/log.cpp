#include "base/log.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>

#include "base/utf8.h"

namespace bv {
namespace {

constexpr const char* kLoggerName = "brivant_desktop_lib";

std::shared_ptr<spdlog::logger> make_logger(LogStream stream) {
  const auto mode = colours_enabled_by_environment() ? spdlog::color_mode::always : spdlog::color_mode::never;
  spdlog::sink_ptr sink;
  if (stream == LogStream::standard_output) {
    sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  }
  auto log = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
  log->set_level(spdlog::level::info);
  log->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  return log;
}

std::once_flag g_init_once;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

bool colours_enabled_by_environment() {
  // A value that is not valid Unicode is treated as absent.
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !is_valid_utf8(v);
}

void init_logging(LogStream stream) {
  std::call_once(g_init_once, [stream] { std::atomic_store(&g_logger, make_logger(stream)); });
}

spdlog::logger& logger() {
  auto current = std::atomic_load(&g_logger);
  if (current) return *current;
  init_logging(LogStream::standard_error);
  return *std::atomic_load(&g_logger);
}

void log_library_record(spdlog::level::level_enum level, std::string_view domain, std::string_view text) {
  if (level < spdlog::level::warn) return;
  logger().log(level, "[{}] {}", domain, text);
}

}  // namespace bv
