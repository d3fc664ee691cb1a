// Apply with read-back, the one loop: each planned frame is written, then the registers it
// wrote are read back and judged. kv52ctl's apply and commissioning's profile use it; the
// module is reached through an IModuleLink, so the same loop runs blocking or from an event
// loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "bus/bus.h"
#include "bus/steps.h"
#include "module/write_plan.h"

namespace kv52::bus {

// How the loop reaches one module.
class IModuleLink {
  public:
    struct Read {
        Reply reply;
        std::vector<std::uint16_t> words;  // one per register, with an Ok reply
    };
    virtual ~IModuleLink() = default;
    // A write frame (payload without CRC), its echo checked.
    virtual Task<Reply> write(Bytes payload) = 0;
    // `count` registers from `start`.
    virtual Task<Read> read(std::uint16_t start, std::uint16_t count) = 0;
};

// The module at `station` over a bus line: every exchange tried three times, with the
// configuring wait (commissioning is no race).
class BusModuleLink final : public IModuleLink {
  public:
    BusModuleLink(BusLine& bus, std::uint8_t station) : m_bus(bus), m_station(station) {}
    Task<Reply> write(Bytes payload) override;
    Task<Read> read(std::uint16_t start, std::uint16_t count) override;

  private:
    BusLine& m_bus;
    std::uint8_t m_station;
};

// The registers of `wanted` as the module holds them, in the fewest reads of the module's
// read plan that cover them. Stops at the first read that fails (its verdict is returned).
struct Held {
    Reply reply;  // Ok when every read came
    RegisterValues values;
};
Task<Held> ReadHeld(IModuleLink& link, RegisterValues wanted);

// One frame of the plan, once its write and read-back have had their verdicts.
struct FrameApplied {
    enum Kind {
        Written,         // read back: `verdicts` says per register confirmed or differs
        WriteFailed,     // the write's verdict was no Ok: `reply`
        ReadBackFailed,  // written, but the read-back's verdict was no Ok: `reply`
    } kind = Written;
    std::size_t index = 0;  // in the plan
    PlannedWrite write;
    Reply reply;
    std::map<std::uint16_t, ReadBackResult> verdicts;
    bool differs() const;
};

struct ApplyResult {
    std::vector<FrameApplied> frames;  // in plan order, up to where it stopped
    bool complete = true;              // every frame written and read back
    bool differs = false;              // a register reads back other than written
    Reply failure;  // the verdict that stopped it, or with carryOn the first that failed (Ok: none)
};

struct ApplyOptions {
    bool stopOnDiffers = false;  // a register that reads back otherwise ends the loop too
    // A failed write or read-back does not end the loop: every frame gets its own verdict (the
    // overview marks each value with it). The result is then incomplete if any failed.
    bool carryOn = false;
    // Every write first, then the read-back of each frame written, in plan order (the
    // overview's way); else each frame is read back at once after its write.
    bool readBackAfterAll = false;
    // Each frame's verdict as it comes (a failed write at once, a written one once read back).
    std::function<void(const FrameApplied&)> onFrame;
};

// Writes the plan frame by frame, each read back at once; stops at the first failed write or
// read-back (the frames after it are not sent; running again writes only what still differs),
// unless the options say otherwise. `frames` of the result are in plan order.
Task<ApplyResult> ApplyWithReadBack(IModuleLink& link, std::uint8_t station,
                                    std::vector<PlannedWrite> plan, ApplyOptions options);

// Commissioning's profile: what the module holds of `values`, the fewest frames of what
// differs, each read back; a register that reads back otherwise ends it as a bad reply.
Task<Reply> ApplyValues(BusLine& bus, std::uint8_t station, RegisterValues values);

}  // namespace kv52::bus
