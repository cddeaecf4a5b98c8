#pragma once

#include "app/ClipboardReader.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAbstractButton;
class QLineEdit;
class QWidget;

// The address the window starts with. One the program was given is put into the box and started
// as if "开始" were pressed, once the window is on the screen. Without one, the clipboard may
// offer one when the window is first activated: a play-page address is put into the box,
// selected, so that Enter takes it and typing replaces it. The clipboard's answer never holds
// the window; it is used only if the box is still empty and enabled when it comes. An Enter in
// the empty box before it comes is kept until it has come, so that the copied address starts
// as it would had the answer been there at once.
class StartAddress final : public QObject {
    Q_OBJECT

public:
    // mayStart: whether the start may still be pressed (not when the window is closing).
    StartAddress(QWidget *window, QLineEdit *box, QAbstractButton *start, std::function<bool()> mayStart);

    // address: the one the program was given; empty for none.
    void take(const QString &address);

    // The clipboard; replaceable so that tests can stand in for it.
    std::unique_ptr<ClipboardReader> clipboard;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startGiven();
    void askClipboard();
    bool holdsEnter(QEvent *event) const;
    void offerFromClipboard(const QString &text);

    QWidget *m_window;
    QLineEdit *m_box;
    QAbstractButton *m_start;
    std::function<bool()> m_mayStart;
    bool m_startPending = false;     // given an address, the window not yet on the screen
    bool m_clipboardPending = false; // the clipboard is looked at on the first activation
    bool m_asking = false;           // its answer has not come yet
    bool m_enterHeld = false;        // Enter was pressed in the empty box meanwhile
};
