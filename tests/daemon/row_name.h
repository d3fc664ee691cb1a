// The name of a table row in a test's name: its `what`, with every character that cannot be in
// a test name as '_' ("write station" -> write_station).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kv52::daemon::test {

template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row>& i) {
    std::string n;
    for (const char* p = i.param.what; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

}  // namespace kv52::daemon::test
