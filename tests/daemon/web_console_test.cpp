// kv52d's console without a socket: the API's JSON (as the MQTT state: one decimal, null for a
// sensor error or a channel off), the session and login rules in virtual time, the users
// file, the trend ring, the live stream, and the pages' folder with nothing outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "daemon/mqtt_model.h"
#include "daemon/web/console.h"
#include "module/profile.h"
#include "platform/virtual_time.h"

namespace kv52::daemon::web::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr HashCost kCheap{8, 1};  // tests need no hard hash

// Builds one good reading that most tests share. Temperatures are in tenths: channel 1 is 24.8,
// channel 2 a sensor error, channel 3 off, channel 4 -0.5 and the rest 25.0. The expected lists,
// lows and highs further down rest on these numbers, so a change here must be carried into them.
ModuleState Module(const std::string& name, int station = 3) {
    ModuleState m;
    m.config.name = name;
    m.config.station = station;
    m.config.unit = station;
    m.available = true;
    std::array<std::int16_t, regs::kChannels> t{};
    std::array<bool, regs::kChannels> e{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = 250;
        e[i] = true;
    }
    t[0] = 248;
    t[1] = regs::kSensorError;
    // Channels 2 and 3 hold the same error value and differ only in the enable flag. That is how
    // the tests see that off wins over error: channel 3 must be reported as off and stay out of
    // the errors list.
    t[2] = regs::kSensorError;
    e[2] = false;  // off
    t[3] = -5;
    m.temps = t;
    m.enabled = e;
    // The API shows 4711 as the module's id and the code 5 as the baud rate "9600".
    m.block = ModuleBlock{3, 5, 312, 4711, 0, 0};
    return m;
}

// A temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kv52-web-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& rel, const std::string& text) const {
        // An ofstream creates no folders, so the parents come first. The stream is a temporary and
        // closes at the end of its statement, so the text is in the file when write returns.
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
};

// Plays the browser's end of a live stream. It keeps what it is sent while open and answers false
// once closed, which lets a test close it and watch the console drop it.
class FakeSink final : public StreamSink {
  public:
    bool send(std::string chunk) override {
        if (!m_open) return false;
        chunks.push_back(std::move(chunk));
        return true;
    }
    bool open() const override { return m_open; }
    void close() override { m_open = false; }
    // Stays readable after close, so a test can check that nothing more arrived.
    std::vector<std::string> chunks;

  private:
    bool m_open = true;
};

// A console wired to plain members instead of serial lines. The sources capture this, so a Rig has
// to stay where it was built. The clock and the folder are declared before the console and so
// outlive it.
struct Rig {
    VirtualClock clock;
    TempDir dir;
    std::vector<LineView> views;
    Config config;
    // Wall time in ms, which stamps readings and trend samples. It is apart from the virtual
    // clock, which drives session ends and login waits: moving one does not move the other, so a
    // test advances the one it is about.
    std::int64_t wall = 1'700'000'000'000;
    std::unique_ptr<Console> console;
    // The write path as the console sees it: what reached it, and what it audited.
    std::vector<WriteRequest> written;
    std::vector<AuditEntry> audited;
    bool writes = true;
    RegisterValues moduleWords;  // what the module holds, for its profile

    // With users, a file with the operator anna and the viewer ben is written and data needs a
    // login. Without, usersFile stays unset and requests from loopback get the open session.
    explicit Rig(bool users = false) {
        dir.write("web/index.html", "<!doctype html><title>kv52d</title>");
        dir.write("web/app.js", "export {};");
        // Lies beside the served folder, not in it. The link in web/ points to it, so the file
        // tests can try to reach it both by path and through a link.
        dir.write("secret.txt", "not for the browser");
        fs::create_symlink(dir.path / "secret.txt", dir.path / "web" / "link.txt");
        LineConfig lc;
        lc.port = "/dev/ttyUSB0";
        lc.settings.baud = 115200;
        // The second name is full of markup and URL characters, to show that it comes through JSON
        // and an escaped path unchanged.
        lc.modules = {Module("boiler-1").config, Module("<img src=x onerror=alert(1)>", 4).config};
        config.name = "plant-a";
        config.lines = {lc};
        // Port and module names repeat those of the config, so both sources describe the same
        // plant.
        views = {{lc.port, {Module("boiler-1"), Module("<img src=x onerror=alert(1)>", 4)}, {}}};
        WebConfig w;
        w.root = (dir.path / "web").string();
        // Makes minutes=2 the largest trend a request may ask for; the trend tests count on 120
        // samples being kept.
        w.trendMinutes = 2;
        if (users) {
            w.usersFile = (dir.path / "users").string();
            // SaveUser returns an error text, so an empty string means that the user was saved.
            EXPECT_EQ(SaveUser(w.usersFile, "anna", Role::Operator, "correct horse", kCheap), "");
            EXPECT_EQ(SaveUser(w.usersFile, "ben", Role::Viewer, "battery staple", kCheap), "");
        }
        Console::Sources s;
        // These return copies made at the time of the call. A test can therefore change views,
        // config or wall between requests and the next request sees the new state.
        s.lines = [this] { return views; };
        s.config = [this] { return config; };
        s.wallMs = [this] { return wall; };
        s.service = [] { return std::string("{\"mqtt\":{\"state\":\"connected\"}}"); };
        // Records the request, then answers value by value in the request's order. It calls done
        // before it returns, so the results are there by the time handle gives its response.
        s.write = [this](WriteRequest r, WriteDone done) {
            written.push_back(r);
            std::vector<WriteResult> out;
            for (const auto& [key, v] : r.values) {
                WriteResult res;
                res.key = key;
                res.outcome = key == "ch1.type" ? WriteOutcome::Refused : WriteOutcome::Confirmed;
                res.detail = res.outcome == WriteOutcome::Refused ? "type is not allowed" : "";
                // The same text for every key; a test should look at it for an offset only.
                res.readBack = "-1.5";
                out.push_back(res);
            }
            done(out);
        };
        s.audit = [this](AuditEntry e) { audited.push_back(e); };
        s.recentAudit = [] { return std::string("[{\"value\":\"ch7.offset\"}]"); };
        // Only boiler-1 answers. Any other name gets no registers and a reason, which the profile
        // calls turn into a 502.
        s.readModule = [this](const std::string& module, Console::Sources::ReadDone done) {
            if (module != "boiler-1") return done(std::nullopt, "no reply");
            done(moduleWords, "");
        };
        // Every register of the read plan gets a value first, since a profile is built from all of
        // them. A block with start 10 and count 3 would fill 10, 11 and 12. The settings below
        // overwrite some of these zeros, so they must come after the loop.
        for (const profile::Block& b : profile::ModuleReadPlan())
            for (std::uint16_t i = 0; i < b.count; ++i) moduleWords[static_cast<std::uint16_t>(b.start + i)] = 0;
        moduleWords[catalog::Get(catalog::Id::Station).base] = 3;
        moduleWords[catalog::Get(catalog::Id::Baud).base] = 5;  // 9600
        // Channels count from one and registers from zero, so base + 6 is channel 7, the one whose
        // offset the profile test edits.
        moduleWords[catalog::Get(catalog::Id::Enable).base + 6] = 1;
        // Station is listed on purpose, to show that the console leaves it out of the writable
        // settings all the same. Enable is missing on purpose too.
        s.allowed = [](const ModuleConfig&) { return std::vector<std::string>{"offset", "type", "station"}; };
        // Made last, when the sources are all set and the users file exists: later changes to that
        // file count only after reloadUsers.
        console = std::make_unique<Console>(w, s, clock);
    }

