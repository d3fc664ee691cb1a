// kv52d's configuration: a TOML file read into plain values and checked as a whole. Every
// problem names the key and the line of the file; a section left out switches its output off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/line_settings.h"

namespace kv52::daemon {

// "host:port" of a listening socket; an IPv4 address, "localhost" or "[IPv6]".
struct ListenAddress {
    std::string host;  // as numbers ("127.0.0.1", "::1")
    int port = 0;
    bool loopback() const;
    std::string text() const;  // "127.0.0.1:9152", "[::1]:5020"
    bool operator==(const ListenAddress&) const = default;
};
// nullopt when `text` is not host:port with a numeric address (or localhost) and a port
// 1..65535.
std::optional<ListenAddress> ParseListen(std::string_view text);

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string prefix;  // default kv52/<name>
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    std::string clientId;  // default kv52d-<name>-<host name>
    std::string user;
    std::string passwordFile;
    std::string caFile;    // TLS to the broker when set
    std::string certFile;  // kv52d's own certificate for the broker (with keyFile), when set
    std::string keyFile;   // its private key: a secret, as the password file
    int keepalive = 30;    // seconds
    int qos = 1;           // of every message
    bool retain = true;    // of the status, availability, state and channel topics
    // A channel topic is published when its reading moved by more than the deadband (degrees)
    // since the one published last, at the latest maxInterval seconds after that (0: only on
    // a change). A sensor error, a channel switched off and one switched on go out at once.
    double deadband = 0;
    double maxInterval = 60;
    bool operator==(const MqttConfig&) const = default;
};

struct PrometheusConfig {
    ListenAddress listen{"127.0.0.1", 9152};
    bool operator==(const PrometheusConfig&) const = default;
};

// The console in the browser: its listener (which may be [prometheus]'s: then one server serves
// both), who may log in, TLS, and how much history the trend keeps.
struct WebConfig {
    ListenAddress listen{"127.0.0.1", 8052};
    std::string usersFile;  // empty: no login (loopback only)
    std::string certFile;   // TLS when both are set
    std::string keyFile;
    bool insecureHttp = false;  // a non-loopback address without TLS, asked for in so many words
    int trendMinutes = 60;
    std::string root;  // the pages' folder; empty: the installed one (or the source tree's)
    bool tls() const { return !certFile.empty() && !keyFile.empty(); }
    bool operator==(const WebConfig&) const = default;
};

struct ModbusTcpConfig {
    ListenAddress listen{"127.0.0.1", 5020};
    bool allowWrites = false;
    int maxConnections = 8;
    double idleTimeout = 60;         // seconds without a request before a client is dropped
    std::vector<std::string> allow;  // client addresses; empty: everyone who reaches the port
    // A read of registers the polls read is answered from a poll younger than this; 0: off.
    int maxAgeMs = 0;
    bool operator==(const ModbusTcpConfig&) const = default;
};

// Which values the doors of kv52d (the console, MQTT, Modbus TCP) may write: catalog names of
// channel values ("enable", "offset", "type", "k", "b"); none by default (read-only). The
// station, the line settings, the restart and the communication reset never are.
struct WritesConfig {
    std::vector<std::string> allow;
    std::string auditFile;  // one JSON line per attempt; empty: the log and the console only
    bool commissioning = false;  // scan and commissioning from the console
    // No [writes], and [modbus_tcp] allow_writes = true: the policy "every channel value".
    bool fromAllowWrites = false;
    int line = 0;
    bool operator==(const WritesConfig&) const = default;
};

struct PollConfig {
    double temperatures = 1.0;  // seconds between temperature polls of a line
    double settings = 600;      // seconds between reads of enables and the module-wide block
    int offlineAfter = 3;       // polls without an answer before a module is unavailable
    double offlineRetry = 10;   // seconds between polls of an unavailable module
    bool operator==(const PollConfig&) const = default;
};

struct ModuleConfig {
    int station = 1;
    std::string name;
    int unit = 0;  // Modbus TCP unit id; the station when not given
    // Seconds between its temperature polls, where it has a period of its own (else the
    // line's, [poll] temperatures).
    std::optional<double> temperatures;
    int line = 0;  // lines of the file, for messages: the section and its keys
    int stationLine = 0;
    int nameLine = 0;
    int unitLine = 0;  // the station's line when the unit is the station
    // Names of channels by their number 1..32, for people: entity names, the state, a label.
    std::map<int, std::string> channelNames;
    // The values of [writes] allow this module may be written, when narrower (nullopt: all).
    std::optional<std::vector<std::string>> writes;
    // The channel's name, or the empty text.
    std::string channelName(int number) const;
};

struct LineConfig {
    std::string port;  // a device path, a COM number ("3", "COM3") or a network URL
    LineSettings settings;  // rate, parity, stop bits (1 or 2)
    std::uint32_t timeoutMs = 200;
    int retries = 1;
    std::vector<ModuleConfig> modules;
    int line = 0;
};

struct Config {
    std::string name = "kv52d";
    std::optional<MqttConfig> mqtt;
    std::optional<PrometheusConfig> prometheus;
    std::optional<ModbusTcpConfig> modbusTcp;
    std::optional<WebConfig> web;
    WritesConfig writes;
    PollConfig poll;
    std::vector<LineConfig> lines;
};

struct ConfigError {
    int line = 0;     // of the file, 0 when the problem has no place
    std::string key;  // dotted path: "line[2].module[1].station"
    std::string message;
    // "FILE:LINE: KEY: MESSAGE"
    std::string text(std::string_view file) const;
};

struct ConfigResult {
    std::optional<Config> config;  // only when there is no error
    std::vector<ConfigError> errors;
};

// What the checks need to know of a file the configuration names: its permission bits and its
// owners.
struct FileFacts {
    unsigned mode = 0;  // permission bits, 07777
    unsigned uid = 0;
    unsigned gid = 0;
};

// The files as this kv52d sees them, and the group it runs as; tests replace it.
struct FileCheck {
    // nullopt when this process cannot read the file (missing, not a plain file, no permission)
    std::function<std::optional<FileFacts>(const std::string& path)> facts;
    unsigned serviceGid = 0;  // the effective group id of kv52d
    std::function<std::string(unsigned uid)> userName;   // the number when it has no name
    std::function<std::string(unsigned gid)> groupName;  // the number when it has no name
};
FileCheck FilesOnDisk();

// A file of secrets (a password, a private key) may be read by its owner and by the group
// kv52d runs as, by nobody else: the empty text, else why not, naming who can read it.
std::string SecretFileProblem(const std::string& path, const FileFacts& f, const FileCheck& files);

// The channel values a door may ever be allowed to write: enable, offset, k, b, type (the
// catalog's writable per-channel values).
const std::vector<std::string>& DoorWritableNames();

ConfigResult ParseConfig(std::string_view text, const FileCheck& files = FilesOnDisk());
// Reads the file and parses it; an unreadable file is one error.
ConfigResult LoadConfig(const std::string& path, const FileCheck& files = FilesOnDisk());

// A name for people (a channel's name): not empty, valid UTF-8, no control characters.
bool IsPlainName(std::string_view name);
// A name that can be one MQTT topic level and a label: a plain name without '+', '#', '/'.
bool IsTopicLevel(std::string_view name);

}  // namespace kv52::daemon
