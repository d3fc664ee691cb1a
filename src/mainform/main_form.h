// The main window's logic, free of any toolkit: load and close, the port panel, the request
// and reply cycle, and every Read and Set handler. The window (src/app) builds the controls,
// implements IMainView over them and hands each button click to MainForm::click.
//
// One class across the files of its parts: main_form_port_panel.cpp (load, close, the port panel,
// "CLR", the `bt` guard), main_form_reply_cycle.cpp (sending, the 300 ms reply timer, decoding) and
// main_form_commands.cpp (the Read, Set and all-channel handlers); main_form.cpp holds what
// they share (the button table and its guard, the modal box).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "module/command_values.h"
#include "module/register_map.h"
#include "platform/seams.h"
#include "platform/view.h"
#include "serial/comm.h"
#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

// What the window expects from the next reply, and so how it shows it. The numbers are the
// ones the window has always stored.
enum class PendingKind : std::int32_t {
    Scan = -1,  // a scan drives the link: replies are the scanner's
    None = 0,   // after a write: a reply is only logged
    ReadTemp = 2,
    ReadK = 3,
    ReadB = 4,
    ReadOffset = 5,
    ReadResistance = 6,
    CommReset = 7,  // the module echoes the reset write: "复位成功"
    ReadModuleTemp = 8,
    ReadStation = 9,
    ReadBaud = 10,
    ReadType = 20,
    ReadEnable = 21,
    ReadRandomId = 30,
    ReadStopBits = 50,
    ReadParity = 51,
};

class MainForm {
  public:
    struct Deps {
        IMainView& view;
        ISettingsStore& settings;
        ISerialLib& lib;
        ITickCounter& ticks;
        ITimer& timerPCComm;  // the link's 50 ms polling timer
        ITimer& Timer1;       // the 300 ms one-shot reply timer (lent to a scanner)
        IEventPump& pump;
        const PortTable* ports = nullptr;  // device path behind each COM number, for tooltips
        // What the restart and communication-reset commands write (command_values_setting.h).
        regs::CommandValues commands = {};
    };

    // When a button's click stands aside.
    enum class Hold {
        Never,       // "CLR": touches no line
        DuringScan,  // open and close: the scan opens and closes ports itself; another driver
                     // of the line (the overview) copes with the port going away
        WhileHeld,   // everything that sends: during a scan and while another driver has it
    };
    // A button of the window whose click this form handles.
    struct Button {
        std::string_view control;  // the button's name in the window
        void (MainForm::*handler)();
        Hold hold;
    };

    // A number field read for a write: its caption, encoding and accepted range.
    struct ValueField;
    // One Read button: what it clears, the kind it stores and the register it reads.
    struct ReadStep;

    explicit MainForm(Deps deps);
    ~MainForm();
    MainForm(const MainForm&) = delete;
    MainForm& operator=(const MainForm&) = delete;

    // --- the window's buttons ---
    static std::span<const Button> buttons();
    // The one way the window hands a button click to the form: runs the button's handler,
    // unless the button is held while a scan or another driver holds the line.
    void click(std::string_view control);
    // Another driver of the line (a window running its own transactions) holds it while set.
    // Only the clicks stand aside: the reply cycle sees nothing the link does not report.
    void setLineBorrowed(bool borrowed) { m_lineBorrowed = borrowed; }
    bool lineBorrowed() const { return m_lineBorrowed; }
    bool commandsHeld() const { return m_scanActive || m_lineBorrowed; }

    // --- load, close and the port panel ---
    void Form_Load();
    void Form_Unload();
    void SetButtonState();
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void Command23_Click();  // "CLR"
    // The guard on the module's baud list: entry 8 ("43000") becomes entry 5 ("9600").
    // The view calls this on every click, change and validation of `bt`.
    void bt_Changed();

    // --- request and reply cycle ---
    void SendCommandText(std::string_view text);
    void AppendMonitor(std::string_view text);
    void oComm_OnComm();
    void Timer1_Timer();
    void HandleReply();
    static void byte_to_Integer(float& destination, int high, int low);
    static void type_to_ListIndex(int intype, int& outData);
    static void ListIndex_to_type(int intype, int& outData);

