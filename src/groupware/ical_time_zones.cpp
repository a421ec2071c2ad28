#include "groupware/ical_time_zones.h"

#include <date/tz.h>

#include <fmt/format.h>

#include <exception>

namespace bv {

std::optional<std::string> zoned_wall_time_to_utc(std::string_view zone_name, int year, unsigned month, unsigned day,
                                                  unsigned hour, unsigned minute, unsigned second) {
  using namespace std::chrono;
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(zone_name);
  } catch (const std::exception&) {
    return std::nullopt;  // not a zone of the database (or no database at all)
  }
  const date::local_seconds local = date::local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  const date::local_info info = zone->get_info(local);
  // For a unique time `first` is its offset; in a gap or an overlap, `first` is
  // the period before the transition.
  const date::sys_seconds utc{local.time_since_epoch() - info.first.offset};
  // fmt, not date::format: the stream formatting would cost more than the zone look-up.
  const auto utc_day = floor<days>(utc);
  const date::year_month_day d{utc_day};
  const date::hh_mm_ss<seconds> t{utc - utc_day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()), t.hours().count(), t.minutes().count(), t.seconds().count());
}

}  // namespace bv
