// kv52ctl runs its exchanges on the core's transaction engine.
#pragma once

#include "cli/clock.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"

namespace kv52::cli {
using rtu::EngineOptions;
using rtu::ExceptionText;
using rtu::FindReply;
using rtu::FrameSearch;
using rtu::Outcome;
using rtu::Reply;
using rtu::TraceFn;
using rtu::TraceKind;
using rtu::Transactor;
}  // namespace kv52::cli
