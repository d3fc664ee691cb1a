#include "daemon/line_owner.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "rtu/rtu.h"

namespace kv52::daemon {

namespace {

constexpr std::uint32_t kReopenMs = 2000;  // between attempts to open a line that is away

std::uint64_t Ms(double seconds) {
    return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5);
}

struct Span {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
};

// The channels whose new reading disagrees with what their enable said: turned into the
// sensor-error value on a channel said to be on, or out of it on a channel said to be off (a
// module shows a channel switched off as a sensor error). The span that covers them, so one
// frame reads their enables; empty for none, and before the first reading with enables.
Span Disagreeing(const ModuleState& m, const std::array<std::int16_t, regs::kChannels>& v) {
    if (!m.enabled || !m.temps) return {};
    int lo = -1, hi = -1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool was = (*m.temps)[i] == regs::kSensorError;
        const bool is = v[i] == regs::kSensorError;
        if (was == is || is != (*m.enabled)[i]) continue;
        if (lo < 0) lo = static_cast<int>(i);
        hi = static_cast<int>(i);
    }
    if (lo < 0) return {};
    return {static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi - lo + 1)};
}

// The fewest frames that read the settings the state keeps besides the enables and the block.
const std::vector<catalog::Block>& SettingsPlan() {
    static const std::vector<catalog::Block> plan = catalog::ReadPlan(kSettingIds);
    return plan;
}

}  // namespace

std::optional<ModuleState::Words>* SettingOf(ModuleState& m, catalog::Id id) {
    switch (id) {
        case catalog::Id::Type: return &m.types;
        case catalog::Id::Offset: return &m.offsets;
        case catalog::Id::K: return &m.ks;
        case catalog::Id::B: return &m.bs;
        default: return nullptr;
    }
}

const std::optional<ModuleState::Words>* SettingOf(const ModuleState& m, catalog::Id id) {
    return SettingOf(const_cast<ModuleState&>(m), id);
}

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
      m_clock(ticks),
      m_ticks(ticks),
      m_sleeper(sleeper),
      m_engine(lib, ticks, sleeper, port, [&] {
          rtu::EngineOptions o;
          o.timeoutMs = m_line.timeoutMs;
          o.retries = m_line.retries;
          o.line = m_line.settings;
          return o;
      }()),
      m_cache(ticks) {
    for (const ModuleConfig& mc : m_line.modules) {
        Slot s;
        s.state.config = mc;
        m_modules.push_back(s);
    }
    for (const char* o : {"ok", "no_reply", "exception", "bad_reply", "port_error"})
        m_stats.requests[o] = 0;
    m_idleWait = [this](std::uint32_t ms) {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] {
            return m_stop.load() || clientsWaiting() || m_pending.has_value() ||
                   !m_loans.empty();
        });
    };
}

std::uint64_t LineOwner::now() {
    m_now = m_clock.now();
    return m_now;
}

double LineOwner::periodOf(const Slot& s) const {
    return s.state.config.temperatures.value_or(m_poll.temperatures);
}

