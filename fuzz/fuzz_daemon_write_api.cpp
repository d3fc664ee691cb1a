// The console's write API: any body into POST /api/modules/{name}/write, through the real
// write path (its module's line not running, so nothing can reach a line). The answer is
// always JSON; a body that is not an object of values is refused with 400 and reaches no write
// path; otherwise there is one result per value, each refused, and every attempt is audited.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/audit.h"
#include "daemon/web/console.h"
#include "daemon/write_path.h"
#include "fuzz_check.h"
#include "platform/virtual_time.h"

using namespace kv52::daemon;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kv52::VirtualClock clock;
    static Audit audit;
    static WritePath path(audit);
    static Config config;
    static std::size_t entries = 0;  // audit entries, counted by their log lines
    static std::unique_ptr<web::Console> console = [] {
        audit.setLog([](Level, const std::string&) { ++entries; });
        ModuleConfig m;
        m.name = "boiler-1";
        m.station = 3;
        m.unit = 3;
        config.writes.allow = {"enable", "offset", "type", "k", "b"};
        path.setTargets({{m.name, {nullptr, m, config.writes.allow}}});
        web::Console::Sources s;
        s.lines = [] { return std::vector<LineView>{}; };
        s.config = [] { return config; };
        s.wallMs = [] { return std::int64_t{0}; };
        s.write = [](WriteRequest r, WriteDone done) { path.write(std::move(r), std::move(done)); };
        s.audit = [](AuditEntry e) { audit.add(std::move(e)); };
        return std::make_unique<web::Console>(WebConfig{}, s, clock);
    }();
    static const std::string csrf = json::parse(
        console->handle({"GET", "/api/session", "", {}, "", "127.0.0.1", false}).body)["csrf"];

    web::HttpRequest r;
    r.method = "POST";
    r.path = "/api/modules/boiler-1/write";
    r.headers["x-csrf-token"] = csrf;
    r.body.assign(reinterpret_cast<const char*>(data), size);
    r.peer = "127.0.0.1";
    const std::size_t before = entries;
    const web::HttpResponse out = console->handle(r);
    const json answer = json::parse(out.body, nullptr, false);
    FUZZ_CHECK(!answer.is_discarded());
    FUZZ_CHECK(out.status == 200 || out.status == 400);
    FUZZ_CHECK(entries > before);
    if (out.status == 400) {
        FUZZ_CHECK(answer.contains("error"));
        return 0;
    }
    const auto body = nlohmann::ordered_json::parse(r.body);
    FUZZ_CHECK(answer["results"].size() == body["values"].size());
    std::size_t i = 0;
    for (const auto& [key, v] : body["values"].items()) {
        FUZZ_CHECK(answer["results"][i]["key"] == key);
        FUZZ_CHECK(answer["results"][i]["result"] == "refused");
        ++i;
    }
    return 0;
}
