#include "device/main_form.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "device/register_map.h"

namespace kv52 {

namespace {

constexpr std::string_view kNoChannelText = "请先选择通道";
constexpr std::string_view kNoTypeText = "请先选择类型\r\n";
constexpr std::string_view kNoEntryText = "请先选择\r\n";
constexpr std::string_view kPortClosedText = "串口未打开!";
constexpr std::string_view kNoPortsText = "未发现串口!";
constexpr std::string_view kNoPortsTitle = "警告";
constexpr std::string_view kResetDoneText = "复位成功";
constexpr std::string_view kSentHeader = "发送: \r\n";
constexpr std::string_view kReceivedHeader = "接收: \r\n";
constexpr std::string_view kSettingsSection = "Config";
constexpr std::string_view kComPortKey = "ComPort";
constexpr std::string_view kBaudrateKey = "Baudrate";
constexpr int kReplyDelayMs = 300;

// The controls that stay disabled while the line settings are in use.
constexpr std::string_view kLineSettingControls[] = {"Command1", "Combt", "StopBit", "Parity"};

// A whole decimal number with optional surrounding spaces and sign; nothing else.
std::optional<long long> ParseWholeNumber(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string Hi(std::uint16_t v) {
    return regs::Tok(v >> 8);
}
std::string Lo(std::uint16_t v) {
    return regs::Tok(v & 0xFF);
}

std::string ReadTail(std::uint16_t reg) {
    return " 03 " + Hi(reg) + " " + Lo(reg) + " 00 01";
}

std::string WriteTail(std::uint16_t reg, std::uint16_t value) {
    return " 06 " + Hi(reg) + " " + Lo(reg) + " " + Hi(value) + " " + Lo(value);
}

std::string WriteAllTail(std::uint16_t first, int count, std::uint16_t value) {
    std::string tail = " 10 " + Hi(first) + " " + Lo(first) + " 00 " + regs::Tok(count) + " " +
                       regs::Tok(count * 2);
    const std::string pair = " " + Hi(value) + " " + Lo(value);
    for (int n = 0; n < count; ++n) tail += pair;
    return tail;
}

}  // namespace

// A field read as a number for a write: its caption for the message, how it is encoded and the
// range that encoding accepts.
struct MainForm::ValueField {
    std::string_view name;
    std::string_view caption;
    std::optional<std::uint16_t> (*encode)(double);
    std::string_view range;
};

namespace {

const MainForm::ValueField kOffsetField{"just1", "偏移值", regs::EncodeOffset,
                                        regs::kOffsetRangeText};
const MainForm::ValueField kKField{"Array_Rp", "K值", regs::EncodeWord, regs::kWordRangeText};
const MainForm::ValueField kBField{"Array_Bx", "B值", regs::EncodeWord, regs::kWordRangeText};
const MainForm::ValueField kStationField{"fhGPRSaddr", "站地址设置", regs::EncodeStationRegister,
                                         regs::kStationRegisterRangeText};

std::string InvalidFieldText(std::string_view caption, std::string_view name,
                             std::string_view range, std::string_view note = {}) {
    std::string text(caption);
    text += " (";
    text += name;
    text += ") 无效：请输入 ";
    text += range;
    text += " 之间的数值";
    text += note;
    return text;
}

}  // namespace

MainForm::MainForm(Deps deps) : m_deps(deps) {
    m_deps.Timer1.setEnabled(false);
    m_deps.Timer1.setInterval(kReplyDelayMs);
    m_timer1Sub = TimerSubscription(m_deps.Timer1, [this] { Timer1_Timer(); });
}

MainForm::~MainForm() {
    Form_Unload();
}

// --- load, close and the port panel ---

void MainForm::Form_Load() {
    auto& view = m_deps.view;
    AllowMonitor = true;
    m_oComm = std::make_unique<cComm>(m_deps.lib, m_deps.ticks);
    m_onCommToken = m_oComm->OnComm.subscribe([this] { oComm_OnComm(); });
    view.setListIndex("StopBit", 0);
    view.setListIndex("Parity", 0);
    m_oComm->InitObject(m_deps.timerPCComm);
    SetButtonState();

    std::vector<std::int32_t> ports;
    const std::int32_t count = m_oComm->GetComPortList(ports);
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
        view.setListIndex("ComboPort", v < count ? static_cast<int>(v) : -1);
    }