std::uint64_t LineOwner::nextDue() const {
    std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
    for (const Slot& s : m_modules) due = std::min(due, s.due);
    return due;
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

void LineOwner::takeReadBack(int station, std::uint16_t start,
                             const std::vector<std::uint16_t>& words) {
    std::vector<std::size_t> changed;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_modules.size(); ++i) {
            ModuleState& m = m_modules[i].state;
            if (m.config.station != station) continue;
            bool any = false;
            for (std::size_t k = 0; k < words.size(); ++k) {
                const std::uint32_t reg = start + k;
                if (reg > 0xFFFF) break;
                const auto at = catalog::Locate(static_cast<std::uint16_t>(reg));
                if (!at || !at->value->perChannel) continue;
                const auto ch = static_cast<std::size_t>(at->index);
                if (at->value->id == catalog::Id::Enable) {
                    if (!m.enabled) continue;
                    const bool on = words[k] != 0;
                    bool& held = (*m.enabled)[ch];
                    if (held != on) {
                        held = on;
                        any = true;
                    }
                    continue;
                }
                // A setting the state holds (the type, offset, K, B read at the settings period).
                std::optional<ModuleState::Words>* kept = SettingOf(m, at->value->id);
                if (!kept || !*kept) continue;
                std::uint16_t& held = (**kept)[ch];
                if (held != words[k]) {
                    held = words[k];
                    any = true;
                }
            }
            if (any) {
                ++m.updates;
                changed.push_back(i);
            }
        }
    }
    for (std::size_t i : changed) notify(i);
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
    std::vector<Slot> slots(n);
    std::vector<std::size_t> added, renamed;
    // Old index -> new index, or n for a module removed.
    std::vector<std::size_t> moved(m_modules.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const ModuleConfig& mc = p.modules[i];
        bool kept = false;
        for (std::size_t j = 0; j < m_modules.size() && !kept; ++j) {
            const ModuleConfig& old = m_modules[j].state.config;
            if (moved[j] != n || old.station != mc.station || old.name != mc.name) continue;
            moved[j] = i;
            if (old.channelNames != mc.channelNames) renamed.push_back(i);
            slots[i] = std::move(m_modules[j]);
            kept = true;
        }
        slots[i].state.config = mc;
        if (!kept) added.push_back(i);
    }
    // A module added is asked from the next cycle on.
    const std::uint64_t nextCycle = m_modules.empty() ? m_now : nextDue();
    for (std::size_t i : added) slots[i].due = nextCycle;
    std::deque<Job> jobs;
    for (Job j : m_jobs)
        if (moved[j.module] != n) {
            j.module = moved[j.module];
            jobs.push_back(j);
        }
    m_jobs.swap(jobs);
    m_modules.swap(slots);
    m_line.modules = std::move(p.modules);
    m_poll = p.poll;
    // A period made shorter counts from now, not from the end of the longer one.
    for (Slot& s : m_modules)
        if (s.state.misses < m_poll.offlineAfter)
            s.due = std::min(s.due, m_now + std::max<std::uint64_t>(1, Ms(periodOf(s))));
    added.insert(added.end(), renamed.begin(), renamed.end());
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
    std::vector<ModuleState> v;
    v.reserve(m_modules.size());
    for (const Slot& s : m_modules) v.push_back(s.state);
    return v;
}

LineStats LineOwner::stats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

void LineOwner::count(const rtu::Reply& r) {
    bool lost = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_stats.requests[OutcomeLabel(r.outcome)];
        if (r.outcome == rtu::Outcome::PortError && m_open) {
            // The device went away (unplugged, the server closed): close it and open it again
            // later; requests fail at once until then.
            m_lib.sio_close(m_port);
            m_open = false;
            m_stats.portOpen = false;
            m_nextOpen = m_now + kReopenMs;
            lost = true;
        }
    }
    if (lost && m_log)
        m_log(Level::Warning, "line " + m_line.port + ": failed (" + r.detail +
                                  "); opening it again in " + std::to_string(kReopenMs / 1000) +
                                  " s");
}

void LineOwner::notify(std::size_t module) {
    if (!m_observer) return;
    ModuleState copy;
    {
        std::lock_guard lock(m_mutex);
        copy = m_modules[module].state;
    }
    m_observer(copy);
}

