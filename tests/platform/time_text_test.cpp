// Times as text: the calendar and the milliseconds, before 1970 too.
#include "platform/time_text.h"

#include <gtest/gtest.h>

namespace kv52::test {
namespace {

TEST(IsoTimeUtc, CalendarAndMilliseconds) {
    struct Row {
        std::int64_t unixMs;
        const char* text;
    };
    const Row rows[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1765800000123, "2025-12-15T12:00:00.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},  // a leap day
        {4102444799999, "2099-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},  // the millisecond before 1970 rounds down
    };
    for (const Row& r : rows) EXPECT_EQ(IsoTimeUtc(r.unixMs), r.text) << r.unixMs;
}

}  // namespace
}  // namespace kv52::test
