#include "daemon/line_owner.h"

#include <algorithm>
#include <chrono>

#include "rtu/rtu.h"

namespace kv52::daemon {

namespace {

constexpr std::uint32_t kReopenMs = 2000;  // between attempts to open a line that is away

std::uint64_t Ms(double seconds) {
    return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5);
}

}  // namespace

ChannelStatus StatusOf(const ModuleState& m, int channel, double* celsius) {
    const auto i = static_cast<std::size_t>(channel);
    if (m.enabled && !(*m.enabled)[i]) return ChannelStatus::Off;
    if (!m.available || !m.temps) return ChannelStatus::Unknown;
    const std::int16_t t = (*m.temps)[i];
    if (t == regs::kSensorError) return ChannelStatus::SensorError;
    if (celsius) *celsius = t / 10.0;
    return ChannelStatus::Value;
}

const char* OutcomeLabel(rtu::Outcome o) {
    switch (o) {
        case rtu::Outcome::Ok:
            return "ok";
        case rtu::Outcome::NoReply:
            return "no_reply";
        case rtu::Outcome::Exception:
            return "exception";
        case rtu::Outcome::BadReply:
            return "bad_reply";
        case rtu::Outcome::PortError:
            return "port_error";
    }
    return "port_error";
}

LineOwner::LineOwner(LineConfig line, PollConfig poll, ISerialLib& lib, int port,
                     ITickCounter& ticks, ISleeper& sleeper)
    : m_line(std::move(line)),
      m_poll(poll),
      m_lib(lib),
      m_port(port),
      m_ticks(ticks),
      m_engine(lib, ticks, sleeper, port, [&] {
          rtu::EngineOptions o;
          o.timeoutMs = m_line.timeoutMs;
          o.retries = m_line.retries;
          o.line = m_line.settings;
          return o;
      }()) {
    m_lastTick = m_ticks.GetTickCount();
    for (const ModuleConfig& mc : m_line.modules) {
        ModuleState s;
        s.config = mc;
        m_modules.push_back(s);
    }
    m_nextRetry.assign(m_modules.size(), 0);
    m_settingsDue.assign(m_modules.size(), 0);
    m_askedThisCycle.assign(m_modules.size(), false);
    for (const char* o : {"ok", "no_reply", "exception", "bad_reply", "port_error"})
        m_stats.requests[o] = 0;
    m_idleWait = [this](std::uint32_t ms) {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] {
            return m_stop.load() || clientsWaiting() || m_pending.has_value();
        });
    };
}

std::uint64_t LineOwner::now() {
    const std::uint32_t t = m_ticks.GetTickCount();
    m_now += static_cast<std::uint32_t>(t - m_lastTick);
    m_lastTick = t;
    return m_now;
}

bool LineOwner::clientsWaiting() const {
    for (const auto& [id, q] : m_clients)
        if (!q.empty()) return true;
    return false;
}

void LineOwner::submit(int client, Bytes payload, Done done) {
    {
        std::lock_guard lock(m_mutex);
        m_clients[client].push_back({std::move(payload), std::move(done)});
    }
    m_wake.notify_all();
}

void LineOwner::forget(int client) {
    std::lock_guard lock(m_mutex);
    m_clients.erase(client);
}

void LineOwner::reconfigure(std::vector<ModuleConfig> modules, PollConfig poll) {
    {
        std::lock_guard lock(m_mutex);
        m_pending = Pending{std::move(modules), poll};
    }
    m_wake.notify_all();
}

void LineOwner::applyReconfigure() {
    std::vector<std::size_t> added;
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending) return;
        added = takeReconfigure();
    }
    // The modules added are told as they are (not yet asked), as at the start of a line; the
    // modules kept with new names of channels, with them.
    for (std::size_t i : added) notify(i);
}

std::vector<std::size_t> LineOwner::takeReconfigure() {
    Pending p = std::move(*m_pending);
    m_pending.reset();
    const std::size_t n = p.modules.size();
    std::vector<ModuleState> modules(n);
    std::vector<std::uint64_t> nextRetry(n, 0), settingsDue(n, 0);
    std::vector<bool> asked(n, false);
    std::vector<std::size_t> added;
    // Old index -> new index, or n for a module removed.
    std::vector<std::size_t> moved(m_modules.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const ModuleConfig& mc = p.modules[i];
        modules[i].config = mc;
        for (std::size_t j = 0; j < m_modules.size(); ++j) {
            const ModuleConfig& old = m_modules[j].config;
            if (moved[j] != n || old.station != mc.station || old.name != mc.name) continue;
            moved[j] = i;
            modules[i] = m_modules[j];
            modules[i].config = mc;
            if (old.channelNames != mc.channelNames) added.push_back(i);
            nextRetry[i] = m_nextRetry[j];
            settingsDue[i] = m_settingsDue[j];
            asked[i] = m_askedThisCycle[j];
            break;
        }
        if (std::find(moved.begin(), moved.end(), i) == moved.end()) added.push_back(i);
    }
    std::deque<Job> jobs;
    for (const Job& j : m_jobs)
        if (moved[j.module] != n) jobs.push_back({moved[j.module], j.kind});
    m_jobs.swap(jobs);
    m_modules.swap(modules);
    m_nextRetry.swap(nextRetry);
    m_settingsDue.swap(settingsDue);
    m_askedThisCycle.swap(asked);
    m_line.modules = std::move(p.modules);
    m_poll = p.poll;
    return added;
}

