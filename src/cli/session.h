// What every command of kv52ctl shares: the line and engine settings from the global options,
// the port the user chose, and an open session with the module's exit codes for failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/cli.h"
#include "serial/open_line.h"
#include "cli/module.h"
#include "module/command_values.h"
#include "module/module_values.h"
#include "module/profile.h"
#include "serial/sio_net.h"

namespace kv52::cli {

struct Settings {
    LineSettings line;
    std::uint8_t station = 1;
    EngineOptions engine;
    bool verbose = false;
    bool json = false;
    // The values restart and reset-comm write, and where each came from ("--restart-value",
    // "KV52_RESTART_VALUE"); an empty source means the built-in default.
    regs::CommandValues commands;
    std::string restartFrom;
    std::string resetFrom;
    bool timeoutGiven = false;  // --timeout fixes the wait, also over a network line
    bool baudGiven = false;
};

// --baud, --parity, --stop, --station, --timeout, --retries, --verbose and --json, checked in
// that order.
Settings ReadSettings(const Args& a);

// --restart-value and --reset-value, else KV52_RESTART_VALUE and KV52_RESET_VALUE, else the
// defaults. A bad value is a usage error, whatever the command.
void ReadCommandValues(const Args& a,
                       const std::function<std::optional<std::string>(const char*)>& environment,
                       Settings& s);

// When the value a command writes is not the default: a line on stderr saying which it is and
// where it came from.
void SayCommandValue(CliEnv& env, const Settings& s, std::uint16_t reg);

// --verbose: every frame with the wall-clock time, on stderr.
TraceFn VerboseTrace(CliEnv& env);

// The port table in force; a KV52_PORTS that cannot be read is a usage error.
PortTable Table(CliEnv& env);

// Everything a command needs once the port is open.
class Session {
  public:
    Session(CliEnv& env, const Settings& s, std::unique_ptr<ISerialLib> lib, int port,
            std::string name);
    ~Session() { m_lib->sio_close(m_port); }

    Module& module() { return m_module; }
    Transactor& engine() { return m_engine; }
    ISerialLib& lib() { return *m_lib; }
    int port() const { return m_port; }

    // Exit code of a failed exchange, with its words on stderr.
    int fail(const Reply& r) const;
    void noteBroadcast(const Reply& r) const;

  private:
    CliEnv& m_env;
    Settings m_settings;
    std::unique_ptr<ISerialLib> m_lib;
    int m_port;
    std::string m_name;
    Transactor m_engine;
    Module m_module;
};

struct Opened {
    std::unique_ptr<Session> session;
    int code = kExitOk;  // when there is no session
};

// The network line --port names (a URL, or a port-table entry that is one); nullopt for a
// serial port. A malformed URL is a usage error naming the part that is wrong.
std::optional<NetLineInfo> PortNetLine(CliEnv& env, const Args& a);

// Over a line whose far end runs at its own rate (tcp://, modbus-tcp://): that rate, or the
// settings' rate when the URL names none. 0 for a line whose rate we set.
long OwnRate(const std::optional<NetLineInfo>& net, const LineSettings& line);

// Opens the port of --port with the settings' line.
Opened Open(CliEnv& env, const Args& a, const Settings& s);

// A value that cannot be encoded: its message, exit 2 for text that is no number, else 6.
int RangeOrUsage(CliEnv& env, const Encoded& e);

// A profile whose write would leave the module out of reach (stop bits 1.5) is refused like any
// other refused profile (a usage error, exit 2, nothing sent), unless --force. Only what the
// command writes counts: `withLine` says whether it writes the profile's line settings.
void RefuseUnreachable(const profile::Profile& p, const std::string& file, bool force,
                       bool withLine);

}  // namespace kv52::cli
