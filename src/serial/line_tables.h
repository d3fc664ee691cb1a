// The link's baud table: rate in bit/s paired with the library's code (= row number).
#pragma once

#include <cstdint>

#include "serial/sio.h"
#include "wire/line_settings.h"

namespace kv52 {

struct BaudRow {
    std::int32_t rate;
    std::int16_t code;
};

inline constexpr BaudRow kBaudTable[] = {
    {50, 0},     {75, 1},     {110, 2},    {134, 3},     {150, 4},     {300, 5},    {600, 6},
    {1200, 7},   {1800, 8},   {2400, 9},   {4800, 10},   {7200, 11},   {9600, 12},  {19200, 13},
    {38400, 14}, {57600, 15}, {115200, 16}, {230400, 17}, {460800, 18}, {921600, 19},
};

// Fills the table once per run; later calls return at once.
void BuildLineTables();
// The library's code for a rate, or -1 when the table has no such rate (43000, 56000).
int BaudToCode(std::int32_t rate);

// The library's mode bits for a line's parity and stop bits (1.5 stop bits are set as 1: no
// backend knows them), and the whole mode: parity | 8 data bits | stop bits.
int ParityMode(Parity parity);
int StopMode(int stopBits);
int LineMode(const LineSettings& line);
// The line a port runs at, from the library's codes: a rate's code and a mode.
LineSettings LineOfCodes(int baudCode, int mode);

// The set-up of an open port, in the order the module's line needs it: rate and mode, flow
// control, DTR, then RTS (left alone where `setRts` is false, as under hardware flow control).
// The first step the library refuses ends it; its result is returned (SIO_OK when all took).
int ConfigureLine(ISerialLib& lib, int port, int baudCode, int mode, int flow, int dtr, int rts,
                  bool setRts = true);

}  // namespace kv52
