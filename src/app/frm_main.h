// frmMain: the tool's working window. It builds every control of the layout, named by its
// objectName, and lets the toolkit-free handlers see them through IMainView. Clicks reach the
// handlers through the window's logic (frm_main_logic.h), attached by Load().
#pragma once

#include <QHash>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/qt_platform.h"
#include "platform/view.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kv52 {

class frmMain final : public QWidget, public IMainView {
  public:
    // What a message box shows: the text, the icon and the title (never empty: a box without
    // a title of its own carries the application's title).
    using MessageBoxHandler =
        std::function<void(const QString& text, MsgIcon icon, const QString& title)>;

    // The part of the window that holds the handlers; it lives from Load() until the window
    // closes and is torn down before the controls it talks to.
    class Logic {
      public:
        virtual ~Logic() = default;
        virtual void unload() = 0;
    };

    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    static QString Caption();
    static QString ApplicationTitle();
    // "宋体" first, then fonts that carry the same glyphs on machines without it.
    static QFont SongTi(double pointSize, bool bold = false);

    void attachLogic(std::unique_ptr<Logic> logic);
    Logic* logic() const { return m_logic.get(); }

    // Replaces the modal box, e.g. by a recorder in tests; an empty handler restores the box.
    void setMessageBoxHandler(MessageBoxHandler handler) { m_boxHandler = std::move(handler); }

    QWidget* control(std::string_view name) const;
    QtTimer& timerPCComm() { return m_timerPCComm; }
    QtTimer& Timer1() { return m_timer1; }
    QtTickCounter& ticks() { return m_ticks; }
    QtEventPump& pump() { return m_pump; }

    // IMainView
    std::string text(std::string_view control) const override;
    void setText(std::string_view control, std::string_view text) override;
    int listIndex(std::string_view control) const override;
    void setListIndex(std::string_view control, int index) override;
    int listCount(std::string_view control) const override;
    std::string listItem(std::string_view control, int index) const override;
    void clearList(std::string_view control) override;
    void addListItem(std::string_view control, std::string_view item,
                     std::string_view tip = {}) override;
    void setEnabled(std::string_view control, bool enabled) override;
    bool isEnabled(std::string_view control) const override;
    void messageBox(std::string_view text, MsgIcon icon, std::string_view title = {}) override;
    void monitorAppend(std::string_view text) override;
    void setMonitorText(std::string_view text) override;
    std::string monitorText() const override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildLayout();
    template <typename W>
    W* add(W* widget, const char* name);
    QGroupBox* group(const char* name, const QString& caption, const QRect& geometry,
                     bool perChannel);
    QComboBox* list(QWidget* parent, const char* name, const QStringList& items,
                    const QRect& geometry, double pointSize = 10.5);
    QLineEdit* field(QWidget* parent, const char* name, const QRect& geometry);
    QPushButton* button(QWidget* parent, const char* name, const QString& caption,
                        const QRect& geometry, double pointSize = 9);
    QComboBox* combo(std::string_view name) const;
    void updatePortListTip(QComboBox* box);

    QHash<QString, QWidget*> m_controls;
    QPlainTextEdit* m_monitor = nullptr;
    QtTimer m_timerPCComm;
    QtTimer m_timer1;
    QtTickCounter m_ticks;
    QtEventPump m_pump;
    MessageBoxHandler m_boxHandler;
    std::unique_ptr<Logic> m_logic;
    bool m_centred = false;
};

}  // namespace kv52