    // --- per-item handlers (reached through click(); callable directly, unguarded) ---
    void Command8_Click();   // live temperature Read
    void Command2_Click();   // offset Read
    void Command3_Click();   // offset Set
    void Command9_Click();   // K Read
    void Command10_Click();  // K Set
    void B_read_Click();
    void B_set_Click();
    void Command11_Click();  // resistance Read
    void Command27_Click();  // sensor type Read
    void Command26_Click();  // sensor type Set
    void Command15_Click();  // channel enable Read
    void Command16_Click();  // channel enable Set
    void Command20_Click();  // station address Read
    void Command21_Click();  // station address Set
    void Command7_Click();   // baud rate Read
    void Command6_Click();   // baud rate Set
    void Command25_Click();  // module temperature Read
    void Command58_Click();  // random ID Read
    void Command65_Click();  // stop bits Read
    void Command64_Click();  // stop bits Set
    void Command57_Click();  // parity Read
    void Command60_Click();  // parity Set
    void Command59_Click();  // restart
    void Command83_Click();  // communication reset

    // --- all-channel writes ---
    void Command12_Click();  // sensor type, all channels
    void Command17_Click();  // enable, all channels
    void Command13_Click();  // K, all channels
    void Command14_Click();  // B, CH1..CH16

    // --- state shared with the detection handlers ---
    kv52::PendingKind PendingKind = kv52::PendingKind::None;
    bool AllowMonitor = false;
    cComm* oComm() { return m_oComm.get(); }
    ITimer& Timer1() { return m_deps.Timer1; }
    IEventPump& pump() { return m_deps.pump; }
    IMainView& view() { return m_deps.view; }
    const Bytes& replyFrame() const { return m_reply; }
    // While a scan drives the link and Timer1, the window's own cycle stands aside, and so do
    // the held buttons (commandsHeld()).
    void setScanActive(bool active) { m_scanActive = active; }
    bool scanActive() const { return m_scanActive; }

  private:
    // A modal box; a reply that falls due while one is open is handled once it is closed.
    void ShowBox(std::string_view text, MsgIcon icon = MsgIcon::None, std::string_view title = {});
    void HandleOneReply();
    void DecodeReply(const Bytes& reply);
    // Selects `index` when the list has it (-1 clears); any other index leaves the list alone.
    void ShowListIndex(std::string_view list, int index);

    // The selected channel 0..31, or -1 after telling the user to pick one.
    int ChannelCheck();
    // The station of `Slaveaddr`, or nullopt after a message naming the field and range.
    std::optional<std::uint8_t> Station();
    // The register pattern of a value field, or nullopt after a message naming field and range.
    std::optional<std::uint16_t> FieldWord(const ValueField& field);
    // The selected index of a list, or -1 after the message for a missing selection.
    int SelectionOrTell(std::string_view list, std::string_view missingText);
    // Nothing is sent without a valid station, nor a write without a valid value.
    void SendRead(std::uint16_t reg);
    void SendWrite(std::uint16_t reg, std::uint16_t value);
    void SendWriteFromField(std::uint16_t reg, const ValueField& field);

    void readValue(const ReadStep& step);
    void writeChannelField(regs::ChannelValue value, const ValueField& field);
    void writeChannelEntry(regs::ChannelValue value, std::string_view list);
    void WriteListEntry(std::string_view list, std::uint16_t reg);
    // The 0x10 writes of one value to `count` registers from `first`.
    void WriteAllFromList(std::uint16_t first, std::string_view list);
    void WriteAllFromField(std::uint16_t first, int count, const ValueField& field);

    Deps m_deps;
    std::unique_ptr<cComm> m_oComm;
    int m_onCommToken = 0;
    TimerSubscription m_timer1Sub;
    Bytes m_reply;
    bool m_scanActive = false;
    bool m_lineBorrowed = false;
    int m_boxDepth = 0;
    bool m_replyDeferred = false;
    bool m_inHandleReply = false;
};

}  // namespace kv52
