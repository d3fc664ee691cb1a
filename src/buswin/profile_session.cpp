/*
 * Reads one module's registers block by block in a coroutine, then turns them into a profile and
 * writes it to disk. start() either returns a reason or takes the line and launches readModule();
 * however that ends, its result goes to finish(), which gives the port back and maps the outcome
 * to one ProfileEnd. Nothing is written while registers are still arriving, so a partial read
 * cannot reach the file. cancel() bypasses finish() altogether.
 */
#include "buswin/profile_session.h"

#include "bus/apply.h"
#include "module/ui_text.h"

namespace kv52::buswin {

ProfileSession::ProfileSession(ScanSession::Deps deps, Events events)
    : m_deps(std::move(deps)), m_events(std::move(events)) {}

ProfileSession::~ProfileSession() {
    cancel();
}

std::string ProfileSession::start(const ScanRow& module, std::string path, profile::Meta meta) {
    // This test comes first because take() below destroys the driver and bus that a running read
    // still uses.
    if (running()) return KV52_TR_NOOP("正在读取模块的配置");
    if (module.collision) return KV52_TR_NOOP("这个地址上有两个模块（冲突），无法单独读取");
    if (path.empty()) return KV52_TR_NOOP("请选择保存配置的文件");
    if (std::string why = m_run.refusal(); !why.empty()) return why;

    m_run.take();
    m_module = module;
    m_path = std::move(path);
    m_meta = std::move(meta);
    m_run.run<Read>(readModule(module.station, module.line),
                    [this](Read r) { finish(std::move(r)); });
    return {};
}

bus::Task<ProfileSession::Read> ProfileSession::readModule(int station, bus::LineSettings line) {
    Read r;
    if (!m_run.bus().setLine(line)) {
        r.kind = Read::LineRefused;
        co_return r;
    }
    const std::vector<profile::Block> plan = profile::ModuleReadPlan();
    bus::BusModuleLink link(m_run.bus(), static_cast<std::uint8_t>(station));
    ProfileProgress p{0, plan.size()};
    if (m_events.progress) m_events.progress(p);
    for (const profile::Block& b : plan) {
        // Asked before each block but not after the last: a stop that comes during the last read
        // leaves `kind` at Done, and the profile is still saved.
        if (m_run.interrupted()) {
            r.kind = Read::Interrupted;
            co_return r;
        }
        bus::IModuleLink::Read got = co_await link.read(b.start, b.count);
        r.reply = got.reply;
        // An Ok reply of the wrong length would leave registers missing or unplanned, so it
        // becomes BadReply: 8 words for a block of 10 end the read.
        if (got.reply.outcome != bus::Outcome::Ok || got.words.size() != b.count) {
            if (got.reply.outcome == bus::Outcome::Ok) {
                r.reply.outcome = bus::Outcome::BadReply;
                r.reply.detail = "the reply holds " + std::to_string(got.words.size()) +
                                 " registers, not " + std::to_string(b.count);
            }
            r.kind = Read::Failed;
            co_return r;
        }
        for (std::size_t i = 0; i < got.words.size(); ++i)
            r.values[static_cast<std::uint16_t>(b.start + i)] = got.words[i];
        ++p.done;
        if (m_events.progress) m_events.progress(p);
    }
    co_return r;
}

void ProfileSession::stop() {
    m_run.stop();
}

void ProfileSession::cancel() {
    m_run.drop();
}

void ProfileSession::finish(Read r) {
    ProfileEnd e;
    e.station = m_module.station;
    e.moduleLine = m_module.line;
    e.path = m_path;
    e.reply = r.reply;
    e.line = m_run.opened();
    // The line first: the file is written with the port already handed back.
    const SessionRunner::Back back = m_run.giveBack();
    const bool gone = back.portClosed;
    e.lineBack = back.lineBack;
    // A closed port outranks the read's own result, since it also makes interrupted() true and
    // would otherwise be reported as Stopped.
    if (gone) {
        e.kind = ProfileEnd::PortClosed;
    } else if (r.kind == Read::LineRefused) {
        e.kind = ProfileEnd::LineRefused;
    } else if (r.kind == Read::Interrupted) {
        e.kind = ProfileEnd::Stopped;
    } else if (r.kind == Read::Failed) {
        e.kind = ProfileEnd::ReadFailed;
    } else {
        const profile::Profile p = profile::FromModule(r.values, m_meta, &e.skipped);
        e.values = p.settings.size();
        e.error = profile::SaveProfileFile(m_path, profile::ToJson(p));
        e.kind = e.error.empty() ? ProfileEnd::Saved : ProfileEnd::SaveFailed;
    }
    if (m_events.finished) m_events.finished(e);
}

}  // namespace kv52::buswin
