// Wall-clock times of named zones, read from the system's time-zone database. Kept
// apart so that only this file carries the date library's build definitions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bv {

// The instant of a wall-clock time in the zone `zone_name` (an IANA name such as
// "Europe/Berlin"), as "YYYY-MM-DDTHH:MM:SSZ". A time that falls in a gap or is
// given twice by a transition takes the offset in force before the transition.
// Nothing when the database has no such zone or the fields form no date.
std::optional<std::string> zoned_wall_time_to_utc(std::string_view zone_name, int year, unsigned month, unsigned day,
                                                  unsigned hour, unsigned minute, unsigned second);

}  // namespace bv