    const auto baud = ParseWholeNumber(m_deps.settings.value(kSettingsSection, kBaudrateKey, "0"));
    const bool baudIsIndex = baud && *baud >= 0 && *baud < view.listCount("Combt");
    view.setListIndex("Combt", baudIsIndex ? static_cast<int>(*baud) : 0);
}

void MainForm::Form_Unload() {
    m_deps.Timer1.setEnabled(false);
    m_replyDeferred = false;
    if (!m_oComm) return;
    m_oComm->CloseComm();
    m_oComm->OnComm.unsubscribe(m_onCommToken);
    m_oComm.reset();
}

void MainForm::SetButtonState() {
    const bool open = m_oComm && m_oComm->PortOpen();
    m_deps.view.setEnabled("ComboPort", !open);
    m_deps.view.setEnabled("cmdOpenPort", !open);
    m_deps.view.setEnabled("cmdClosePort", open);
}

void MainForm::cmdOpenPort_Click() {
    auto& view = m_deps.view;
    // During a scan only the scanner opens and closes the link.
    if (!m_oComm || m_scanActive) return;
    const std::string entry = view.text("ComboPort");
    if (entry.empty()) return;
    const auto port = entry.size() > 3 && entry.compare(0, 3, "COM") == 0
                          ? ParseWholeNumber(std::string_view(entry).substr(3))
                          : std::nullopt;
    if (!port || *port < 1 || *port > cComm::kMaxPorts) return;
    // No rate selected reads as 0, which the link refuses like any rate outside its table.
    const auto rate = ParseWholeNumber(view.text("Combt")).value_or(0);
    const bool rateFits = rate > 0 && rate <= INT32_MAX;
    m_oComm->OpenComm(static_cast<std::int32_t>(*port),
                      rateFits ? static_cast<std::int32_t>(rate) : 0, view.listIndex("StopBit"),
                      view.listIndex("Parity"));
    SetButtonState();
    m_deps.settings.setValue(kSettingsSection, kComPortKey,
                             std::to_string(view.listIndex("ComboPort")));
    m_deps.settings.setValue(kSettingsSection, kBaudrateKey,
                             std::to_string(view.listIndex("Combt")));
    for (auto c : kLineSettingControls) view.setEnabled(c, false);
}

void MainForm::cmdClosePort_Click() {
    if (m_scanActive) return;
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
    if (guarded != index) m_deps.view.setListIndex("bt", guarded);
}

// --- request and reply cycle ---

void MainForm::ShowBox(std::string_view text, MsgIcon icon, std::string_view title) {
    ++m_boxDepth;
    m_deps.view.messageBox(text, icon, title);
    --m_boxDepth;
    if (m_boxDepth == 0 && m_replyDeferred && !m_inHandleReply) HandleReply();
}

void MainForm::SendCommandText(std::string_view text) {
    if (!m_oComm || !m_oComm->PortOpen()) {
        ShowBox(kPortClosedText, MsgIcon::Information);
        return;
    }
    const Bytes frame = codec::FrameCommandText(text);
    if (frame.empty()) return;  // a text that does not parse never reaches the line
    m_oComm->SendData(frame);
    if (AllowMonitor) AppendMonitor(std::string(kSentHeader) + codec::GetHEXString(frame));
}

void MainForm::AppendMonitor(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    m_deps.view.monitorAppend(line);
}

void MainForm::oComm_OnComm() {
    if (m_scanActive || PendingKind == -1) return;
    m_deps.Timer1.setEnabled(false);
    m_deps.Timer1.setEnabled(true);
}

void MainForm::Timer1_Timer() {
    // During a scan the timer is the scanner's: its arming must survive this handler.
    if (m_scanActive) return;
    m_deps.Timer1.setEnabled(false);
    if (PendingKind != -1) HandleReply();
}

void MainForm::HandleReply() {
    // A reply that falls due while a box of this window is open waits until it is closed, so
    // the log keeps the order in which the replies came.
    if (m_inHandleReply || m_boxDepth > 0) {
        m_replyDeferred = true;
        return;
    }
    m_inHandleReply = true;
    do {
        m_replyDeferred = false;
        HandleOneReply();
    } while (m_replyDeferred);
    m_inHandleReply = false;
}

void MainForm::HandleOneReply() {
    if (m_scanActive || PendingKind == -1 || !m_oComm) return;
    m_reply = m_oComm->GetData();
    if (m_reply.size() < 2) return;
    if (!codec::CheckCRC(m_reply, static_cast<std::int16_t>(m_reply.size()))) return;
    // A box shown while decoding may let another reply replace m_reply; log this one.
    const Bytes reply = m_reply;
    DecodeReply(reply);
    if (AllowMonitor) AppendMonitor(std::string(kReceivedHeader) + codec::GetHEXString(reply));
}

void MainForm::DecodeReply(const Bytes& reply) {
    auto& view = m_deps.view;
    const auto has = [&](std::size_t pos) { return pos < reply.size(); };
    const auto signedValue = [&] {
        float v = 0;
        byte_to_Integer(v, reply[3], reply[4]);
        return static_cast<int>(v);
    };
    const auto unsignedText = [&] { return std::to_string(reply[3] * 256 + reply[4]); };
    const auto temperature = [&] {
        const int v = signedValue();
        return v == regs::kSensorError ? std::string("错误") : regs::FormatTenths(v);
    };
    const bool word = has(4);  // bytes 3 and 4

    switch (PendingKind) {
        case 2:
            if (word) view.setText("CH1", temperature());
            break;
        case 3:
            if (word) view.setText("Array_Rp", unsignedText());
            break;
        case 4:
            if (word) view.setText("Array_Bx", unsignedText());
            break;
        case 5:
            if (word) view.setText("just1", regs::FormatTenths(signedValue()));
            break;
        case 6:
            if (word) view.setText("resistance", unsignedText());
            break;
        case 7:
            if (has(5) && reply[4] == (regs::kCommResetValue >> 8) &&
                reply[5] == (regs::kCommResetValue & 0xFF)) {
                ShowBox(kResetDoneText);
            }
            break;
        case 8:
            if (word) view.setText("NtcTemp", temperature());
            break;
        case 9:
            if (word) view.setText("fhGPRSaddr", unsignedText());
            break;
        case 10:
            if (word && reply[4] < view.listCount("bt"))
                view.setListIndex("bt", regs::GuardBtIndex(reply[4]));
            break;
        case 20:
        case 21:
            if (word) {
                int index = -1;
                type_to_ListIndex(reply[4], index);
                ShowListIndex(PendingKind == 20 ? "Array_type_CH1" : "CH_EN", index);
            }
            break;
        case 30:
            if (word) view.setText("random_ID", unsignedText());
            break;
        case 50:
            if (word) ShowListIndex("usart_stop", reply[4]);
            break;
        case 51:
            if (word) ShowListIndex("usart_PS", reply[4]);
            break;
        default:
            break;
    }
}

void MainForm::ShowListIndex(std::string_view list, int index) {
    if (index >= -1 && index < m_deps.view.listCount(list)) m_deps.view.setListIndex(list, index);
}

void MainForm::byte_to_Integer(float& destination, int high, int low) {
    destination = static_cast<float>(regs::ToSigned16(high, low));
}

void MainForm::type_to_ListIndex(int intype, int& outData) {
    regs::type_to_ListIndex(intype, outData);
}

void MainForm::ListIndex_to_type(int intype, int& outData) {
    regs::ListIndex_to_type(intype, outData);
}

// --- shared steps of the handlers ---

int MainForm::ChannelCheck() {
    const int i = m_deps.view.listIndex("CHx");
    if (i < 0 || i >= regs::kChannels) {
        ShowBox(kNoChannelText);
        return -1;
    }
    return i;
}

void MainForm::ClearField(std::string_view field) {
    m_deps.view.setText(field, " ");
}

void MainForm::ClearList(std::string_view list) {
    m_deps.view.setListIndex(list, -1);
}

int MainForm::SelectionOrTell(std::string_view list, std::string_view missingText) {
    const int index = m_deps.view.listIndex(list);
    if (index < 0) ShowBox(missingText);
    return index;
}

std::optional<std::string> MainForm::StationToken() {
    // Only 0..255 is a station: the low eight bits of a larger number would address another
    // module, or every module at once.
    const auto value = regs::ParseDecimal(m_deps.view.text("Slaveaddr"));
    const auto station = value ? regs::EncodeStationToken(*value) : std::nullopt;
    if (!station) {
        ShowBox(InvalidFieldText("站地址", "Slaveaddr", regs::kSlaveRangeText, "，0 为广播"),
                MsgIcon::Information);
        return std::nullopt;
    }
    return regs::Tok(*station);
}

std::optional<std::uint16_t> MainForm::FieldWord(const ValueField& field) {
    const auto value = regs::ParseDecimal(m_deps.view.text(field.name));
    const auto word = value ? field.encode(*value) : std::nullopt;
    if (!word)
        ShowBox(InvalidFieldText(field.caption, field.name, field.range), MsgIcon::Information);
    return word;
}

void MainForm::SendWithStation(const std::string& tail) {
    if (const auto a = StationToken()) SendCommandText(*a + tail);
}

void MainForm::SendRead(std::uint16_t reg) {
    SendWithStation(ReadTail(reg));
}

void MainForm::SendWrite(std::uint16_t reg, std::uint16_t value) {
    SendWithStation(WriteTail(reg, value));
}

void MainForm::SendWriteFromField(std::uint16_t reg, const ValueField& field) {
    const auto a = StationToken();
    if (!a) return;
    const auto value = FieldWord(field);
    if (!value) return;
    SendCommandText(*a + WriteTail(reg, *value));
}

void MainForm::ReadIntoList(std::int32_t kind, std::string_view list, std::uint16_t reg) {
    PendingKind = kind;
    ClearList(list);
    SendRead(reg);
}

void MainForm::WriteListEntry(std::string_view list, std::uint16_t reg) {
    const int entry = SelectionOrTell(list, kNoEntryText);
    if (entry < 0) return;
    PendingKind = 0;
    // The baud list never keeps entry 8 ("43000"); guarding here too keeps it off the line.
    SendWrite(reg, static_cast<std::uint16_t>(list == "bt" ? regs::GuardBtIndex(entry) : entry));
}

// --- per-item handlers: the steps run in the order the module's users know them, so a
// missing selection leaves exactly the field and kind the earlier steps touched ---

namespace {
using regs::ChannelRegister;
using regs::ChannelValue;
}  // namespace

void MainForm::Command8_Click() {
    if (m_scanActive) return;
    PendingKind = 2;
    ClearField("CH1");
    const int i = ChannelCheck();
    if (i < 0) return;
    SendRead(ChannelRegister(ChannelValue::Temp, i));
}

void MainForm::Command2_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    ClearField("just1");
    PendingKind = 5;
    SendRead(ChannelRegister(ChannelValue::Offset, i));
}

