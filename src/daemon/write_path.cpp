/*
 * Carries out, checks and audits writes of channel values to the modules. A request by key goes
 * through write(): each key is judged on its own, the accepted ones become frames, and a Job sends
 * them one at a time, reading back after every acknowledged write. Raw Modbus frames are judged by
 * registersAllowed() and logged afterwards by recordClientWrite(), which does its own read-back.
 * Both ways feed the words read into the same cache and the line owner's state. The targets and
 * that cache share one mutex, while the work on the line finishes in callbacks.
 */
#include "daemon/write_path.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "module/catalog.h"
#include "module/module_values.h"
#include "rtu/rtu.h"

namespace kv52::daemon {

namespace {

// The line owner's client id of the write path's own requests (the Modbus TCP server's
// clients count from 1).
constexpr int kWriteClient = -1;

const char* kCommissioningOnly =
    "the station, the line settings, the restart and the communication reset are changed by "
    "commissioning only";

// "ch7.offset" -> channel index 6 and the value; nullopt with `why` otherwise.
struct Key {
    const ValueDef* def = nullptr;
    int channel = 0;  // index 0..31
};
// For "ch7.offset" the dot is at 3, the digits are "7" and the channel index becomes 6. Each
// nullopt sets `why`, which write() relies on to tell a refused key from an accepted one.
std::optional<Key> ParseKey(std::string_view key, std::string& why) {
    const auto dot = key.find('.');
    if (key.substr(0, 2) != "ch" || dot == std::string_view::npos) {
        why = "not a channel value: keys are chN.NAME, N from 1 to 32";
        return std::nullopt;
    }
    // The key starts with "ch", so the dot is at 2 or later and the length cannot go below zero.
    const std::string_view digits = key.substr(2, dot - 2);
    int n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is no digit, so the end check refuses "7x". A
    // leading zero is refused too: "ch07" is no second spelling of "ch7".
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || n < 1 ||
        n > catalog::kChannels || digits[0] == '0') {
        why = "no channel \"" + std::string(digits) + "\": channels are 1 to 32";
        return std::nullopt;
    }
    const std::string_view name = key.substr(dot + 1);
    const ValueDef* def = FindValue(name);
    if (!def) {
        why = "the module has no value named \"" + std::string(name) + "\"";
        return std::nullopt;
    }
    if (!def->perChannel) {
        why = kCommissioningOnly;
        return std::nullopt;
    }
    if (!def->writable) {
        why = std::string(name) + " is read-only";
        return std::nullopt;
    }
    return Key{def, n - 1};
}

// A door's value as the text kv52ctl takes: a number as its shortest decimal, true/false as
// 1/0 for an enable.
std::optional<std::string> AsText(const ValueDef& def, const WriteValue& v, std::string& why) {
    // Text passes unchanged; EncodeValue() in write() is what judges it.
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) {
        if (def.value->encoding == catalog::Encoding::Enable) return std::string(*b ? "1" : "0");
        why = "true or false is no " + std::string(def.name) + " (" + def.help + ")";
        return std::nullopt;
    }
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // the error code is not looked at.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
    return std::string(buf, r.ptr);
}

std::string Shown(const ValueDef& def, std::uint16_t word) {
    return ShowValue(def, word);
}

// What a reply's outcome is for the write path.
WriteOutcome OutcomeOf(const rtu::Reply& r) {
    // Here Ok says only that the module acknowledged the frame. Whether it holds the value is
    // decided by the read-back.
    switch (r.outcome) {
        case rtu::Outcome::Ok:
            return WriteOutcome::Confirmed;
        case rtu::Outcome::Exception:
            return WriteOutcome::Exception;
        default:
            return WriteOutcome::NoReply;
    }
}

std::string ReplyDetail(const rtu::Reply& r) {
    if (r.outcome == rtu::Outcome::Exception) return rtu::ExceptionText(r.exceptionCode);
    return r.detail.empty() ? OutcomeLabel(r.outcome) : r.detail;
}

// The writes of one request to one module, frame after frame: a write, then the read of what
// it wrote; the results of its registers; done once every frame has its verdict.
struct Job : std::enable_shared_from_this<Job> {
    LineOwner* owner = nullptr;
    int station = 0;
    std::string module;
    std::vector<PlannedWrite> plan;
    // Index of the frame in progress. It moves only once that frame has its verdict, so written()
    // and readBackDone() can both find their frame with it.
    std::size_t next = 0;
    // Must cover every register of the plan: the at() lookups below throw for one that is missing.
    std::map<std::uint16_t, std::size_t> resultOf;  // register -> index in results
    std::map<std::uint16_t, const ValueDef*> defOf;
    std::vector<WriteResult> results;
    // Neither function may capture the job's shared pointer: the job would then own itself and
    // never be freed. They get it as a parameter instead.
    std::function<void(Job&, const RegisterValues&)> readBack;  // into the state and the cache
    std::function<void(Job&)> finish;

