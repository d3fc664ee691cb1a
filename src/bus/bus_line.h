// The line to the modules as the bus uses it: its settings switched in place, each exchange
// timed by AutoTimeout, late answers of an earlier exchange told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bus/auto_timeout.h"
#include "bus/line.h"
#include "bus/steps.h"

namespace kv52::bus {

// One line setting of a search: rate and stop bits (the parity is the user's).
struct BusSetting {
    long baud = 9600;
    int stopBits = 1;
};

// The rates of the module's own list that the serial line can run, in list order.
std::vector<long> ModuleRates();

// The line to the modules: settings switched in place, each exchange timed by AutoTimeout.
// Its step machines ask their exchanges through steps(); a driver on lib() answers them.
class BusLine {
  public:
    BusLine(ISerialLib& lib, ITickCounter& ticks, int port, AutoTimeout& timing,
            TraceFn verbose = {});
    BusLine(const BusLine&) = delete;
    BusLine& operator=(const BusLine&) = delete;

    // The port the driver answers its exchanges on.
    ISerialLib& lib() { return m_lib; }
    int port() const { return m_port; }
    Steps& steps() { return m_steps; }
    ITickCounter& ticks() { return m_ticks; }

    // Switches the open port to `line`; false when the port refuses.
    bool setLine(const LineSettings& line);
    const LineSettings& line() const { return m_line; }
    const AutoTimeout& timing() const { return m_timing; }

    // One request (payload without CRC), `attempts` times at most while nothing usable comes;
    // `extraMs` on top of the timing's wait.
    Task<Reply> exchange(Bytes payload, int attempts = 1, std::uint32_t extraMs = 0);
    // True when bytes came back to the last exchange (a reply, an exception, garbage) from the
    // line; a gateway's word that the station is silent is no such bytes.
    bool heard() const { return m_firstByte.has_value(); }
    // The last exchange was settled by a gateway's word that the station is silent (exception
    // 0x0A/0x0B): no answer to it can come later.
    bool gatewaySilence() const { return m_gatewaySilence; }
    // Bytes of an earlier exchange that came after its wait had ended (the margin has been
    // widened already), since the last call; with the station of a whole frame among them.
    struct Late {
        bool seen = false;
        std::optional<int> station;
    };
    Late takeLate() { return std::exchange(m_late, Late{}); }
    bool lateSeen() const { return m_late.seen; }
    // Listens a while for stray bytes after the last exchange; true when some came (they
    // count as late bytes).
    Task<bool> strayBytesAfterLast();
    // An answer went missing: the margin is too narrow.
    void widenWait() { m_timing.widen(); }

  private:
    // What the port holds now (bounded, so a line that never stops cannot hold the scan).
    Bytes readWaiting();

    ISerialLib& m_lib;
    ITickCounter& m_ticks;
    int m_port;
    AutoTimeout& m_timing;
    TraceFn m_verbose;
    Steps m_steps;
    LineSettings m_line;
    std::optional<double> m_firstByte;
    Late m_late;
    bool m_gatewaySilence = false;  // of the last exchange
    Bytes m_lastPayload;  // of the last exchange: a request asked again, the last one's length
};

// The module-wide block (station, baud index, module temperature, ID, stop index, parity
// index) of `station`: what the bus reads to know a module.
Bytes BlockRequest(int station);
// Two readings of one module's block agree in all but the live module temperature.
bool BlocksAgree(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b);

// A request on the wire: its payload and the CRC's two bytes.
inline std::size_t OnWire(const Bytes& payload) {
    return payload.size() + 2;
}

// A block read at address 0 outside a scan's sweep (no race: a little longer than a scan's
// wait, for a busy line or machine).
inline constexpr std::uint32_t kProbeExtraMs = 30;

}  // namespace kv52::bus
