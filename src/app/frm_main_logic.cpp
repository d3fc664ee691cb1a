/*
 * Ties the controls of a frmMain to the form and detection handlers, and owns the two extra
 * windows that work over the same serial link. LoadMainForm builds the Logic object, hands it to
 * the window, connects the signals and then runs the form's load; from there a click travels from
 * a button through a lambda to its handler. The overview and bus windows get links into the form
 * and the line lease, so they have to be gone before the form is unloaded. The free functions at
 * the end find the Logic through the window and give null or false when there is none.
 */
#include "app/frm_main_logic.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <cstdio>
#include <cstring>

#include "app/frm_bus.h"
#include "app/frm_overview.h"
#include "app/overview_link.h"
#include "mainform/command_values_setting.h"
#include "mainform/detection.h"
#include "mainform/line_lease.h"
#include "mainform/main_form.h"
#include "serial/sio_system.h"

namespace kv52 {

namespace {

// The restart and communication-reset values of the settings file; what is not the default, and
// what is refused, is said on stderr (the monitor's lines are the window's own).
regs::CommandValues CommandValuesAtStart(const ISettingsStore& settings) {
    const CommandValuesSetting s = ReadCommandValuesSetting(settings);
    for (const std::string& note : s.notes) std::fprintf(stderr, "kv52: %s\n", note.c_str());
    return s.values;
}

class Logic final : public QObject, public frmMain::Logic {
  public:
    Logic(frmMain& w, FrmMainServices s)
        : m_window(w),
          m_form(MainForm::Deps{w, s.settings, s.lib, w.ticks(), w.timerPCComm(), w.Timer1(),
                                w.pump(), s.ports, CommandValuesAtStart(s.settings)}),
          m_detection(m_form) {
        using Use = LineLease::Use;
        // Both answers are worked out when the lease asks, not stored, because the two windows are
        // opened and closed while the lease lives on. A window that does not exist counts as no
        // use.
        m_lease.setUse(LineLease::Holder::Overview, [this] {
            return m_overview && m_overview->session().working() ? Use::Working : Use::None;
        });
        m_lease.setUse(LineLease::Holder::Bus, [this] {
            if (!m_bus) return Use::None;
            // A running scan is tested first, so it is reported as Scanning even if working()
            // holds as well.
            if (m_bus->session().running()) return Use::Scanning;
            return m_bus->working() ? Use::Working : Use::None;
        });
    }

    void wire() {
        // Every button goes through the form's one entry, which holds the commands back
        // while a scan or another driver has the line.
        for (const auto& b : MainForm::buttons()) {
            auto* button = qobject_cast<QPushButton*>(m_window.control(b.control));
            if (!button) continue;
            // The view is copied out of the loop variable, because the lambda outlives the
            // iteration.
            const std::string_view name = b.control;
            connect(button, &QPushButton::clicked, this, [this, name] { m_form.click(name); });
        }
        if (auto* all = qobject_cast<QPushButton*>(m_window.control("cmdOverview")))
            connect(all, &QPushButton::clicked, this, [this] { showOverview(); });
        if (auto* bus = qobject_cast<QPushButton*>(m_window.control("cmdBus")))
            connect(bus, &QPushButton::clicked, this, [this] { showBus(); });
        if (auto* search = qobject_cast<QPushButton*>(m_window.control("Command1")))
            connect(search, &QPushButton::clicked, this, [this] { m_detection.Command1_Click(); });

        // The guard on the module's baud list holds for clicks, every change (also one the
        // program makes when it shows a value read from the module) and validation.
        if (auto* bt = qobject_cast<QComboBox*>(m_window.control("bt"))) {
            connect(bt, &QComboBox::currentIndexChanged, this, [this] { m_form.bt_Changed(); });
            // The index signal stays silent when the user picks the entry that is already
            // selected; activated covers that case.
            connect(bt, &QComboBox::activated, this, [this] { m_form.bt_Changed(); });
            bt->installEventFilter(this);
        }
    }

    void load() { m_form.Form_Load(); }

    // Reached from outside through frmMain::Logic and again from the destructor; the flag makes
    // the second call do nothing. Deleting through an empty QPointer is harmless, so windows that
    // were never opened need no test.
    void unload() override {
        if (m_unloaded) return;
        m_unloaded = true;
        delete m_bus.data();
        delete m_overview.data();
        // The port is closed before the scanner that may be driving it goes, then the link.
        if (m_form.oComm()) m_form.oComm()->CloseComm();
        m_detection.Release();
        m_form.Form_Unload();
    }

    ~Logic() override { unload(); }

