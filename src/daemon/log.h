// kv52d's log: one line per event on stderr, with its level, from any thread.
#pragma once

#include <string>

namespace kv52::daemon {

enum class Level { Debug, Info, Warning, Error };

void SetLogLevel(Level level);
void Log(Level level, const std::string& text);

}  // namespace kv52::daemon
