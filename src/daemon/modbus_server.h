// kv52d's Modbus TCP server: every module reachable by its unit id, its requests passed
// through the module's line owner, as a gateway does.
//
// - 0x03 goes to the line. 0x06 and 0x10 go as the client sent them when every register they
//   touch is a value the write policy allows for that module (daemon/write_path.h), else
//   exception 01 with nothing sent; writes that touch the station, the line settings (baud,
//   stop bits, parity), the restart or the communication reset are refused with 01 always: they
//   would take the module out of the daemon's own configuration. Every write, let through or
//   not, is audited (door modbus_tcp, who: the client's address), and one let through is read
//   back into the module's state. Other functions: 01. A request of the wrong shape: 03
//   (registers past 0xFFFF: 02), as the module answers it (rtu::CheckRequest).
// - With max_age_ms, a 0x03 that only reads registers of one of the latest polls (the
//   temperatures, the enables, the module-wide block) younger than that is answered from it at
//   once, as the module would answer; other reads go to the line.
// - Unit 0 and units no module has: 0x0A. A module that does not answer (or whose reply is
//   broken): 0x0B. A line that is away: 0x0A.
// - A cap on connections, an idle time-out, an optional allow-list of client addresses. A
//   client that sends something that is not Modbus TCP (a protocol id other than 0, a length
//   no request has, over 260 bytes) is dropped; nothing else notices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "daemon/config.h"
#include "daemon/line_owner.h"
#include "daemon/write_path.h"
#include "platform/seams.h"
#include "rtu/mbap.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"

namespace kv52::daemon {

// What becomes of a request for a unit: an answer at once (an exception PDU), or the RTU
// payload (station + PDU) for the line.
struct Decision {
    std::optional<Bytes> answer;
    Bytes payload;
};
// Whether a write of `count` registers from `start` may go: the empty text, else why not.
using WriteCheck = std::function<std::string(std::uint16_t start, std::uint16_t count)>;
// What becomes of a request; `refused` says why a write was answered with 01.
Decision Decide(const rtu::mbap::Frame& request, std::optional<int> station,
                const WriteCheck& writable, std::string* refused = nullptr);
// The answer to a read (0x03 of a checked shape) from the latest poll of `owner`'s module at
// `station` when one younger than `maxAgeMs` holds every register it asks (0: off); nothing
// when it goes to the line. The owner counts it either way.
std::optional<Bytes> FromPoll(const Bytes& pdu, LineOwner* owner, int station, int maxAgeMs);
// The PDU answering `function` from the line's verdict.
Bytes AnswerPdu(std::uint8_t function, const rtu::Reply& reply);

class ModbusServer {
  public:
    struct Route {
        LineOwner* owner = nullptr;
        int station = 0;
    };
    // `ticks` times the idle time-out. `writes`: the write path whose policy and audit every
    // write goes through; nullptr: every write is refused.
    ModbusServer(ModbusTcpConfig config, std::map<int, Route> units, ITickCounter& ticks,
                 WritePath* writes);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Opens the listening socket and starts the thread; the empty text, else why not.
    std::string start();
    // Closes every connection; requests on the wire finish on their lines.
    void stop();
    // The units after a reload: requests from now on go to these owners; no request is passed
    // to an owner of the old map once this returns. Thread-safe.
    void setRoutes(std::map<int, Route> units);

  private:
    struct Connection;
    struct Completion {
        int client;
        Bytes frame;
    };
    void loop();
    void accept();
    void readFrom(Connection& c);
    void serve(Connection& c);
    void close(int client);
    void flush(Connection& c);

    ModbusTcpConfig m_config;
    ITickCounter& m_ticks;
    WritePath* m_writes;
    std::mutex m_unitsMutex;  // guards m_units, held while a request is passed to an owner
    std::map<int, Route> m_units;
    int m_listen = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::map<int, std::unique_ptr<Connection>> m_connections;  // by client id
    int m_nextClient = 1;
    std::shared_ptr<struct CompletionQueue> m_done;
};

}  // namespace kv52::daemon
