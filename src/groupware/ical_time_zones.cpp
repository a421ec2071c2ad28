#include "groupware/ical_time_zones.h"

#include <date/tz.h>

#include <fmt/format.h>

#include <exception>

namespace bv {
namespace {

// Calendars name the same zone line after line: the last zone found is kept. The
// database is loaded once and never replaced, so the pointer stays valid.
const date::time_zone* find_zone(std::string_view name) {
  thread_local std::string last_name;
  thread_local const date::time_zone* last_zone = nullptr;
  if (last_zone != nullptr && name == last_name) return last_zone;
  const date::time_zone* zone = date::locate_zone(name);  // throws for a name it does not know
  last_name.assign(name);
  last_zone = zone;
  return zone;
}

void append_digits(std::string& out, unsigned value, int width) {
  char digits[4];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::optional<std::string> zoned_wall_time_to_utc(std::string_view zone_name, int year, unsigned month, unsigned day,
                                                  unsigned hour, unsigned minute, unsigned second) {
  using namespace std::chrono;
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const date::time_zone* zone = nullptr;
  try {
    zone = find_zone(zone_name);
  } catch (const std::exception&) {
    return std::nullopt;  // not a zone of the database (or no database at all)
  }
  const date::local_seconds local = date::local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  const date::local_info info = zone->get_info(local);
  // For a unique time `first` is its offset; in a gap or an overlap, `first` is
  // the period before the transition.
  const date::sys_seconds utc{local.time_since_epoch() - info.first.offset};
  const auto utc_day = floor<days>(utc);
  const date::year_month_day d{utc_day};
  const date::hh_mm_ss<seconds> t{utc - utc_day};
  const int utc_year = static_cast<int>(d.year());
  if (utc_year < 0 || utc_year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc_year, static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()), t.hours().count(), t.minutes().count(), t.seconds().count());
  }
  // Written by hand, not with fmt or date::format: this runs twice for every event
  // read, and either would cost more than the zone look-up.
  std::string out;
  out.reserve(20);
  append_digits(out, static_cast<unsigned>(utc_year), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(d.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(d.day()), 2);
  out.push_back('T');
  append_digits(out, static_cast<unsigned>(t.hours().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(t.minutes().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(t.seconds().count()), 2);
  out.push_back('Z');
  return out;
}

}  // namespace bv