    void sendNext() {
        if (next >= plan.size()) {
            finish(*this);
            return;
        }
        const PlannedWrite& w = plan[next];
        // write() returns before the reply comes, so the callback's copy of the pointer is what
        // keeps the job alive. When the last callback is gone, so is the job.
        auto self = shared_from_this();
        owner->submit(kWriteClient, w.payload(static_cast<std::uint8_t>(station)),
                      [self](const rtu::Reply& r) { self->written(r); });
    }

    void written(const rtu::Reply& r) {
        const PlannedWrite& w = plan[next];
        // A failed frame marks all its registers alike and gets no read-back. The frames after it
        // are still sent.
        if (r.outcome != rtu::Outcome::Ok) {
            for (std::size_t i = 0; i < w.values.size(); ++i) {
                WriteResult& res = results[resultOf.at(static_cast<std::uint16_t>(w.start + i))];
                res.outcome = OutcomeOf(r);
                res.detail = ReplyDetail(r);
            }
            ++next;
            sendNext();
            return;
        }
        // An acknowledged write is not yet a result: the same run of registers is read again and
        // compared.
        auto self = shared_from_this();
        owner->submit(kWriteClient,
                      rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station), w.start,
                                              static_cast<std::uint16_t>(w.values.size())),
                      [self](const rtu::Reply& rb) { self->readBackDone(rb); });
    }

    void readBackDone(const rtu::Reply& r) {
        const PlannedWrite& w = plan[next];
        RegisterValues wrote, read;
        for (std::size_t i = 0; i < w.values.size(); ++i)
            wrote[static_cast<std::uint16_t>(w.start + i)] = w.values[i];
        if (r.outcome == rtu::Outcome::Ok) {
            // Both limits matter: words beyond the frame are ignored, and a short reply leaves its
            // last registers out of `read`. With three words written and two returned, the third
            // has nothing to compare.
            const std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
            for (std::size_t i = 0; i < words.size() && i < w.values.size(); ++i)
                read[static_cast<std::uint16_t>(w.start + i)] = words[i];
            // The callback takes the first entry of `read`, so it must not get an empty map.
            if (!read.empty()) readBack(*this, read);
        }
        for (const auto& [reg, verdict] : CheckReadBack(wrote, read)) {
            WriteResult& res = results[resultOf.at(reg)];
            switch (verdict.verdict) {
                case ReadBack::Confirmed:
                    res.outcome = WriteOutcome::Confirmed;
                    res.readBack = Shown(*defOf.at(reg), verdict.read);
                    break;
                case ReadBack::Differs:
                    res.outcome = WriteOutcome::Differs;
                    res.readBack = Shown(*defOf.at(reg), verdict.read);
                    res.detail = "the module holds " + *res.readBack;
                    break;
                // The write was acknowledged but nothing shows what the module holds now, so this
                // counts as no reply, with the detail telling it from a write that went
                // unanswered.
                case ReadBack::Missing:
                    res.outcome = WriteOutcome::NoReply;
                    res.detail = "written, but its read-back had no answer: " +
                                 (r.outcome == rtu::Outcome::Ok ? std::string("a short reply")
                                                                : ReplyDetail(r));
                    break;
            }
        }
        ++next;
        sendNext();
    }
};

}  // namespace

// These words go into the JSON and the audit log, and recordClientWrite() compares against
// "confirmed", so a change here has to be made there as well.
const char* WriteOutcomeName(WriteOutcome o) {
    switch (o) {
        case WriteOutcome::Confirmed:
            return "confirmed";
        case WriteOutcome::Differs:
            return "differs";
        case WriteOutcome::NoReply:
            return "no_reply";
        case WriteOutcome::Exception:
            return "exception";
        case WriteOutcome::Refused:
            return "refused";
    }
    return "refused";
}