void LineOwner::stop() {
    m_stop = true;
    m_wake.notify_all();
}

void LineOwner::run() {
    while (!m_stop) step();
    // Requests still waiting get a verdict: nothing was sent for them.
    std::map<int, std::deque<Request>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_clients);
    }
    rtu::Reply r;
    r.outcome = rtu::Outcome::PortError;
    r.detail = "kv52d is stopping";
    for (auto& [id, q] : left)
        for (Request& req : q) req.done(r);
}

std::vector<ModuleState> LineOwner::modules() const {
    std::lock_guard lock(m_mutex);
    return m_modules;
}

LineStats LineOwner::stats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

void LineOwner::count(const rtu::Reply& r) {
    std::lock_guard lock(m_mutex);
    ++m_stats.requests[OutcomeLabel(r.outcome)];
    if (r.outcome == rtu::Outcome::PortError && m_open) {
        // The device went away (unplugged, the server closed): close it and open it again
        // later; requests fail at once until then.
        m_lib.sio_close(m_port);
        m_open = false;
        m_stats.portOpen = false;
        m_nextOpen = m_now + kReopenMs;
    }
}

void LineOwner::notify(std::size_t module) {
    if (!m_observer) return;
    ModuleState copy;
    {
        std::lock_guard lock(m_mutex);
        copy = m_modules[module];
    }
    m_observer(copy);
}

void LineOwner::startCycle(std::uint64_t t) {
    m_cycleActive = true;
    m_cycleStart = t;
    m_nextCycle = t + std::max<std::uint64_t>(1, Ms(m_poll.temperatures));
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_modules.size(); ++i) {
        const ModuleState& m = m_modules[i];
        const bool out = m.misses >= m_poll.offlineAfter;
        m_askedThisCycle[i] = !out || t >= m_nextRetry[i];
        if (!m_askedThisCycle[i]) continue;
        if (t >= m_settingsDue[i]) {
            m_jobs.push_back({i, JobKind::Block});
            m_jobs.push_back({i, JobKind::Enables});
        }
        m_jobs.push_back({i, JobKind::Temps});
    }
}

void LineOwner::finishCycle(std::uint64_t t) {
    m_cycleActive = false;
    const double seconds = static_cast<double>(t - m_cycleStart) / 1000.0;
    std::lock_guard lock(m_mutex);
    ++m_stats.cycles;
    if (t > m_nextCycle) ++m_stats.overruns;
    for (std::size_t b = 0; b < LineStats::kBuckets.size(); ++b)
        if (seconds <= LineStats::kBuckets[b]) ++m_stats.bucketCounts[b];
    m_stats.durationSum += seconds;
    ++m_stats.durationCount;
}

