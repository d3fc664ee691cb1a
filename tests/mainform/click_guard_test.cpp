// The one guard on the window's buttons: while a scan or another driver holds the line, a held
// click reaches neither the line nor the window; "CLR" still works.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "form_rig.h"

namespace kv52::test {
namespace {

// Every button that sends: it stands aside during a scan and while another driver has the line.
const char* const kSendingButtons[] = {
    "Command8",  "Command2",  "Command3",  "Command9",  "Command10", "B_read",    "B_set",
    "Command11", "Command27", "Command26", "Command15", "Command16", "Command20", "Command21",
    "Command7",  "Command6",  "Command25", "Command58", "Command65", "Command64", "Command57",
    "Command60", "Command59", "Command83", "Command12", "Command17", "Command13", "Command14"};
// Open and close stand aside during a scan only: another driver copes with the port going away.
const char* const kPortButtons[] = {"cmdOpenPort", "cmdClosePort"};

// Hold() maps Scan to setScanActive and OtherDriver to setLineBorrowed, two separate switches on
// the form.
enum class Holder { Scan, OtherDriver };

// Pairs the 28 sending buttons with both holders and the two port buttons with Scan alone, giving
// 28 * 2 + 2 = 58 cases. A port button paired with OtherDriver would fail the held test, since
// closing is meant to work then.
std::vector<std::tuple<const char*, Holder>> HeldCases() {
    std::vector<std::tuple<const char*, Holder>> cases;
    for (const char* b : kSendingButtons) {
        cases.emplace_back(b, Holder::Scan);
        cases.emplace_back(b, Holder::OtherDriver);
    }
    for (const char* b : kPortButtons) cases.emplace_back(b, Holder::Scan);
    return cases;
}

void Hold(MainForm& form, Holder holder, bool on) {
    if (holder == Holder::Scan) {
        form.setScanActive(on);
    } else {
        form.setLineBorrowed(on);
    }
}

// A loaded window on which every button would act: COM3 open (closed again for "打开"), a
// station, a channel, valid numbers and a selection in every list.
void Prepare(FormRig& rig, std::string_view button) {
    // The port has to be open before anything else is set. For "cmdOpenPort" it is closed again,
    // otherwise the click would find nothing left to open.
    rig.loadAndOpen();
    if (button == "cmdOpenPort") rig.form->cmdClosePort_Click();
    auto& v = rig.view;
    v.setText("Slaveaddr", "1");
    v.setListIndex("CHx", 0);
    v.setText("just1", "1.5");
    v.setText("Array_Rp", "3950");
    v.setText("Array_Bx", "3435");
    v.setText("fhGPRSaddr", "5");
    v.setText("CH1", "25.3");
    for (const char* list : {"Array_type_CH1", "CH_EN", "bt", "usart_stop", "usart_PS"})
        v.setListIndex(list, 1);
    // A marker value: if it is still there after a click, no command was started. It is set after
    // loading so that nothing done while preparing can overwrite it.
    rig.form->PendingKind = kUntouched;
    // Clearing comes after loading and opening, because the tests read an empty call log and an
    // empty box list as proof that the click did nothing.
    rig.lib.clearLog();
    v.boxes.clear();
    // Known text that is not empty, so both an added line and a cleared monitor show up as a
    // change.
    v.monitor = "log";
}

// What a held click must leave alone, copied by value so that it outlives later changes to the
// view. Message boxes are not part of it; the tests check those separately.
struct WindowState {
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, int, std::less<>> lists;
    std::map<std::string, bool, std::less<>> enabled;
    std::string monitor;
    // Compares member by member, so a new field is compared without further work, but StateOf must
    // fill it or both sides stay equal.
    bool operator==(const WindowState&) const = default;
};

WindowState StateOf(const FakeView& v) {
    WindowState s{v.texts, {}, v.enabled, v.monitor};
    // Only the selected index is kept; a change to the entries of a list would go unnoticed here.
    for (const auto& [name, list] : v.lists) s.lists[name] = list.index;
    return s;
}

class HeldClickTest : public ::testing::TestWithParam<std::tuple<const char*, Holder>> {};

TEST_P(HeldClickTest, SendsNothingAndChangesNothing) {
    const auto [button, holder] = GetParam();
    FormRig rig;
    Prepare(rig, button);
    const bool wasOpen = rig.form->oComm()->PortOpen();
    // Taken before the hold is set, so a change to the window made by taking the hold fails the
    // test as well as one made by the click.
    const WindowState before = StateOf(rig.view);

    Hold(*rig.form, holder, true);
    // Without a hold in force the checks below would prove nothing, so the test stops here.
    ASSERT_TRUE(rig.form->commandsHeld());
    rig.form->click(button);

    // The streamed part is evaluated only when the check fails, that is when calls has a first
    // element; front() on an empty list would be undefined.
    EXPECT_TRUE(rig.lib.calls.empty()) << rig.lib.calls.front().name;
    EXPECT_TRUE(rig.view.boxes.empty());
    EXPECT_EQ(rig.form->PendingKind, kUntouched);
    EXPECT_EQ(rig.form->oComm()->PortOpen(), wasOpen);
    EXPECT_TRUE(StateOf(rig.view) == before);
}

// The counterpart of the held test: it shows that Prepare gives the button something to do, so
// silence under a hold comes from the hold and not from missing input.
TEST_P(HeldClickTest, ActsAgainOnceTheLineIsReleased) {
    const auto [button, holder] = GetParam();
    FormRig rig;
    Prepare(rig, button);
    Hold(*rig.form, holder, true);
    Hold(*rig.form, holder, false);
    EXPECT_FALSE(rig.form->commandsHeld());
    rig.form->click(button);
    // Each of them sends a frame, or opens or closes the port.
    EXPECT_FALSE(rig.lib.calls.empty());
    EXPECT_TRUE(rig.view.boxes.empty()) << rig.view.boxes.front().text;
}

INSTANTIATE_TEST_SUITE_P(EveryButton, HeldClickTest, ::testing::ValuesIn(HeldCases()),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores; "B_read" with Scan becomes "B_read_Scan".
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Holder::Scan ? "_Scan"
                                                                             : "_OtherDriver");
                         });