std::string WriteResult::json() const {
    nlohmann::ordered_json j;
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    j["key"] = key;
    j["result"] = WriteOutcomeName(outcome);
    j["detail"] = detail;
    j["old"] = opt(old);
    j["new"] = opt(wanted);
    j["read_back"] = opt(readBack);
    // The key is echoed from the request and may hold invalid UTF-8, on which dump() throws by
    // default. The replace handler puts a substitute character there.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A module's own list can only narrow the general one: with "offset" and "gain" allowed and a
// module listing "gain" and "type", the result is "gain". Without a list of its own the module
// takes the general one; an empty list allows nothing.
std::vector<std::string> AllowedWrites(const Config& config, const ModuleConfig& module) {
    std::vector<std::string> out;
    for (const std::string& name : config.writes.allow)
        if (!module.writes ||
            std::find(module.writes->begin(), module.writes->end(), name) != module.writes->end())
            out.push_back(name);
    return out;
}

void WritePath::setTargets(std::map<std::string, Target> targets) {
    std::lock_guard lock(m_mutex);
    m_targets = std::move(targets);
    // Words of modules that are gone are dropped; a module that keeps its name keeps its words.
    for (auto it = m_known.begin(); it != m_known.end();)
        it = m_targets.count(it->first) ? std::next(it) : m_known.erase(it);
}

std::optional<WritePath::Target> WritePath::find(const std::string& module) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_targets.find(module);
    if (it == m_targets.end()) return std::nullopt;
    // A copy, so the caller can go on using it after the lock is released, even when setTargets()
    // replaces the map meanwhile.
    return it->second;
}

std::optional<WritePath::Target> WritePath::findStation(const LineOwner* owner,
                                                        int station) const {
    std::lock_guard lock(m_mutex);
    // A station number tells modules apart only on one line, so the owner has to match too.
    for (const auto& [name, t] : m_targets)
        if (t.owner == owner && t.module.station == station) return t;
    return std::nullopt;
}

// The word last known for a register, used as the old value in results and the audit. Enables come
// first from the line owner's state; other registers, or an enable the owner does not have yet,
// come from the words that read-backs left in m_known. Nullopt when neither has it.
std::optional<std::uint16_t> WritePath::known(const Target& t, std::uint16_t reg) const {
    if (reg >= regs::kEnableBase && reg < regs::kEnableBase + regs::kChannels && t.owner) {
        for (const ModuleState& m : t.owner->modules())
            if (m.config.station == t.module.station && m.config.name == t.module.name &&
                m.enabled)
                return (*m.enabled)[reg - regs::kEnableBase] ? 1 : 0;
    }
    // Taken only now, so that m_mutex is not held during the call into the line owner.
    std::lock_guard lock(m_mutex);
    const auto mod = m_known.find(t.module.name);
    if (mod == m_known.end()) return std::nullopt;
    const auto w = mod->second.find(reg);
    if (w == mod->second.end()) return std::nullopt;
    return w->second;
}

void WritePath::remember(const std::string& module, const RegisterValues& words) {
    std::lock_guard lock(m_mutex);
    // A read-back can arrive after setTargets() has removed its module. Without this test it would
    // bring back an entry that was just dropped.
    if (!m_targets.count(module)) return;
    for (const auto& [reg, w] : words) m_known[module][reg] = w;
}

