// The simulated KV52 module: its registers, its Modbus RTU slave behaviour and its rules for
// restart and communication reset. Pure logic: no clock, no line, no Qt. The caller passes
// the time in milliseconds, so every rule that depends on time is testable without waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "module/command_values.h"
#include "module/register_map.h"
#include "rtu/rtu.h"

namespace kv52::sim {

// Settings of the module's serial port as its registers hold them: the station and list
// indexes of the window's lists (`bt`, `usart_PS`, `usart_stop`). Their timing is the core's
// line model's (sim/module_line.h).
struct LineSettings {
    std::uint8_t station = 1;
    int baudIndex = 5;    // 9600
    int parityIndex = 0;  // NONE
    int stopIndex = 0;    // 1.0

    int rate() const;
    // A pty has no 1.5 stop bits: the port runs 2 for both 1.5 and 2.
    bool twoStopBits() const { return stopIndex != 0; }
    bool operator==(const LineSettings&) const = default;
};

using regs::SensorCode;

struct ModelConfig {
    LineSettings line;
    std::uint64_t seed = 1;
    std::array<bool, 32> sensorError{};  // channel index -> wired as a sensor fault
    // The numbers the module takes in its restart and communication-reset registers.
    regs::CommandValues commands;
};

struct Channel {
    std::int16_t offset = 0;  // tenths
    std::uint16_t k = 10000;  // NTC: resistance at 25 degrees, ohms
    std::uint16_t b = 3950;   // NTC: B constant, kelvin
    std::uint16_t type = 0;   // device code
    std::uint16_t enable = 1;
};

class ModuleModel {
  public:
    explicit ModuleModel(const ModelConfig& config, std::uint64_t nowMs = 0);

    // One complete frame in, the reply out; nullopt means the module stays silent (bad CRC,
    // another station, a frame too short to be one).
    std::optional<Bytes> handle(const Bytes& request, std::uint64_t nowMs);
    // A request to `station` is this module's: its own station, or address 0 (the tool's
    // station field starts at 0 and its port search probes address 0, and both expect an
    // answer).
    bool addressedBy(std::uint8_t station) const {
        return station == 0 || station == m_active.station;
    }

    // Value of any register of the map at the given time; nullopt outside the map.
    std::optional<std::uint16_t> readRegister(std::uint16_t address, std::uint64_t nowMs) const;
    // Every register of the map with its value, in address order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> snapshot(std::uint64_t nowMs) const;
    static bool inMap(std::uint16_t address);
    static bool isWritable(std::uint16_t address);

    // The settings the serial port runs at now; writes to the stored settings only reach
    // them at the next restart.
    const LineSettings& activeLine() const { return m_active; }
    const LineSettings& storedLine() const { return m_stored; }
    const Channel& channel(int index) const {
        return m_channels.at(static_cast<std::size_t>(index));
    }
    bool sensorError(int index) const { return m_sensorError.at(static_cast<std::size_t>(index)); }
    // A sensor that fails (or is mended) while the module runs.
    void setSensorError(int index, bool fault) {
        m_sensorError.at(static_cast<std::size_t>(index)) = fault;
    }
    std::uint16_t randomId() const { return m_randomId; }
    std::uint64_t powerUpMs() const { return m_powerUpMs; }
    int restarts() const { return m_restarts; }
    // Goes up by one with every change of a stored value, a restart or a reset.
    std::uint64_t changeCount() const { return m_changes; }

    // Live values: the temperature in tenths as the module reports it (offset applied,
    // -2048 for a sensor fault or a switched-off channel) and the sensor's resistance
    // (0.1 ohm for PT100, PT1000 and RES; 1 ohm for NTC).
    std::int16_t temperature(int index, std::uint64_t nowMs) const;
    std::uint16_t resistance(int index, std::uint64_t nowMs) const;
    std::int16_t moduleTemperature(std::uint64_t nowMs) const;

    // Power cycle: stored line settings take effect, a new random ID is drawn and the
    // communication-reset window opens again.
    void restart(std::uint64_t nowMs);

  private:
    struct Write {
        std::uint16_t address;
        std::uint16_t value;
    };
    std::optional<rtu::Exception> checkWrite(const Write& w, std::uint64_t nowMs) const;
    void applyWrites(const std::vector<Write>& writes, std::uint64_t nowMs);
    // Requests of the right shape (rtu::CheckRequest) only.
    Bytes readHolding(const Bytes& req, const rtu::RequestShape& shape, std::uint64_t nowMs) const;
    Bytes writeSingle(const Bytes& req, std::uint64_t nowMs);
    Bytes writeMultiple(const Bytes& req, const rtu::RequestShape& shape, std::uint64_t nowMs);
    // True temperature of the channel's sensor in degrees, before the offset.
    double sensorCelsius(int index, std::uint64_t nowMs) const;

    std::uint64_t m_seed;
    std::uint64_t m_rng;
    LineSettings m_active;
    LineSettings m_stored;
    std::array<Channel, 32> m_channels{};
    std::array<bool, 32> m_sensorError{};
    regs::CommandValues m_commands;
    std::uint16_t m_randomId = 0;
    std::uint64_t m_powerUpMs = 0;
    int m_restarts = 0;
    std::uint64_t m_changes = 0;
};

using rtu::ExceptionReply;

}  // namespace kv52::sim
