/*
 * Answers Modbus requests as a simulated temperature module would. handle() filters and checks a
 * frame, then reads registers or applies writes, and refuses a whole request if one register of it
 * is bad. Measured values are not stored but computed from the seed and the caller's time, so the
 * same moment gives the same reading. Line settings exist twice: writes change the stored set, and
 * a restart or a communication reset makes it the active one.
 */
#include "sim/module_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "module/catalog.h"
#include "module/module_block.h"
#include "module/register_map.h"
#include "sim/module_line.h"
#include "sim/random.h"

namespace kv52::sim {

namespace {

using namespace kv52::regs;

using catalog::Id;

// The map is the register catalog: every register of every row, nothing between them.
struct Located {
    Id kind;
    int index;  // channel of a per-channel value, position in the ident block
    bool writable;
};

// nullopt means the address lies outside the map, which the read and write paths answer with
// IllegalAddress.
std::optional<Located> Locate(std::uint16_t address) {
    const auto at = catalog::Locate(address);
    if (!at) return std::nullopt;
    return Located{at->value->id, at->index, at->value->writable};
}

// Every register of the map, in address order.
std::vector<std::uint16_t> MapAddresses() {
    std::vector<std::uint16_t> out;
    for (const catalog::Value& v : catalog::kValues)
        for (const catalog::Block& b : catalog::RunsOf(v))
            for (std::uint16_t k = 0; k < b.count; ++k)
                out.push_back(static_cast<std::uint16_t>(b.start + k));
    // The blocks are gathered value by value, which need not give ascending addresses.
    std::sort(out.begin(), out.end());
    return out;
}

// Mixes its inputs without touching any generator state, so a reading does not depend on how many
// were taken before it.
std::uint64_t Hash(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
    std::uint64_t s = a ^ (b * 0xD6E8FEB86659FD93ull) ^ (c * 0xA0761D6478BD642Full);
    return SplitMix64(s);
}

// Unit in [0, 1) from bits of a hash.
double Unit(std::uint64_t h, int shift) {
    // Takes 16 bits from shift upwards: 0x8000 gives 0.5 and 0xFFFF stays just below 1. Shifts of
    // 0, 16, 32 and 48 draw four separate values from one hash.
    return static_cast<double>((h >> shift) & 0xFFFF) / 65536.0;
}

template <typename T>
T Saturate(double v) {
    // Written as a negated comparison so that NaN also ends here, not in lround(). For a 16-bit
    // unsigned type -3.0 gives 0 and 70000.0 gives 65535.
    if (!(v >= std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(std::lround(v));
}

// Platinum resistance thermometer (IEC 60751), resistance in ohms for r0 ohms at 0 degrees.
double PlatinumOhms(double celsius, double r0) {
    constexpr double A = 3.9083e-3;
    constexpr double B = -5.775e-7;
    constexpr double C = -4.183e-12;
    double r = 1.0 + A * celsius + B * celsius * celsius;
    // The cubic factor applies below zero only. At 25 degrees the ratio is 1 + 0.09771 - 0.00036 =
    // 1.09735, which is 109.73 ohm for an r0 of 100.
    if (celsius < 0) r += C * (celsius - 100.0) * celsius * celsius * celsius;
    return r0 * r;
}

constexpr double kKelvin = 273.15;
constexpr double kNtcNominalKelvin = kKelvin + 25.0;
// The thermistors wired to the simulated inputs: 10 kohm at 25 degrees, B 3950.
constexpr double kNtcR25 = 10000.0;
constexpr double kNtcBeta = 3950.0;

// The B equation: the exponent is 0 at 25 degrees, giving 10000 ohm, and negative above it, giving
// about 6505 ohm at 35 degrees.
double NtcOhms(double celsius) {
    return kNtcR25 * std::exp(kNtcBeta * (1.0 / (celsius + kKelvin) - 1.0 / kNtcNominalKelvin));
}

}  // namespace

int LineSettings::rate() const {
    return BtIndexToRate(baudIndex);
}

kv52::LineSettings WireLine(const LineSettings& module) {
    kv52::LineSettings l =
        regs::LineOfIndices(module.baudIndex, module.stopIndex, module.parityIndex);
    if (l.baud <= 0) l.baud = 9600;
    return l;
}

ModuleModel::ModuleModel(const ModelConfig& config, std::uint64_t nowMs)
    : m_seed(config.seed),
      m_rng(config.seed),
      m_active(config.line),
      m_stored(config.line),
      m_sensorError(config.sensorError),
      m_commands(config.commands) {
    // The first power-up takes the same path as a restart, which sets the random id and opens the
    // communication reset window. It is not to count as a restart, so the counter goes back to 0
    // afterwards.
    restart(nowMs);
    m_restarts = 0;
}

// The point where stored line settings take effect. Channel settings are left alone, and the new
// power-up time opens the communication reset window again.
void ModuleModel::restart(std::uint64_t nowMs) {
    m_active = m_stored;
    m_powerUpMs = nowMs;
    // The loop draws again on 0, so the id is between 1 and 65535.
    std::uint16_t id = 0;
    while (id == 0) id = static_cast<std::uint16_t>(SplitMix64(m_rng) & 0xFFFF);
    m_randomId = id;
    ++m_restarts;
    ++m_changes;
}

bool ModuleModel::inMap(std::uint16_t address) {
    return Locate(address).has_value();
}

bool ModuleModel::isWritable(std::uint16_t address) {
    const auto loc = Locate(address);
    return loc && loc->writable;
}

// Depends only on seed, channel and time, so a channel's temperature and resistance agree when
// read for the same nowMs. The base lies in 18 to 32 degrees and the swing reaches at most 2,
// which with the noise keeps the result between about 15.9 and 34.1.
double ModuleModel::sensorCelsius(int index, std::uint64_t nowMs) const {
    // Each channel sits in its own room: a base temperature, a slow swing with its own
    // period and phase, and a small step of noise that changes once a second.
    const std::uint64_t h = Hash(m_seed, static_cast<std::uint64_t>(index) + 1);
    const double base = 18.0 + 14.0 * Unit(h, 0);
    const double swing = 0.3 + 1.7 * Unit(h, 16);
    const double periodS = 300.0 + 900.0 * Unit(h, 32);
    const double phase = 2.0 * std::numbers::pi * Unit(h, 48);
    const double t = static_cast<double>(nowMs) / 1000.0;
    const std::uint64_t second = nowMs / 1000;
    // The remainder is 0, 1 or 2, so the step is -0.05, 0 or 0.05 degrees. It is made an int
    // before 1 is taken off, because an unsigned 0 would wrap.
    const double noise =
        0.05 * static_cast<double>(static_cast<int>(Hash(m_seed, 100 + index, second) % 3) - 1);
    return base + swing * std::sin(2.0 * std::numbers::pi * t / periodS + phase) + noise;
}

// Platinum types report 0.1 ohm and the thermistor whole ohms, since its 10000 ohm in tenths would
// not fit 16 bits. At 25 degrees a Pt100 reads 1097, a Pt1000 10973 and the thermistor 10000.
std::uint16_t ModuleModel::resistance(int index, std::uint64_t nowMs) const {
    const auto i = static_cast<std::size_t>(index);
    // Tested before the sensor error, so a disabled channel reads 0 even with an open input.
    if (m_channels[i].enable == 0) return 0;
    if (m_sensorError[i]) return 0xFFFF;  // an open input reads as over range
    const double c = sensorCelsius(index, nowMs);
    switch (static_cast<SensorCode>(m_channels[i].type)) {
        case SensorCode::Pt1000:
            return Saturate<std::uint16_t>(PlatinumOhms(c, 1000.0) * 10.0);
        case SensorCode::Ntc:
            return Saturate<std::uint16_t>(NtcOhms(c));
        case SensorCode::Pt100:
        case SensorCode::Res:
        default:
            return Saturate<std::uint16_t>(PlatinumOhms(c, 100.0) * 10.0);
    }
}

// Works in tenths of a degree, or tenths of an ohm for a resistance input. The error value is
// returned directly, so the channel's offset never shifts it.
std::int16_t ModuleModel::temperature(int index, std::uint64_t nowMs) const {
    const auto i = static_cast<std::size_t>(index);
    const Channel& ch = m_channels[i];
    if (ch.enable == 0 || m_sensorError[i]) return kSensorError;
    double tenths = 0;
    switch (static_cast<SensorCode>(ch.type)) {
        case SensorCode::Res:
            // A resistance input reports the resistance itself, in 0.1 ohm.
            tenths = resistance(index, nowMs);
            break;
        case SensorCode::Ntc: {
            // The module turns the measured resistance back into a temperature with the
            // channel's own K (resistance at 25 degrees) and B, so they act as calibration.
            const double r = NtcOhms(sensorCelsius(index, nowMs));
            // Either one would be a divisor of zero in the next step.
            if (ch.k == 0 || ch.b == 0) return kSensorError;
            // Inverts the B equation of NtcOhms(). A channel with K 10000 and B 3950 gets the
            // simulated temperature back; with K 9000 instead, 10000 ohm gives 1/298.15 +
            // ln(1.111)/3950, about 295.80 kelvin or 22.65 degrees, and the register reads 226
            // before the offset.
            const double inv = 1.0 / kNtcNominalKelvin + std::log(r / ch.k) / ch.b;
            // A small B can push the inverse to zero or below, where no temperature exists: 10000
            // ohm with K 20000 and B 1 adds ln(0.5) = -0.69.
            if (!(inv > 0) || !std::isfinite(inv)) return kSensorError;
            tenths = (1.0 / inv - kKelvin) * 10.0;
            break;
        }
        default:
            tenths = sensorCelsius(index, nowMs) * 10.0;
            break;
    }
    // Rounded before the offset is added, so the offset moves the reading by whole tenths: 253.6
    // becomes 254, and an offset of -5 makes it 249.
    return Saturate<std::int16_t>(std::round(tenths) + ch.offset);
}

// Stays between 33.2 and 36.3 degrees, swinging once in 1500 seconds around a level fixed by the
// seed.
std::int16_t ModuleModel::moduleTemperature(std::uint64_t nowMs) const {
    const double t = static_cast<double>(nowMs) / 1000.0;
    const double c = 34.0 + 1.5 * Unit(Hash(m_seed, 999), 0) +
                     0.8 * std::sin(2.0 * std::numbers::pi * t / 1500.0);
    return Saturate<std::int16_t>(c * 10.0);
}

std::optional<std::uint16_t> ModuleModel::readRegister(std::uint16_t address,
                                                       std::uint64_t nowMs) const {
    const auto loc = Locate(address);
    if (!loc) return std::nullopt;
    const auto i = static_cast<std::size_t>(loc->index);
    switch (loc->kind) {
        // The last word is the active station, while the line registers below show the stored
        // settings. After station 5 is written to a module running as 1, the Station register
        // reads 5 and this word stays 1 until a restart.
        case Id::Ident: {
            const std::array<std::uint16_t, kIdentCount> ident = {
                kIdentMaker, kIdentModel, kIdentFirmware, static_cast<std::uint16_t>(kChannels),
                m_active.station};
            return ident[i];
        }
        case Id::Station:
            return m_stored.station;
        case Id::Baud:
            return static_cast<std::uint16_t>(m_stored.baudIndex);
        case Id::ModuleTemp:
            return static_cast<std::uint16_t>(moduleTemperature(nowMs));
        case Id::RandomId:
            return m_randomId;
        case Id::Stop:
            return static_cast<std::uint16_t>(m_stored.stopIndex);
        case Id::Parity:
            return static_cast<std::uint16_t>(m_stored.parityIndex);
        case Id::Restart:
        case Id::CommReset:
            return 0;  // command registers hold nothing
        case Id::Temp:
            return static_cast<std::uint16_t>(temperature(loc->index, nowMs));
        case Id::Type:
            return m_channels[i].type;
        case Id::Offset:
            return static_cast<std::uint16_t>(m_channels[i].offset);
        case Id::Enable:
            return m_channels[i].enable;
        case Id::B:
            return m_channels[i].b;
        case Id::K:
            return m_channels[i].k;
        case Id::Resistance:
            return resistance(loc->index, nowMs);
    }
    return std::nullopt;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> ModuleModel::snapshot(
    std::uint64_t nowMs) const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    // Built on the first call and shared by all models, as the map comes from the catalog and not
    // from the instance.
    static const std::vector<std::uint16_t> addresses = MapAddresses();
    // The result is dereferenced unchecked, so each kind in the catalog needs its own case in
    // readRegister().
    for (const std::uint16_t a : addresses) out.emplace_back(a, *readRegister(a, nowMs));
    return out;
}

// Changes nothing, so a request can be checked in full before applyWrites() runs. The address is
// judged before the value.
std::optional<rtu::Exception> ModuleModel::checkWrite(const Write& w, std::uint64_t nowMs) const {
    const auto loc = Locate(w.address);
    if (!loc || !loc->writable) return rtu::Exception::IllegalAddress;
    const std::uint16_t v = w.value;
    // The module's own check of a value; its two command registers take the values this module
    // was given, and the communication reset only within its window after power-up.
    bool ok = catalog::ModuleAccepts(catalog::Get(loc->kind), v);
    if (loc->kind == Id::Restart) ok = v == m_commands.restart;
    // The window includes the moment of power-up and excludes its end: the last accepted time is
    // kCommResetWindowMs - 1 after it.
    if (loc->kind == Id::CommReset)
        ok = v == m_commands.commReset && nowMs >= m_powerUpMs &&
             nowMs - m_powerUpMs < kCommResetWindowMs;
    if (!ok) return rtu::Exception::IllegalValue;
    return std::nullopt;
}

// Every write must have passed checkWrite() first, because the location is used without a test.
// The two commands are only noted in the loop and carried out after it, so their place in the
// request does not matter.
void ModuleModel::applyWrites(const std::vector<Write>& writes, std::uint64_t nowMs) {
    bool restartNow = false;
    bool resetNow = false;
    for (const Write& w : writes) {
        const auto loc = Locate(w.address);
        const auto i = static_cast<std::size_t>(loc->index);
        const std::uint16_t v = w.value;
        switch (loc->kind) {
            case Id::Station:
                m_stored.station = static_cast<std::uint8_t>(v);
                break;
            case Id::Baud:
                m_stored.baudIndex = v;
                break;
            case Id::Stop:
                m_stored.stopIndex = v;
                break;
            case Id::Parity:
                m_stored.parityIndex = v;
                break;
            case Id::Restart:
                restartNow = true;
                break;
            case Id::CommReset:
                resetNow = true;
                break;
            case Id::Type:
                m_channels[i].type = v;
                break;
            case Id::Offset:
                m_channels[i].offset = static_cast<std::int16_t>(v);
                break;
            case Id::Enable:
                m_channels[i].enable = v;
                break;
            case Id::B:
                m_channels[i].b = v;
                break;
            case Id::K:
                m_channels[i].k = v;
                break;
            default:
                break;
        }
        // Counts each write, even one that repeats the value already held.
        ++m_changes;
    }
    if (resetNow) {
        // Back to 9600 baud, 8 N 1, station 1, at once: the reset exists to reach a module
        // whose settings are unknown or unusable.
        m_stored = LineSettings{};
        m_active = m_stored;
    }
    // Comes last so that the restart picks up line settings written by the same request, or the
    // defaults if a communication reset came with it.
    if (restartNow) restart(nowMs);
}

Bytes ModuleModel::readHolding(const Bytes& req, const rtu::RequestShape& shape,
                               std::uint64_t nowMs) const {
    const std::uint8_t station = req[0];
    // The byte count is a single byte, so this holds for at most 127 registers.
    Bytes reply{station, req[1], static_cast<std::uint8_t>(2 * shape.count)};
    // The counter is wider than an address: a read that includes register 65535 ends at 65536,
    // which 16 bits could never reach.
    for (std::uint32_t a = shape.start; a < shape.start + shape.count; ++a) {
        const auto v = readRegister(static_cast<std::uint16_t>(a), nowMs);
        // One address outside the map throws away the words gathered so far; a partial reply is
        // never sent.
        if (!v) return ExceptionReply(station, req[1], rtu::Exception::IllegalAddress);
        rtu::PutWord(reply, *v);
    }
    return codec::AppendCRC(std::move(reply));
}

Bytes ModuleModel::writeSingle(const Bytes& req, std::uint64_t nowMs) {
    const Write w{rtu::WordAt(req, 2), rtu::WordAt(req, 4)};
    if (const auto code = checkWrite(w, nowMs)) return ExceptionReply(req[0], req[1], *code);
    applyWrites({w}, nowMs);
    // A single write is confirmed by sending the request back, and its CRC still fits the
    // unchanged bytes.
    return req;
}

Bytes ModuleModel::writeMultiple(const Bytes& req, const rtu::RequestShape& shape,
                                 std::uint64_t nowMs) {
    const std::uint8_t station = req[0];
    std::vector<Write> writes;
    for (std::uint16_t k = 0; k < shape.count; ++k) {
        // Values start at offset 7, after station, function, two bytes of start, two of count and
        // the byte count; the second value is at 9.
        writes.push_back(
            {static_cast<std::uint16_t>(shape.start + k), rtu::WordAt(req, 7 + 2u * k)});
    }
    // Every address is checked before any value, and nothing is written unless all are good.
    for (const Write& w : writes) {
        if (!isWritable(w.address))
            return ExceptionReply(station, req[1], rtu::Exception::IllegalAddress);
    }
    // Without the separate address pass, a bad value in the first register would hide an
    // unwritable second one and give IllegalValue in place of IllegalAddress.
    for (const Write& w : writes) {
        if (const auto code = checkWrite(w, nowMs)) return ExceptionReply(station, req[1], *code);
    }
    applyWrites(writes, nowMs);
    // The reply repeats station, function, start and count, then gets a CRC of its own.
    Bytes reply(req.begin(), req.begin() + 6);
    return codec::AppendCRC(std::move(reply));
}

std::optional<Bytes> ModuleModel::handle(const Bytes& request, std::uint64_t nowMs) {
    // A damaged frame, or below one for another station, gets silence and not an exception, since
    // on a shared line a reply could collide with another module's.
    if (request.size() > rtu::kMaxFrame || !rtu::CrcOk(request)) return std::nullopt;
    if (!addressedBy(request[0])) return std::nullopt;
    // The PDU: the frame without its station and CRC.
    const rtu::RequestShape shape = rtu::CheckRequest(request.data() + 1, request.size() - 3);
    if (shape.refusal) return ExceptionReply(request[0], request[1], *shape.refusal);
    switch (shape.function) {
        case rtu::kReadHolding:
            return readHolding(request, shape, nowMs);
        case rtu::kWriteSingle:
            return writeSingle(request, nowMs);
        // Takes every function other than the two above, so CheckRequest() must have refused those
        // that are not multiple writes.
        default:
            return writeMultiple(request, shape, nowMs);
    }
}

}  // namespace kv52::sim