// Each key gets one result, in the order of the request, and a refused key does not stop the
// others. With nothing left to send, `done` is called before this returns; otherwise it is called
// from the reply that ends the last frame.
void WritePath::write(WriteRequest request, WriteDone done) {
    // Looked up once, so all keys are judged against the same target even when the configuration
    // changes during the loop.
    const std::optional<Target> target = find(request.module);
    auto job = std::make_shared<Job>();
    job->module = request.module;
    RegisterValues wanted;
    std::vector<AuditEntry> refusedEntries;
    for (const auto& [key, value] : request.values) {
        WriteResult res;
        res.key = key;
        std::string why;
        std::optional<Key> k;
        if (!target) {
            why = "no module named \"" + request.module + "\"";
        } else if ((k = ParseKey(key, why))) {
            const std::string name(k->def->name);
            if (std::find(target->allowed.begin(), target->allowed.end(), name) ==
                target->allowed.end()) {
                why = name + " is not a value kv52d may write to " + request.module +
                      " ([writes] allow" +
                      (target->module.writes ? ", and the module's writes" : "") + ")";
            } else if (!target->owner) {
                why = "the module's line is not running";
            } else {
                const std::uint16_t reg = RegisterOf(*k->def, k->channel);
                // Set before the value is encoded, so a refusal for a bad value still shows what
                // the module was last known to hold.
                if (const auto w = known(*target, reg)) res.old = Shown(*k->def, *w);
                if (const auto text = AsText(*k->def, value, why)) {
                    const Encoded e = EncodeValue(*k->def, *text);
                    if (e.status != Encoded::Ok)
                        why = e.message;
                    else if (wanted.count(reg))
                        why = "given twice in one write";
                    else {
                        // Reached only by an accepted key. Of two keys for the same register the
                        // first stands and the second is refused.
                        res.wanted = Shown(*k->def, e.word);
                        wanted[reg] = e.word;
                        // The index this result will have: it is appended at the end of the loop
                        // body, so nothing may be appended in between.
                        job->resultOf[reg] = job->results.size();
                        job->defOf[reg] = k->def;
                    }
                }
            }
        }
        // A text in `why` is the only mark of a refusal, so every branch that turns a key down has
        // to set it.
        if (!why.empty()) {
            res.outcome = WriteOutcome::Refused;
            res.detail = why;
        }
        job->results.push_back(std::move(res));
    }
    job->plan = PlanWrites({}, wanted);
    // Runs once per request and logs a row for each key, refused ones included, before the caller
    // hears of the results. It captures `this`, so the WritePath has to outlive the requests still
    // on the line.
    auto finish = [this, door = request.door, who = request.who,
                   done = std::move(done)](Job& j) {
        for (const WriteResult& r : j.results)
            m_audit.add({0, door, who, j.module, r.key, r.old, r.wanted,
                         WriteOutcomeName(r.outcome), r.detail});
        if (done) done(j.results);
    };
    job->finish = std::move(finish);
    // This has to come before `target` is used: it may be empty here. A register enters `wanted`
    // only after the target and its owner were both found, so a plan with frames has both.
    if (job->plan.empty()) {
        job->finish(*job);
        return;
    }
    job->owner = target->owner;
    job->station = target->module.station;
    job->readBack = [this, name = target->module.name](Job& j, const RegisterValues& read) {
        remember(name, read);
        // The owner takes a start and a plain run of words, which fits because readBackDone()
        // fills `read` without holes from the frame's first register.
        const auto& [start, words] = *read.begin();
        std::vector<std::uint16_t> run;
        for (const auto& [reg, w] : read) run.push_back(w);
        j.owner->takeReadBack(j.station, start, run);
    };
    job->sendNext();
}

// For a refusal decided outside write(): it is audited like the others and comes back as a result,
// with no old or wanted value.
WriteResult WritePath::refuse(Door door, const std::string& who, const std::string& module,
                              const std::string& key, const std::string& why) {
    WriteResult r;
    r.key = key;
    r.outcome = WriteOutcome::Refused;
    r.detail = why;
    m_audit.add({0, door, who, module, key, std::nullopt, std::nullopt, "refused", why});
    return r;
}

// The empty text when every register of the run may be written, else the reason for the first that
// may not. The run is judged as a whole, since one frame writes all of it. `module` is filled in
// even when the answer is a refusal.
std::string WritePath::registersAllowed(const LineOwner* owner, int station,
                                        std::uint16_t start, std::uint16_t count,
                                        std::string* module) const {
    const std::optional<Target> t = findStation(owner, station);
    if (module && t) *module = t->module.name;
    // A 32-bit counter, because a run ending at 0xFFFF has its end at 0x10000, which a 16-bit one
    // would never reach.
    for (std::uint32_t reg = start; reg < static_cast<std::uint32_t>(start) + count; ++reg) {
        const auto at = catalog::Locate(static_cast<std::uint16_t>(reg));
        const catalog::Value* v = at ? at->value : nullptr;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(reg));
        // Tested ahead of the general rule and the allow list, so these registers are refused with
        // their own reason whatever the configuration allows.
        if (v && (v->id == catalog::Id::Station || v->id == catalog::Id::Baud ||
                  v->id == catalog::Id::Parity || v->id == catalog::Id::Stop ||
                  v->id == catalog::Id::Restart || v->id == catalog::Id::CommReset))
            return std::string("register ") + hex + ": " + kCommissioningOnly;
        if (!v || !v->writable || !v->perChannel)
            return std::string("register ") + hex + " holds no value a client may write";
        if (!t) return "no module is configured at this unit";
        if (std::find(t->allowed.begin(), t->allowed.end(), std::string(v->name)) ==
            t->allowed.end())
            return std::string("register ") + hex + ": " + std::string(v->name) +
                   " is not a value kv52d may write to " + t->module.name;
    }
    return {};
}

