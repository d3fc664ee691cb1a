/*
 * Checks the table that maps port numbers 1 to 100 to device paths: the listing of serial devices
 * in a directory, the mapping text that replaces or extends that list, and the KV52_PORTS variable
 * that supplies the text. A plain mapping is the whole table, one that starts with + is laid over
 * the machine's devices, and an empty one given to Build yields the devices in their order. The
 * environment tests change the variable of the whole process and restore it afterwards, so they
 * must not run beside threads that use the environment.
 */
#include "serial/port_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kv52 {
namespace {

namespace fs = std::filesystem;

// A throw-away directory standing in for /dev.
class FakeDevDir {
public:
    // A name ending in a slash becomes a directory, any other an empty file, so a test can offer
    // "ttyUSB9/" as something that has a port's name but is no device.
    explicit FakeDevDir(const std::vector<std::string>& names) {
        std::string tmpl = (fs::temp_directory_path() / "kv52-dev-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX, so it needs the string's own writable
        // buffer.
        m_dir = mkdtemp(tmpl.data());
        for (const auto& n : names) {
            if (n.back() == '/') {
                fs::create_directory(m_dir / n.substr(0, n.size() - 1));
            } else {
                std::ofstream(m_dir / n) << "";
            }
        }
    }
    ~FakeDevDir() { fs::remove_all(m_dir); }
    std::string path() const { return m_dir.string(); }
    std::string at(const std::string& name) const { return (m_dir / name).string(); }

private:
    fs::path m_dir;
};

// Sets (or unsets, for nullopt) KV52_PORTS for one test and puts the old value back.
class ScopedPortsVariable {
public:
    explicit ScopedPortsVariable(std::optional<std::string> value) {
        // The text is copied at once, because the later setenv or unsetenv may invalidate the
        // pointer from getenv.
        if (const char* old = getenv("KV52_PORTS")) m_old = old;
        if (value) {
            setenv("KV52_PORTS", value->c_str(), 1);
        } else {
            unsetenv("KV52_PORTS");
        }
    }
    ~ScopedPortsVariable() {
        // Unset and empty must be restored as different states: FromEnvironment reads an empty
        // variable as no ports, and an unset one as the machine's devices.
        if (m_old) {
            setenv("KV52_PORTS", m_old->c_str(), 1);
        } else {
            unsetenv("KV52_PORTS");
        }
    }

private:
    std::optional<std::string> m_old;
};

TEST(MachineDevices, UsbFirstThenOnBoardEachInNaturalOrder) {
    FakeDevDir dev({"ttyUSB10", "ttyS10", "ttyS2", "ttyUSB2", "ttyS0", "ttyACM0", "ttyAMA1", "ttyAMA0",
                    "ttyUSB0", "ttySAC3", "ttymxc1", "rfcomm0",
                    // not serial ports, or not named family + number
                    "tty0", "tty12", "ttyp0", "ttyUSB", "ttyS1a", "console", "null", "pts/", "ttyUSB9/"});
    // Numbers compare by value, so ttyUSB10 follows ttyUSB2, and the families keep a fixed order
    // with USB and ACM devices ahead of the on-board ones.
    const std::vector<std::string> expected = {
        dev.at("ttyUSB0"), dev.at("ttyUSB2"), dev.at("ttyUSB10"), dev.at("ttyACM0"), dev.at("ttyS0"),
        dev.at("ttyS2"),   dev.at("ttyS10"),  dev.at("ttyAMA0"),  dev.at("ttyAMA1"), dev.at("ttymxc1"),
        dev.at("ttySAC3"), dev.at("rfcomm0")};
    EXPECT_EQ(PortTable::MachineDevices(dev.path()), expected);
    // A trailing slash on the directory must not turn into a double slash in the paths.
    EXPECT_EQ(PortTable::MachineDevices(dev.path() + "/"), expected);
}

TEST(MachineDevices, MissingDirectoryGivesNoDevices) {
    EXPECT_TRUE(PortTable::MachineDevices("/nonexistent/kv52-dev").empty());
}

struct BuildCase {
    const char* name;
    std::string mapping;
    std::map<int, std::string> expected;
};

const std::vector<std::string> kDevices = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"};

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, MapsNumbersToPaths) {
    std::string error;
    const auto table = PortTable::Build(GetParam().mapping, kDevices, &error);
    ASSERT_TRUE(table) << error;
    EXPECT_EQ(table->entries(), GetParam().expected);
    // ToString writes no leading +, so its text is a whole table and reads back the same with an
    // empty device list.
    EXPECT_EQ(PortTable::Build(table->ToString(), {})->entries(), table->entries())
        << "the shown form reads back";
}

// In MergeMovesANamedDevice the mapping takes 1 and 5. ttyUSB0 goes to the first free number, 2;
// ttyUSB1 already sits at 5 and is not listed again; ttyS0 gets 3. SpacesAndEmptyPieces trims
// around numbers and paths but keeps the space inside "/tmp/a b", and PathWithEquals splits at the
// first equals sign.
INSTANTIATE_TEST_SUITE_P(
    Rows, BuildTest,
    ::testing::Values(
        BuildCase{"EmptyIsTheDefaultOrder", "", {{1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}, {3, "/dev/ttyS0"}}},
        BuildCase{"WholeTable", "1=/dev/ttyUSB0,3=/dev/pts/5", {{1, "/dev/ttyUSB0"}, {3, "/dev/pts/5"}}},
        BuildCase{"SpacesAndEmptyPieces", " 2 = /tmp/a b ,, 100=/x,", {{2, "/tmp/a b"}, {100, "/x"}}},
        BuildCase{"PathWithEquals", "4=/dev/by-id/a=b", {{4, "/dev/by-id/a=b"}}},
        BuildCase{"MergeFillsFreeNumbers",
                  "+3=/dev/pts/5",
                  {{1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}, {3, "/dev/pts/5"}, {4, "/dev/ttyS0"}}},
        BuildCase{"MergeMovesANamedDevice",
                  "+1=/dev/pts/7,5=/dev/ttyUSB1",
                  {{1, "/dev/pts/7"}, {2, "/dev/ttyUSB0"}, {3, "/dev/ttyS0"}, {5, "/dev/ttyUSB1"}}},
        BuildCase{"PlusAloneIsTheDefaultOrder", "+", {{1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}, {3, "/dev/ttyS0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortTableBuild, RefusesMalformedMappingsWithAReason) {
    // In the last row the + belongs to the mapping as a whole, not to the number, so both pieces
    // name port 2.
    const struct {
        std::string mapping;
        std::string reason;
    } rows[] = {
        {"1", "is not number=path"},
        {"/dev/ttyUSB0", "is not number=path"},
        {"0=/dev/ttyS0", "is not a port number from 1 to 100"},
        {"101=/dev/ttyS0", "is not a port number from 1 to 100"},
        {"-1=/dev/ttyS0", "is not a port number from 1 to 100"},
        {"x=/dev/ttyS0", "is not a port number from 1 to 100"},
        {"=/dev/ttyS0", "is not a port number from 1 to 100"},
        {"2=", "port 2 has no path"},
        {"+2=/a,2=/b", "port 2 is named twice"},
    };
    for (const auto& r : rows) {
        std::string error;
        EXPECT_FALSE(PortTable::Build(r.mapping, kDevices, &error)) << r.mapping;
        EXPECT_NE(error.find(r.reason), std::string::npos) << r.mapping << " -> " << error;
        // The error pointer may be left out, and the refusal must still come back as an empty
        // result.
        EXPECT_FALSE(PortTable::Build(r.mapping, kDevices)) << "no error text wanted";
    }
}

TEST(PortTableBuild, NumbersStopAtTheLastPortTheLinkLists) {
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("/dev/ttyS" + std::to_string(i));
    // Port 50 is taken, so ttyS0 to ttyS48 fill 1 to 49 and ttyS49 moves on to 51. Port 100 gets
    // ttyS98, and the remaining devices get no number.
    const auto table = PortTable::Build("+50=/dev/pts/1", many);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->entries().size(), 100u);
    EXPECT_EQ(table->entries().rbegin()->first, 100);
    EXPECT_EQ(table->path(50), "/dev/pts/1");
    EXPECT_EQ(table->path(51), "/dev/ttyS49");
}

TEST(PortTable, LooksUpBothWays) {
    const PortTable table({{1, "/dev/ttyUSB0"}, {3, "/dev/pts/5"}});
    EXPECT_EQ(table.path(3), "/dev/pts/5");
    EXPECT_EQ(table.path(2), std::nullopt);
    EXPECT_EQ(table.numberOf("/dev/ttyUSB0"), 1);
    // 0 means not found, which cannot clash with an entry because port numbers start at 1.
    EXPECT_EQ(table.numberOf("/dev/ttyS0"), 0);
    EXPECT_EQ(table.ToString(), "1=/dev/ttyUSB0,3=/dev/pts/5");
}

TEST(PortTableFromEnvironment, TheVariableIsTheWholeTableWhenSet) {
    const struct {
        std::optional<std::string> value;
        std::map<int, std::string> expected;
        bool complains;
    } rows[] = {
        {"1=/dev/ttyUSB7,3=/dev/pts/5", {{1, "/dev/ttyUSB7"}, {3, "/dev/pts/5"}}, false},
        {"", {}, false},         // set and empty: no ports at all
        {"1=/a,1=/b", {}, true}, // a typo never falls back to the machine's real ports
        {"garbage", {}, true},
    };
    for (const auto& r : rows) {
        ScopedPortsVariable var(r.value);
        std::string error;
        // A faulty value gives an empty table as well as the error, so an empty result alone does
        // not tell it from a variable set to nothing.
        EXPECT_EQ(PortTable::FromEnvironment(&error).entries(), r.expected) << *r.value;
        EXPECT_EQ(!error.empty(), r.complains) << *r.value;
        if (r.complains) {
            // rfind with position 0 matches just at the start, so this tests for a prefix.
            EXPECT_EQ(error.rfind("KV52_PORTS: ", 0), 0u) << error;
        }
    }
}

TEST(PortTableFromEnvironment, UnsetOrMergedUsesTheMachinesDevices) {
    // Read from the real machine, so the expected values follow whatever it has, including
    // nothing. A device that comes or goes during the test would upset the counts.
    const auto machine = PortTable::MachineDevices();
    {
        ScopedPortsVariable var(std::nullopt);
        const auto table = PortTable::FromEnvironment();
        ASSERT_EQ(table.entries().size(), std::min<std::size_t>(machine.size(), 100));
        if (!machine.empty()) {
            EXPECT_EQ(table.path(1), machine.front());
        }
    }
    {
        ScopedPortsVariable var("+7=/dev/pts/99");
        const auto table = PortTable::FromEnvironment();
        EXPECT_EQ(table.path(7), "/dev/pts/99");
        // /dev/pts/99 is not among the listed devices, so it adds one entry, and the total is
        // still capped at 100.
        EXPECT_EQ(table.entries().size(), std::min<std::size_t>(machine.size() + 1, 100));
    }
}

}  // namespace
}  // namespace kv52
