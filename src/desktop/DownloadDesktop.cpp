/*
 * Turns a download's course into launcher updates and, at its end, a notice. Progress passes
 * through sendProgress(), while ended(), stopped() and the window's activation all meet in
 * hideProgress(). m_progressShown and m_urgent tell that method and the destructor whether
 * anything is left to clear. The bus is made by bus() at first need unless setBus() came earlier.
 */
#include "desktop/DownloadDesktop.h"

#include <QEvent>
#include <QFileInfo>
#include <QWidget>

DownloadDesktop::DownloadDesktop(QWidget *window) : QObject(window), m_window(window)
{
    // The urgent hint is over once the user is back in the window.
    m_window->installEventFilter(this);
}

DownloadDesktop::~DownloadDesktop()
{
    // A download cut off by the end of the program leaves no stale bar on the dock.
    if (m_bus && (m_progressShown || m_urgent))
        m_bus->updateLauncher(0, false, false);
}

void DownloadDesktop::setBus(std::unique_ptr<DesktopBus> bus)
{
    m_bus = std::move(bus);
    connect(m_bus.get(), &DesktopBus::openFolderRequested, this,
            [this](const QString &filePath) { showInFolder(filePath); });
}

DesktopBus &DownloadDesktop::bus()
{
    if (!m_bus)
        setBus(std::make_unique<DesktopBus>(DesktopBus::sessionBus()));
    return *m_bus;
}

void DownloadDesktop::sendProgress(qint64 done, qint64 total)
{
    // Restarted even for an unknown total, so that progress() holds back those calls too.
    m_sinceUpdate.start();
    if (total <= 0)
        return;
    // Divided as doubles: 50 of 200 gives 0.25, where integers would give 0.
    m_progress = double(done) / double(total);
    m_progressShown = true;
    bus().updateLauncher(m_progress, true, false);
}

void DownloadDesktop::hideProgress(bool urgent)
{
    m_sinceUpdate.invalidate(); // a next download shows its first block at once
    // With nothing to clear or announce, this returns before bus() could open a connection for no
    // purpose.
    if (!m_progressShown && !urgent && !m_urgent)
        return;
    m_progressShown = false;
    m_urgent = urgent;
    bus().updateLauncher(m_progress, false, urgent);
}

void DownloadDesktop::ended(const DesktopNotice &notice)
{
    // Read once, so that the urgent hint and the notice rest on the same answer.
    const bool away = !m_window->isActiveWindow();
    hideProgress(away);
    if (away)
        bus().notify(notice);
}

void DownloadDesktop::stopped()
{
    hideProgress(false);
}

void DownloadDesktop::showInFolder(const QString &filePath, std::function<void()> then)
{
    bus().showItems(filePath, [this, filePath, then = std::move(then)](bool shown) {
        if (!shown && openFolder) {
            QString folder = QFileInfo(filePath).absolutePath();
            // "/home/u/a.flv" gives "/home/u", which gains a slash; a file in the root gives "/",
            // which must not become "//".
            if (!folder.endsWith(QLatin1Char('/')))
                folder += QLatin1Char('/');
            openFolder(QUrl::fromLocalFile(folder));
        }
        if (then)
            then();
    });
}

bool DownloadDesktop::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowActivate && m_urgent)
        hideProgress(false);
    return QObject::eventFilter(watched, event);
}