// Ties the arrays above to the form's own table. A button added to the table fails here until it
// is listed, and once listed HeldCases puts it through the held tests. Sets ignore order and
// repeats, so a duplicate entry passes.
TEST(ClickGuard, HoldsExactlyTheseButtonsAndNotClr) {
    std::set<std::string> sending, port, free;
    for (const auto& b : MainForm::buttons()) {
        auto& set = b.hold == MainForm::Hold::WhileHeld    ? sending
                    : b.hold == MainForm::Hold::DuringScan ? port
                                                           : free;
        set.insert(std::string(b.control));
    }
    EXPECT_EQ(sending,
              std::set<std::string>(std::begin(kSendingButtons), std::end(kSendingButtons)));
    EXPECT_EQ(port, std::set<std::string>(std::begin(kPortButtons), std::end(kPortButtons)));
    EXPECT_EQ(free, std::set<std::string>{"Command23"});
}

TEST(ClickGuard, ThePortCanBeClosedWhileAnotherDriverHasTheLine) {
    FormRig rig;
    Prepare(rig, "cmdClosePort");
    rig.form->setLineBorrowed(true);
    rig.form->click("cmdClosePort");
    EXPECT_FALSE(rig.form->oComm()->PortOpen());
}

TEST(ClickGuard, ClrClearsTheMonitorWhileTheLineIsHeld) {
    FormRig rig;
    Prepare(rig, "Command23");
    rig.form->setScanActive(true);
    rig.form->setLineBorrowed(true);
    rig.form->click("Command23");
    // Clearing leaves a single space, not an empty string. Both holders are on at once, the
    // strictest state for this button.
    EXPECT_EQ(rig.view.monitor, " ");
}

TEST(ClickGuard, EitherHolderAloneKeepsTheCommandsHeld) {
    FormRig rig;
    Prepare(rig, "Command8");
    rig.form->setScanActive(true);
    rig.form->setLineBorrowed(true);
    // Ending the scan must not drop the other driver's hold: the two are tracked apart, and the
    // first click still writes nothing.
    rig.form->setScanActive(false);
    EXPECT_TRUE(rig.form->lineBorrowed());
    rig.form->click("Command8");
    EXPECT_TRUE(rig.lib.written.empty());
    rig.form->setLineBorrowed(false);
    rig.form->click("Command8");
    // Station 01 from Prepare, function 03, register 0028, one register, then the two CRC bytes.
    EXPECT_EQ(rig.lastWritten(), "01 03 00 28 00 01 04 02");
}

TEST(ClickGuard, AButtonTheFormDoesNotHandleDoesNothing) {
    FormRig rig;
    Prepare(rig, "Command8");
    const WindowState before = StateOf(rig.view);
    rig.form->click("Command1");  // the search belongs to the detection handlers
    rig.form->click("");
    EXPECT_TRUE(rig.lib.calls.empty());
    EXPECT_TRUE(StateOf(rig.view) == before);
}

}  // namespace
}  // namespace kv52::test
