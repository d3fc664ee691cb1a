// kv52d's configuration: good files read into the values they name, bad ones refused with the
// key and the line of the file.
#include "daemon/config.h"
#include "daemon/write_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "row_name.h"

namespace kv52::daemon::test {
namespace {

// Files the tests pretend exist, with their permission bits and group; kv52d runs as the
// group 100 ("kv52d"), the files belong to root (0).
FileCheck FakeFiles() {
    // Stands in for the disk: the parser gets a file's mode, owner and group, and the names for
    // its messages, from these functions, so the result does not depend on the machine that runs
    // the tests.
    FileCheck f;
    f.facts = [](const std::string& path) -> std::optional<FileFacts> {
        // Each entry holds mode, owner and group in that order. The map is static, so it is built
        // once and the lambda needs no capture that would have to outlive this function.
        static const std::map<std::string, FileFacts> kFiles = {
            {"/etc/kv52d/secret", {0600, 0, 0}},     {"/etc/kv52d/open", {0644, 0, 0}},
            {"/etc/kv52d/group", {0640, 0, 0}},      {"/etc/kv52d/own-group", {0640, 0, 100}},
            {"/etc/kv52d/ca.pem", {0644, 0, 0}},     {"/etc/kv52d/client.pem", {0644, 0, 0}},
            {"/etc/kv52d/client.key", {0640, 0, 100}}, {"/etc/kv52d/open.key", {0644, 0, 0}},
            {"/etc/kv52d/users", {0600, 0, 0}},      {"/etc/kv52d/users-open", {0644, 0, 0}},
            {"/etc/kv52d/console.crt", {0644, 0, 0}}, {"/etc/kv52d/console.key", {0600, 0, 0}}};
        const auto it = kFiles.find(path);
        // An unlisted path counts as a file that cannot be read; the rows with /nope and /nope.pem
        // rest on this, so those paths must stay out of the map.
        if (it == kFiles.end()) return std::nullopt;
        return it->second;
    };
    // Decides the 0640 files: group 100 matches own-group and client.key, which are taken, while
    // /etc/kv52d/group belongs to group 0 and is refused.
    f.serviceGid = 100;
    f.userName = [](unsigned uid) { return uid == 0 ? std::string("root") : std::to_string(uid); };
    f.groupName = [](unsigned gid) {
        return gid == 0 ? std::string("root") : gid == 100 ? std::string("kv52d") : std::to_string(gid);
    };
    return f;
}

// Puts the pretend files in place for the tests that read a configuration. A result without a
// config carries its reasons in errors, one ConfigError for each problem.
ConfigResult Parse(const std::string& text) {
    return ParseConfig(text, FakeFiles());
}

// Opens a module under the last [[line]] above it, so it must follow a text that ends with a line
// break. kBad is built from this string at start-up, and such objects of one source file are
// initialised in the order they are defined, so it has to stay above that table.
const std::string kMod2 = "[[line.module]]\nstation = 2\nname = \"b\"\n";

constexpr const char* kLine = R"(
[[line]]
port = "/dev/ttyUSB0"
[[line.module]]
station = 1
name = "boiler-1"
)";

// Values are checked through several sections after one parse, so a key that lands in the wrong
// section shows up here. The second module gives no unit and must get 2, its station, while the
// first sets its own.
TEST(Config, TheRequestExampleReadsAsWritten) {
    const auto r = Parse(R"(name = "plant-a"
[mqtt]
host = "127.0.0.1"
port = 1883
prefix = "kv52/plant-a"
discovery = true
[prometheus]
listen = "127.0.0.1:9152"
[modbus_tcp]
listen = "127.0.0.1:5020"
allow_writes = false
max_age_ms = 500
[poll]
temperatures = 1.0
settings = 600
[[line]]
port = "/dev/ttyUSB0"
baud = 9600
parity = "none"
stop = 1
[[line.module]]
station = 1
name = "boiler-1"
unit = 1
[[line.module]]
station = 2
name = "锅炉二号"
)");
    // The message looks at errors only when the config is absent, and guards against an empty
    // list, since reading errors[0] would then be undefined.
    ASSERT_TRUE(r.config) << (r.errors.empty() ? "" : r.errors[0].text("f"));
    const Config& c = *r.config;
    EXPECT_EQ(c.name, "plant-a");
    // These sections are optionals; the test has to stop here if one is empty, because the lines
    // below dereference them.
    ASSERT_TRUE(c.mqtt && c.prometheus && c.modbusTcp);
    EXPECT_EQ(c.mqtt->prefix, "kv52/plant-a");
    EXPECT_EQ(c.prometheus->listen.text(), "127.0.0.1:9152");
    EXPECT_FALSE(c.modbusTcp->allowWrites);
    EXPECT_EQ(c.modbusTcp->maxAgeMs, 500);
    EXPECT_DOUBLE_EQ(c.poll.temperatures, 1.0);
    EXPECT_DOUBLE_EQ(c.poll.settings, 600);
    ASSERT_EQ(c.lines.size(), 1u);
    ASSERT_EQ(c.lines[0].modules.size(), 2u);
    EXPECT_EQ(c.lines[0].modules[1].name, "锅炉二号");
    EXPECT_EQ(c.lines[0].modules[1].unit, 2);  // the station when not given
}

// The three TLS files go together: kBad shows that a certificate is refused without its key and
// without ca_file. client.key is mode 0640 with group 100 and is taken because the service runs as
// that group.
TEST(Config, ChannelNamesPublishingAndTlsKeys) {
    const auto r = Parse(R"([mqtt]
qos = 2
retain = false
deadband = 0.2
max_interval = 300
ca_file = "/etc/kv52d/ca.pem"
cert_file = "/etc/kv52d/client.pem"
key_file = "/etc/kv52d/client.key"
[[line]]
port = "/dev/ttyUSB0"
[[line.module]]
station = 1
name = "boiler-1"
channels = { 1 = "flue gas", 7 = "return", 32 = "锅炉 \"B\"" }
)");
    ASSERT_TRUE(r.config) << r.errors[0].text("f");
    const MqttConfig& m = *r.config->mqtt;
    EXPECT_EQ(m.qos, 2);
    EXPECT_FALSE(m.retain);
    EXPECT_DOUBLE_EQ(m.deadband, 0.2);
    EXPECT_DOUBLE_EQ(m.maxInterval, 300);
    EXPECT_EQ(m.certFile, "/etc/kv52d/client.pem");
    EXPECT_EQ(m.keyFile, "/etc/kv52d/client.key");
    const ModuleConfig& mod = r.config->lines[0].modules[0];
    // Only channels 1, 7 and 32 are stored; asking for another, such as 2, gives an empty name
    // rather than an error.
    EXPECT_EQ(mod.channelNames.size(), 3u);
    EXPECT_EQ(mod.channelName(1), "flue gas");
    EXPECT_EQ(mod.channelName(32), "锅炉 \"B\"");
    EXPECT_EQ(mod.channelName(2), "");

    // The defaults: QoS 1, retained, every change, at least every 60 s.
    const auto d = Parse("[mqtt]\n" + std::string(kLine));
    ASSERT_TRUE(d.config);
    EXPECT_EQ(d.config->mqtt->qos, 1);
    EXPECT_TRUE(d.config->mqtt->retain);
    EXPECT_DOUBLE_EQ(d.config->mqtt->deadband, 0);
    EXPECT_DOUBLE_EQ(d.config->mqtt->maxInterval, 60);
}

// Counterpart of the refused row in kBad: both files are 0640 and owned by root, but this one has
// group 100, the service's own. mqtt.user is set because a password file without it is refused
// too.
TEST(Config, PasswordReadableByTheGroupKv52dRunsAsIsTaken) {
    // Debian's layout for a service's secrets: root:kv52d, mode 0640.
    const auto r = Parse("[mqtt]\nuser = \"u\"\npassword_file = \"/etc/kv52d/own-group\"\n" +
                         std::string(kLine));
    ASSERT_TRUE(r.config) << r.errors[0].text("f");
    EXPECT_EQ(r.config->mqtt->passwordFile, "/etc/kv52d/own-group");
}

// Real files of the modes and groups root can make, checked as this process sees them: its
// own effective group is the service's group.
TEST(SecretFile, RealFilesByModeAndGroup) {
    // Giving a file to a group the process is not in takes root's rights, so other users skip the
    // test instead of failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other groups";
    // mkdtemp writes the real name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/kv52d-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const unsigned own = ::getegid();
    // Any group will do as long as it differs from our own; chown takes a number that needs no
    // entry in the group file.
    const unsigned other = own == 65534 ? 65533 : 65534;
    FileCheck files = FilesOnDisk();
    struct Row {
        unsigned mode;
        unsigned gid;
        const char* problem;  // empty: taken
    };
    // The middle digit of the mode is the group's, the last everyone else's. 0640 passes for our
    // own group and fails for another. 0604 fails although the group is ours, and as its middle
    // digit is 0 the message names no group among the readers. 0602 lets others change the file
    // without reading it, which is refused as well. Two texts stop at "the group " because the
    // name behind it depends on the machine.
    const Row rows[] = {
        {0600, own, ""},
        {0400, other, ""},  // the group has no bits: whose group it is does not matter
        {0640, own, ""},
        {0660, own, ""},
        {0640, other, "(mode 0640) can be read by its owner root and the group "},
        {0644, own, "(mode 0644) can be read by its owner root, the group "},
        {0604, own, "can be read by its owner root and every user of this machine"},
        {0602, own, "(mode 0602) can be read by its owner root, and changed by every user of this machine; kv52d runs as the group "},
        {0000 | 0004, own, "(mode 0004) can be read by every user of this machine"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string path = dir + "/secret" + std::to_string(n++);
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("pw\n", f);
        std::fclose(f);
        ASSERT_EQ(::chown(path.c_str(), 0, row.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        const auto facts = files.facts(path);
        ASSERT_TRUE(facts) << path;
        EXPECT_EQ(facts->gid, row.gid);
        const std::string p = SecretFileProblem(path, *facts, files);
        // An empty string literal starts with its zero byte, so this asks whether the row expects
        // the file to be taken.
        if (*row.problem == 0) {
            EXPECT_EQ(p, "") << std::oct << row.mode;
        } else {
            EXPECT_NE(p.find(row.problem), std::string::npos) << p;
            EXPECT_NE(p.find("kv52d runs as the group " + files.groupName(own)), std::string::npos)
                << p;
            // Among the refused rows only 0640 has the other group; its name is looked up here
            // because the row could not spell it.
            if (row.gid == other) {
                EXPECT_NE(p.find("the group " + files.groupName(other)), std::string::npos) << p;
            }
        }
        ::unlink(path.c_str());
    }
    // The same file root:root 0640 seen by a kv52d that runs as another group.
    const std::string path = dir + "/root-group";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(::chown(path.c_str(), 0, own), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The file stays untouched between the two checks; only serviceGid changes, and with it the
    // answer turns from taken to refused. The verdict rests on the group compared, not on the mode
    // alone.
    EXPECT_EQ(SecretFileProblem(path, *files.facts(path), files), "");
    files.serviceGid = other;
    EXPECT_NE(SecretFileProblem(path, *files.facts(path), files)
                  .find("kv52d runs as the group " + files.groupName(other)),
              std::string::npos);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

// The appended temperatures = 5.0 falls into the module that ends kLine; kMod2 then opens a second
// module that sets no period. Its value stays empty instead of being filled with the 2 of [poll],
// so whoever reads the field has to fall back to poll.temperatures.
TEST(Config, AModulesOwnPollPeriodStandsBesideTheLines) {
    const auto r =
        Parse(std::string("[poll]\ntemperatures = 2\n") + kLine + "temperatures = 5.0\n" + kMod2);
    ASSERT_TRUE(r.config) << (r.errors.empty() ? "" : r.errors[0].text("f"));
    const auto& modules = r.config->lines.at(0).modules;
    EXPECT_EQ(modules.at(0).temperatures, 5.0);
    EXPECT_FALSE(modules.at(1).temperatures);  // the line's
    EXPECT_DOUBLE_EQ(r.config->poll.temperatures, 2);
}

// Absence is the switch: a section without its header leaves an empty optional, while the next
// test shows that a bare header is enough to turn it on.
TEST(Config, SectionsLeftOutSwitchTheirOutputOff) {
    const auto r = Parse(std::string("name = \"x\"\n") + kLine);
    ASSERT_TRUE(r.config);
    EXPECT_FALSE(r.config->mqtt);
    EXPECT_FALSE(r.config->prometheus);
    EXPECT_FALSE(r.config->modbusTcp);
}

// The headers stand without keys, so the values checked are defaults; the prefix is made from the
// instance name, "hall" giving kv52/hall.
TEST(Config, DefaultsListenOnLoopbackOnlyAndPrefixFollowsTheName) {
    const auto r =
        Parse(std::string("name = \"hall\"\n[mqtt]\n[prometheus]\n[modbus_tcp]\n") + kLine);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->mqtt->prefix, "kv52/hall");
    EXPECT_TRUE(r.config->prometheus->listen.loopback());
    EXPECT_TRUE(r.config->modbusTcp->listen.loopback());
}

// One refused configuration and the first error it must give. Later errors of the same text are
// not looked at, so a row with several problems settles which one is reported first.
struct Bad {
    const char* what;
    std::string text;
    int line;             // expected line of the first error
    const char* key;      // expected key of the first error
    // Searched for as a part, so the wording around it may change; an empty piece matches any
    // message, which the row for broken TOML uses.
    const char* message;  // a piece of its message
};

class BadConfig : public ::testing::TestWithParam<Bad> {};

// An empty error list has to stop the test before errors[0] is read; line and key must then match
// exactly.
TEST_P(BadConfig, IsRefusedNamingKeyAndLine) {
    const Bad& b = GetParam();
    const auto r = Parse(b.text);
    ASSERT_FALSE(r.config);
    ASSERT_FALSE(r.errors.empty());
    const ConfigError& e = r.errors[0];
    EXPECT_EQ(e.line, b.line) << e.text("f");
    EXPECT_EQ(e.key, b.key) << e.text("f");
    EXPECT_NE(e.message.find(b.message), std::string::npos) << e.text("f");
}

// clang-format off
const Bad kBad[] = {
    {"name twice", std::string(kLine) + "[[line.module]]\nstation = 2\nname = \"boiler-1\"\n",
     9, "line[1].module[2].name", "already the name of line[1].module[1]"},
    {"unit twice", std::string(kLine) + "unit = 7\n[[line]]\nport = \"COM2\"\n"
     "[[line.module]]\nstation = 7\nname = \"b\"\n",
     11, "line[2].module[1].unit", "unit id 7 is already line[1].module[1]"},
    {"unit 0", std::string(kLine) + "unit = 0\n", 7, "line[1].module[1].unit", "broadcast"},
    {"station 0", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 0\nname = \"a\"\n",
     4, "line[1].module[1].station", "1 to 247"},
    {"station 248", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 248\nname = \"a\"\n",
     4, "line[1].module[1].station", "1 to 247"},
    {"station twice on a line", std::string(kLine) + "[[line.module]]\nstation = 1\nname = \"b\"\n"
     "unit = 9\n", 8, "line[1].module[2].station", "already line[1].module[1]"},
    {"two lines on one port", "[[line]]\nport = \"COM3\"\n" + kMod2 +
     "[[line]]\nport = \"3\"\n[[line.module]]\nstation = 1\nname = \"a\"\n",
     6, "line[2].port", "one owner per port"},
    {"plus in a name", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 1\nname = \"a+b\"\n",
     5, "line[1].module[1].name", "topic level"},
    {"hash in a name", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 1\nname = \"#\"\n",
     5, "line[1].module[1].name", "topic level"},
    {"slash in a name", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 1\nname = \"a/b\"\n",
     5, "line[1].module[1].name", "topic level"},
    {"empty name", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = 1\nname = \"\"\n",
     5, "line[1].module[1].name", "topic level"},
    {"instance name with slash", "name = \"a/b\"\n" + std::string(kLine), 1, "name", "topic level"},
    {"password readable by others", "[mqtt]\nuser = \"u\"\npassword_file = \"/etc/kv52d/open\"\n" +
     std::string(kLine), 3, "mqtt.password_file",
     "can be read by its owner root, the group root and every user of this machine"},
    {"password readable by another group", "[mqtt]\nuser = \"u\"\npassword_file = \"/etc/kv52d/group\"\n" +
     std::string(kLine), 3, "mqtt.password_file",
     "(mode 0640) can be read by its owner root and the group root; kv52d runs as the group kv52d"},
    {"password file missing", "[mqtt]\nuser = \"u\"\npassword_file = \"/nope\"\n" +
     std::string(kLine), 3, "mqtt.password_file", "cannot be read"},
    {"password without user", "[mqtt]\npassword_file = \"/etc/kv52d/secret\"\n" +
     std::string(kLine), 2, "mqtt.password_file", "needs mqtt.user"},
    {"channel 0", std::string(kLine) + "channels = { 0 = \"a\" }\n", 7,
     "line[1].module[1].channels.0", "the channels are 1 to 32"},
    {"channel 33", std::string(kLine) + "channels = { 1 = \"a\", 33 = \"b\" }\n", 7,
     "line[1].module[1].channels.33", "the channels are 1 to 32"},
    {"channel not a number", std::string(kLine) + "channels = { ch1 = \"a\" }\n", 7,
     "line[1].module[1].channels.ch1", "is not a channel"},
    {"channel 07", std::string(kLine) + "channels = { 07 = \"a\" }\n", 7,
     "line[1].module[1].channels.07", "is not a channel"},
    {"channel name empty", std::string(kLine) + "channels = { 3 = \"\" }\n", 7,
     "line[1].module[1].channels.3", "not empty"},
    {"channel name a number", std::string(kLine) + "channels = { 3 = 5 }\n", 7,
     "line[1].module[1].channels.3", "a name in quotes"},
    {"channel name with a control character", std::string(kLine) + "channels = { 3 = \"a\\tb\" }\n",
     7, "line[1].module[1].channels.3", "no control characters"},
    {"channel name twice", std::string(kLine) + "channels = { 3 = \"a\", 4 = \"a\" }\n", 7,
     "line[1].module[1].channels.4", "already the name of channel 3"},
    {"channels not a table", std::string(kLine) + "channels = [\"a\"]\n", 7,
     "line[1].module[1].channels", "table of channel names"},
    {"channel names on their own lines", std::string(kLine) + "[line.module.channels]\n1 = \"a\"\n"
     "40 = \"b\"\n", 9, "line[1].module[1].channels.40", "1 to 32"},
    {"qos 3", "[mqtt]\nqos = 3\n" + std::string(kLine), 2, "mqtt.qos", "from 0 to 2"},
    {"retain as text", "[mqtt]\nretain = \"yes\"\n" + std::string(kLine), 2, "mqtt.retain",
     "true or false"},
    {"deadband below 0", "[mqtt]\ndeadband = -0.1\n" + std::string(kLine), 2, "mqtt.deadband",
     "number of degrees from 0 to 100"},
    {"max interval as text", "[mqtt]\nmax_interval = \"1m\"\n" + std::string(kLine), 2,
     "mqtt.max_interval", "seconds from 0 to 86400"},
    {"certificate without key", "[mqtt]\nca_file = \"/etc/kv52d/ca.pem\"\n"
     "cert_file = \"/etc/kv52d/client.pem\"\n" + std::string(kLine), 3, "mqtt.cert_file",
     "needs mqtt.key_file"},
    {"key without certificate", "[mqtt]\nca_file = \"/etc/kv52d/ca.pem\"\n"
     "key_file = \"/etc/kv52d/client.key\"\n" + std::string(kLine), 3, "mqtt.key_file",
     "needs mqtt.cert_file"},
    {"certificate without TLS", "[mqtt]\ncert_file = \"/etc/kv52d/client.pem\"\n"
     "key_file = \"/etc/kv52d/client.key\"\n" + std::string(kLine), 2, "mqtt.cert_file",
     "needs mqtt.ca_file"},
    {"key others can read", "[mqtt]\nca_file = \"/etc/kv52d/ca.pem\"\n"
     "cert_file = \"/etc/kv52d/client.pem\"\nkey_file = \"/etc/kv52d/open.key\"\n" +
     std::string(kLine), 4, "mqtt.key_file", "every user of this machine"},
    {"certificate missing", "[mqtt]\nca_file = \"/etc/kv52d/ca.pem\"\n"
     "cert_file = \"/nope.pem\"\nkey_file = \"/etc/kv52d/client.key\"\n" +
     std::string(kLine), 3, "mqtt.cert_file", "cannot be read"},
    {"listen without port", "[prometheus]\nlisten = \"127.0.0.1\"\n" + std::string(kLine),
     2, "prometheus.listen", "host:port"},
    {"listen host name", "[modbus_tcp]\nlisten = \"plant.example:502\"\n" + std::string(kLine),
     2, "modbus_tcp.listen", "host:port"},
    {"listen port 70000", "[modbus_tcp]\nlisten = \"127.0.0.1:70000\"\n" + std::string(kLine),
     2, "modbus_tcp.listen", "host:port"},
    {"max age negative", "[modbus_tcp]\nmax_age_ms = -1\n" + std::string(kLine), 2,
     "modbus_tcp.max_age_ms", "whole number from 0 to 3600000"},
    {"max age a text", "[modbus_tcp]\nmax_age_ms = \"500\"\n" + std::string(kLine), 2,
     "modbus_tcp.max_age_ms", "whole number from 0 to 3600000"},
    {"allow-list entry no address", "[modbus_tcp]\nallow = [\"127.0.0.1\", \"pc-7\"]\n" +
     std::string(kLine), 2, "modbus_tcp.allow[2]", "IP address"},
    {"unknown key", "[poll]\ntemperature = 2\n" + std::string(kLine), 2, "poll.temperature",
     "unknown key"},
    {"baud not a rate", "[[line]]\nport = \"/dev/x\"\nbaud = 12345\n" + kMod2, 3, "line[1].baud",
     "cannot run at 12345"},
    {"parity", "[[line]]\nport = \"/dev/x\"\nparity = \"mark\"\n" + kMod2, 3, "line[1].parity",
     "none, odd or even"},
    {"stop bits", "[[line]]\nport = \"/dev/x\"\nstop = 3\n" + kMod2, 3, "line[1].stop", "1 or 2"},
    {"poll period zero", "[poll]\ntemperatures = 0\n" + std::string(kLine), 2,
     "poll.temperatures", "seconds"},
    {"module period zero", std::string(kLine) + "temperatures = 0\n", 7,
     "line[1].module[1].temperatures", "a number of seconds from 0.01 to 86400"},
    {"module period as text", std::string(kLine) + "temperatures = \"5\"\n", 7,
     "line[1].module[1].temperatures", "a number of seconds from 0.01 to 86400"},
    {"offline retry above 10 s", "[poll]\noffline_retry = 30\n" + std::string(kLine), 2,
     "poll.offline_retry", "seconds"},
    {"no line", "name = \"x\"\n", 0, "line", "no [[line]]"},
    {"line without module", "[[line]]\nport = \"/dev/x\"\n", 1, "line[1].module", "no [[line.module]]"},
    {"module without station", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nname = \"a\"\n",
     3, "line[1].module[1].station", "missing"},
    {"not TOML", "name = \n", 1, "", ""},
    {"station as text", "[[line]]\nport = \"/dev/x\"\n[[line.module]]\nstation = \"1\"\nname = \"a\"\n",
     4, "line[1].module[1].station", "whole number"},
    {"mqtt not a section", "mqtt = 1\n" + std::string(kLine), 1, "mqtt", "section"},
    {"two listeners on one address", "[prometheus]\nlisten = \"127.0.0.1:5020\"\n[modbus_tcp]\n"
     "listen = \"localhost:5020\"\n" + std::string(kLine), 4, "modbus_tcp.listen",
     "127.0.0.1:5020 is already prometheus.listen (127.0.0.1:5020, line 2): one listener per address"},
    {"a listener on every address and one on loopback", "[prometheus]\nlisten = \"0.0.0.0:9152\"\n"
     "[modbus_tcp]\nlisten = \"127.0.0.1:9152\"\n" + std::string(kLine), 4, "modbus_tcp.listen",
     "is already prometheus.listen (0.0.0.0:9152, line 2)"},
    {"both by default on one port", "[prometheus]\n[modbus_tcp]\nlisten = \"127.0.0.1:9152\"\n" +
     std::string(kLine), 3, "modbus_tcp.listen", "is already prometheus.listen (127.0.0.1:9152, line 1)"},
    {"console beyond loopback without users", "[web]\nlisten = \"0.0.0.0:8052\"\n"
     "cert_file = \"/etc/kv52d/console.crt\"\nkey_file = \"/etc/kv52d/console.key\"\n" +
     std::string(kLine), 2, "web.listen", "needs web.users_file"},
    {"console beyond loopback without TLS", "[web]\nlisten = \"192.168.1.5:8052\"\n"
     "users_file = \"/etc/kv52d/users\"\n" + std::string(kLine), 2, "web.listen",
     "insecure_http = true"},
    {"console users readable by others", "[web]\nusers_file = \"/etc/kv52d/users-open\"\n" +
     std::string(kLine), 2, "web.users_file", "every user of this machine"},
    {"console users file missing", "[web]\nusers_file = \"/etc/kv52d/none\"\n" +
     std::string(kLine), 2, "web.users_file", "--add-user"},
    {"console key readable by others", "[web]\ncert_file = \"/etc/kv52d/console.crt\"\n"
     "key_file = \"/etc/kv52d/open.key\"\n" + std::string(kLine), 3, "web.key_file", "every user of this machine"},
    {"console certificate without key", "[web]\ncert_file = \"/etc/kv52d/console.crt\"\n" +
     std::string(kLine), 2, "web.cert_file", "needs web.key_file"},
    {"console on the Modbus TCP port", "[modbus_tcp]\nlisten = \"127.0.0.1:8052\"\n[web]\n" +
     std::string(kLine), 3, "web.listen", "is already modbus_tcp.listen"},
    {"console on every address beside the metrics on one", "[prometheus]\n[web]\n"
     "listen = \"0.0.0.0:9152\"\nusers_file = \"/etc/kv52d/users\"\ninsecure_http = true\n" +
     std::string(kLine), 3, "web.listen", "is already prometheus.listen"},
    {"writes of the station", "[writes]\nallow = [\"offset\", \"station\"]\n" + std::string(kLine),
     2, "writes.allow[2]", "commissioning only"},
    {"writes of a read-only value", "[writes]\nallow = [\"temp\"]\n" + std::string(kLine), 2,
     "writes.allow[1]", "read-only"},
    {"writes of an unknown value", "[writes]\nallow = [\"enable\",\n \"colour\"]\n" +
     std::string(kLine), 3, "writes.allow[2]", "no value of the module"},
    {"writes not a list", "[writes]\nallow = \"enable\"\n" + std::string(kLine), 2,
     "writes.allow", "must be a list"},
    {"writes unknown key", "[writes]\nallow_all = true\n" + std::string(kLine), 2,
     "writes.allow_all", "unknown key"},
    {"writes audit file empty", "[writes]\naudit_file = \"\"\n" + std::string(kLine), 2,
     "writes.audit_file", "must not be empty"},
    {"module writes wider than the line's", "[writes]\nallow = [\"enable\"]\n" +
     std::string(kLine) + "writes = [\"enable\", \"offset\"]\n", 9,
     "line[1].module[1].writes[2]", "not in [writes] allow"},
    {"module writes without [writes]", std::string(kLine) + "writes = [\"enable\"]\n", 7,
     "line[1].module[1].writes[1]", "not in [writes] allow"},
    {"allow_writes beside [writes]", "[modbus_tcp]\nallow_writes = true\n[writes]\n" +
     std::string(kLine), 2, "modbus_tcp.allow_writes", "leave allow_writes out"},
    {"console trend of a day and more", "[web]\ntrend_minutes = 1441\n" + std::string(kLine), 2,
     "web.trend_minutes", "1 to 1440"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Files, BadConfig, ::testing::ValuesIn(kBad),
                         RowName<Bad>);

// A module's writes list can only narrow [writes] allow. Leaving it out takes the whole list over,
// while an empty list allows nothing: with enable and type allowed, writes = [] leaves the module
// none and writes = ["type"] leaves it one. Without [writes] the lists are empty, unless
// modbus_tcp.allow_writes opens the five channel values.
TEST(Config, WritesAreReadOnlyByDefaultAndAModuleNarrowsThem) {
    const struct {
        std::string text;
        std::vector<std::string> line;    // [writes] allow as read
        std::vector<std::string> module;  // what the module may be written
        // True only when the list came from modbus_tcp.allow_writes and not from [writes]; kBad
        // refuses the two together.
        bool fromAllowWrites;
    } rows[] = {
        {std::string(kLine), {}, {}, false},
        {"[modbus_tcp]\n" + std::string(kLine), {}, {}, false},
        {"[writes]\nallow = [\"enable\", \"type\"]\n" + std::string(kLine),
         {"enable", "type"}, {"enable", "type"}, false},
        {"[writes]\nallow = [\"enable\", \"type\"]\n" + std::string(kLine) + "writes = []\n",
         {"enable", "type"}, {}, false},
        {"[writes]\nallow = [\"enable\", \"type\"]\n" + std::string(kLine) +
             "writes = [\"type\"]\n",
         {"enable", "type"}, {"type"}, false},
        // The configuration of before [writes]: every channel value.
        {"[modbus_tcp]\nallow_writes = true\n" + std::string(kLine),
         {"offset", "k", "b", "type", "enable"}, {"offset", "k", "b", "type", "enable"}, true},
    };
    for (const auto& row : rows) {
        const auto r = Parse(row.text);
        ASSERT_TRUE(r.config) << row.text << r.errors[0].text("f");
        // Vectors compare order as well as content, so the rows must list the values in the order
        // the parser gives them.
        EXPECT_EQ(r.config->writes.allow, row.line) << row.text;
        EXPECT_EQ(AllowedWrites(*r.config, r.config->lines[0].modules[0]), row.module)
            << row.text;
        EXPECT_EQ(r.config->writes.fromAllowWrites, row.fromAllowWrites) << row.text;
    }
    const auto r = Parse("[writes]\naudit_file = \"/var/lib/kv52d/audit.jsonl\"\n"
                         "commissioning = true\n" + std::string(kLine));
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->writes.auditFile, "/var/lib/kv52d/audit.jsonl");
    EXPECT_TRUE(r.config->writes.commissioning);
}

// An address beyond loopback needs a users file and, beside it, either a certificate with key or
// insecure_http = true. The fourth row has insecure_http but no users, so it is refused.
TEST(Config, ConsoleDefaultsAndAddressesBeyondLoopback) {
    struct Row {
        const char* web;
        bool good;
    };
    const Row rows[] = {
        {"[web]\n", true},
        {"[web]\nlisten = \"0.0.0.0:8052\"\nusers_file = \"/etc/kv52d/users\"\n"
         "insecure_http = true\n", true},
        {"[web]\nlisten = \"0.0.0.0:8052\"\nusers_file = \"/etc/kv52d/users\"\n"
         "cert_file = \"/etc/kv52d/console.crt\"\nkey_file = \"/etc/kv52d/console.key\"\n", true},
        {"[web]\nlisten = \"0.0.0.0:8052\"\ninsecure_http = true\n", false},
        // The console on the metrics' listener: one server for both.
        {"[prometheus]\nlisten = \"127.0.0.1:9152\"\n[web]\nlisten = \"127.0.0.1:9152\"\n", true},
    };
    for (const Row& row : rows) {
        const auto r = Parse(row.web + std::string(kLine));
        EXPECT_EQ(r.config.has_value(), row.good) << row.web;
    }
    const auto r = Parse("[web]\n" + std::string(kLine));
    ASSERT_TRUE(r.config && r.config->web);
    EXPECT_EQ(r.config->web->listen.text(), "127.0.0.1:8052");
    EXPECT_EQ(r.config->web->trendMinutes, 60);
    EXPECT_TRUE(r.config->web->usersFile.empty());
    // No certificate means no TLS, which is accepted here because the default address is loopback.
    EXPECT_FALSE(r.config->web->tls());
    EXPECT_FALSE(Parse(kLine).config->web);
}

// The four problems are the period -1, stop 5, station 300 and the name a#. The count is exact, so
// one mistake must not bring a second report: the unit, which defaults to the station, adds no
// fifth error for 300.
TEST(Config, EveryProblemIsReportedNotOnlyTheFirst) {
    const auto r = Parse(
        "[poll]\ntemperatures = -1\n[[line]]\nport = \"/dev/x\"\nstop = 5\n"
        "[[line.module]]\nstation = 300\nname = \"a#\"\n");
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.errors.size(), 4u);
}

// The form is file:line: key: message, with the file name given by the caller since the error
// itself holds only the other three.
TEST(Config, ErrorTextNamesFileLineAndKey) {
    const ConfigError e{12, "line[1].baud", "cannot run"};
    EXPECT_EQ(e.text("/etc/kv52d.toml"), "/etc/kv52d.toml:12: line[1].baud: cannot run");
}

TEST(Listen, AddressesAndLoopback) {
    struct Case {
        const char* text;
        bool parses;
        bool loopback;
    };
    const Case cases[] = {{"127.0.0.1:9152", true, true},   {"127.8.0.1:1", true, true},
                          {"localhost:5020", true, true},   {"[::1]:5020", true, true},
                          {"0.0.0.0:502", true, false},     {"[::]:502", true, false},
                          {"192.168.1.2:502", true, false}, {"::1:502", false, false},
                          {"127.0.0.1:0", false, false},    {"127.0.0.1:", false, false},
                          {":502", false, false},           {"127.0.0.1:5x", false, false}};
    for (const Case& c : cases) {
        const auto a = ParseListen(c.text);
        EXPECT_EQ(a.has_value(), c.parses) << c.text;
        if (a) {
            EXPECT_EQ(a->loopback(), c.loopback) << c.text;
        }
    }
}

// Text has to be well-formed UTF-8 without control characters. The last two cases are not cut
// short but are still refused: C0 AF decodes to 2F, the slash that separates topic levels, in more
// bytes than UTF-8 allows for it, and ED A0 80 decodes to D800, which is reserved for UTF-16
// pairs.
TEST(TopicLevel, ChineseYesWildcardsAndBrokenUtf8No) {
    EXPECT_TRUE(IsTopicLevel("锅炉-1"));
    EXPECT_TRUE(IsTopicLevel("boiler 1"));
    EXPECT_FALSE(IsTopicLevel("a\x01"));
    EXPECT_FALSE(IsTopicLevel("\xE9\x94"));      // cut inside a character
    EXPECT_FALSE(IsTopicLevel("\xC0\xAF"));      // overlong '/'
    EXPECT_FALSE(IsTopicLevel("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace kv52::daemon::test
