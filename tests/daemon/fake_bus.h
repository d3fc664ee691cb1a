// A line of simulated modules for the daemon's tests, in virtual time: modules of the
// simulator's own model on the recording serial library, each answering its own station after
// the wire time of the request and a turnaround, switchable off and on.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "wire/line.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"
#include "serial/sio_fake.h"
#include "sim/module_model.h"

namespace kv52::daemon::test {

class FakeBus {
  public:
    static constexpr int kPort = 7;

    explicit FakeBus(long baud = 9600) : FakeBus(LineSettings{baud}) {}
    explicit FakeBus(const LineSettings& line) : lib(&clock), sleeper(clock), m_line(line) {
        lib.setOpenable({kPort});
        lib.onWrite = [this](int port, const Bytes& frame) { hear(port, frame); };
    }

    // Adds a module at `station`; sensor faults on the channels given (indexes).
    sim::ModuleModel& add(int station, std::vector<int> sensorErrors = {}) {
        sim::ModelConfig c;
        c.line.station = static_cast<std::uint8_t>(station);
        c.line.baudIndex = regs::BtRateToIndex(static_cast<int>(m_line.baud));
        c.line.parityIndex = static_cast<int>(m_line.parity);
        c.line.stopIndex = m_line.stopBits == 2 ? 2 : 0;
        c.seed = 50 + m_modules.size();
        for (int ch : sensorErrors) c.sensorError[static_cast<std::size_t>(ch)] = true;
        m_modules.push_back({std::make_unique<sim::ModuleModel>(c, clock.now()), true});
        return *m_modules.back().model;
    }
    sim::ModuleModel& model(std::size_t i) { return *m_modules.at(i).model; }
    void power(std::size_t i, bool on) { m_modules.at(i).on = on; }
    // Writes straight into a module, as a tool on the line would have.
    void write(std::size_t i, std::uint16_t reg, std::uint16_t value) {
        auto& m = *m_modules.at(i).model;
        const Bytes req = codec::AppendCRC(
            rtu::WriteSingleRequest(static_cast<std::uint8_t>(m.activeLine().station), reg, value));
        m.handle(req, clock.now());
    }

    // Opens the port as the daemon's opener does.
    std::string open() {
        if (lib.sio_open(kPort) != SIO_OK) return "cannot open";
        BuildLineTables();
        lib.sio_ioctl(kPort, BaudToCode(static_cast<std::int32_t>(m_line.baud)), LineMode(m_line));
        return "";
    }

    // Frames written to a station with a function code, counted.
    int framesTo(int station, std::uint16_t start) const {
        int n = 0;
        for (const Bytes& f : lib.written)
            if (f.size() >= 4 && f[0] == station && f[1] == 3 && rtu::WordAt(f, 2) == start) ++n;
        return n;
    }

    // The shortest quiet on the line between a module's answer and a request to another
    // station, in ms.
    std::optional<std::uint32_t> shortestQuiet;

    VirtualClock clock;
    FakeSerialLib lib;
    VirtualSleeper sleeper;

    // The modules hear a frame written to the line (the serial library's onWrite).
    void hear(int port, const Bytes& frame) {
        const std::uint32_t now = clock.GetTickCount();
        if (m_lastAnswer && frame[0] != m_lastAnswer->second && now >= m_lastAnswer->first) {
            const std::uint32_t quiet = now - m_lastAnswer->first;
            shortestQuiet = shortestQuiet ? std::min(*shortestQuiet, quiet) : quiet;
        }
        m_lastAnswer.reset();
        for (Module& m : m_modules) {
            if (!m.on) continue;
            const auto reply = m.model->handle(frame, clock.now());
            if (!reply) continue;
            // The request's wire time, a turnaround of 3.5 characters and the reply's wire
            // time (the reply arrives whole at its end).
            const auto ms = [this](std::size_t chars) {
                return static_cast<std::uint32_t>(std::ceil(WireMs(chars, m_line)));
            };
            const std::uint32_t delay = ms(frame.size()) + ms(4) + ms(reply->size());
            lib.queueIncoming(port, *reply, now + delay);
            m_lastAnswer = {now + delay, frame[0]};
        }
    }

  private:
    struct Module {
        std::unique_ptr<sim::ModuleModel> model;
        bool on;
    };
    LineSettings m_line;
    std::vector<Module> m_modules;
    std::optional<std::pair<std::uint32_t, int>> m_lastAnswer;  // when it was whole, from whom
};

}  // namespace kv52::daemon::test
