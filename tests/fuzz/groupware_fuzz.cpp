// Calendar, address-book and multistatus texts come from servers and files, and
// groupware records arrive as JSON from the front end. Every input goes through all
// readers; they never fail, the JSON readers fail only with bv::Error. What the
// iCalendar reader gives must survive the writer and a second read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "groupware/dav_multistatus.h"
#include "groupware/groupware_records.h"
#include "groupware/icalendar.h"
#include "groupware/vcard_reader.h"

namespace {

bv::UtcTime fixed_clock() { return bv::UtcTime{}; }

template <typename F>
void read_json_record(const bv::Json& value, F&& reader) {
  try {
    (void)bv::to_json(reader(value));
  } catch (const bv::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto events = bv::parse_vevents(text, "acc", "#2563EB", fixed_clock);
  const auto again = bv::parse_vevents(bv::write_icalendar(events, fixed_clock), "acc", "", fixed_clock);
  if (again.size() > events.size()) __builtin_trap();
  (void)bv::parse_vcards(text, "acc");
  for (const auto& r : bv::parse_multistatus(text, "calendar-data")) (void)bv::parse_vevents(r.data, "acc", "");
  (void)bv::parse_multistatus(text, "address-data");
  try {
    const bv::Json value = bv::parse_json_strict(text);
    read_json_record(value, bv::calendar_event_from_json);
    read_json_record(value, bv::contact_from_json);
    read_json_record(value, bv::task_from_json);
    read_json_record(value, bv::note_from_json);
  } catch (const bv::Error&) {
  }
  return 0;
}
