// A line of modules for the bus's tests, in virtual time: the simulator's own module model
// behind the recording serial library, each module hearing only its rate and stop bits,
// replies to address 0 mixed on the line, power switched on at a given moment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bus/line.h"
#include "module/command_values.h"
#include "module/register_map.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"
#include "sim/module_model.h"

namespace kv52::bus::test {

struct ModuleAt {
    int station = 1;
    long baud = 9600;
    int stopBits = 1;
    std::uint32_t lateMs = 0;  // extra delay of answers to its own station (not to address 0)
    std::optional<std::uint64_t> powerOnAtMs = std::nullopt;  // off until then
    regs::CommandValues commands = {};  // what its restart and reset registers take
    std::uint32_t rollCallLateMs = 0;   // extra delay of its answers to address 0
    int lateOnlyAnswer = 0;  // when set, only this answer to its own station (1 = first) is late
    Parity parity = Parity::None;
};

// Every module hears every frame at its own rate, parity and stop bits; replies that start together
// are mixed as on a real line (a bit is low where any module drives it low).
class FakeBus {
  public:
    FakeBus(FakeSerialLib& lib, VirtualClock& clock) : m_lib(lib), m_clock(clock) {
        m_lib.onWrite = [this](int port, const Bytes& frame) { hear(port, frame); };
    }

    void add(const ModuleAt& at) {
        sim::ModelConfig config;
        config.line.station = static_cast<std::uint8_t>(at.station);
        config.line.baudIndex = regs::BtRateToIndex(static_cast<int>(at.baud));
        config.line.stopIndex = at.stopBits == 2 ? 2 : 0;
        config.line.parityIndex = static_cast<int>(at.parity);
        config.seed = 100 + m_modules.size();
        config.commands = at.commands;
        m_modules.push_back({std::make_unique<sim::ModuleModel>(config, 0), at});
    }
    const sim::ModuleModel& model(std::size_t i) const { return *m_modules.at(i).model; }
    int requests = 0;

    // The shortest quiet on the line between one module's answer and a request to another
    // station, in ms; nullopt when no such request followed an answer.
    std::optional<std::uint64_t> shortestQuietBeforeAnotherStation() const {
        std::optional<std::uint64_t> shortest;
        for (std::size_t i = 1; i < m_heard.size(); ++i) {
            const Heard& answer = m_heard[i - 1];
            const Heard& next = m_heard[i];
            if (answer.answerFrom == 0 || next.station == answer.answerFrom ||
                next.writtenAt < answer.answerAt)
                continue;
            const std::uint64_t quiet = next.writtenAt - answer.answerAt;
            shortest = shortest ? std::min(*shortest, quiet) : quiet;
        }
        return shortest;
    }

  private:
    struct Module {
        std::unique_ptr<sim::ModuleModel> model;
        ModuleAt at;
        int answers = 0;  // to its own station
        std::uint64_t busyUntilMs = 0;  // it answers in turn, after its answer before
        bool on() const { return !at.powerOnAtMs.has_value(); }
    };

    void hear(int port, const Bytes& frame) {
        ++requests;
        const std::uint64_t now = m_clock.now();
        const LineSettings line = LineOfCodes(
            BaudToCode(static_cast<std::int32_t>(m_lib.rateOf(port))), m_lib.modeOf(port));
        Bytes mixed;
        std::uint32_t late = 0;
        std::uint64_t notBefore = 0;
        std::vector<Module*> answering;
        for (Module& m : m_modules) {
            if (m.at.powerOnAtMs && now >= *m.at.powerOnAtMs) {
                m.model->restart(*m.at.powerOnAtMs);
                m.at.powerOnAtMs.reset();
            }
            const sim::LineSettings& active = m.model->activeLine();
            if (!m.on() || active.rate() != line.baud ||
                active.twoStopBits() != (line.stopBits == 2) ||
                active.parityIndex != static_cast<int>(line.parity))
                continue;
            const auto reply = m.model->handle(frame, now);
            if (!reply) continue;
            if (frame[0] != 0) {
                ++m.answers;
                if (!m.at.lateOnlyAnswer || m.answers == m.at.lateOnlyAnswer)
                    late = std::max(late, m.at.lateMs);
            } else {
                late = std::max(late, m.at.rollCallLateMs);
            }
            if (mixed.size() < reply->size()) mixed.resize(reply->size(), 0xFF);
            for (std::size_t i = 0; i < reply->size(); ++i) mixed[i] &= (*reply)[i];
            notBefore = std::max(notBefore, m.busyUntilMs);
            answering.push_back(&m);
        }
        if (mixed.empty()) return;
        const auto delay =
            static_cast<std::uint32_t>(std::ceil(WireMs(frame.size(), line) + FrameGapMs(line))) +
            late;
        const std::uint64_t at = std::max<std::uint64_t>(m_clock.GetTickCount() + delay, notBefore);
        // Replies come whole at the time of their first byte: a module's next one comes later.
        for (Module* m : answering) m->busyUntilMs = at + 1;
        m_lib.queueIncoming(port, mixed, static_cast<std::uint32_t>(at));
        if (answering.size() == 1 && frame[0] != 0)
            m_heard.push_back(
                {m_clock.GetTickCount(), frame[0], at, answering.front()->at.station});
        else
            m_heard.push_back({m_clock.GetTickCount(), frame[0], 0, 0});
    }

    // A request as the line carried it, and the answer of the one module that gave it.
    struct Heard {
        std::uint64_t writtenAt;
        int station;
        std::uint64_t answerAt;  // when the answer was whole on the line
        int answerFrom;          // 0: no answer, or several mixed
    };

    FakeSerialLib& m_lib;
    VirtualClock& m_clock;
    std::vector<Module> m_modules;
    std::vector<Heard> m_heard;
};

}  // namespace kv52::bus::test
