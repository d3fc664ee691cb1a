// frmSplash: the start-up picture. It opens the main window at the 15th tick of its 100 ms
// timer and closes itself at the 20th; a click on the picture closes it at once.
#pragma once

#include <QWidget>
#include <functional>

class QGroupBox;
class QLabel;
class QTimer;

namespace kv52 {

// The start-up module's flag: true from Main until the splash hands over to the main window.
// While it is true, every activation of the splash starts its timer; afterwards it stops it.
extern bool AllowSplashTimer;

class frmSplash final : public QWidget {
  public:
    // showMain shows the main window (its load runs inside the call).
    explicit frmSplash(std::function<void()> showMain, QWidget* parent = nullptr);

    static QString MakerName();
    static QString MakerUrl();
    // The background, 800 x 641, drawn here rather than shipped as an image.
    static QPixmap Picture();

    // One tick of the splash timer (public so tests can count ticks without waiting).
    void Timer1_Timer();
    int SplashTicks() const { return m_ticks; }
    QTimer* Timer1() const { return m_timer; }

  protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void activated();
    void setUrlColour(const QColor& c);

    std::function<void()> m_showMain;
    QTimer* m_timer;
    QLabel* m_picture;
    QGroupBox* m_panel;
    QLabel* m_label1;
    QLabel* m_url;
    int m_ticks = 0;
    bool m_centred = false;
};

}  // namespace kv52
