// What the overview needs from the line: one request at a time, answered asynchronously from
// the event loop. The engine's reply types are the core's; this header is the one place the
// overview names them.
#pragma once

#include <functional>

#include "codec/codec.h"
#include "rtu/transaction.h"

namespace kv52::overview {

using rtu::EngineOptions;
using rtu::Outcome;
using rtu::Reply;
using rtu::TraceFn;
using rtu::TraceKind;

class IRequester {
  public:
    using Done = std::function<void(const Reply&)>;
    virtual ~IRequester() = default;
    // Sends payload + CRC; `done` runs exactly once, later, unless cancel() comes first.
    // false (nothing sent) while a request is in flight or the line is not there.
    virtual bool start(const Bytes& payload, const EngineOptions& options, Done done) = 0;
    virtual void cancel() = 0;
    virtual bool busy() const = 0;
};

}  // namespace kv52::overview