    // Splits the target at the first '?', so "/api/lines/1/traffic?a=b" becomes that path and the
    // query "a=b". Percent escapes are left in the path, because decoding them is the console's
    // work and under test.
    HttpResponse get(const std::string& path, const std::string& cookie = "") {
        HttpRequest r;
        r.method = "GET";
        const auto q = path.find('?');
        r.path = path.substr(0, q);
        if (q != std::string::npos) r.query = path.substr(q + 1);
        r.peer = "127.0.0.1";
        if (!cookie.empty()) r.headers["cookie"] = cookie;
        return console->handle(r);
    }
    // The peer can be set because login waits are kept per address and because a refused write
    // without a user is audited under it.
    HttpResponse post(const std::string& path, const std::string& body,
                      const std::string& peer = "127.0.0.1", const std::string& cookie = "",
                      const std::string& csrf = "") {
        HttpRequest r;
        // An empty token or cookie sends no header at all, so the tests for a missing token really
        // have it missing and not blank.
        if (!csrf.empty()) r.headers["x-csrf-token"] = csrf;
        r.method = "POST";
        const auto q = path.find('?');
        r.path = path.substr(0, q);
        if (q != std::string::npos) r.query = path.substr(q + 1);
        r.body = body;
        r.peer = peer;
        // Login compares a browser's Origin header with this host. No Origin is sent from here;
        // the test of that rule builds its request by hand.
        r.headers["host"] = "127.0.0.1:8052";
        if (!cookie.empty()) r.headers["cookie"] = cookie;
        return console->handle(r);
    }
};