void MainForm::Command3_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 0;
    SendWriteFromField(ChannelRegister(ChannelValue::Offset, i), kOffsetField);
}

void MainForm::Command9_Click() {
    if (m_scanActive) return;
    PendingKind = 3;
    ClearField("Array_Rp");
    const int i = ChannelCheck();
    if (i < 0) return;
    SendRead(ChannelRegister(ChannelValue::K, i));
}

void MainForm::Command10_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 0;
    SendWriteFromField(ChannelRegister(ChannelValue::K, i), kKField);
}

void MainForm::B_read_Click() {
    if (m_scanActive) return;
    PendingKind = 4;
    ClearField("Array_Bx");
    const int i = ChannelCheck();
    if (i < 0) return;
    SendRead(ChannelRegister(ChannelValue::B, i));
}

void MainForm::B_set_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 0;
    SendWriteFromField(ChannelRegister(ChannelValue::B, i), kBField);
}

void MainForm::Command11_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 6;
    ClearField("resistance");
    SendRead(ChannelRegister(ChannelValue::Resistance, i));
}

void MainForm::Command27_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 20;
    ClearList("Array_type_CH1");
    SendRead(ChannelRegister(ChannelValue::Type, i));
}

void MainForm::Command26_Click() {
    if (m_scanActive) return;
    PendingKind = 0;
    const int i = ChannelCheck();
    if (i < 0) return;
    const int entry = SelectionOrTell("Array_type_CH1", kNoTypeText);
    if (entry < 0) return;
    int code = 0;
    ListIndex_to_type(entry, code);
    SendWrite(ChannelRegister(ChannelValue::Type, i), static_cast<std::uint16_t>(code));
}