void LineOwner::open(std::uint64_t t, bool quiet) {
    const std::string error = m_opener ? m_opener() : std::string();
    m_open = error.empty();
    if (m_open) {
        // The line is back: the modules it lost are asked at the next cycle.
        for (Slot& s : m_modules)
            if (s.state.misses >= m_poll.offlineAfter) s.due = std::min(s.due, t);
        if (m_log && !quiet)
            m_log(Level::Info, "line " + m_line.port + (m_everOpen ? ": open again" : ": opened"));
        m_everOpen = true;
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

void LineOwner::startCycle(std::uint64_t t) {
    m_cycleActive = true;
    m_cycleStart = t;
    for (std::size_t i = 0; i < m_modules.size(); ++i) {
        Slot& s = m_modules[i];
        if (t < s.due) continue;
        // From when it was due, so modules of periods that divide one another keep sharing
        // cycles; from now when it fell a whole period behind.
        const std::uint64_t period = std::max<std::uint64_t>(1, Ms(periodOf(s)));
        s.due = s.due + period > t ? s.due + period : t + period;
        if (t >= s.settingsDue) {
            m_jobs.push_back({i, JobKind::Block});
            m_jobs.push_back({i, JobKind::Enables});
            for (std::size_t b = 0; b < SettingsPlan().size(); ++b)
                m_jobs.push_back({i, JobKind::Settings, static_cast<std::uint16_t>(b), 0});
        }
        m_jobs.push_back({i, JobKind::Temps});
    }
    m_cycleEndBy = nextDue();
}

void LineOwner::finishCycle(std::uint64_t t) {
    m_cycleActive = false;
    const double seconds = static_cast<double>(t - m_cycleStart) / 1000.0;
    std::lock_guard lock(m_mutex);
    ++m_stats.cycles;
    if (t > m_cycleEndBy) ++m_stats.overruns;
    for (std::size_t b = 0; b < LineStats::kBuckets.size(); ++b)
        if (seconds <= LineStats::kBuckets[b]) ++m_stats.bucketCounts[b];
    m_stats.durationSum += seconds;
    ++m_stats.durationCount;
}

bool LineOwner::takeSettings(Slot& s, std::uint16_t start,
                             const std::vector<std::uint16_t>& words) {
    bool complete = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const auto at = catalog::Locate(static_cast<std::uint16_t>(start + k));
        if (!at) continue;
        for (std::size_t n = 0; n < kSettingIds.size(); ++n) {
            if (at->value->id != kSettingIds[n] || !at->value->perChannel) continue;
            s.settingWords[n][static_cast<std::size_t>(at->index)] = words[k];
            s.settingRead[n] |= 1u << at->index;
            if (s.settingRead[n] == 0xFFFFFFFFu) {
                *SettingOf(s.state, kSettingIds[n]) = s.settingWords[n];
                s.settingRead[n] = 0;
                complete = true;
            }
        }
    }
    return complete;
}

bool LineOwner::takeTemps(std::size_t module, const Temps& v) {
    Slot& s = m_modules[module];
    const Span span = Disagreeing(s.state, v);
    if (span.count == 0) {
        s.state.temps = v;
        return true;
    }
    // Next on the line, before anything else of the cycle.
    s.held = v;
    m_jobs.push_front({module, JobKind::Enables, span.first, span.count});
    return false;
}

std::uint16_t LineOwner::startOf(const Job& job) {
    switch (job.kind) {
        case JobKind::Temps: return regs::kTempBase;
        case JobKind::Block: return regs::kModuleBlockStart;
        case JobKind::Settings: return SettingsPlan()[job.first].start;
        case JobKind::Enables: break;
    }
    return static_cast<std::uint16_t>(regs::kEnableBase + job.first);
}

void LineOwner::runJob(const Job& job) {
    Slot& slot = m_modules[job.module];
    const auto station = static_cast<std::uint8_t>(slot.state.config.station);
    std::vector<std::uint16_t> words;
    rtu::Reply r;
    switch (job.kind) {
        case JobKind::Temps:
            r = m_engine.readHolding(station, regs::kTempBase, regs::kChannels, words);
            break;
        case JobKind::Enables:
            r = m_engine.readHolding(station,
                                     static_cast<std::uint16_t>(regs::kEnableBase + job.first),
                                     job.count, words);
            break;
        case JobKind::Block:
            r = m_engine.readHolding(station, regs::kModuleBlockStart, regs::kModuleBlockCount,
                                     words);
            break;
        case JobKind::Settings: {
            const catalog::Block& b = SettingsPlan()[job.first];
            r = m_engine.readHolding(station, b.start, b.count, words);
            break;
        }
    }
    count(r);
    if (r.outcome == rtu::Outcome::Ok) {
        m_cache.record(station, startOf(job), words);
    }
    const std::uint64_t t = now();
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        ModuleState& m = slot.state;
        ++m.polls[OutcomeLabel(r.outcome)];
        if (r.outcome == rtu::Outcome::Ok)
            m.lastSuccess = m_wallClock ? m_wallClock()
                                        : std::chrono::duration<double>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
        const bool answered = r.outcome == rtu::Outcome::Ok || r.outcome == rtu::Outcome::Exception;
        changed = !m.asked;
        m.asked = true;
        if (answered) {
            // It answered: it is there, even when it refused this read.
            const bool back = !m.available;
            m.misses = 0;
            m.available = true;
            changed = changed || back;
            if (back && m.updates > 0 && job.kind == JobKind::Temps) {
                // Back after a time away: it may have been reconfigured or replaced.
                slot.settingsDue = t;
            }
        }
        bool held = false;
        if (r.outcome == rtu::Outcome::Ok) {
            if (job.kind == JobKind::Temps && words.size() == regs::kChannels) {
                Temps v{};
                for (std::size_t i = 0; i < v.size(); ++i)
                    v[i] = static_cast<std::int16_t>(words[i]);
                held = !takeTemps(job.module, v);
                changed = changed || !held;
            } else if (job.kind == JobKind::Enables && words.size() == job.count) {
                if (!m.enabled) m.enabled.emplace();
                for (std::size_t i = 0; i < words.size(); ++i)
                    (*m.enabled)[job.first + i] = words[i] != 0;
                if (job.count == regs::kChannels)
                    slot.settingsDue = m_cycleStart + Ms(m_poll.settings);
                changed = true;
            } else if (job.kind == JobKind::Block && words.size() == regs::kModuleBlockCount) {
                m.block = regs::ModuleBlockOf(words);
                changed = true;
            } else if (job.kind == JobKind::Settings &&
                       words.size() == SettingsPlan()[job.first].count) {
                changed = takeSettings(slot, startOf(job), words) || changed;
            }
        } else if (r.outcome != rtu::Outcome::Exception) {
            // No answer: one missed poll, and the module's other reads of this cycle are left
            // out so a silent module costs the line one time-out per cycle.
            ++m.misses;
            m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                                        [&](const Job& j) { return j.module == job.module; }),
                         m_jobs.end());
            if (m.misses >= m_poll.offlineAfter) {
                slot.due = t + Ms(m_poll.offlineRetry);
                if (m.available) {
                    m.available = false;
                    changed = true;
                }
            }
        }
        if (job.kind == JobKind::Enables && slot.held) {
            // The reading held for this check: shown with the enables just read (or as it is
            // when the module refused the read); without an answer it is dropped, and the next
            // poll asks again.
            if (answered) m.temps = *slot.held;
            changed = changed || answered;
            slot.held.reset();
        }
        // A change that comes with a reading held back is told with the check's result.
        if (held) {
            slot.unreported = slot.unreported || changed;
            changed = false;
        } else if (slot.unreported) {
            slot.unreported = false;
            changed = true;
        }
        if (changed) ++m.updates;
    }
    tell(slot, r);
    if (changed) notify(job.module);
}