    MainForm& form() { return m_form; }
    Detection& detection() { return m_detection; }
    frmOverview* overview() const { return m_overview.data(); }
    bool heldBack() const { return m_form.lineBorrowed(); }
    // Returns the one overview window, building it on first use. Because it deletes itself on
    // close, the QPointer falls back to null and the next call builds a new one.
    frmOverview* showOverview() {
        if (!m_overview) {
            m_overview = new frmOverview(OverviewLinkFor(m_form, m_lease), &m_window);
            m_overview->setAttribute(Qt::WA_DeleteOnClose);
        }
        m_overview->show();
        m_overview->raise();
        return m_overview.data();
    }

    frmBus* bus() const { return m_bus.data(); }
    frmBus* showBus() {
        if (!m_bus) {
            // These lambdas capture this and run as long as the bus window does, which is why
            // unload() deletes that window first.
            frmBus::MainLink link;
            link.comm = [this] { return m_form.oComm(); };
            link.busyElsewhere = [this] { return m_lease.refusal(LineLease::Holder::Bus); };
            link.hold = [this](bool on) { m_lease.hold(LineLease::Holder::Bus, on); };
            link.setStation = [this](int station) {
                m_window.setText("Slaveaddr", std::to_string(station));
            };
            link.openOverview = [this](int station) {
                if (frmOverview* o = showOverview()) {
                    if (auto* field = o->findChild<QLineEdit*>(QStringLiteral("txtStation")))
                        field->setText(QString::number(station));
                }
            };
            link.reopenAt = [this](const bus::LineSettings& line) { reopenAt(line); };
            m_bus = new frmBus(std::move(link), &m_window);
            m_bus->setAttribute(Qt::WA_DeleteOnClose);
        }
        m_bus->show();
        m_bus->raise();
        return m_bus.data();
    }

  protected:
    // Leaving the baud list runs the guard once more; the event is then passed on, so the list
    // still does its own focus handling.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::FocusOut && watched == m_window.control("bt")) m_form.bt_Changed();
        return QObject::eventFilter(watched, e);
    }

  private:
    // The port panel as the user would use it: close, pick the rate, stop bits and parity,
    // open.
    void reopenAt(const bus::LineSettings& line) {
        m_form.click("cmdClosePort");
        auto* rate = qobject_cast<QComboBox*>(m_window.control("Combt"));
        // findText gives -1 for a rate the list does not offer, and the rate selection then stays
        // as it is.
        const int at = rate ? rate->findText(QString::number(line.baud)) : -1;
        if (at >= 0) m_window.setListIndex("Combt", at);
        // Index 0 stands for one stop bit and 1 for two. The parity value is used directly as a
        // list index, so the enum and the Parity list must keep the same order.
        m_window.setListIndex("StopBit", line.stopBits == 2 ? 1 : 0);
        m_window.setListIndex("Parity", static_cast<int>(line.parity));
        m_form.click("cmdOpenPort");
    }

    // Declaration order matters: m_detection and m_lease are built from m_form, so they follow it
    // here and are destroyed before it.
    frmMain& m_window;
    MainForm m_form;
    Detection m_detection;
    bool m_unloaded = false;
    QPointer<frmOverview> m_overview;
    QPointer<frmBus> m_bus;
    LineLease m_lease{m_form};
};

// The cast of a null pointer is null, so the functions below need just one test for a window
// without logic.
Logic* LogicOf(frmMain& w) {
    return dynamic_cast<Logic*>(w.logic());
}

}  // namespace

std::unique_ptr<ISerialLib> MakeWindowSerialLib(PortTable ports) {
    // Each call of this callback handles pending events for about 5 ms at most and then returns to
    // the waiting open.
    return MakeSystemSerialLib(std::move(ports), [] {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
    });
}

void LoadMainForm(frmMain& window, FrmMainServices services) {
    // The reference is taken before the pointer is moved away; the object itself stays where it
    // is. Attaching comes before load(), so FormOf() and its siblings already find the logic while
    // the load runs, and wire() comes before it so that changes the load makes to the baud list
    // meet the guard.
    auto logic = std::make_unique<Logic>(window, services);
    Logic& l = *logic;
    window.attachLogic(std::move(logic));
    l.wire();
    l.load();
}

MainForm* FormOf(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? &l->form() : nullptr;
}

Detection* DetectionOf(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? &l->detection() : nullptr;
}

frmOverview* ShowOverview(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? l->showOverview() : nullptr;
}

frmOverview* OverviewOf(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? l->overview() : nullptr;
}

frmBus* ShowBus(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? l->showBus() : nullptr;
}

frmBus* BusOf(frmMain& window) {
    Logic* l = LogicOf(window);
    return l ? l->bus() : nullptr;
}

bool MainHeldBack(frmMain& window) {
    Logic* l = LogicOf(window);
    return l && l->heldBack();
}

}  // namespace kv52
