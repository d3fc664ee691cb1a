/*
 * Converts between hexadecimal command text and byte frames, and puts the CRC-16/MODBUS at the end
 * of a frame or checks it there. FrameCommandText is the sending path: ParseHexText turns the text
 * into bytes and AppendCRC adds the CRC, low byte first. CheckCRC and CrcTrails go the other way,
 * comparing the last two bytes with a CRC computed over the rest. No function keeps state between
 * calls, and bad input gives an empty result, false or 0.
 */
#include "codec/codec.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace kv52::codec {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint8_t> ParseToken(std::string_view token) {
    if (token.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : token) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
        // Tested after every digit, so value is at most 0xFF before the next multiplication and a
        // token of any length cannot overflow it. "1F" gives 1, then 1 * 16 + 15 = 31; "100"
        // reaches 256 at its third digit and is refused.
        if (value > 0xFF) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string_view TrimSpaces(std::string_view s) {
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string_view TrimBlanks(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::optional<Bytes> ParseHexText(std::string_view inHexString, std::string_view Delimiter) {
    const std::string_view text = TrimSpaces(inHexString);
    // An empty Delimiter must stop here: find would match it at pos each time, and the loop would
    // never move forward.
    if (text.empty() || Delimiter.empty()) return std::nullopt;
    Bytes out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = text.find(Delimiter, pos);
        const std::string_view token =
            text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        const auto byte = ParseToken(token);
        if (!byte) return std::nullopt;
        out.push_back(*byte);
        if (next == std::string_view::npos) break;
        pos = next + Delimiter.size();
    }
    return out;
}

Bytes GetByteArrForHexString(std::string_view inHexString, std::string_view Delimiter) {
    return ParseHexText(inHexString, Delimiter).value_or(Bytes{});
}

std::uint16_t Crc16Update(std::uint16_t crc, std::uint8_t byte) {
    // The byte enters at the low end and the register shifts right, so 0xA001 is the MODBUS
    // polynomial 0x8005 with its bits reversed.
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                         : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = kCrc16Init;
    for (std::size_t i = 0; i < len; ++i) crc = Crc16Update(crc, data[i]);
    return crc;
}

void GetCRC(const Bytes& Data, std::int16_t Nums, std::uint8_t& crcL, std::uint8_t& crcH) {
    // The sign is tested before the cast; a negative Nums would otherwise become a huge size and
    // be clamped to the whole frame instead of to no byte.
    const std::size_t n = Nums <= 0 ? 0 : std::min(static_cast<std::size_t>(Nums), Data.size());
    const std::uint16_t reg = Crc16(Data.data(), n);
    crcL = static_cast<std::uint8_t>(reg & 0xFF);
    crcH = static_cast<std::uint8_t>(reg >> 8);
}

bool CrcTrails(const std::uint8_t* frame, std::size_t length) {
    if (length < 2) return false;
    const std::uint16_t crc = Crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

bool CheckCRC(const Bytes& Data, std::int16_t Nums) {
    // Stricter than CrcTrails by one byte: the CRC of no bytes is 0xFFFF, so the two bytes FF FF
    // alone would pass there.
    if (Nums < 3 || static_cast<std::size_t>(Nums) > Data.size()) return false;
    return CrcTrails(Data.data(), static_cast<std::size_t>(Nums));
}

std::string GetHEXString(const Bytes& bData) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bData.size() * 3);
    for (std::size_t i = 0; i < bData.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kDigits[bData[i] >> 4]);
        out.push_back(kDigits[bData[i] & 0x0F]);
    }
    return out;
}

std::vector<std::int32_t> initArr_Long(std::string_view sArr) {
    std::vector<std::int32_t> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = sArr.find(',', pos);
        std::string_view piece =
            sArr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        piece = TrimSpaces(piece);
        // from_chars takes '-' but not '+'; one '+' is accepted, "+-5" is not a number.
        if (piece.size() > 1 && piece.front() == '+' && piece[1] != '-') piece.remove_prefix(1);
        std::int32_t value = 0;
        const auto res = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars stops at the first character it cannot use, so "12a" leaves 12 in value with
        // ptr short of the end. Such a piece counts as no number at all and is set back to 0.
        if (res.ec != std::errc{} || res.ptr != piece.data() + piece.size()) value = 0;
        out.push_back(value);
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return out;
}

Bytes AppendCRC(Bytes payload) {
    const std::uint16_t crc = Crc16(payload.data(), payload.size());
    payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    return payload;
}

Bytes FrameCommandText(std::string_view commandText) {
    Bytes bytes = GetByteArrForHexString(commandText, " ");
    if (bytes.empty()) return {};
    // Not through GetCRC: its 16-bit count would cover only part of a text longer than 32767
    // bytes and give a wrong CRC; AppendCRC covers every byte.
    return AppendCRC(std::move(bytes));
}

}  // namespace kv52::codec
