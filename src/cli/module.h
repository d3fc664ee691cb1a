// The module as kv52ctl sees it: values read and written by name, all channels at once where
// the module allows it.
#pragma once

#include <cstdint>
#include <vector>

#include "module/module_values.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"

namespace kv52::cli {

// kv52ctl runs every exchange on the core's engine and speaks of its verdicts by their names.
using rtu::EngineOptions;
using rtu::ExceptionText;
using rtu::Outcome;
using rtu::Reply;
using rtu::TraceFn;
using rtu::TraceKind;
using rtu::Transactor;

// A reply that refuses a multi-register read as such (exceptions 01, 02, 03).
bool RefusesBlockReads(const Reply& r);

class Module {
  public:
    Module(Transactor& engine, std::uint8_t station) : m_engine(engine), m_station(station) {}

    // count registers from start: one 0x03 request, or one request per register once the
    // module has refused a multi-register read (exception 01, 02 or 03). Anything else
    // (silence, busy, device failure, a gateway's 0A/0B) is the block read's verdict, and the
    // next reading tries a block again.
    Reply readBlock(std::uint16_t start, std::uint16_t count, std::vector<std::uint16_t>& words);
    Reply read(const ValueDef& v, int channelIndex, std::uint16_t& word);
    // The value of all 32 channels, in channel order.
    Reply readAllChannels(const ValueDef& v, std::vector<std::uint16_t>& words);

    Reply write(const ValueDef& v, int channelIndex, std::uint16_t word);
    // The one-frame all-channel write where the module has one (type, enable, K; B for
    // CH1..CH16), single writes for the rest.
    Reply writeAllChannels(const ValueDef& v, std::uint16_t word);

    // restart and reset-comm: a single write of the value the module requires.
    Reply command(std::uint16_t reg, std::uint16_t value) {
        return m_engine.writeSingle(m_station, reg, value);
    }

    bool multiReadRefused() const { return m_multiReadRefused; }

  private:
    Transactor& m_engine;
    std::uint8_t m_station;
    bool m_multiReadRefused = false;
};

}  // namespace kv52::cli
