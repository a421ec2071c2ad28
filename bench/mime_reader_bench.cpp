// Parse rate of received mail (messages and bytes per second) over the test corpus
// scaled up to realistic sizes, next to GMime's bare parse of the same bytes (the
// floor: structure only, no decoding), the rate on pathological HTML, and the peak
// memory of one 50 MiB message.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "sync/mime_reader.h"

namespace {

std::string base64_lines(std::size_t decoded_size) {
  std::string bytes(decoded_size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string flat = bv::base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

std::string words(std::size_t size) {
  static const char* kWords[] = {"Rechnung", "meeting", "the", "Quartal", "report", "über", "and", "Projekt"};
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += std::string(kWords[i % 8]) + (i % 13 == 12 ? "\r\n" : " ");
  return out;
}

// A newsletter-like message: text and HTML alternative, optionally a PDF.
std::string typical_message(int n, std::size_t attachment) {
  std::string m = "Message-ID: <bench-" + std::to_string(n) +
                  "@example.org>\r\nDate: Tue, 14 Jan 2025 10:30:00 +0200\r\nFrom: \"Shop, The\" <shop@example.org>\r\n"
                  "To: a@example.com, B <b@example.com>\r\nSubject: =?utf-8?q?Angebot_f=C3=BCr_Sie?= " +
                  std::to_string(n) +
                  "\r\nAuthentication-Results: mx.example.com; spf=pass; dkim=pass header.d=example.org\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\n"
                  "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                  words(2000) + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
  for (int p = 0; p < 40; ++p) m += "<p>Paragraph <b>" + std::to_string(p) + "</b> " + words(150) + "</p>\r\n";
  m += "</body></html>\r\n--alt--\r\n";
  if (attachment > 0) {
    m += "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=offer.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(attachment);
  }
  return m + "--mix--\r\n";
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(BRIVANT_SOURCE_DIR) + "/tests/fixtures/mail")) {
      if (entry.path().extension() != ".eml") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out.push_back(bytes.str());
    }
    for (int n = 0; n < 100; ++n) out.push_back(typical_message(n, n % 10 == 0 ? 300'000 : 0));
    return out;
  }();
  return messages;
}

std::int64_t corpus_bytes() {
  std::int64_t total = 0;
  for (const auto& m : corpus()) total += static_cast<std::int64_t>(m.size());
  return total;
}

void BM_ParseMailMessage(benchmark::State& state) {
  const std::vector<std::string> trusted = {"example.com"};
  for (auto _ : state) {
    for (const auto& raw : corpus()) benchmark::DoNotOptimize(bv::parse_mail_message(raw, trusted));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_ParseMailMessage)->Unit(benchmark::kMillisecond);

void BM_GMimeBareParse(benchmark::State& state) {
  g_mime_init();
  for (auto _ : state) {
    for (const auto& raw : corpus()) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      benchmark::DoNotOptimize(message);
      if (message != nullptr) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_GMimeBareParse)->Unit(benchmark::kMillisecond);

// HTML that nests without end in the parser's tree (rb outside ruby, end tags that
// close nothing): the conversion must stay linear in the size, so the time per MB
// stays flat from one size to the next.
void BM_PathologicalHtml(benchmark::State& state) {
  const std::string piece = state.range(0) == 0 ? "<rb>" : "<div></b>";
  std::string html;
  while (html.size() < static_cast<std::size_t>(state.range(1))) html += piece;
  const std::string raw = "Subject: deep\r\nContent-Type: text/html\r\n\r\n" + html;
  for (auto _ : state) benchmark::DoNotOptimize(bv::parse_mail_message(raw, {}));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
  state.SetLabel(piece);
}
BENCHMARK(BM_PathologicalHtml)
    ->ArgsProduct({{0, 1}, {100'000, 400'000, 1'600'000}})
    ->Unit(benchmark::kMillisecond);

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Peak resident memory while one large message parses, measured in a child process
// so the benchmarks' own allocations do not count. The input itself is included.
void report_peak_memory(const char* kind, const std::string& (*make)()) {
  const pid_t child = fork();
  if (child != 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return;
  }
  const std::string& raw = make();
  malloc_trim(0);  // what building the input left free does not count
  const long before = status_kb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
  {
    const auto parsed = bv::parse_mail_message(raw, {});
    benchmark::DoNotOptimize(parsed);
  }
  const long peak = status_kb("VmHWM:");
  const double size_kb = static_cast<double>(raw.size()) / 1024.0;
  const double with_input_kb = static_cast<double>(peak - before) + size_kb;
  std::printf("%-28s %6.1f MiB input, peak %7.1f MiB with the input = %.2f x its size\n", kind, size_kb / 1024.0,
              with_input_kb / 1024.0, with_input_kb / size_kb);
  std::fflush(stdout);
  _exit(0);
}

constexpr std::size_t k50MiB = 50u << 20;

const std::string& large_attachment_message() {
  static const std::string m = typical_message(0, k50MiB / 78 * 57);
  return m;
}

const std::string& large_text_message() {
  static const std::string m =
      "Subject: long text\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + words(k50MiB);
  return m;
}

const std::string& large_html_message() {
  static const std::string m = [] {
    std::string html = "<html><body>";
    while (html.size() < k50MiB) html += "<p>Paragraph with <b>bold</b> words " + words(300) + "</p>\r\n";
    return "Subject: long html\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "</body></html>\r\n";
  }();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: %zu messages, %.1f MiB\n", corpus().size(), static_cast<double>(corpus_bytes()) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_peak_memory("50 MiB, one attachment:", large_attachment_message);
  report_peak_memory("50 MiB, one text body:", large_text_message);
  report_peak_memory("50 MiB, one HTML body:", large_html_message);
  return 0;
}
