/*
 * Drives the window's first start from events filtered off the window and the address box. take()
 * arms one of two one-shot flags: a given address waits for a paint, an empty one for an
 * activation, which asks the clipboard. While that answer is out, Enter in the empty box is
 * swallowed and remembered, and offerFromClipboard() acts on it.
 */
#include "app/StartAddress.h"

#include "page/PlayPageAddress.h"
#include "tavu_config.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <utility>

StartAddress::StartAddress(QWidget *window, QLineEdit *box, QAbstractButton *start,
                           std::function<bool()> mayStart)
    : QObject(window), clipboard(ClipboardReader::forPlatform()), m_window(window), m_box(box),
      m_start(start), m_mayStart(std::move(mayStart))
{
    window->installEventFilter(this);
    box->installEventFilter(this);
}

void StartAddress::take(const QString &address)
{
    if (address.isEmpty()) {
        m_clipboardPending = true;
        return;
    }
    m_box->setText(address);
    m_startPending = true;
}

bool StartAddress::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_box && holdsEnter(event)) {
        m_enterHeld = true;
        return true;
    }
    if (watched != m_window)
        return false;
    // The click runs the whole start action, so it waits until this paint is over. Clearing the
    // flag keeps later paints from starting again.
    if (event->type() == QEvent::Paint && std::exchange(m_startPending, false))
        QTimer::singleShot(0, this, &StartAddress::startGiven);
    if (event->type() == QEvent::WindowActivate && std::exchange(m_clipboardPending, false))
        askClipboard();
    return false;
}

void StartAddress::askClipboard()
{
    m_asking = true;
    // The answer may come after this object is gone; it is then dropped.
    QPointer<StartAddress> self(this);
    clipboard->read([self](const QString &text) {
        if (self)
            self->offerFromClipboard(text);
    });
}

bool StartAddress::holdsEnter(QEvent *event) const
{
    if (!m_asking || event->type() != QEvent::KeyPress || !m_box->text().isEmpty())
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    // The number pad's Enter carries KeypadModifier, so that one is allowed.
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
           && !(key->modifiers() & ~Qt::KeypadModifier);
}

void StartAddress::startGiven()
{
    if (m_start->isEnabled() && m_mayStart())
        m_start->click();
}

// Any other text is left where it is; so is what the user has typed or started meanwhile.
void StartAddress::offerFromClipboard(const QString &text)
{
    m_asking = false;
    const bool enterHeld = std::exchange(m_enterHeld, false);
    // The held Enter is cleared by now, so text typed meanwhile is not started by it.
    if (!m_box->isEnabled() || !m_box->text().isEmpty())
        return;
    const QString offer = playPageOffer(text, QStringLiteral(TAVU_PAGE_HOST));
    if (!offer.isEmpty()) {
        m_box->setText(offer);
        m_box->selectAll();
    }
    // Without an offer the click still happens, on an empty box, as Enter would have done.
    if (enterHeld)
        startGiven();
}
