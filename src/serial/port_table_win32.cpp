// Windows: the system lists its serial ports under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, one
// value per port: the device's name ("\Device\Serial0") holding the port's name ("COM1").
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "serial/port_table.h"

namespace kv52 {

namespace {

std::string Utf8(const wchar_t* w, std::size_t n) {
    if (n == 0) return {};
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), len, nullptr, nullptr);
    return s;
}

// The number of "COM7" (any case), or 0 for any other name.
int ComNumber(const std::string& name) {
    if (name.size() < 4) return 0;
    std::string head = name.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (head != "COM") return 0;
    int n = 0;
    const auto res = std::from_chars(name.data() + 3, name.data() + name.size(), n);
    if (res.ec != std::errc{} || res.ptr != name.data() + name.size()) return 0;
    return n;
}

// Port name -> device name, for every value of the system's list.
std::map<std::string, std::string> SystemPorts() {
    std::map<std::string, std::string> out;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLen = 256;
        wchar_t data[256];
        DWORD dataBytes = sizeof data;
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, name, &nameLen, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &dataBytes);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        std::size_t chars = dataBytes / sizeof(wchar_t);
        while (chars > 0 && data[chars - 1] == L'\0') --chars;
        out[Utf8(data, chars)] = Utf8(name, nameLen);
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

PortTable PortTable::MachineTable() {
    std::map<int, std::string> entries;
    for (const auto& [port, device] : SystemPorts()) {
        const int n = ComNumber(port);
        if (n >= 1 && n <= kMaxPortNumber) entries.emplace(n, port);
    }
    return PortTable(std::move(entries));
}

// The user's entries win; the system's ports keep their own numbers where those are free and
// the port is not named already.
std::optional<PortTable> PortTable::MergedWithMachine(std::string_view mapping,
                                                      std::string* error) {
    std::string_view text = mapping;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto user = Build(text, {}, error);
    if (!user) return std::nullopt;
    std::map<int, std::string> entries = user->entries();
    const PortTable machine = MachineTable();
    for (const auto& [n, port] : machine.entries()) {
        if (user->numberOf(port) != 0) continue;
        entries.emplace(n, port);
    }
    return PortTable(std::move(entries));
}

std::string PortTable::DeviceName(const std::string& path) {
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    if (ComNumber(name) == 0) return {};
    for (const auto& [port, device] : SystemPorts())
        if (ComNumber(port) == ComNumber(name)) return device;
    return {};
}

}  // namespace kv52
