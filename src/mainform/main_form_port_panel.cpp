// Loading and closing the window, the port panel, "CLR" and the guard on the module's baud list.
#include <charconv>
#include <cstdint>
#include <string>

#include "mainform/main_form.h"
#include "module/register_map.h"
#include "module/ui_text.h"

namespace kv52 {

namespace {

constexpr std::string_view kNoPortsText = KV52_TR_NOOP("未发现串口!");
constexpr std::string_view kNoPortsTitle = KV52_TR_NOOP("警告");
constexpr std::string_view kSettingsSection = "Config";
constexpr std::string_view kComPortKey = "ComPort";
constexpr std::string_view kBaudrateKey = "Baudrate";

// The controls that stay disabled while the line settings are in use.
constexpr std::string_view kLineSettingControls[] = {"Command1", "Combt", "StopBit", "Parity"};

// A whole decimal number with optional surrounding spaces and sign; nothing else.
std::optional<long long> ParseWholeNumber(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // std::from_chars accepts a leading minus but not a plus, so the plus is taken off here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text: "12" passes, "12a" stops at the "a" and is refused. A
    // value too large for long long is refused through `ec`.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

void MainForm::Form_Load() {
    auto& view = m_deps.view;
    AllowMonitor = true;
    m_oComm = std::make_unique<cComm>(m_deps.lib, m_deps.ticks);
    // The token is kept so that Form_Unload can remove this handler, which captures `this`, before
    // the link is destroyed.
    m_onCommToken = m_oComm->OnComm.subscribe([this] { oComm_OnComm(); });
    view.setListIndex("StopBit", 0);
    view.setListIndex("Parity", 0);
    m_oComm->InitObject(m_deps.timerPCComm);
    // No port has been opened yet, so this shows the closed state: port list and open button
    // enabled, close button disabled.
    SetButtonState();

    std::vector<std::int32_t> ports;
    const std::int32_t count = m_oComm->GetComPortList(ports);
    // With no ports found, the port list is left untouched and no stored port is looked up; the
    // rate below is restored either way.
    if (count <= 0) {
        ShowBox(kNoPortsText, MsgIcon::Information, kNoPortsTitle);
    } else {
        view.clearList("ComboPort");
        for (std::int32_t n = 0; n < count; ++n) {
            const int port = ports[static_cast<std::size_t>(n)];
            std::string tip;
            if (m_deps.ports) tip = m_deps.ports->path(port).value_or("");
            view.addListItem("ComboPort", "COM" + std::to_string(port), tip);
        }
        // A stored index the tool never writes (not a whole number, or negative) counts as
        // absent; an index past the ports found now selects no port.
        const auto stored =
            ParseWholeNumber(m_deps.settings.value(kSettingsSection, kComPortKey, "0"));
        const long long v = stored && *stored >= 0 ? *stored : 0;
        // The stored value is a position in the list, not a COM number. With three ports, 2
        // selects the third entry and 5 selects none.
        view.setListIndex("ComboPort", v < count ? static_cast<int>(v) : -1);
    }

    const auto baud = ParseWholeNumber(m_deps.settings.value(kSettingsSection, kBaudrateKey, "0"));
    // Unlike the port, a rate index that does not fit falls back to the first entry: with 10 rates
    // in the list, a stored 10 selects entry 0.
    const bool baudIsIndex = baud && *baud >= 0 && *baud < view.listCount("Combt");
    view.setListIndex("Combt", baudIsIndex ? static_cast<int>(*baud) : 0);
}

// Can be called repeatedly. The timer stops and the deferred reply is dropped first, so closing a
// box later does not handle a reply left over from the closed link. The handler stays subscribed
// during CloseComm, so m_oComm must still be set while the port closes and is reset last.
void MainForm::Form_Unload() {
    m_deps.Timer1.setEnabled(false);
    m_replyDeferred = false;
    if (!m_oComm) return;
    m_oComm->CloseComm();
    m_oComm->OnComm.unsubscribe(m_onCommToken);
    m_oComm.reset();
}

void MainForm::SetButtonState() {
    // A form without a link counts as closed. The line setting controls are not handled here; the
    // open and close handlers switch them.
    const bool open = m_oComm && m_oComm->PortOpen();
    m_deps.view.setEnabled("ComboPort", !open);
    m_deps.view.setEnabled("cmdOpenPort", !open);
    m_deps.view.setEnabled("cmdClosePort", open);
}

void MainForm::cmdOpenPort_Click() {
    auto& view = m_deps.view;
    if (!m_oComm) return;
    const std::string entry = view.text("ComboPort");
    if (entry.empty()) return;
    // Only "COM" followed by a whole number is accepted: "COM12" gives port 12, while "COM" alone
    // has no digits and is ignored without a message.
    const auto port = entry.size() > 3 && entry.compare(0, 3, "COM") == 0
                          ? ParseWholeNumber(std::string_view(entry).substr(3))
                          : std::nullopt;
    if (!port || *port < 1 || *port > cComm::kMaxPorts) return;
    // No rate selected reads as 0, which the link refuses like any rate outside its table.
    const auto rate = ParseWholeNumber(view.text("Combt")).value_or(0);
    // Checked before narrowing to 32 bits: 3000000000 is above 2147483647 and is passed on as 0
    // instead of wrapping to some other number.
    const bool rateFits = rate > 0 && rate <= INT32_MAX;
    m_oComm->OpenComm(static_cast<std::int32_t>(*port),
                      rateFits ? static_cast<std::int32_t>(rate) : 0, view.listIndex("StopBit"),
                      view.listIndex("Parity"));
    // Asks the link for its state after the attempt, so the buttons follow what really happened to
    // the port.
    SetButtonState();
    // Stores the list position, matching what Form_Load reads back; changing one side means
    // changing the other.
    m_deps.settings.setValue(kSettingsSection, kComPortKey,
                             std::to_string(view.listIndex("ComboPort")));
    m_deps.settings.setValue(kSettingsSection, kBaudrateKey,
                             std::to_string(view.listIndex("Combt")));
    for (auto c : kLineSettingControls) view.setEnabled(c, false);
}

void MainForm::cmdClosePort_Click() {
    if (m_oComm) m_oComm->CloseComm();
    SetButtonState();
    for (auto c : kLineSettingControls) m_deps.view.setEnabled(c, true);
}

void MainForm::Command23_Click() {
    m_deps.view.setMonitorText(" ");
}

void MainForm::bt_Changed() {
    const int index = m_deps.view.listIndex("bt");
    const int guarded = regs::GuardBtIndex(index);
    // Written back only when the guard changes something. If setting the index reports another
    // change, the second call finds 5 where 8 was and stops there.
    if (guarded != index) m_deps.view.setListIndex("bt", guarded);
}

}  // namespace kv52
