// The groupware readers and the href-matched store: parse_vevents over a 5,000-event
// calendar next to unfold_content_lines alone over the same text (the reader's
// floor), parse_multistatus over a 20 MB REPORT answer next to a bare pugixml load
// of it, and 5,000 upserts that each look up their row by account and href.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <string>

#include "groupware/dav_multistatus.h"
#include "groupware/groupware_store.h"
#include "groupware/icalendar.h"
#include "support/test_database.h"

namespace {

std::string one_event(int n) {
  const std::string day = std::to_string(10 + n % 18);
  return "BEGIN:VEVENT\r\nUID:event-" + std::to_string(n) +
         "@example.test\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:202405" + day +
         "T093000\r\nDTEND;TZID=Europe/Berlin:202405" + day +
         "T103000\r\nSUMMARY:Besprechung " + std::to_string(n) +
         " mit dem Vertrieb\\, Raum 4\r\nLOCATION:Gebäude B\\, 2. Stock\r\nDESCRIPTION:Tagesordnung: Zahlen des "
         "Quartals\\, Planung des nächsten Quartals\\n\r\n  und ein langer Absatz\\, der gefaltet wurde\r\n"
         "ORGANIZER;CN=Anna:mailto:anna@example.test\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Erinnerung\r\nEND:VALARM\r\nEND:VEVENT\r\n";
}

const std::string& calendar_text() {
  static const std::string text = [] {
    std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (int n = 0; n < 5000; ++n) t += one_event(n);
    return t + "END:VCALENDAR\r\n";
  }();
  return text;
}

const std::string& report_text() {
  static const std::string text = [] {
    std::string t = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)";
    for (int n = 0; t.size() < 20'000'000; ++n) {
      std::string data = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + one_event(n) + "END:VCALENDAR\r\n";
      t += "<D:response><D:href>/alice/calendar/event-" + std::to_string(n) +
           ".ics</D:href><D:propstat><D:prop><D:getetag>\"0123456789abcdef\"</D:getetag><C:calendar-data>" + data +
           "</C:calendar-data></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    }
    return t + "</D:multistatus>";
  }();
  return text;
}

void BM_ParseVevents(benchmark::State& state) {
  const std::string& text = calendar_text();
  for (auto _ : state) benchmark::DoNotOptimize(bv::parse_vevents(text, "acc1", "#2563EB"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["events"] = benchmark::Counter(5000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseVevents)->Unit(benchmark::kMillisecond);

void BM_UnfoldOnly(benchmark::State& state) {
  const std::string& text = calendar_text();
  for (auto _ : state) benchmark::DoNotOptimize(bv::unfold_content_lines(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnfoldOnly)->Unit(benchmark::kMillisecond);

void BM_ParseMultistatus(benchmark::State& state) {
  const std::string& text = report_text();
  for (auto _ : state) benchmark::DoNotOptimize(bv::parse_multistatus(text, "calendar-data"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMultistatus)->Unit(benchmark::kMillisecond);

void BM_PugixmlLoad(benchmark::State& state) {
  const std::string& text = report_text();
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size(), pugi::parse_cdata | pugi::parse_ws_pcdata,
                                             pugi::encoding_utf8));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PugixmlLoad)->Unit(benchmark::kMillisecond);

void BM_HrefMatchedUpserts(benchmark::State& state) {
  bv::test::TempDir dir;
  auto db = bv::test::open_test_database(dir);
  bv::test::execute(*db, "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a1', 'imap_smtp', 'A', 'a@x')");
  bv::CalendarEvent e;
  e.account_id = "a1";
  e.title = "Besprechung";
  e.start_utc = "2024-05-01T08:00:00Z";
  e.end_utc = "2024-05-01T09:00:00Z";
  e.color = "#2563EB";
  for (auto _ : state) {
    for (int n = 0; n < 5000; ++n) {
      e.id = "ics-a1-" + std::to_string(n);
      e.remote_href = "http://127.0.0.1/alice/calendar/" + std::to_string(n) + ".ics";
      bv::upsert_calendar_event(*db, e);
    }
  }
  state.counters["upserts"] = benchmark::Counter(5000.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HrefMatchedUpserts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
