#include "app/frm_main_logic.h"

#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <cstring>

#include "app/overview_link.h"
#include "autodetect/detection.h"
#include "device/main_form.h"

namespace kv52 {

namespace {

struct ButtonHandler {
    const char* name;
    void (MainForm::*handler)();
};

constexpr ButtonHandler kButtons[] = {
    {"cmdOpenPort", &MainForm::cmdOpenPort_Click}, {"cmdClosePort", &MainForm::cmdClosePort_Click},
    {"Command23", &MainForm::Command23_Click},     {"Command8", &MainForm::Command8_Click},
    {"Command2", &MainForm::Command2_Click},       {"Command3", &MainForm::Command3_Click},
    {"Command9", &MainForm::Command9_Click},       {"Command10", &MainForm::Command10_Click},
    {"B_read", &MainForm::B_read_Click},           {"B_set", &MainForm::B_set_Click},
    {"Command11", &MainForm::Command11_Click},     {"Command27", &MainForm::Command27_Click},
    {"Command26", &MainForm::Command26_Click},     {"Command15", &MainForm::Command15_Click},
    {"Command16", &MainForm::Command16_Click},     {"Command20", &MainForm::Command20_Click},
    {"Command21", &MainForm::Command21_Click},     {"Command7", &MainForm::Command7_Click},
    {"Command6", &MainForm::Command6_Click},       {"Command25", &MainForm::Command25_Click},
    {"Command58", &MainForm::Command58_Click},     {"Command65", &MainForm::Command65_Click},
    {"Command64", &MainForm::Command64_Click},     {"Command57", &MainForm::Command57_Click},
    {"Command60", &MainForm::Command60_Click},     {"Command59", &MainForm::Command59_Click},
    {"Command83", &MainForm::Command83_Click},     {"Command12", &MainForm::Command12_Click},
    {"Command17", &MainForm::Command17_Click},     {"Command13", &MainForm::Command13_Click},
    {"Command14", &MainForm::Command14_Click},
};

class Logic final : public QObject, public frmMain::Logic {
  public:
    Logic(frmMain& w, FrmMainServices s)
        : m_window(w),
          m_form(MainForm::Deps{w, s.settings, s.lib, w.ticks(), w.timerPCComm(), w.Timer1(),
                                w.pump(), s.ports}),
          m_detection(m_form) {}

    void wire() {
        for (const auto& b : kButtons) {
            auto* button = qobject_cast<QPushButton*>(m_window.control(b.name));
            if (!button) continue;
            const auto handler = b.handler;
            const bool port = std::strcmp(b.name, "cmdOpenPort") == 0 ||
                              std::strcmp(b.name, "cmdClosePort") == 0 ||
                              std::strcmp(b.name, "Command23") == 0;
            connect(button, &QPushButton::clicked, this, [this, handler, port] {
                if (m_heldBack && !port) return;
                (m_form.*handler)();
            });
        }
        if (auto* all = qobject_cast<QPushButton*>(m_window.control("cmdOverview")))
            connect(all, &QPushButton::clicked, this, [this] { showOverview(); });
        if (auto* search = qobject_cast<QPushButton*>(m_window.control("Command1")))
            connect(search, &QPushButton::clicked, this, [this] { m_detection.Command1_Click(); });

        // The guard on the module's baud list holds for clicks, every change (also one the
        // program makes when it shows a value read from the module) and validation.
        if (auto* bt = qobject_cast<QComboBox*>(m_window.control("bt"))) {
            connect(bt, &QComboBox::currentIndexChanged, this, [this] { m_form.bt_Changed(); });
            connect(bt, &QComboBox::activated, this, [this] { m_form.bt_Changed(); });
            bt->installEventFilter(this);
        }
    }

    void load() { m_form.Form_Load(); }

    void unload() override {
        if (m_unloaded) return;
        m_unloaded = true;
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
    bool heldBack() const { return m_heldBack; }
    frmOverview* showOverview() {
        if (!m_overview) {
            m_overview = new frmOverview(
                OverviewLinkFor(m_form, [this](bool on) { m_heldBack = on; }), &m_window);
            m_overview->setAttribute(Qt::WA_DeleteOnClose);
        }
        m_overview->show();
        m_overview->raise();
        return m_overview.data();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::FocusOut && watched == m_window.control("bt")) m_form.bt_Changed();
        return QObject::eventFilter(watched, e);
    }

  private:
    frmMain& m_window;
    MainForm m_form;
    Detection m_detection;
    bool m_unloaded = false;
    QPointer<frmOverview> m_overview;
    bool m_heldBack = false;
};

Logic* LogicOf(frmMain& w) {
    return dynamic_cast<Logic*>(w.logic());
}

}  // namespace

void LoadMainForm(frmMain& window, FrmMainServices services) {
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

bool MainHeldBack(frmMain& window) {
    Logic* l = LogicOf(window);
    return l && l->heldBack();
}

}  // namespace kv52
