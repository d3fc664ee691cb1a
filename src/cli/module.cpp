#include "cli/module.h"

namespace kv52::cli {

bool RefusesBlockReads(const Reply& r) {
    using rtu::CodeOf;
    using rtu::Exception;
    return r.outcome == Outcome::Exception &&
           (r.exceptionCode == CodeOf(Exception::IllegalFunction) ||
            r.exceptionCode == CodeOf(Exception::IllegalAddress) ||
            r.exceptionCode == CodeOf(Exception::IllegalValue));
}

Reply Module::readBlock(std::uint16_t start, std::uint16_t count,
                        std::vector<std::uint16_t>& words) {
    if (count > 1 && !m_multiReadRefused) {
        Reply r = m_engine.readHolding(m_station, start, count, words);
        // Only a refusal of the request as such makes single reads worth it; a silence, a busy
        // module, a device failure or a gateway's complaint says nothing about block reads, and
        // one lost reply must not slow every later reading down for the rest of the run.
        if (!RefusesBlockReads(r)) return r;
        m_multiReadRefused = true;
    }
    words.clear();
    Reply r;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::vector<std::uint16_t> one;
        r = m_engine.readHolding(m_station, static_cast<std::uint16_t>(start + i), 1, one);
        if (r.outcome != Outcome::Ok) return r;
        words.push_back(one[0]);
    }
    return r;
}

Reply Module::read(const ValueDef& v, int channelIndex, std::uint16_t& word) {
    std::vector<std::uint16_t> one;
    Reply r = m_engine.readHolding(m_station, RegisterOf(v, channelIndex), 1, one);
    if (r.outcome == Outcome::Ok) word = one[0];
    return r;
}

Reply Module::readAllChannels(const ValueDef& v, std::vector<std::uint16_t>& words) {
    words.clear();
    Reply r;
    for (const Block& b : ChannelBlocks(v)) {
        std::vector<std::uint16_t> part;
        r = readBlock(b.start, b.count, part);
        if (r.outcome != Outcome::Ok) return r;
        words.insert(words.end(), part.begin(), part.end());
    }
    return r;
}

Reply Module::write(const ValueDef& v, int channelIndex, std::uint16_t word) {
    return m_engine.writeSingle(m_station, RegisterOf(v, channelIndex), word);
}

Reply Module::writeAllChannels(const ValueDef& v, std::uint16_t word) {
    int first = 0;
    Reply r;
    if (const auto all = AllChannelWriteOf(v)) {
        r = m_engine.writeMultiple(
            m_station, all->start,
            std::vector<std::uint16_t>(static_cast<std::size_t>(all->count), word));
        if (r.outcome != Outcome::Ok) return r;
        first = all->count;
    }
    for (int ch = first; ch < regs::kChannels; ++ch) {
        r = write(v, ch, word);
        if (r.outcome != Outcome::Ok) return r;
    }
    return r;
}

}  // namespace kv52::cli
