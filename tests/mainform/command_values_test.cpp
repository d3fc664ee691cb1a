// The window's restart and communication-reset values: read from the settings file's own
// section at start, written by the restart and reset buttons, and the reset's echo judged by
// the value sent.
#include <gtest/gtest.h>

#include "form_rig.h"
#include "mainform/command_values_setting.h"

namespace kv52::test {
namespace {

// One settings file and what must come out of it. Keys are "Section/Name", values holds the
// restart value first and the reset value second, and notes must match in wording and order.
struct SettingCase {
    const char* name;
    std::map<std::string, std::string> file;
    regs::CommandValues values;
    std::vector<std::string> notes;
};

// GoogleTest finds this by argument lookup and prints the case name on a failure instead of the
// raw contents.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandValuesSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(CommandValuesSettingTest, ReadFromTheModuleSection) {
    MemorySettings settings;
    settings.values = GetParam().file;
    // A copy taken before the read, to show afterwards that reading added or changed no key.
    const auto before = settings.values;
    const CommandValuesSetting s = ReadCommandValuesSetting(settings);
    EXPECT_EQ(s.values, GetParam().values);
    EXPECT_EQ(s.notes, GetParam().notes);
    EXPECT_EQ(settings.values, before) << "the window never writes them";
}

// Decimal and hex are both accepted: 43981 is 0xABCD, and 21930 is 0x55AA, the default, which
// therefore gives no note. 70000 exceeds 65535, so the default stays and a note says why, while
// the other value in the same file still counts. Restart notes come before reset notes. The case
// names hold spaces and colons, which a test name may not, so the cases run under their index.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandValuesSettingTest,
    ::testing::Values(
        SettingCase{"none: the defaults", {{"Config/ComPort", "3"}}, {0x55AA, 0xA55A}, {}},
        SettingCase{"both set",
                    {{"Module/RestartValue", "0x12ab"}, {"Module/ResetValue", "43981"}},
                    {0x12AB, 0xABCD},
                    {"restart value 0x12AB from the settings file's Module/RestartValue "
                     "(default 0x55AA)",
                     "communication-reset value 0xABCD from the settings file's "
                     "Module/ResetValue (default 0xA55A)"}},
        SettingCase{"the default set is not announced",
                    {{"Module/RestartValue", "21930"}},
                    {0x55AA, 0xA55A},
                    {}},
        SettingCase{"another section does not count",
                    {{"Config/RestartValue", "0x1234"}},
                    {0x55AA, 0xA55A},
                    {}},
        SettingCase{"a bad value is refused and the default stays",
                    {{"Module/ResetValue", "70000"}, {"Module/RestartValue", "0x0001"}},
                    {0x0001, 0xA55A},
                    {"restart value 0x0001 from the settings file's Module/RestartValue "
                     "(default 0x55AA)",
                     "the settings file's Module/ResetValue must be a number from 0 to 65535, "
                     "in hex as 0x55AA or in decimal, not \"70000\"; the communication-reset "
                     "value stays 0xA55A"}}));

// A form whose restart and reset write 0x1234 and 0xABCD.
struct OwnValuesRig : FormRig {
    // The form is replaced first, since loadAndOpen and the clicks must act on the one holding
    // these values. Both differ from the defaults 0x55AA and 0xA55A, so a built-in value slipping
    // into a frame would show.
    OwnValuesRig() {
        form = std::make_unique<MainForm>(MainForm::Deps{view, settings, lib, clock, *timerPCComm,
                                                         *timer1, clock, &ports,
                                                         regs::CommandValues{0x1234, 0xABCD}});
        loadAndOpen();
        view.setText("Slaveaddr", "1");
    }
};

TEST(CommandValuesForm, RestartAndResetWriteTheValuesSet) {
    OwnValuesRig rig;
    rig.form->Command59_Click();
    // Function 06 writes one register: station 01, register 0025, value 1234. The CRC is computed
    // here, so the check rests on the six bytes before it.
    EXPECT_EQ(rig.lastWritten(), codec::GetHEXString(codec::AppendCRC(Hex("01 06 00 25 12 34"))));
    rig.form->Command83_Click();
    EXPECT_EQ(rig.lastWritten(), codec::GetHEXString(codec::AppendCRC(Hex("01 06 01 09 AB CD"))));
}

TEST(CommandValuesForm, TheResetSucceedsOnTheEchoOfTheValueSent) {
    struct Case {
        const char* name;
        const char* echo;
        std::size_t boxes;
    };
    // Both echoes carry a correct CRC and the same station and register, so the value alone
    // decides. ABCD was sent and gives one box; A55A is the default but was not sent, and gives
    // none.
    for (const Case& c : {Case{"its own value", "01 06 01 09 AB CD", 1},
                          Case{"the built-in value", "01 06 01 09 A5 5A", 0}}) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so a box from the first cannot be counted in the second.
        OwnValuesRig rig;
        rig.form->Command83_Click();
        rig.reply(codec::AppendCRC(Hex(c.echo)));
        // Must be an ASSERT: boxes[0] is read below when a box is expected.
        ASSERT_EQ(rig.view.boxes.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(rig.view.boxes[0].text, "复位成功");
        }
    }
}

}  // namespace
}  // namespace kv52::test
