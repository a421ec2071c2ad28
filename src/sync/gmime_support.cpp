#include "sync/gmime_support.h"

#include <mutex>

namespace bv {
namespace {

std::once_flag g_init;
GMimeParserOptions* g_received = nullptr;

}  // namespace

void ensure_gmime() {
  std::call_once(g_init, [] {
    g_mime_init();
    g_received = g_mime_parser_options_new();
    const char* fallback[] = {"UTF-8", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(g_received, fallback);
  });
}

GMimeParserOptions* received_mail_options() {
  ensure_gmime();
  return g_received;
}

}  // namespace bv