// Returns the first header of exactly this name, case included, or an empty string if there is
// none, so a later find simply fails.
std::string Header(const HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

// "kv52_session=abc; Path=/; ..." -> "kv52_session=abc"
std::string CookieOf(const HttpResponse& r) {
    // Without a Set-Cookie header this gives an empty string, and get and post then send no
    // cookie.
    const std::string c = Header(r, "Set-Cookie");
    return c.substr(0, c.find(';'));
}

TEST(ConsoleApi, ModuleValuesAreTheMqttStatesWithOneDecimalAndNull) {
    Rig rig;
    const ModuleState m = Module("boiler-1");
    rig.console->reading(m);
    const auto r = rig.get("/api/modules/boiler-1");
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    // Compared with what MQTT publishes for the same state, so the two outputs cannot drift apart
    // unnoticed.
    const json state = json::parse(StateJson(m, rig.wall));
    EXPECT_EQ(j["temperatures"], state["temperatures"]);
    EXPECT_EQ(j["module_temperature"], state["module_temperature"]);
    EXPECT_EQ(j["id"], 4711);
    // As written on the wire: one decimal, null for the error and for the channel off.
    EXPECT_NE(r.body.find("\"temperatures\":[24.8,null,null,-0.5,25.0,"), std::string::npos)
        << r.body;
    // Arrays are indexed from zero while the errors and off lists name channels from one: index 1
    // here is channel 2 there.
    EXPECT_EQ(j["status"][1], "error");
    EXPECT_EQ(j["status"][2], "off");
    EXPECT_EQ(j["errors"], json::array({2}));
    EXPECT_EQ(j["off"], json::array({3}));
    // The lowest is channel 4 and the highest any of the plain 25.0 channels. The error and the
    // channel off do not count, although both hold a raw value.
    EXPECT_EQ(j["low"], -0.5);
    EXPECT_EQ(j["high"], 25.0);
    EXPECT_EQ(j["time"], rig.wall);
    EXPECT_EQ(j["block"]["baud"], "9600");
    EXPECT_EQ(j["words"]["sensor_error"], "错误");
}

// The channels' settings read at the settings period, in kv52ctl's words and units; null for a
// setting not read yet.
TEST(ConsoleApi, ChannelSettingsInTheCatalogsWordsAndUnits) {
    Rig rig;
    ModuleState m = Module("boiler-1");
    // The braces set every word to zero, so channels not named below hold type 0 and offset 0.
    ModuleState::Words types{}, offsets{}, ks{};
    types[0] = 1;   // PT1000
    types[1] = 31;  // NTC
    types[2] = 7;   // no type of the list
    offsets[0] = 15;
    // Offsets are signed 16-bit tenths: 0xFFF6 is 65526, less 65536 gives -10, which is -1.0.
    offsets[1] = 0xFFF6;  // -1.0
    offsets[2] = 20;
    ks[0] = 1000;
    // Unlike the offsets, k is unsigned and has no decimal, so 65535 must come back as 65535 and
    // not as -1.
    ks[1] = 65535;
    m.types = types;
    m.offsets = offsets;
    m.ks = ks;
    rig.console->reading(m);
    // The view gets the same settings as the reading, so the live state and the line's state
    // agree.
    rig.views[0].modules[0] = m;
    const auto r = rig.get("/api/modules/boiler-1");
    ASSERT_EQ(r.status, 200) << r.body;
    const json s = json::parse(r.body)["settings"];
    EXPECT_EQ(s["type"][0], "PT1000");
    EXPECT_EQ(s["type"][1], "NTC");
    // A code outside the catalog keeps its number in the answer, so a reader can still tell what
    // the module holds.
    EXPECT_EQ(s["type"][2], "unknown(7)");
    // Left at 0 above, which is the code of PT100.
    EXPECT_EQ(s["type"][3], "PT100");
    // Checked in the raw text, because a parsed 2 and 2.0 compare equal and the one decimal would
    // go untested.
    EXPECT_NE(r.body.find("\"offset\":[1.5,-1.0,2.0,0.0,"), std::string::npos) << r.body;
    EXPECT_EQ(s["k"][0], 1000);
    EXPECT_EQ(s["k"][1], 65535);
    EXPECT_EQ(s["b"], nullptr);  // not read yet
}

// A reading carries counters and no outcome, so the last failure has to show in a counter that
// grew since the reading before. Here no_reply goes from nothing to 1 in the second reading. The
// third only raises ok, so the failure and its time must stay.
TEST(ConsoleApi, AModulesCountersAndItsLastFailedPollWithItsTime) {
    Rig rig;
    ModuleState m = Module("boiler-1");
    m.polls = {{"ok", 7}};
    rig.console->reading(m);
    EXPECT_EQ(json::parse(rig.get("/api/modules/boiler-1").body)["last_error"], nullptr);
    rig.wall += 1000;
    m.polls = {{"ok", 7}, {"no_reply", 1}};
    rig.console->reading(m);
    // Kept before time moves on: last_error must carry the time of the failed poll, not that of
    // the latest reading.
    const std::int64_t failed = rig.wall;
    rig.wall += 1000;
    m.polls = {{"ok", 8}, {"no_reply", 1}};
    rig.console->reading(m);
    rig.views[0].modules[0] = m;  // what the line owner holds
    const json j = json::parse(rig.get("/api/modules/boiler-1").body);
    EXPECT_EQ(j["counters"], (json{{"ok", 8}, {"no_reply", 1}}));
    EXPECT_EQ(j["last_error"], (json{{"outcome", "no_reply"}, {"time", failed}}));
}

TEST(ConsoleApi, PlantHasEveryLineAndModuleAndTheCatalogWords) {
    Rig rig;
    // Changed in the view alone, with no reading sent: the plant answer has to follow the view.
    rig.views[0].modules[1].available = false;
    const auto r = rig.get("/api/plant");
    ASSERT_EQ(r.status, 200);
    const json j = json::parse(r.body);
    EXPECT_EQ(j["name"], "plant-a");
    ASSERT_EQ(j["lines"].size(), 1u);
    const json& l = j["lines"][0];
    EXPECT_EQ(l["port"], "/dev/ttyUSB0");
    EXPECT_EQ(l["baud"], 115200);
    EXPECT_GT(l["wire_ms"].get<double>(), 0);
    ASSERT_EQ(l["modules"].size(), 2u);
    EXPECT_EQ(l["modules"][1]["name"], "<img src=x onerror=alert(1)>");
    EXPECT_EQ(l["modules"][1]["available"], false);
    // Null for a module offline, though its state still holds values.
    EXPECT_EQ(l["modules"][1]["module_temperature"], nullptr);
    EXPECT_EQ(j["words"]["types"], json::array({"PT100", "PT1000", "RES", "NTC"}));
}

// The reason comes from lineNote and is held by the console, while the view tells whether the port
// is open. Either an open port or a note that clears the problem must take the text away.
TEST(ConsoleApi, AFailedLineSaysWhyUntilItOpens) {
    Rig rig;
    // The return type is a plain json, so the value is copied out before the parsed document goes
    // away.
    const auto problem = [&] { return json::parse(rig.get("/api/plant").body)["lines"][0]["problem"]; };
    rig.console->lineNote("/dev/ttyUSB0", true, "line /dev/ttyUSB0: no such device");
    EXPECT_EQ(problem(), "line /dev/ttyUSB0: no such device");
    rig.views[0].stats.portOpen = true;
    EXPECT_EQ(problem(), nullptr);
    // Closed again, so that the next null can only come from the note and not from an open port.
    rig.views[0].stats.portOpen = false;
    rig.console->lineNote("/dev/ttyUSB0", false, "line /dev/ttyUSB0: opened");
    EXPECT_EQ(problem(), nullptr);
}

// Lines in the URL count from one: 1 is the rig's only line, while 0 and 2 are 404. An unknown
// module or call is 404 too, but a bad minutes value is 400.
TEST(ConsoleApi, NamesAreEscapedInTheUrlAndCallsAnswerWhatTheyCannot) {
    Rig rig;
    struct Row {
        std::string path;
        int status;
    };
    const Row rows[] = {
        {"/api/modules/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", 200},
        {"/api/modules/nobody", 404},
        {"/api/modules/boiler-1/trend?minutes=2", 200},
        {"/api/modules/boiler-1/trend?minutes=3", 400},  // beyond what is kept
        {"/api/modules/boiler-1/trend?minutes=x", 400},
        {"/api/lines/1/traffic", 200},
        {"/api/lines/2/traffic", 404},
        {"/api/lines/0/traffic", 404},
        {"/api/lines/1/other", 404},
        {"/api/nothing", 404},
        {"/api/service", 200},
    };
    for (const Row& row : rows) {
        const auto r = rig.get(row.path);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << r.body;
        // Checked for the error answers as well as for the good ones.
        EXPECT_NE(Header(r, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    }
    EXPECT_EQ(rig.post("/api/plant", "").status, 405);  // reads only
}

TEST(ConsoleTrend, KeepsTheMinutesOneSampleASecondWithGaps) {
    Rig rig;
    ModuleState m = Module("boiler-1");
    // Covers 200 seconds of wall time, with two readings in each. The two minutes kept are then
    // seconds 80 to 199, so the offline seconds 100 to 109 fall inside and must show as ten nulls
    // rather than as missing samples.
    for (int s = 0; s < 200; ++s) {
        m.available = s < 100 || s >= 110;  // ten seconds offline
        rig.console->reading(m);
        rig.wall += 500;  // two readings a second: one sample
        rig.console->reading(m);
        rig.wall += 500;
    }
    const json j = json::parse(rig.get("/api/modules/boiler-1/trend?minutes=2").body);
    ASSERT_EQ(j["t"].size(), 120u);  // the last two minutes, one sample a second
    EXPECT_EQ(j["channels"].size(), 32u);
    EXPECT_EQ(j["channels"][0][0], 24.8);
    EXPECT_EQ(j["channels"][1][0], nullptr);  // sensor error
    int gaps = 0;
    for (const auto& v : j["channels"][0]) gaps += v.is_null();
    EXPECT_EQ(gaps, 10);  // the module offline
    const json one = json::parse(rig.get("/api/modules/boiler-1/trend?minutes=1").body);
    // Up to 61, because a minute of samples one second apart may include both of its ends.
    EXPECT_LE(one["t"].size(), 61u);
}

// The figure is computed for full rings, so no samples need to be added. A time of 8 bytes and 32
// values of 2 bytes make 72 bytes a sample, which leaves little room below the 80 allowed. The
// 3601 is 60 minutes of seconds with both ends, and the whole bound is 2,304,640 bytes for eight
// modules.
TEST(ConsoleTrend, MemoryOfEightModulesFullFor60Minutes) {
    const TrendStore t(60);
    // One sample a second: its time and 32 channels in tenths.
    EXPECT_LT(t.bytesWhenFull(8), 8u * 3601u * 80u);
}

TEST(ConsoleEvents, AReadingReachesEveryOpenStreamAndAGoneOneIsFreed) {
    Rig rig;
    const auto r = rig.get("/api/events");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Content-Type"), "text/event-stream");
    ASSERT_TRUE(r.stream);
    EXPECT_NE(r.body.find("event: plant\ndata: {"), std::string::npos);
    auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>();
    // The response only offers the stream; the console counts it once a sink is handed to this
    // function.
    r.stream(a);
    rig.get("/api/events").stream(b);
    EXPECT_EQ(rig.console->streams(), 2u);
    rig.console->reading(Module("boiler-1"));
    ASSERT_FALSE(a->chunks.empty());
    // The plant event went out in the response body, so the first chunk a sink gets is already the
    // module's.
    EXPECT_EQ(a->chunks[0].rfind("event: module\ndata: {", 0), 0u);
    const json j = json::parse(a->chunks[0].substr(a->chunks[0].find('{')));
    EXPECT_EQ(j["stamp"], rig.wall);
    EXPECT_EQ(j["name"], "boiler-1");
    // Nobody tells the console about this close. By the end of the next reading it must have
    // noticed and dropped the sink.
    b->close();
    rig.console->reading(Module("boiler-1"));
    EXPECT_EQ(rig.console->streams(), 1u);
    EXPECT_EQ(b.use_count(), 1);  // the console let go of it
}

// A stream gets frames only if it asked for a line with traffic=1. The ring behind the traffic
// call is filled apart from that, so a page opened later can still show past frames.
TEST(ConsoleEvents, FramesGoOnlyToStreamsOfTheirLineAndIntoTheRing) {
    Rig rig;
    auto traffic = std::make_shared<FakeSink>(), plain = std::make_shared<FakeSink>();
    rig.get("/api/events?traffic=1").stream(traffic);
    rig.get("/api/events").stream(plain);
    rig.console->frame("/dev/ttyUSB0", rtu::TraceKind::Sent, {0x01, 0x03, 0x00, 0x00, 0x00, 0x20, 0x44, 0x12});
    // A flushed frame is neither streamed nor kept, so both counts below must stay at one.
    rig.console->frame("/dev/ttyUSB0", rtu::TraceKind::Flushed, {0x00});
    ASSERT_EQ(traffic->chunks.size(), 1u);
    EXPECT_NE(traffic->chunks[0].find("\"hex\":\"01 03 00 00 00 20 44 12\""), std::string::npos);
    EXPECT_TRUE(plain->chunks.empty());
    const json j = json::parse(rig.get("/api/lines/1/traffic").body);
    ASSERT_EQ(j["frames"].size(), 1u);
    EXPECT_EQ(j["frames"][0]["dir"], "tx");
}

// With a users file each data call needs a session, while the pages stay open to everyone, since
// the login form is one of them.
TEST(ConsoleSessions, LoginCookieRulesAndNoDataWithoutASession) {
    Rig rig(true);
    EXPECT_EQ(rig.get("/api/plant").status, 401);
    EXPECT_EQ(rig.get("/api/events").status, 401);
    EXPECT_EQ(rig.get("/api/session").status, 401);
    EXPECT_EQ(rig.get("/index.html").status, 200);  // the login page itself
    const auto ok = rig.post("/api/login", R"({"user":"anna","password":"correct horse"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string cookie = Header(ok, "Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The rig's requests are not marked as TLS. A browser may not send a Secure cookie back over
    // plain HTTP, so the attribute is set only for TLS logins.
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP here
    EXPECT_EQ(ok.body.find("correct horse"), std::string::npos);
    const json s = json::parse(rig.get("/api/session", CookieOf(ok)).body);
    EXPECT_EQ(s["user"], "anna");
    EXPECT_EQ(s["role"], "operator");
    EXPECT_EQ(s["csrf"].get<std::string>().size(), 64u);
    EXPECT_EQ(rig.get("/api/plant", CookieOf(ok)).status, 200);
    EXPECT_EQ(rig.get("/api/plant", "kv52_session=forged").status, 401);
    rig.post("/api/logout", "", "127.0.0.1", CookieOf(ok));
    // The same cookie is sent again on purpose: logout has to end the session in the console, not
    // just clear the cookie in the browser.
    EXPECT_EQ(rig.get("/api/plant", CookieOf(ok)).status, 401);
}

// Two limits work together: 30 minutes without a request and 12 hours in all. In the last row 24
// steps of 29 minutes make 696 minutes, below the 720 allowed, and the 25th makes 725, so the
// session ends by age though it was never idle too long.
TEST(ConsoleSessions, ASessionEndsWhenIdleOrOldInVirtualTime) {
    struct Row {
        const char* what;
        std::vector<std::uint64_t> steps;  // ms between requests
        bool alive;
    };
    const Row rows[] = {
        {"used every 29 minutes", {29 * 60000, 29 * 60000, 29 * 60000}, true},
        {"idle 30 minutes", {30 * 60000}, false},
        {"used all the time, beyond 12 hours", std::vector<std::uint64_t>(25, 29 * 60000), false},
    };
    for (const Row& row : rows) {
        // A new rig for each row, so clock and sessions start afresh.
        Rig rig(true);
        const auto ok = rig.post("/api/login", R"({"user":"ben","password":"battery staple"})");
        ASSERT_EQ(ok.status, 200);
        bool alive = true;
        for (auto ms : row.steps) {
            rig.clock.advance(ms);
            // The check is itself a request and so restarts the idle time. The first failure
            // decides the row.
            alive = rig.get("/api/session", CookieOf(ok)).status == 200;
            if (!alive) break;
        }
        EXPECT_EQ(alive, row.alive) << row.what;
    }
}

// Holding a stream open is not use of the session, so a stream must not outlive it. Each row ends
// ben's session in its own way, and the next reading must then reach anna only.
TEST(ConsoleSessions, ALiveStreamEndsWithItsSession) {
    struct Row {
        const char* what;
        // Ends ben's session (anna's goes on); `ben` his cookie.
        std::function<void(Rig&, const std::string& ben)> end;
    };
    const Row rows[] = {
        {"logout", [](Rig& rig, const std::string& ben) { rig.post("/api/logout", "", "127.0.0.1", ben); }},
        {"idle 30 minutes in virtual time (a minute passed already)",
         [](Rig& rig, const std::string&) { rig.clock.advance(29 * 60000); }},
        {"the user removed and the users file reloaded",
         [](Rig& rig, const std::string&) {
             // RemoveUser changes the file alone; the reload after it is what ends the session. A
             // failing ASSERT here leaves the lambda, not the whole test.
             ASSERT_EQ(RemoveUser((rig.dir.path / "users").string(), "ben"), "");
             ASSERT_EQ(rig.console->reloadUsers(), "");
         }},
    };
    for (const Row& row : rows) {
        Rig rig(true);
        const auto b = rig.post("/api/login", R"({"user":"ben","password":"battery staple"})");
        const auto a = rig.post("/api/login", R"({"user":"anna","password":"correct horse"})");
        ASSERT_EQ(b.status, 200);
        ASSERT_EQ(a.status, 200);
        auto bens = std::make_shared<FakeSink>(), annas = std::make_shared<FakeSink>();
        rig.get("/api/events", CookieOf(b)).stream(bens);
        rig.get("/api/events", CookieOf(a)).stream(annas);
        rig.console->reading(Module("boiler-1"));
        // Both streams start from the same count, so one number can serve for both checks below.
        ASSERT_EQ(bens->chunks.size(), annas->chunks.size()) << row.what;
        // Gives the idle row its numbers: ben is idle for 1 + 29 = 30 minutes and out, while
        // anna's request below leaves her at 29.
        rig.clock.advance(60000);
        ASSERT_EQ(rig.get("/api/session", CookieOf(a)).status, 200);  // anna stays active
        row.end(rig, CookieOf(b));
        const std::size_t before = bens->chunks.size();
        rig.console->reading(Module("boiler-1"));
        EXPECT_FALSE(bens->open()) << row.what;
        EXPECT_EQ(bens->chunks.size(), before) << row.what;
        EXPECT_TRUE(annas->open()) << row.what;
        EXPECT_EQ(annas->chunks.size(), before + 1) << row.what;
        EXPECT_EQ(rig.console->streams(), 1u) << row.what;
        EXPECT_EQ(bens.use_count(), 1) << row.what;  // freed
    }
}

// The wait after a failure doubles each time: 1, 2, 4, 8 and 16 seconds in the loop, then 32. It
// is held per address, and a good login clears it for that address only.
TEST(ConsoleSessions, FailedLoginsAreSlowedPerAddressNeverEchoed) {
    Rig rig(true);
    const std::string wrong = R"({"user":"anna","password":"guess-1"})";
    const auto first = rig.post("/api/login", wrong, "10.0.0.9");
    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(first.body.find("guess-1"), std::string::npos);
    EXPECT_EQ(first.body, rig.post("/api/login", R"({"user":"nobody","password":"x"})",
                                   "10.0.0.8").body);  // no telling which users exist
    // Refused at once, even with the right password, until the wait is over: 1 s, 2 s, 4 s...
    const std::string good = R"({"user":"anna","password":"correct horse"})";
    std::uint64_t expect = 1000;
    for (int i = 0; i < 5; ++i) {
        const auto slowed = rig.post("/api/login", good, "10.0.0.9");
        EXPECT_EQ(slowed.status, 429);
        EXPECT_EQ(Header(slowed, "Retry-After"), std::to_string(expect / 1000));
        EXPECT_EQ(rig.post("/api/login", good, "10.0.0.7").status, 200);  // another address
        // One millisecond short of the end is still refused. The tries refused during the wait
        // must not lengthen it, or the wrong password below would get 429 instead of 401.
        rig.clock.advance(expect - 1);
        EXPECT_EQ(rig.post("/api/login", good, "10.0.0.9").status, 429);
        rig.clock.advance(1);
        EXPECT_EQ(rig.post("/api/login", wrong, "10.0.0.9").status, 401);
        expect *= 2;
    }
    // After the loop expect is 32000, the wait set by its last failure.
    rig.clock.advance(expect);
    EXPECT_EQ(rig.post("/api/login", good, "10.0.0.9").status, 200);
    EXPECT_EQ(rig.post("/api/login", wrong, "10.0.0.9").status, 401);
    EXPECT_EQ(rig.post("/api/login", good, "10.0.0.9").status, 429);  // counts from one again
    rig.clock.advance(1000);
    EXPECT_EQ(rig.post("/api/login", good, "10.0.0.9").status, 200);
}

// The malformed bodies all come from one address and each still gets 400, never the 429 of a login
// wait.
TEST(ConsoleSessions, BadLoginBodiesAreRefusedAndAnotherSitesLoginToo) {
    Rig rig(true);
    for (const char* body : {"", "{", "[]", R"({"user":"anna"})", R"({"user":1,"password":"x"})"})
        EXPECT_EQ(rig.post("/api/login", body).status, 400) << body;
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/login";
    // The password is right, so the 403 below can only come from the foreign origin.
    r.body = R"({"user":"anna","password":"correct horse"})";
    r.headers = {{"host", "127.0.0.1:8052"}, {"origin", "http://evil.example"}};
    EXPECT_EQ(rig.console->handle(r).status, 403);
    r.headers["origin"] = "http://127.0.0.1:8052";
    r.tls = true;
    const auto ok = rig.console->handle(r);
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(Header(ok, "Set-Cookie").find("; Secure"), std::string::npos);
}

TEST(ConsoleUsers, FileIsTheOwnersOnlyAndAChangeTakesEffectOnReload) {
    Rig rig(true);
    const std::string path = (rig.dir.path / "users").string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type, which st_mode carries beside the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    // Reads the whole file; the empty braces stand for the end iterator.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("battery staple"), std::string::npos);
    EXPECT_NE(text.find("ben:viewer:$argon2id$"), std::string::npos);
    const auto ok = rig.post("/api/login", R"({"user":"ben","password":"battery staple"})");
    ASSERT_EQ(ok.status, 200);
    ASSERT_EQ(RemoveUser(path, "ben"), "");
    // The console works from the users it has loaded, so a change in the file alone leaves the
    // session alive.
    EXPECT_EQ(rig.get("/api/plant", CookieOf(ok)).status, 200);  // until the reload
    EXPECT_EQ(rig.console->reloadUsers(), "");
    EXPECT_EQ(rig.get("/api/plant", CookieOf(ok)).status, 401);
    EXPECT_EQ(RemoveUser(path, "ben"), path + " has no user \"ben\"");
}

// A line is name, role and an argon2id hash, parted by colons; comments and blank lines are
// skipped. The bad rows each break one rule: an unknown role, a hash of another kind, a space in
// the name, and missing fields.
TEST(ConsoleUsers, BadFilesAndNamesAreRefused) {
    struct Row {
        const char* text;
        bool good;
    };
    const Row rows[] = {
        {"# comment\n\nanna:viewer:$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA\n", true},
        {"anna:admin:$argon2id$x\n", false},
        {"anna:viewer:plaintext\n", false},
        {"an na:viewer:$argon2id$x\n", false},
        {"anna\n", false},
    };
    for (const Row& row : rows) EXPECT_EQ(ParseUsers(row.text).error.empty(), row.good) << row.text;
    // A colon in a name would shift the fields of its line in the file, so it is refused before
    // anything is saved. So is an empty password.
    EXPECT_NE(SaveUser("/tmp/x", "a:b", Role::Viewer, "pw", kCheap), "");
    EXPECT_NE(SaveUser("/tmp/x", "a", Role::Viewer, "", kCheap), "");
}

// Escapes are decoded before the path is judged: %61 is a plain letter and serves app.js, while
// %2e, %2f and %5c are a dot, a slash and a backslash and get the same 400 as when typed plainly.
// A proper path with no file behind it is 404.
TEST(ConsoleFiles, OnlyTheConsolesFolderIsServed) {
    Rig rig;
    struct Row {
        const char* path;
        int status;
    };
    const Row rows[] = {
        {"/", 200},
        {"/index.html", 200},
        {"/app.js", 200},
        {"/%61pp.js", 200},
        {"/../secret.txt", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/%2E%2E%2Fsecret.txt", 400},
        {"/..%5csecret.txt", 400},
        {"/.%2e/secret.txt", 400},
        {"/a/../../secret.txt", 400},
        {"/link.txt", 400},  // a link out of the folder
        {"/%00", 400},
        {"/%zz", 400},
        {"/%2", 400},
        {"//etc/passwd", 400},
        {"/.hidden", 400},
        {"/missing.js", 404},
    };
    for (const Row& row : rows) {
        const auto r = rig.get(row.path);
        EXPECT_EQ(r.status, row.status) << row.path;
        // The body is checked whatever the status, so a refusal that quoted the file would fail as
        // well.
        EXPECT_EQ(r.body.find("not for the browser"), std::string::npos) << row.path;
    }
    EXPECT_EQ(Header(rig.get("/app.js"), "Content-Type"), "text/javascript; charset=utf-8");
}

// The session's user and token after a login (the open session without a users file).
struct Login {
    std::string cookie, csrf;
};
// An empty user skips the login and takes the token of the open session, so it suits only a rig
// without a users file.
Login LogIn(Rig& rig, const std::string& user, const std::string& password) {
    Login l;
    if (!user.empty()) {
        const auto ok = rig.post("/api/login", json{{"user", user}, {"password", password}}.dump());
        EXPECT_EQ(ok.status, 200) << ok.body;
        l.cookie = CookieOf(ok);
    }
    l.csrf = json::parse(rig.get("/api/session", l.cookie).body)["csrf"];
    return l;
}

TEST(ConsoleWrites, OnlyAnOperatorWithTheTokenReachesTheWritePathAndEveryAttemptIsAudited) {
    // The keys run ch7, ch3, ch1 on purpose: a JSON object that sorts its keys would turn them
    // round, and the order checks below would fail.
    const std::string body = R"({"values":{"ch7.offset":-1.5,"ch3.type":"NTC","ch1.enable":true}})";
    struct Row {
        const char* what;
        bool users;
        const char* user;
        const char* password;
        enum { Token, NoToken, WrongToken } token;
        int status;
        // The user's name if there is a session with one, otherwise the peer's address.
        const char* who;  // in the audit
    };
    const Row rows[] = {
        {"operator with the token", true, "anna", "correct horse", Row::Token, 200, "anna"},
        {"operator without the token", true, "anna", "correct horse", Row::NoToken, 403, "anna"},
        {"operator with another token", true, "anna", "correct horse", Row::WrongToken, 403, "anna"},
        {"viewer with the token", true, "ben", "battery staple", Row::Token, 403, "ben"},
        {"nobody logged in", true, "", "", Row::NoToken, 401, "127.0.0.1"},
        {"loopback without users, token", false, "", "", Row::Token, 200, "127.0.0.1"},
        {"loopback without users, no token", false, "", "", Row::NoToken, 403, "127.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(row.users);
        Login l;
        // With a users file and nobody logged in there is no session to take a token from, so the
        // cookie and token stay empty.
        if (row.user[0] || !row.users) l = LogIn(rig, row.user, row.password);
        // The wrong token has the length of a real one, so it is refused for its content and not
        // for its size.
        const std::string token = row.token == Row::Token        ? l.csrf
                                  : row.token == Row::WrongToken ? std::string(64, 'a')
                                                                 : "";
        const auto r = rig.post("/api/modules/boiler-1/write", body, "127.0.0.1", l.cookie, token);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status == 200) {
            ASSERT_EQ(rig.written.size(), 1u);
            const WriteRequest& w = rig.written[0];
            EXPECT_EQ(w.door, Door::Console);
            EXPECT_EQ(w.who, row.who);
            EXPECT_EQ(w.module, "boiler-1");
            ASSERT_EQ(w.values.size(), 3u);  // in the body's order, as typed
            EXPECT_EQ(w.values[0].first, "ch7.offset");
            // Numbers, strings and booleans keep their JSON type on the way to the write path.
            // std::get throws if the value was stored as another type.
            EXPECT_EQ(std::get<double>(w.values[0].second), -1.5);
            EXPECT_EQ(std::get<std::string>(w.values[1].second), "NTC");
            EXPECT_EQ(std::get<bool>(w.values[2].second), true);
            const json j = json::parse(r.body);
            ASSERT_EQ(j["results"].size(), 3u);
            EXPECT_EQ(j["results"][0]["key"], "ch7.offset");
            EXPECT_EQ(j["results"][0]["result"], "confirmed");
            EXPECT_EQ(j["results"][0]["read_back"], "-1.5");
            EXPECT_TRUE(rig.audited.empty());  // the write path audits what reached it
        } else {
            EXPECT_TRUE(rig.written.empty());
            // A request is either handed on or audited as refused by the console, not both.
            ASSERT_EQ(rig.audited.size(), 3u);  // one refusal per value named
            for (const AuditEntry& e : rig.audited) {
                EXPECT_EQ(e.door, Door::Console);
                EXPECT_EQ(e.who, row.who);
                EXPECT_EQ(e.module, "boiler-1");
                EXPECT_EQ(e.result, "refused");
                EXPECT_FALSE(e.detail.empty());
            }
            EXPECT_EQ(rig.audited[0].value, "ch7.offset");
        }
    }
}

// The token is valid in each row, so a 400 is due to the request's body or path and not to the
// session.
TEST(ConsoleWrites, BadBodiesAreRefusedWith400AndNothingIsSent) {
    struct Row {
        const char* what;
        std::string body;
        // Defaults, so a row names only what differs.
        std::string path = "/api/modules/boiler-1/write";
        int status = 400;
    };
    const Row rows[] = {
        {"not JSON", "{\"values\":"},
        {"an array", "[1,2]"},
        {"a number", "7"},
        {"no values", "{}"},
        {"values not an object", R"({"values":[1]})"},
        {"values empty", R"({"values":{}})"},
        {"a null value", R"({"values":{"ch7.offset":null}})"},
        {"an object value", R"({"values":{"ch7.offset":{"a":1}}})"},
        {"too large", "{\"values\":{\"ch7.offset\":\"" + std::string(20000, '1') + "\"}}"},
        {"bad name", R"({"values":{"ch7.offset":1}})", "/api/modules/%zz/write"},
        {"GET on write", "", "/api/modules/boiler-1/write", 405},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        const Login l = LogIn(rig, "", "");
        HttpResponse r;
        if (row.status == 405) {
            r = rig.get(row.path);
        } else {
            r = rig.post(row.path, row.body, "127.0.0.1", "", l.csrf);
        }
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_TRUE(rig.written.empty());
        if (row.status == 400) {
            // A refused body leaves an audit entry even when no value in it could be read.
            EXPECT_FALSE(rig.audited.empty());
        }
        // Error answers must be JSON too, since the page parses them like any other.
        EXPECT_NO_THROW(json::parse(r.body)) << r.body;
    }
}

// The range follows from signed 16-bit tenths: -32768 to 32767 become -3276.8 to 3276.7 in steps
// of 0.1. No reading is sent here, so the list does not wait for one.
TEST(ConsoleWrites, TheModuleTellsWhatMayBeWrittenWithTheCatalogsListsAndRanges) {
    Rig rig;
    const json j = json::parse(rig.get("/api/modules/boiler-1").body);
    const json& w = j["writable"];
    EXPECT_EQ(w["offset"]["kind"], "number");
    EXPECT_DOUBLE_EQ(w["offset"]["min"].get<double>(), -3276.8);
    EXPECT_DOUBLE_EQ(w["offset"]["max"].get<double>(), 3276.7);
    EXPECT_DOUBLE_EQ(w["offset"]["step"].get<double>(), 0.1);
    EXPECT_EQ(w["type"]["entries"], json::parse(R"(["PT100","PT1000","RES","NTC"])"));
    EXPECT_FALSE(w.contains("station"));  // never a door's to write
    EXPECT_FALSE(w.contains("enable"));   // not allowed here
    EXPECT_EQ(json::parse(rig.get("/api/audit").body)[0]["value"], "ch7.offset");
}

// A posted profile is only compared unless apply=1 is given. Comparing needs no token; applying
// does, and it goes through the same write path as single values.
TEST(ConsoleProfiles, DownloadDiffAndApplyTheAllowedPartThroughTheWritePath) {
    Rig rig;
    const auto got = rig.get("/api/modules/boiler-1/profile");
    ASSERT_EQ(got.status, 200) << got.body;
    // The ordered kind keeps the keys in the file's order when it is written out again.
    auto file = nlohmann::ordered_json::parse(got.body);
    EXPECT_EQ(file["format"], "kv52-profile");
    // The file is kv52ctl's: it reads back as a profile of what the module holds.
    ASSERT_TRUE(profile::ParseProfile(got.body).profile) << profile::ParseProfile(got.body).error;
    // The module's own profile posted back must show no difference, which proves that download and
    // compare read the registers alike.
    EXPECT_TRUE(json::parse(rig.post("/api/modules/boiler-1/profile", got.body).body)["differences"].empty());

    // ch7's offset and the baud rate changed in the file: both differ; apply writes the offset
    // and hands the baud rate to the write path, which refuses it (only commissioning).
    const std::string edited = [&] {
        std::string t = got.body;
        auto j = nlohmann::ordered_json::parse(t);
        // Looks for the object that holds the baud rate instead of naming its section, so the test
        // does not depend on that name.
        for (auto& [key, v] : j.items())
            if (v.is_object() && v.contains("baud")) v["baud"] = 19200;
        t = j.dump(2);
        // Makes sure the edited file is still a valid profile, so a later failure is not the
        // edit's fault.
        const auto p = profile::ParseProfile(t);
        EXPECT_TRUE(p.profile) << p.error;
        return t;
    }();
    auto withOffset = nlohmann::ordered_json::parse(edited);
    bool set = false;
    for (auto& [key, v] : withOffset.items())
        if (v.is_object() && v.contains("7") && v["7"].contains("offset")) v["7"]["offset"] = -1.5, set = true;
    // If the layout changed and the loop found no channel 7, the test would go on with an unedited
    // offset; this stops it there.
    ASSERT_TRUE(set) << edited;
    const std::string body = withOffset.dump(2);
    const json diff = json::parse(rig.post("/api/modules/boiler-1/profile", body).body);
    // The baud rate goes from 9600 to 19200 and the offset from 0 to -1.5; nothing else may
    // differ.
    ASSERT_EQ(diff["differences"].size(), 2u) << diff.dump();
    EXPECT_TRUE(rig.written.empty());

    const Login l = LogIn(rig, "", "");
    EXPECT_EQ(rig.post("/api/modules/boiler-1/profile?apply=1", body).status, 403);  // no token
    EXPECT_TRUE(rig.written.empty());
    EXPECT_FALSE(rig.audited.empty());
    const auto applied = rig.post("/api/modules/boiler-1/profile?apply=1", body, "127.0.0.1", "", l.csrf);
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(rig.written.size(), 1u);
    std::map<std::string, std::string> values;
    // Values from a profile reach the write path as text, unlike the typed values of a write body.
    for (const auto& [k, v] : rig.written[0].values) values[k] = std::get<std::string>(v);
    // Only the changed settings are sent, both in one request.
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"baud", "19200"}, {"ch7.offset", "-1.5"}}));
    EXPECT_EQ(json::parse(applied.body)["results"].size(), 2u);

    struct Row {
        const char* what;
        std::string path, body;
        int status;
    };
    const Row rows[] = {
        {"not a profile", "/api/modules/boiler-1/profile", "{\"format\":\"other\"}", 400},
        {"not JSON", "/api/modules/boiler-1/profile", "{", 400},
        {"a module that does not answer", "/api/modules/nobody/profile", got.body, 502},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(rig.post(row.path, row.body, "127.0.0.1", "", l.csrf).status, row.status);
    }
    // Still the one request from the apply above: none of the refused files led to a write.
    EXPECT_EQ(rig.written.size(), 1u);
}

}  // namespace
}  // namespace kv52::daemon::web::test
