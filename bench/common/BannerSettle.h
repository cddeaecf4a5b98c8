#pragma once

#include "ProcessStats.h"
#include "app/Unit_Main.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the event loop until the window's banner browser is there and three 200 ms stretches in
// a row cost the process less than 4 ms of CPU each (at most 20 s); returns the seconds waited.
// A user pastes an address into a window that has been open for a few seconds: by then the web
// engine has started. Its one-off start (bench_startup's longest wait) is start-up's figure,
// not a download's.
inline double waitUntilBannerSettled(const TForm_Main &window)
{
    QElapsedTimer waited;
    waited.start();
    double last = processCpuSeconds();
    int quiet = 0;
    while (quiet < 3 && waited.elapsed() < 20000) {
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
        const double now = processCpuSeconds();
        quiet = window.WebBrowser1 && now - last < 0.004 ? quiet + 1 : 0;
        last = now;
    }
    return waited.nsecsElapsed() / 1e9;
}