void MainForm::Command15_Click() {
    if (m_scanActive) return;
    const int i = ChannelCheck();
    if (i < 0) return;
    PendingKind = 21;
    ClearList("CH_EN");
    SendRead(ChannelRegister(ChannelValue::Enable, i));
}

void MainForm::Command16_Click() {
    if (m_scanActive) return;
    PendingKind = 0;
    const int i = ChannelCheck();
    if (i < 0) return;
    const int entry = SelectionOrTell("CH_EN", kNoTypeText);
    if (entry < 0) return;
    SendWrite(ChannelRegister(ChannelValue::Enable, i), static_cast<std::uint16_t>(entry));
}

void MainForm::Command20_Click() {
    if (m_scanActive) return;
    ClearField("fhGPRSaddr");
    PendingKind = 9;
    SendRead(regs::kStation);
}

void MainForm::Command21_Click() {
    if (m_scanActive) return;
    PendingKind = 0;
    SendWriteFromField(regs::kStation, kStationField);
}

void MainForm::Command7_Click() {
    if (m_scanActive) return;
    ReadIntoList(10, "bt", regs::kBaudIndex);
}

void MainForm::Command6_Click() {
    if (m_scanActive) return;
    WriteListEntry("bt", regs::kBaudIndex);
}

void MainForm::Command25_Click() {
    if (m_scanActive) return;
    PendingKind = 8;
    m_deps.view.setText("NtcTemp", "");
    SendRead(regs::kModuleTemp);
}