void LineOwner::tell(Slot& s, const rtu::Reply& r) {
    if (!m_log) return;
    const ModuleState& m = s.state;
    const std::string who = "line " + m_line.port + ": module " + m.config.name + " (station " +
                            std::to_string(m.config.station) + ")";
    if (m.available && s.told != Told::Answers) {
        m_log(Level::Info, who + (s.told == Told::Offline ? ": answers again" : ": answers"));
        s.told = Told::Answers;
    } else if (!m.available && m.misses >= m_poll.offlineAfter && s.told != Told::Offline) {
        m_log(Level::Warning, who + ": offline, no answer to " + std::to_string(m.misses) +
                                  " polls in a row (the last: " + r.detail + ")");
        s.told = Told::Offline;
    }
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
    // Anything but a read may have changed what the module holds: its polls are not answered
    // from until they are read again.
    if (req.payload.size() >= 2 && req.payload[1] != 0x03 && req.payload[1] != 0x04)
        m_cache.forget(req.payload[0]);
    count(r);
    req.done(r);
    return true;
}

void LineOwner::lend(LoanJob job) {
    {
        std::lock_guard lock(m_mutex);
        m_loans.push_back(std::move(job));
    }
    m_wake.notify_all();
}

bool LineOwner::runLoan() {
    LoanJob job;
    {
        std::lock_guard lock(m_mutex);
        if (m_loans.empty()) return false;
        job = std::move(m_loans.front());
        m_loans.pop_front();
    }
    m_lent = true;
    job(Loan{m_lib, m_port, m_line, m_ticks, m_sleeper});
    m_lent = false;
    m_cache.clear();  // what the job wrote is read again by the polls before it is answered from
    m_lastWasPoll = true;  // the turn is a client's: one that waited for the job goes first
    // Back at the line's own settings; what fell due meanwhile is asked at once.
    if (m_opener) {
        const bool was = m_open;
        m_open = false;
        open(now(), was);
    }
    return true;
}

std::optional<std::vector<std::uint16_t>> LineOwner::readFromPoll(int station, std::uint16_t start,
                                                                  std::uint16_t count,
                                                                  std::uint64_t maxAgeMs) {
    auto words = m_cache.lookup(station, start, count, maxAgeMs);
    std::lock_guard lock(m_mutex);
    ++(words ? m_stats.readsFromPoll : m_stats.readsFromLine);
    return words;
}

void LineOwner::step(std::uint32_t maxWaitMs) {
    applyReconfigure();
    if (runLoan()) return;
    std::uint64_t t = now();
    if (!m_open && t >= m_nextOpen) open(t);
    if (!m_cycleActive && t >= nextDue()) startCycle(t);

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
            static_cast<std::uint8_t>(m_modules[m_jobs.front().module].state.config.station));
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
    std::uint64_t due = nextDue();
    if (!m_open) due = std::min(due, m_nextOpen);
    if (due > t)
        m_idleWait(static_cast<std::uint32_t>(std::min<std::uint64_t>(due - t, maxWaitMs)));
}

}  // namespace kv52::daemon
