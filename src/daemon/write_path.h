// The one write path of kv52d: every change to a module, from whichever door it came (the
// console, MQTT, Modbus TCP), goes through WritePath::write. For each value it takes, in turn:
//
//   1. the policy: the value is one the configuration allows for that module ([writes] allow,
//      narrowed by the module's own `writes`); the station, the line settings, the restart and
//      the communication reset never are;
//   2. the catalog's range and encoding (kv52ctl's EncodeValue: the same words, the same
//      messages);
//   3. the line owner's queue, as a client's request (ahead of the next poll): the allowed
//      values become the fewest write frames (the write planner), each followed by a read of
//      the registers it wrote;
//   4. the read-back judged against what was written; the module's state takes what was read
//      back at once (an enable shows as written in the next state);
//   5. one audit entry per value, allowed or not, and one result per value to the caller.
//
// Results come through a callback, on the line's thread (or at once on the caller's thread
// when nothing is sent: every value refused). A door translates its own form into a
// WriteRequest and the results back into its own form; it never writes to a line itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/audit.h"
#include "daemon/config.h"
#include "daemon/line_owner.h"
#include "module/write_plan.h"

namespace kv52::daemon {

// A value as a door received it: JSON's true/false, a number, or a text ("NTC", "-1.5").
using WriteValue = std::variant<bool, double, std::string>;

struct WriteRequest {
    Door door = Door::Console;
    std::string who;     // the user, the client's address, "mqtt"
    std::string module;  // the module's name in the configuration
    // By key: "ch7.offset" -> -1.5, "ch3.type" -> "NTC", "ch1.enable" -> true. Channels 1..32.
    std::vector<std::pair<std::string, WriteValue>> values;
};

enum class WriteOutcome {
    Confirmed,  // written, and the read-back holds what was written
    Differs,    // written, but the module holds something else (readBack says what)
    NoReply,    // the write or its read-back had no (usable) answer
    Exception,  // the module answered the write with an exception (detail: its word)
    Refused,    // not sent: the policy, the range, an unknown key (detail: why)
};
// "confirmed", "differs", "no_reply", "exception", "refused"
const char* WriteOutcomeName(WriteOutcome o);

struct WriteResult {
    std::string key;             // as the request named it
    WriteOutcome outcome = WriteOutcome::Refused;
    std::string detail;          // why refused, the exception's word, what did not answer
    std::optional<std::string> old;       // as kv52ctl shows it, when kv52d knew it
    std::optional<std::string> wanted;    // the value that was to be written, shown
    std::optional<std::string> readBack;  // what the module holds after the write, shown
    // {"key":..., "result":..., "detail":..., "old":..., "new":..., "read_back":...}
    std::string json() const;
};
using WriteDone = std::function<void(std::vector<WriteResult>)>;

// Which values a module may be written: catalog names, from the configuration.
std::vector<std::string> AllowedWrites(const Config& config, const ModuleConfig& module);

class WritePath {
  public:
    explicit WritePath(Audit& audit) : m_audit(audit) {}

    // The modules by name: the line owner serving each (nullptr: none, every write refused)
    // and the configuration (for the policy). Called at start and after a reload; thread-safe.
    struct Target {
        LineOwner* owner = nullptr;
        ModuleConfig module;
        std::vector<std::string> allowed;  // AllowedWrites
    };
    void setTargets(std::map<std::string, Target> targets);

    // Checks, sends, reads back, audits; `done` gets one result per value of the request, in
    // its order. Thread-safe; never blocks on the line.
    void write(WriteRequest request, WriteDone done);

    // A value refused by its door before the path (a payload that is no value): audited, and
    // its result.
    WriteResult refuse(Door door, const std::string& who, const std::string& module,
                       const std::string& key, const std::string& why);

    // Modbus TCP: whether a client's write of `count` registers from `start` touches only
    // values allowed for the module at `station` of `owner`: the empty text, else why not.
    std::string registersAllowed(const LineOwner* owner, int station, std::uint16_t start,
                                 std::uint16_t count, std::string* module = nullptr) const;
    // Modbus TCP: the client's own write frame went to the line; this records it (one audit
    // entry per register touched) and, when it was answered, reads the registers back into
    // the module's state. `payload` is the RTU payload sent (station first, no CRC); nullopt
    // `reply` when it was refused before the line (then `why`). Call it from the client's `done`
    // (on the line's thread) or, for a refusal, from the door's own thread.
    void recordClientWrite(const std::string& who, LineOwner* owner, int station,
                           const Bytes& payload, const std::optional<rtu::Reply>& reply,
                           const std::string& why);

  private:
    std::optional<Target> find(const std::string& module) const;
    std::optional<Target> findStation(const LineOwner* owner, int station) const;
    // The last word kv52d knows for a register of a module (a read-back, an enable poll).
    std::optional<std::uint16_t> known(const Target& t, std::uint16_t reg) const;
    void remember(const std::string& module, const RegisterValues& words);

    Audit& m_audit;
    mutable std::mutex m_mutex;  // guards what follows
    std::map<std::string, Target> m_targets;
    std::map<std::string, RegisterValues> m_known;  // by module name: words read back
};

}  // namespace kv52::daemon
