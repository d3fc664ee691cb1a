// Frame codec: command text <-> bytes, CRC-16/MODBUS, hex dumps, integer lists.
// Stateless; nothing here throws towards the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv52 {

using Bytes = std::vector<std::uint8_t>;

namespace codec {

// Strict parser behind GetByteArrForHexString: trims outer spaces (U+0020 only), splits at
// every Delimiter and reads each token as hexadecimal in either case. Any leading zeros are
// allowed ("001f" is 0x1F). Returns nullopt when the trimmed text is empty, a token is empty
// (two delimiters in a row), holds a character that is not a hex digit, or is above 0xFF.
std::optional<Bytes> ParseHexText(std::string_view inHexString, std::string_view Delimiter = " ");

// The tool's parser: as ParseHexText, but a text that ParseHexText refuses gives an empty
// frame, so nothing half-parsed can ever reach the line.
Bytes GetByteArrForHexString(std::string_view inHexString, std::string_view Delimiter = " ");

// CRC-16/MODBUS over Data[0 .. Nums-1]. Nums <= 0 covers no byte (FF FF); a Nums beyond the
// frame covers the whole frame and nothing past it.
void GetCRC(const Bytes& Data, std::int16_t Nums, std::uint8_t& crcL, std::uint8_t& crcH);

// True when the last two of the first Nums bytes are the CRC (low byte first) of the bytes
// before them. False for Nums < 3 and for a Nums beyond the frame.
bool CheckCRC(const Bytes& Data, std::int16_t Nums);

// The text without leading and trailing spaces (U+0020 only).
std::string_view TrimSpaces(std::string_view s);
// The text without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// Hex dump: two upper-case digits per byte, single spaces between, empty for no bytes.
std::string GetHEXString(const Bytes& bData);

// Splits at every "," and reads each piece as a signed 32-bit decimal (surrounding spaces and
// one leading sign allowed). A piece that is not such a number, or lies outside the signed
// 32-bit range, gives 0; the element count always equals the piece count ("" gives one 0).
std::vector<std::int32_t> initArr_Long(std::string_view sArr);

// Frames a command text: its bytes followed by their CRC, low byte first, the CRC covering
// every byte whatever the length. A text that GetByteArrForHexString turns into no bytes gives
// an empty frame (nothing to send).
Bytes FrameCommandText(std::string_view commandText);

// Appends the CRC to a payload (low byte first) and returns the whole frame.
Bytes AppendCRC(Bytes payload);

// The CRC value over a whole buffer (low byte in bits 0-7).
std::uint16_t Crc16(const std::uint8_t* data, std::size_t len);

// One more byte into a running CRC (start from kCrc16Init): Crc16 byte by byte, for searches
// that extend a frame one byte at a time.
inline constexpr std::uint16_t kCrc16Init = 0xFFFF;
std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t byte);

// True when the last two of `length` bytes (length >= 2) are the CRC, low byte first, of the
// bytes before them.
bool CrcTrails(const std::uint8_t* frame, std::size_t length);

}  // namespace codec
}  // namespace kv52
