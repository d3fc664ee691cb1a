// The console's line jobs without a socket: who may start a scan (commissioning on, an
// operator, the CSRF token), every attempt audited, and a scan followed to its result on a
// line lent in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/web/console.h"
#include "fake_bus.h"

namespace kv52::daemon::web::test {
namespace {

using daemon::test::FakeBus;
using nlohmann::json;
namespace fs = std::filesystem;
constexpr HashCost kCheap{8, 1};

// The console and a LineOwner over the fake bus, with no thread of their own: the line moves only
// when a test calls owner->step(). The lambdas below capture `this`, so the rig has to stay where
// it was built; its unique_ptr members and declared destructor rule out copies and moves.
struct JobRig {
    // Members are destroyed in reverse order, so the console goes first, then the owner, and the
    // bus they were built on goes last.
    FakeBus bus;
    Config config;
    std::vector<AuditEntry> audited;
    std::unique_ptr<LineOwner> owner;
    std::unique_ptr<Console> console;
    fs::path dir;

    explicit JobRig(bool commissioning, bool users = false) {
        // mkdtemp writes the unique suffix over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kv52-jobs-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "web");
        std::ofstream(dir / "web" / "index.html") << "<!doctype html>";
        // The bus holds stations 1, 2 and 5 while the configuration below names 1, 2 and 3. A scan
        // therefore finds two that match, one missing (3) and one not configured (5).
        for (int s : {1, 2, 5}) bus.add(s);
        LineConfig lc;
        lc.port = "tcp://server:4000";  // one rate: a short scan
        lc.timeoutMs = 100;
        for (int s : {1, 2, 3}) {
            ModuleConfig m;
            m.station = m.unit = s;
            m.name = "m" + std::to_string(s);
            lc.modules.push_back(m);
        }
        // The same LineConfig goes to the console's configuration and to the owner, so both speak
        // of the same modules.
        config.lines = {lc};
        config.writes.commissioning = commissioning;
        owner = std::make_unique<LineOwner>(lc, PollConfig{}, bus.lib, FakeBus::kPort, bus.clock,
                                            bus.sleeper);
        owner->setOpener([this] { return bus.open(); });
        // Waiting only moves the virtual clock, so a 100 ms timeout costs the test no real time.
        owner->setIdleWait([this](std::uint32_t ms) { bus.clock.advance(ms); });
        WebConfig w;
        w.root = (dir / "web").string();
        // Without this block usersFile stays unset and requests need no login. SaveUser answers
        // with an error text, so the empty string means the user was stored.
        if (users) {
            w.usersFile = (dir / "users").string();
            EXPECT_EQ(SaveUser(w.usersFile, "anna", Role::Operator, "correct horse", kCheap), "");
            EXPECT_EQ(SaveUser(w.usersFile, "ben", Role::Viewer, "battery staple", kCheap), "");
        }
        Console::Sources s;
        s.lines = [] { return std::vector<LineView>{}; };
        s.config = [this] { return config; };
        s.wallMs = [] { return std::int64_t{1'700'000'000'000}; };
        s.service = [] { return std::string("{}"); };
        s.lend = [this](std::size_t n, LineOwner::LoanJob job) {
            if (n != 0) return false;
            owner->lend(std::move(job));
            return true;
        };
        s.audit = [this](AuditEntry e) { audited.push_back(std::move(e)); };
        console = std::make_unique<Console>(w, s, bus.clock);
    }
    ~JobRig() { fs::remove_all(dir); }

