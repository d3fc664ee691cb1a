// Profile texts the fuzzer found: each is refused with a message, never thrown out of the parser.
#include <gtest/gtest.h>

#include "module/profile.h"

namespace kv52::profile {
namespace {

struct FoundText {
    const char* name;
    const char* text;
    const char* error;
};

class ProfileFoundByFuzzing : public ::testing::TestWithParam<FoundText> {};

TEST_P(ProfileFoundByFuzzing, IsRefusedWithAMessage) {
    const Loaded l = ParseProfile(GetParam().text);
    EXPECT_FALSE(l.profile);
    EXPECT_NE(l.error.find(GetParam().error), std::string::npos) << l.error;
}

INSTANTIATE_TEST_SUITE_P(Texts, ProfileFoundByFuzzing,
                         ::testing::Values(FoundText{
                             "NumberBeyondEveryType",
                             "66e777777777777777777777777777777777777777777777777777777777777777"
                             "7777777777777777777777777777777777777777775@",
                             "not JSON: number overflow"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::profile
