// The simulator's end of the line: the master side of a pseudo-terminal whose slave side a
// serial-port program opens in place of a real port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/server.h"

namespace kv52::sim {

class PtyPort {
  public:
    PtyPort() = default;
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Creates the terminal and sets its slave side to raw 8-bit at the given rate, so that a
    // program that opens it without changing anything matches the module. false with a
    // reason in error on failure.
    bool open(std::uint32_t rate, bool twoStopBits, std::string& error);

    const std::string& slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }
    // Descriptor that becomes readable when a program opens or closes the slave side; -1
    // when the system cannot tell, in which case someone is assumed to be listening.
    int watchFd() const { return m_watch; }

    std::optional<PeerLine> peerLine() const;
    // Takes the open and close events; when the last program has closed the terminal,
    // whatever it left unread is discarded, as a real port forgets it, and an exclusive
    // open it made is lifted, as the closing of a real port lifts it.
    void takeWatchEvents();
    bool listening() const { return m_watch < 0 || m_clients > 0; }

  private:
    int m_master = -1;
    int m_slave = -1;  // held open so the master survives programs that come and go
    int m_watch = -1;
    int m_clients = 0;
    std::string m_slavePath;
};

}  // namespace kv52::sim
