// Start-up benchmark: the program's own start (as main() does it) timed from the moment the
// process began, once per run of this binary. Prints when the window was first painted, how
// long events waited on the window's thread in the three seconds after that (the banner's
// engine loads then), and when the banner's browser was there.
//
//   bench_startup [Qt options]      (scripts/bench startup runs it several times)
#include "app/AppStartup.h"
#include "app/Unit_Main.h"
#include "banner/Banner.h"

#include "../common/ProbeEvent.h"

#include <QApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace {

// Milliseconds since this process started (its start time in /proc, against the boot clock).
double msSinceProcessStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double startTicks = fields.value(19).toDouble(); // field 22 of the whole line
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return nowMs - startTicks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

using Clock = ProbeEvent::Clock;

class Watcher final : public QObject {
public:
    double firstPaintMs = -1;
    double maxDelayMs = 0;
    double maxDelayAtMs = 0; // when that wait ended, since process start
    bool probing = false;

    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && firstPaintMs < 0) {
            firstPaintMs = msSinceProcessStart();
            probing = true;
        }
        return false;
    }
    bool event(QEvent *e) override
    {
        if (e->type() != ProbeEvent::probeType())
            return QObject::event(e);
        if (probing) {
            const double delay = static_cast<ProbeEvent *>(e)->waitedMs();
            if (delay > maxDelayMs) {
                maxDelayMs = delay;
                maxDelayAtMs = msSinceProcessStart();
            }
        }
        return true;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    setUpApplication(app);
    Watcher watcher;
    TForm_Main window(
        MainWindowSetup{QStringLiteral("/nonexistent/TavuVDL.ini"), QStringLiteral("about:blank")});
    window.installEventFilter(&watcher);
    window.show();
    window.activateWindow();

    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) {
            QCoreApplication::postEvent(&watcher, new ProbeEvent(Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    double bannerMs = -1;
    bool focusedAtPaint = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (watcher.firstPaintMs >= 0 && !focusedAtPaint)
            focusedAtPaint = window.focusWidget() == window.Edit1;
        if (bannerMs < 0 && window.WebBrowser1)
            bannerMs = msSinceProcessStart();
        if (watcher.firstPaintMs >= 0 && msSinceProcessStart() > watcher.firstPaintMs + 3000)
            app.quit();
    });
    poll.start(5);
    app.exec();
    stop = true;
    poster.join();

    std::printf("first paint %6.1f ms  address box focused: %s  longest wait for an event in the next 3 s "
                "%6.1f ms (ended at %6.1f ms)  banner browser there %6.1f ms\n",
                watcher.firstPaintMs, focusedAtPaint ? "yes" : "no", watcher.maxDelayMs, watcher.maxDelayAtMs,
                bannerMs);
    return 0;
}
