// The Read and Set handlers and the all-channel writes. Each keeps the order of steps the
// module's users know, so a missing selection leaves exactly the field and kind the earlier
// steps touched.
#include <algorithm>
#include <cstdint>
#include <string>

#include "mainform/command_text.h"
#include "mainform/main_form.h"
#include "module/catalog.h"
#include "module/register_map.h"
#include "module/ui_text.h"

namespace kv52 {

namespace {

constexpr std::string_view kNoChannelText = KV52_TR_NOOP("请先选择通道");
constexpr std::string_view kNoTypeText = KV52_TR_NOOP("请先选择类型\r\n");
constexpr std::string_view kNoEntryText = KV52_TR_NOOP("请先选择\r\n");

// Builds one sentence from caption, control name and range; `note` is put after the closing words,
// so it must bring its own punctuation, as the station's broadcast note does.
std::string InvalidFieldText(std::string_view caption, std::string_view name,
                             std::string_view range, std::string_view note = {}) {
    std::string text(caption);
    text += " (";
    text += name;
    text += KV52_TR_NOOP(") 无效：请输入 ");
    text += range;
    text += KV52_TR_NOOP(" 之间的数值");
    text += note;
    return text;
}

// The register value of a list entry: the sensor type list holds device codes, the baud list
// never sends entry 8 ("43000"), every other list sends its index.
std::uint16_t EntryValue(std::string_view list, int entry) {
    if (list == "Array_type_CH1") {
        int code = 0;
        regs::ListIndex_to_type(entry, code);
        return static_cast<std::uint16_t>(code);
    }
    // bt_Changed already corrects the list, but guarding again keeps the value sent independent of
    // whether the view reported the last change.
    if (list == "bt") return static_cast<std::uint16_t>(regs::GuardBtIndex(entry));
    // Callers must have ruled out a missing selection: -1 would turn into 65535 here.
    return static_cast<std::uint16_t>(entry);
}

}  // namespace

// A field read as a number for a write: its caption for the message, how it is encoded and the
// range that encoding accepts.
struct MainForm::ValueField {
    // The control's name in the view; it is both the key the text is read by and part of the
    // message.
    std::string_view name;
    std::string_view caption;
    // Returns nullopt for a number it does not accept. `range` is only shown to the user and
    // checks nothing, so the two must be changed together.
    std::optional<std::uint16_t> (*encode)(double);
    std::string_view range;
};

namespace {

// How a Read button makes room for the value it asks for.
enum class Clear {
    Blank,     // the field shows " "
    Empty,     // the field shows ""
    Deselect,  // the list selects no entry
};

// Where a Read button checks the channel: First touches nothing without a channel; Last
// stores the kind and clears the field before it, so a missing channel leaves both done; the
// module-wide reads have no channel (None).
enum class ChannelCheckAt { None, First, Last };

}  // namespace

struct MainForm::ReadStep {
    kv52::PendingKind kind;
    std::string_view shownIn;
    Clear clear;
    ChannelCheckAt check;
    catalog::Id value;  // the catalog's value: its register for the channel, or module-wide
};

namespace {

using catalog::Id;
using regs::ChannelValue;
using K = PendingKind;
using At = ChannelCheckAt;
using Step = MainForm::ReadStep;

// clang-format off
//                              kind               shown in          clear            check at   value
constexpr Step kReadTemp       {K::ReadTemp,       "CH1",            Clear::Blank,    At::Last,  Id::Temp};
// Offset, resistance, type and enable check the channel first, while temperature, K and B check it
// last. With no channel picked, Command2 leaves `just1` and PendingKind as they were, but Command9
// has already stored ReadK and blanked `Array_Rp` when the message appears.
constexpr Step kReadOffset     {K::ReadOffset,     "just1",          Clear::Blank,    At::First, Id::Offset};
constexpr Step kReadK          {K::ReadK,          "Array_Rp",       Clear::Blank,    At::Last,  Id::K};
constexpr Step kReadB          {K::ReadB,          "Array_Bx",       Clear::Blank,    At::Last,  Id::B};
constexpr Step kReadResistance {K::ReadResistance, "resistance",     Clear::Blank,    At::First, Id::Resistance};
constexpr Step kReadType       {K::ReadType,       "Array_type_CH1", Clear::Deselect, At::First, Id::Type};
constexpr Step kReadEnable     {K::ReadEnable,     "CH_EN",          Clear::Deselect, At::First, Id::Enable};
constexpr Step kReadStation    {K::ReadStation,    "fhGPRSaddr",     Clear::Blank,    At::None,  Id::Station};
constexpr Step kReadBaud       {K::ReadBaud,       "bt",             Clear::Deselect, At::None,  Id::Baud};
constexpr Step kReadModuleTemp {K::ReadModuleTemp, "NtcTemp",        Clear::Empty,    At::None,  Id::ModuleTemp};
constexpr Step kReadRandomId   {K::ReadRandomId,   "random_ID",      Clear::Blank,    At::None,  Id::RandomId};
constexpr Step kReadStopBits   {K::ReadStopBits,   "usart_stop",     Clear::Deselect, At::None,  Id::Stop};
constexpr Step kReadParity     {K::ReadParity,     "usart_PS",       Clear::Deselect, At::None,  Id::Parity};
// clang-format on

const MainForm::ValueField kOffsetField{"just1", KV52_TR_NOOP("偏移值"), regs::EncodeOffset,
                                        regs::kOffsetRangeText};
// K and B share encoding and range; they differ only in the control they are read from and the
// caption in the message.
const MainForm::ValueField kKField{"Array_Rp", KV52_TR_NOOP("K值"), regs::EncodeWord,
                                   regs::kWordRangeText};
const MainForm::ValueField kBField{"Array_Bx", KV52_TR_NOOP("B值"), regs::EncodeWord,
                                   regs::kWordRangeText};
// This is the value written into the station register. The module that receives the write is still
// the one named in `Slaveaddr`, which Station() reads.
const MainForm::ValueField kStationField{"fhGPRSaddr", KV52_TR_NOOP("站地址设置"),
                                         regs::EncodeStationRegister,
                                         regs::kStationRegisterRangeText};

}  // namespace

// --- shared steps ---

int MainForm::ChannelCheck() {
    const int i = m_deps.view.listIndex("CHx");
    // The list index is used directly as the zero-based channel. No selection (-1) and an index
    // past the last channel get the same message, so callers only need to test for a negative
    // result.
    if (i < 0 || i >= regs::kChannels) {
        ShowBox(kNoChannelText);
        return -1;
    }
    return i;
}

int MainForm::SelectionOrTell(std::string_view list, std::string_view missingText) {
    const int index = m_deps.view.listIndex(list);
    if (index < 0) ShowBox(missingText);
    return index;
}

std::optional<std::uint8_t> MainForm::Station() {
    // Only 0..255 is a station: the low eight bits of a larger number would address another
    // module, or every module at once.
    const auto value = regs::ParseDecimal(m_deps.view.text("Slaveaddr"));
    // Text that is no number and a number out of range both end as nullopt, and so lead to the
    // same message. 0 is accepted, as the note in that message says.
    const auto station = value ? regs::EncodeStationToken(*value) : std::nullopt;
    if (!station) {
        ShowBox(InvalidFieldText(KV52_TR_NOOP("站地址"), "Slaveaddr", regs::kSlaveRangeText,
                                 KV52_TR_NOOP("，0 为广播")),
                MsgIcon::Information);
    }
    return station;
}

std::optional<std::uint16_t> MainForm::FieldWord(const ValueField& field) {
    const auto value = regs::ParseDecimal(m_deps.view.text(field.name));
    // The encoder is reached only with a parsed number, so an empty or unreadable field is refused
    // before any encoding.
    const auto word = value ? field.encode(*value) : std::nullopt;
    if (!word)
        ShowBox(InvalidFieldText(field.caption, field.name, field.range), MsgIcon::Information);
    return word;
}

// readValue has stored the kind and cleared the field by the time this runs, so a bad station
// stops the request but leaves both of those changed.
void MainForm::SendRead(std::uint16_t reg) {
    if (const auto s = Station()) SendCommandText(readOneRegisterText(*s, reg));
}

void MainForm::SendWrite(std::uint16_t reg, std::uint16_t value) {
    if (const auto s = Station()) SendCommandText(writeOneRegisterText(*s, reg, value));
}

void MainForm::SendWriteFromField(std::uint16_t reg, const ValueField& field) {
    // The station is checked before the value and ends the write at once, so with both fields
    // wrong the user sees one message, not two.
    const auto s = Station();
    if (!s) return;
    const auto value = FieldWord(field);
    if (!value) return;
    SendCommandText(writeOneRegisterText(*s, reg, *value));
}

// The steps run in a fixed order: channel check if First, kind, clearing, channel check if Last,
// then the request. The ReadStep row alone decides how far a read without a channel gets.
void MainForm::readValue(const ReadStep& step) {
    int channel = -1;
    // The assignment sits behind the &&, so ChannelCheck() and its message run only for the
    // At::First rows; for the others `channel` stays -1 here.
    if (step.check == At::First && (channel = ChannelCheck()) < 0) return;
    // The kind has to be in place before the request goes out, since it decides how the reply is
    // shown.
    PendingKind = step.kind;
    switch (step.clear) {
        case Clear::Blank:
            m_deps.view.setText(step.shownIn, " ");
            break;
        case Clear::Empty:
            m_deps.view.setText(step.shownIn, "");
            break;
        case Clear::Deselect:
            m_deps.view.setListIndex(step.shownIn, -1);
            break;
    }
    if (step.check == At::Last && (channel = ChannelCheck()) < 0) return;
    // A module-wide read never sets `channel`, so -1 is raised to 0 for the lookup: kReadBaud asks
    // for Id::Baud with channel 0. For a channel read the check above has already guaranteed 0 or
    // more.
    SendRead(catalog::RegisterOf(catalog::Get(step.value), std::max(channel, 0)));
}

void MainForm::writeChannelField(regs::ChannelValue value, const ValueField& field) {
    const int i = ChannelCheck();
    // Without a channel the method leaves before touching PendingKind, so a read still waiting for
    // its reply keeps its kind. writeChannelEntry does it the other way round.
    if (i < 0) return;
    PendingKind = PendingKind::None;
    SendWriteFromField(regs::ChannelRegister(value, i), field);
}

void MainForm::writeChannelEntry(regs::ChannelValue value, std::string_view list) {
    // Reset before either check, so even a click that ends in a message makes a late reply to an
    // earlier read go to the log only.
    PendingKind = PendingKind::None;
    const int i = ChannelCheck();
    if (i < 0) return;
    const int entry = SelectionOrTell(list, kNoTypeText);
    if (entry < 0) return;
    SendWrite(regs::ChannelRegister(value, i), EntryValue(list, entry));
}

// Takes no channel, as it serves the module-wide lists. The kind is reset only once an entry is
// selected, so a missing selection leaves an earlier read's kind in place.
void MainForm::WriteListEntry(std::string_view list, std::uint16_t reg) {
    const int entry = SelectionOrTell(list, kNoEntryText);
    if (entry < 0) return;
    PendingKind = PendingKind::None;
    SendWrite(reg, EntryValue(list, entry));
}

// Here the selection is checked before the station, while WriteAllFromField checks the station
// first; this decides which message appears when both are wrong. One request then covers kChannels
// registers, counted up from `first`.
void MainForm::WriteAllFromList(std::uint16_t first, std::string_view list) {
    PendingKind = PendingKind::None;
    const int entry = SelectionOrTell(list, kNoTypeText);
    if (entry < 0) return;
    if (const auto s = Station())
        SendCommandText(
            writeSameRegistersText(*s, first, regs::kChannels, EntryValue(list, entry)));
}

// `count` comes from the caller because a value's registers need not lie in one block; the same
// encoded word goes to each register of the run.
void MainForm::WriteAllFromField(std::uint16_t first, int count, const ValueField& field) {
    PendingKind = PendingKind::None;
    const auto s = Station();
    if (!s) return;
    const auto value = FieldWord(field);
    if (!value) return;
    SendCommandText(writeSameRegistersText(*s, first, count, *value));
}

// --- per-item handlers ---

void MainForm::Command8_Click() {
    readValue(kReadTemp);
}
void MainForm::Command2_Click() {
    readValue(kReadOffset);
}
void MainForm::Command3_Click() {
    writeChannelField(ChannelValue::Offset, kOffsetField);
}
void MainForm::Command9_Click() {
    readValue(kReadK);
}
void MainForm::Command10_Click() {
    writeChannelField(ChannelValue::K, kKField);
}
void MainForm::B_read_Click() {
    readValue(kReadB);
}
void MainForm::B_set_Click() {
    writeChannelField(ChannelValue::B, kBField);
}
void MainForm::Command11_Click() {
    readValue(kReadResistance);
}
void MainForm::Command27_Click() {
    readValue(kReadType);
}
void MainForm::Command26_Click() {
    writeChannelEntry(ChannelValue::Type, "Array_type_CH1");
}
void MainForm::Command15_Click() {
    readValue(kReadEnable);
}
void MainForm::Command16_Click() {
    writeChannelEntry(ChannelValue::Enable, "CH_EN");
}
void MainForm::Command20_Click() {
    readValue(kReadStation);
}
void MainForm::Command21_Click() {
    // Set before any validation, so a refused station or value still leaves the kind at None.
    PendingKind = PendingKind::None;
    SendWriteFromField(regs::kStation, kStationField);
}
void MainForm::Command7_Click() {
    readValue(kReadBaud);
}
void MainForm::Command6_Click() {
    WriteListEntry("bt", regs::kBaudIndex);
}
void MainForm::Command25_Click() {
    readValue(kReadModuleTemp);
}
void MainForm::Command58_Click() {
    readValue(kReadRandomId);
}
void MainForm::Command65_Click() {
    readValue(kReadStopBits);
}
void MainForm::Command64_Click() {
    WriteListEntry("usart_stop", regs::kStopIndex);
}
void MainForm::Command57_Click() {
    readValue(kReadParity);
}
void MainForm::Command60_Click() {
    WriteListEntry("usart_PS", regs::kParityIndex);
}
void MainForm::Command59_Click() {
    PendingKind = PendingKind::None;
    // The value written comes from the Deps given to the constructor, not from a field in the
    // window.
    SendWrite(regs::kRestart, m_deps.commands.restart);
}
void MainForm::Command83_Click() {
    // The other writes here set None; this one stores a kind of its own so that the module's echo
    // is shown as a result. If the station is invalid nothing is sent, yet the kind stays
    // CommReset.
    PendingKind = PendingKind::CommReset;
    SendWrite(regs::kCommReset, m_deps.commands.commReset);
}

// --- all-channel writes ---

void MainForm::Command12_Click() {
    WriteAllFromList(regs::kTypeBase, "Array_type_CH1");
}
void MainForm::Command17_Click() {
    WriteAllFromList(regs::kEnableBase, "CH_EN");
}
void MainForm::Command13_Click() {
    // Only the first run is written, so this reaches all channels just as long as the catalog
    // keeps K in one run. front() also needs at least one run to exist. The block is copied and
    // does not depend on the list RunsOf returns.
    const catalog::Block k = catalog::RunsOf(catalog::Get(Id::K)).front();
    WriteAllFromField(k.start, k.count, kKField);
}
void MainForm::Command14_Click() {
    // B's first run: CH1..CH16.
    const catalog::Block b = catalog::RunsOf(catalog::Get(Id::B)).front();
    // Start and count come from the same catalog block, so the write cannot run past the registers
    // of that run.
    WriteAllFromField(b.start, b.count, kBField);
}

}  // namespace kv52
