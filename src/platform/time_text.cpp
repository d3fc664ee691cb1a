/*
 * Formats Unix milliseconds as ISO 8601 text in UTC by splitting them into a calendar day and the
 * time within it.
 */
#include "platform/time_text.h"

#include <chrono>
#include <cstdio>

namespace kv52 {

std::string IsoTimeUtc(std::int64_t unixMs) {
    // The civil calendar of <chrono>: no gmtime_r, which not every system has.
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unixMs)};
    // floor rounds down before 1970 too, keeping the time of day non-negative: -1 gives
    // 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return buf;
}

}  // namespace kv52
