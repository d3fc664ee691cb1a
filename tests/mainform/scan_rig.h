// A scanner over the recording fake serial library in virtual time, with a scripted module and
// a trace of the scanner's events stamped with the virtual time they were raised at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mainform/auto_comm.h"
#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "serial/comm.h"
#include "serial/sio_fake.h"

namespace kv52::test {

// The module's answer to the probe: five registers of station 1.
inline Bytes ValidReply() {
    return codec::AppendCRC({0x01, 0x03, 0x0A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05});
}

inline Bytes Probe8() { return codec::AppendCRC({0x00, 0x03, 0x00, 0x00, 0x00, 0x05}); }

struct Trace {
    std::uint64_t t;
    std::string what;  // "Start 1 300", "End 1 300 false", "Recv 01 03 ...", "AllOK"
};

inline std::ostream& operator<<(std::ostream& os, const Trace& e) { return os << e.t << " " << e.what; }
inline bool operator==(const Trace& a, const Trace& b) { return a.t == b.t && a.what == b.what; }

// A module on one port: answers every probe written at its rate after `delayMs`.
struct ScriptedModule {
    int port = 0;
    long rate = 0;
    Bytes reply;
    std::uint32_t delayMs = 20;
};

// Makes the fake library answer every frame written at a module's port and rate, as the module
// would; `modules` is read at each write, so a test may change it between scans.
inline void AnswerAsModules(FakeSerialLib& lib, ITickCounter& ticks, const std::vector<ScriptedModule>& modules) {
    lib.onWrite = [&lib, &ticks, &modules](int port, const Bytes&) {
        for (const auto& m : modules) {
            if (m.port == port && lib.rateOf(port) == m.rate)
                lib.queueIncoming(port, m.reply, ticks.GetTickCount() + m.delayMs);
        }
    };
}

class ScanRig {
public:
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> pollTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> timer = clock.makeTimer();
    std::unique_ptr<cComm> comm;
    std::unique_ptr<cAutoComm> ac;
    std::vector<Trace> trace;
    std::vector<ScriptedModule> modules;
    bool continueAfterReply = false;

    explicit ScanRig(std::set<int> openable = {}) {
        lib.setOpenable(std::move(openable));
        comm = std::make_unique<cComm>(lib, clock);
        comm->InitObject(*pollTimer);
        AnswerAsModules(lib, clock, modules);
        ac = std::make_unique<cAutoComm>(clock);
        ac->RecvData.subscribe([this](Bytes& d, bool& c) {
            add("Recv " + codec::GetHEXString(d));
            c = continueAfterReply;
        });
        ac->StartDetect.subscribe([this](int p, int r) { add("Start " + std::to_string(p) + " " + std::to_string(r)); });
        ac->EndDetect.subscribe([this](int p, int r, bool ok) {
            add("End " + std::to_string(p) + " " + std::to_string(r) + (ok ? " true" : " false"));
        });
        ac->AllOK.subscribe([this] { add("AllOK"); });
    }

    void start(const Bytes& probe = Probe8()) {
        ac->InitComm(*comm, *timer, probe);
        ac->StartAutoDetect();
    }

    // Runs until AllOK or maxMs of virtual time.
    bool runToEnd(std::uint64_t maxMs = 10 * 60 * 1000) {
        return clock.advanceUntil([this] { return finished(); }, maxMs, 50);
    }
    bool finished() const { return !trace.empty() && trace.back().what == "AllOK"; }

    // The first entry whose text is `what`, or nullptr.
    const Trace* find(const std::string& what) const {
        for (const auto& e : trace)
            if (e.what == what) return &e;
        return nullptr;
    }
    // The entries from the first one with text `from` on, at most n of them.
    std::vector<Trace> from(const std::string& what, std::size_t n) const {
        std::vector<Trace> out;
        bool on = false;
        for (const auto& e : trace) {
            on = on || e.what == what;
            if (on && out.size() < n) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : trace) out.push_back(e.what);
        return out;
    }

private:
    void add(std::string what) { trace.push_back({clock.now(), std::move(what)}); }
};

}  // namespace kv52::test