    // Hands the request straight to the console. An empty cookie or csrf leaves its header out
    // altogether, which is how a row of the table sends no token.
    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& cookie = "", const std::string& csrf = "") {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.peer = "127.0.0.1";
        r.headers["host"] = "127.0.0.1:8052";
        r.body = method == "POST" ? "{}" : "";
        if (!cookie.empty()) r.headers["cookie"] = cookie;
        if (!csrf.empty()) r.headers["x-csrf-token"] = csrf;
        return console->handle(r);
    }
    // The session's cookie and token after logging in as `user`.
    std::pair<std::string, std::string> login(const std::string& user, const std::string& pw) {
        HttpRequest r;
        r.method = "POST";
        r.path = "/api/login";
        r.peer = "127.0.0.1";
        r.headers["host"] = "127.0.0.1:8052";
        r.body = json{{"user", user}, {"password", pw}}.dump();
        const HttpResponse ok = console->handle(r);
        std::string cookie;
        // Only the name=value part up to the first ';' goes back to the server; the attributes
        // behind it are for the browser.
        for (const auto& [k, v] : ok.headers)
            if (k == "Set-Cookie") cookie = v.substr(0, v.find(';'));
        // The token comes from a second request made with the new cookie, so it belongs to the
        // session just opened.
        const HttpResponse s = call("GET", "/api/session", cookie);
        return {cookie, json::parse(s.body).at("csrf").get<std::string>()};
    }
    // The token of a console without a users file, where /api/session gives one without a cookie.
    std::string csrf() {
        return json::parse(call("GET", "/api/session").body).at("csrf").get<std::string>();
    }
};

struct RefusalCase {
    const char* what;
    bool commissioning;
    const char* user;  // "" without a users file
    // Whether the request carries the X-CSRF-Token header.
    bool token;
    const char* path;
    int status;
    const char* reason;  // a part of the answer's error
};

// clang-format off
const RefusalCase kRefusals[] = {
    {"commissioning off", false, "", true, "/api/lines/0/scan", 403, "commissioning is off"},
    {"a viewer", true, "ben", true, "/api/lines/0/scan", 403, "operator"},
    {"no token", true, "", false, "/api/lines/0/scan", 403, "X-CSRF-Token"},
    {"no token, operator", true, "anna", false, "/api/lines/0/scan", 403, "X-CSRF-Token"},
    {"no such line", true, "", true, "/api/lines/1/scan", 404, "count from 0"},
    {"commission", true, "", true, "/api/lines/0/commission", 501, "not in this kv52d"},
};
// clang-format on

TEST(WebJobsTest, EachRefusalSaysWhySendsNothingAndIsAudited) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.what);
        // Tests the first character: for "" that is the terminating zero, so the row runs without
        // a users file.
        const bool users = *c.user != 0;
        // A new rig for each row, so the count of audit entries below covers this row alone.
        JobRig rig(c.commissioning, users);
        std::string cookie, token;
        if (users)
            std::tie(cookie, token) = rig.login(
                c.user, std::string(c.user) == "anna" ? "correct horse" : "battery staple");
        else
            token = rig.csrf();
        const HttpResponse r = rig.call("POST", c.path, cookie, c.token ? token : "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(json::parse(r.body).at("error").get<std::string>().find(c.reason),
                  std::string::npos)
            << r.body;
        // A job lent in spite of the refusal would have these steps to show itself.
        for (int i = 0; i < 5; ++i) rig.owner->step();
        EXPECT_FALSE(rig.owner->lent());
        // Exactly one entry: the login and session requests made beforehand add none.
        ASSERT_EQ(rig.audited.size(), 1u);
        EXPECT_EQ(rig.audited[0].result, "refused");
        EXPECT_EQ(rig.audited[0].door, Door::Console);
        if (users) {
            EXPECT_EQ(rig.audited[0].who, c.user);
        }
    }
}

TEST(WebJobsTest, AScanIsFollowedToItsResultAgainstTheConfiguration) {
    JobRig rig(true);
    // The owner works for a few steps first, so the job reaches a line that is already in use.
    for (int i = 0; i < 5; ++i) rig.owner->step();
    const HttpResponse r = rig.call("POST", "/api/lines/0/scan", "", rig.csrf());
    // 202 comes back before any scanning is done; the body carries the job number to ask about.
    ASSERT_EQ(r.status, 202) << r.body;
    const int id = json::parse(r.body).at("job").get<int>();
    ASSERT_EQ(rig.audited.size(), 1u);
    EXPECT_EQ(rig.audited[0].result, "accepted");
    EXPECT_EQ(rig.audited[0].value, "scan");

    // No step has run since the POST, so the job must still be running.
    json j = json::parse(rig.call("GET", "/api/jobs/" + std::to_string(id)).body);
    EXPECT_EQ(j.at("state"), "running");
    rig.owner->step();  // the line is lent: the scan runs
    j = json::parse(rig.call("GET", "/api/jobs/" + std::to_string(id)).body);
    EXPECT_EQ(j.at("state"), "done") << j.dump();
    const json& res = j.at("result");
    // Stations 1 and 2 are both configured and on the bus; 3 has no module behind it, and 5
    // answers without being in the configuration.
    ASSERT_EQ(res.at("as_configured").size(), 2u);
    EXPECT_EQ(res.at("as_configured")[0].at("name"), "m1");
    ASSERT_EQ(res.at("missing").size(), 1u);
    EXPECT_EQ(res.at("missing")[0].at("station"), 3);
    ASSERT_EQ(res.at("not_configured").size(), 1u);
    EXPECT_EQ(res.at("not_configured")[0].at("station"), 5);
    EXPECT_TRUE(res.at("collisions").empty());
    EXPECT_GE(j.at("steps").size(), 3u);
    EXPECT_EQ(rig.call("GET", "/api/jobs/999").status, 404);
    // The path exists, but starting a scan takes a POST.
    EXPECT_EQ(rig.call("GET", "/api/lines/0/scan").status, 405);
}

}  // namespace
}  // namespace kv52::daemon::web::test