void MainForm::Command58_Click() {
    if (m_scanActive) return;
    ClearField("random_ID");
    PendingKind = 30;
    SendRead(regs::kRandomId);
}

void MainForm::Command65_Click() {
    if (m_scanActive) return;
    ReadIntoList(50, "usart_stop", regs::kStopIndex);
}

void MainForm::Command64_Click() {
    if (m_scanActive) return;
    WriteListEntry("usart_stop", regs::kStopIndex);
}

void MainForm::Command57_Click() {
    if (m_scanActive) return;
    ReadIntoList(51, "usart_PS", regs::kParityIndex);
}

void MainForm::Command60_Click() {
    if (m_scanActive) return;
    WriteListEntry("usart_PS", regs::kParityIndex);
}

void MainForm::Command59_Click() {
    if (m_scanActive) return;
    PendingKind = 0;
    SendWrite(regs::kRestart, regs::kRestartValue);
}

void MainForm::Command83_Click() {
    if (m_scanActive) return;
    PendingKind = 7;
    SendWrite(regs::kCommReset, regs::kCommResetValue);
}

// --- all-channel writes ---

void MainForm::WriteAllFromList(std::uint16_t first, std::string_view list) {
    PendingKind = 0;
    const int entry = SelectionOrTell(list, kNoTypeText);
    if (entry < 0) return;
    PendingKind = 0;
    int code = 0;
    ListIndex_to_type(entry, code);
    SendWithStation(WriteAllTail(first, regs::kChannels, static_cast<std::uint16_t>(code)));
}

void MainForm::WriteAllFromField(std::uint16_t first, int count, const ValueField& field) {
    PendingKind = 0;
    const auto a = StationToken();
    if (!a) return;
    const auto value = FieldWord(field);
    if (!value) return;
    SendCommandText(*a + WriteAllTail(first, count, *value));
}

void MainForm::Command12_Click() {
    if (m_scanActive) return;
    WriteAllFromList(regs::kTypeBase, "Array_type_CH1");
}

void MainForm::Command17_Click() {
    if (m_scanActive) return;
    WriteAllFromList(regs::kEnableBase, "CH_EN");
}

void MainForm::Command13_Click() {
    if (m_scanActive) return;
    WriteAllFromField(regs::kKBase, regs::kChannels, kKField);
}

void MainForm::Command14_Click() {
    if (m_scanActive) return;
    WriteAllFromField(regs::kBLowBase, regs::kChannels / 2, kBField);
}

}  // namespace kv52