// Logs a write that a Modbus TCP client sent as a raw frame. Without a `reply` the frame was
// refused, for the reason in `why`; with a good one the registers are read back first and the rows
// are logged when that answer arrives.
void WritePath::recordClientWrite(const std::string& who, LineOwner* owner, int station,
                                  const Bytes& payload, const std::optional<rtu::Reply>& reply,
                                  const std::string& why) {
    // The registers and words the frame writes: 0x06 one, 0x10 a run.
    RegisterValues words;
    if (payload.size() >= 6 && payload[1] == 0x06) {
        words[rtu::WordAt(payload, 2)] = rtu::WordAt(payload, 4);
    } else if (payload.size() >= 7 && payload[1] == 0x10) {
        const std::uint16_t start = rtu::WordAt(payload, 2);
        const std::uint16_t count = rtu::WordAt(payload, 4);
        // The second bound stops at the last whole word present, whatever count the frame claims:
        // 11 bytes hold two words, at 7 and 9.
        for (std::uint16_t i = 0; i < count && 7u + 2u * i + 1u < payload.size(); ++i)
            words[static_cast<std::uint16_t>(start + i)] = rtu::WordAt(payload, 7 + 2 * i);
    }
    const std::optional<Target> t = findStation(owner, station);
    const std::string module = t ? t->module.name : "station " + std::to_string(station);
    struct Row {
        std::string value;
        const ValueDef* def = nullptr;
        std::optional<std::string> old, wanted;
    };
    // Shared, because the audit function is copied into the reply callback and outlives this call.
    // The old values are taken here, before the read-back replaces them in the cache.
    auto rows = std::make_shared<std::map<std::uint16_t, Row>>();
    for (const auto& [reg, w] : words) {
        Row row;
        const auto at = catalog::Locate(reg);
        char hex[24];
        std::snprintf(hex, sizeof hex, "register 0x%04X", static_cast<unsigned>(reg));
        row.value = hex;
        // A named channel value is logged under the key write() would use; anything else as its
        // register number and the plain word.
        if (at && at->value->perChannel && IsNamed(*at->value)) {
            row.def = FindValue(at->value->name);
            row.value = "ch" + std::to_string(at->index + 1) + "." + std::string(at->value->name);
        }
        if (row.def) {
            if (t)
                if (const auto k = known(*t, reg)) row.old = Shown(*row.def, *k);
            row.wanted = Shown(*row.def, w);
        } else {
            row.wanted = std::to_string(w);
        }
        (*rows)[reg] = row;
    }
    auto audit = [this, who, module, rows](const std::string& result, const std::string& detail,
                                           const RegisterValues& read) {
        for (const auto& [reg, row] : *rows) {
            std::string res = result, det = detail;
            // "confirmed" is provisional here. Each register is looked up in what was read and may
            // turn into "no_reply" or "differs", so one frame can give rows with different
            // results.
            if (result == "confirmed") {
                const auto r = read.find(reg);
                // The 0 for a register that was not read only fills the call; the branch for a
                // missing read-back comes first and does not use the text.
                const auto w = row.def ? ShowValue(*row.def, r == read.end() ? 0 : r->second)
                                       : std::string();
                if (r == read.end()) {
                    res = "no_reply";
                    det = "written, but its read-back had no answer";
                } else if (row.wanted && row.def && w != *row.wanted) {
                    res = "differs";
                    det = "the module holds " + w;
                }
            }
            m_audit.add({0, Door::ModbusTcp, who, module, row.value, row.old, row.wanted, res,
                         det});
        }
    };
    if (!reply) {
        audit("refused", why, {});
        return;
    }
    // A good reply without an owner also ends here: nothing can be read back, so its rows come out
    // as "no_reply".
    if (reply->outcome != rtu::Outcome::Ok || words.empty() || !owner) {
        audit(WriteOutcomeName(OutcomeOf(*reply)),
              reply->outcome == rtu::Outcome::Ok ? "" : ReplyDetail(*reply), {});
        return;
    }
    const std::uint16_t start = words.begin()->first;
    // Counted from the words actually found in the frame, not from the count it claims.
    const auto count = static_cast<std::uint16_t>(words.size());
    owner->submit(kWriteClient,
                  rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station), start, count),
                  [this, owner, station, start, count, module, audit](const rtu::Reply& r) {
                      RegisterValues read;
                      if (r.outcome == rtu::Outcome::Ok) {
                          const auto w = rtu::ReplyWords(r.frame);
                          for (std::size_t i = 0; i < w.size() && i < count; ++i)
                              read[static_cast<std::uint16_t>(start + i)] = w[i];
                          if (!read.empty()) {
                              remember(module, read);
                              std::vector<std::uint16_t> run;
                              for (const auto& [reg, v] : read) run.push_back(v);
                              owner->takeReadBack(station, start, run);
                          }
                      }
                      // Called even when the read failed: `read` is then empty and the
                      // acknowledged write is still logged.
                      audit("confirmed", "", read);
                  });
}

}  // namespace kv52::daemon