void LineOwner::runJob(const Job& job) {
    const ModuleConfig& mc = m_line.modules[job.module];
    const auto station = static_cast<std::uint8_t>(mc.station);
    std::vector<std::uint16_t> words;
    rtu::Reply r;
    switch (job.kind) {
        case JobKind::Temps:
            r = m_engine.readHolding(station, regs::kTempBase, regs::kChannels, words);
            break;
        case JobKind::Enables:
            r = m_engine.readHolding(station, regs::kEnableBase, regs::kChannels, words);
            break;
        case JobKind::Block:
            r = m_engine.readHolding(station, regs::kModuleBlockStart, regs::kModuleBlockCount,
                                     words);
            break;
    }
    count(r);
    const std::uint64_t t = now();
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        ModuleState& m = m_modules[job.module];
        ++m.polls[OutcomeLabel(r.outcome)];
        if (r.outcome == rtu::Outcome::Ok)
            m.lastSuccess = m_wallClock ? m_wallClock()
                                        : std::chrono::duration<double>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
        if (r.outcome == rtu::Outcome::Ok || r.outcome == rtu::Outcome::Exception) {
            // It answered: it is there, even when it refused this read.
            const bool back = !m.available;
            m.misses = 0;
            m.available = true;
            changed = back;
            if (back && m.updates > 0 && job.kind == JobKind::Temps) {
                // Back after a time away: it may have been reconfigured or replaced.
                m_settingsDue[job.module] = t;
            }
        }
        if (r.outcome == rtu::Outcome::Ok) {
            if (job.kind == JobKind::Temps && words.size() == regs::kChannels) {
                std::array<std::int16_t, regs::kChannels> v{};
                for (std::size_t i = 0; i < v.size(); ++i)
                    v[i] = static_cast<std::int16_t>(words[i]);
                m.temps = v;
                changed = true;
            } else if (job.kind == JobKind::Enables && words.size() == regs::kChannels) {
                std::array<bool, regs::kChannels> v{};
                for (std::size_t i = 0; i < v.size(); ++i) v[i] = words[i] != 0;
                m.enabled = v;
                m_settingsDue[job.module] = m_cycleStart + Ms(m_poll.settings);
                changed = true;
            } else if (job.kind == JobKind::Block && words.size() == regs::kModuleBlockCount) {
                m.block = regs::ModuleBlockOf(words);
                changed = true;
            }
        } else if (r.outcome != rtu::Outcome::Exception) {
            // No answer: one missed poll, and the module's other reads of this cycle are left
            // out so a silent module costs the line one time-out per cycle.
            ++m.misses;
            m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                                        [&](const Job& j) { return j.module == job.module; }),
                         m_jobs.end());
            if (m.misses >= m_poll.offlineAfter) {
                m_nextRetry[job.module] = t + Ms(m_poll.offlineRetry);
                if (m.available) {
                    m.available = false;
                    changed = true;
                }
            }
        }
        if (changed) ++m.updates;
    }
    if (changed) notify(job.module);
}

bool LineOwner::serveClient() {
    Request req;
    {
        std::lock_guard lock(m_mutex);
        // The next client after the one served last, in id order, that has a request waiting.
        auto it = m_clients.upper_bound(m_lastClient);
        for (std::size_t n = 0; n <= m_clients.size(); ++n) {
            if (it == m_clients.end()) it = m_clients.begin();
            if (it == m_clients.end()) return false;
            if (!it->second.empty()) break;
            ++it;
        }
        if (it == m_clients.end() || it->second.empty()) return false;
        m_lastClient = it->first;
        req = std::move(it->second.front());
        it->second.pop_front();
        ++m_stats.clientRequests;
    }
    const rtu::Reply r = m_engine.transact(req.payload);
    count(r);
    req.done(r);
    return true;
}

void LineOwner::step(std::uint32_t maxWaitMs) {
    applyReconfigure();
    std::uint64_t t = now();
    if (!m_open && t >= m_nextOpen) {
        const std::string error = m_opener ? m_opener() : std::string();
        m_open = error.empty();
        if (m_open) {
            // The line is back: every module is asked at the next cycle.
            std::fill(m_nextRetry.begin(), m_nextRetry.end(), 0);
            if (m_log)
                m_log(Level::Info,
                      "line " + m_line.port + (m_openError.empty() ? ": opened" : ": open again"));
            m_openError.clear();
        } else {
            m_nextOpen = t + kReopenMs;
            if (m_log && error != m_openError)
                m_log(Level::Warning, "line " + m_line.port + ": " + error);
            m_openError = error;
        }
        std::lock_guard lock(m_mutex);
        m_stats.portOpen = m_open;
    }
    if (!m_cycleActive && t >= m_nextCycle) startCycle(t);

    bool clients = false;
    {
        std::lock_guard lock(m_mutex);
        clients = clientsWaiting();
    }
    const bool polls = !m_jobs.empty();
    if (polls && !clients) {
        // The next poll is not on the wire until the line is quiet after another station's
        // answer: a client's request that comes meanwhile goes ahead of it.
        m_engine.waitForQuiet(
            static_cast<std::uint8_t>(m_line.modules[m_jobs.front().module].station));
        std::lock_guard lock(m_mutex);
        clients = clientsWaiting();
    }
    if (clients && (!polls || m_lastWasPoll)) {
        m_lastWasPoll = false;
        serveClient();
        return;
    }
    if (polls) {
        const Job job = m_jobs.front();
        m_jobs.pop_front();
        m_lastWasPoll = true;
        runJob(job);
        if (m_jobs.empty() && m_cycleActive) finishCycle(now());
        return;
    }
    if (m_cycleActive) finishCycle(t);  // a cycle with nothing to ask
    m_lastWasPoll = false;
    t = now();
    std::uint64_t due = m_nextCycle;
    if (!m_open) due = std::min(due, m_nextOpen);
    if (due > t)
        m_idleWait(static_cast<std::uint32_t>(std::min<std::uint64_t>(due - t, maxWaitMs)));
}

}  // namespace kv52::daemon
