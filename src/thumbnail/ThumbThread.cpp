#include "thumbnail/ThumbThread.h"

#include "net/HttpClient.h"
#include "settings/IniFile.h"
#include "settings/ProxySettings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QList>
#include <QPixmap>

#include <condition_variable>
#include <mutex>

namespace {

// The picture is only ever shown at 120 x 90. A huge one is decoded scaled down (the JPEG
// decoder does that cheaply) instead of being refused by the reader's allocation limit.
QImage decodeJpeg(QBuffer &buffer)
{
    constexpr int maxWidth = 1200;
    constexpr int maxHeight = 900;
    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    const QSize size = reader.size();
    if (size.width() > maxWidth || size.height() > maxHeight)
        reader.setScaledSize(size.boundedTo(QSize(maxWidth, maxHeight)));
    return reader.read();
}

// Nothing waits for a thumbnail at exit: a fetch may block for as long as its server likes.
// But once the application object is going away, a thread must not run Qt code any more
// (the picture decoder and the event machinery are torn down), so a fetch that ends after
// that point parks its thread until the process is gone. Threads already past their fetch
// only decode and hand over, which is short, so exit waits for those.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable never;
    bool quitting = false;
    QList<TThumbThread *> pastFetch;
};

// Deliberately never destroyed: parked threads wait on it until the process ends.
ExitGate &exitGate()
{
    static ExitGate *gate = new ExitGate;
    return *gate;
}

[[noreturn]] void parkForever(std::unique_lock<std::mutex> &lock)
{
    ExitGate &gate = exitGate();
    for (;;)
        gate.never.wait(lock);
}

void closeExitGate()
{
    ExitGate &gate = exitGate();
    QList<TThumbThread *> finishing;
    {
        std::lock_guard lock(gate.mutex);
        gate.quitting = true;
        finishing = gate.pastFetch;
    }
    for (TThumbThread *thread : finishing)
        thread->wait();
}

void watchForExit()
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        qAddPostRoutine(closeExitGate);
    }
}

} // namespace

TThumbThread::TThumbThread(QString iniPath, QPointer<QLabel> target) : m_iniPath(std::move(iniPath))
{
    watchForExit();
    if (target) {
        // Queued to the label's thread; the connection dies with the label, so a picture that
        // arrives after the window has gone is dropped.
        connect(
            this, &TThumbThread::thumbnailReady, target.data(),
            [target](const QImage &picture) {
                if (!target)
                    return;
                target->setPixmap(QPixmap::fromImage(picture));
                // A screen reader says what the picture is; an empty label stays unnamed.
                target->setAccessibleName(QStringLiteral("视频缩略图"));
            },
            Qt::QueuedConnection);
    }
}

TThumbThread::~TThumbThread()
{
    ExitGate &gate = exitGate();
    std::lock_guard lock(gate.mutex);
    gate.pastFetch.removeOne(this);
}

void TThumbThread::run()
{
    ExitGate &gate = exitGate();
    {
        std::unique_lock lock(gate.mutex);
        if (gate.quitting)
            parkForever(lock);
    }

    QImage picture;
    {
        HttpClient client(HttpProfile::Thumbnail);
        ApplyProxySettings(IniFile(m_iniPath), client);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        const bool fetched = client.Get(URL, buffer).ok();

        {
            std::unique_lock lock(gate.mutex);
            if (gate.quitting)
                parkForever(lock);
            gate.pastFetch.append(this);
        }

        if (fetched && buffer.size() > 0)
            picture = decodeJpeg(buffer);
    }
    if (!picture.isNull())
        emit thumbnailReady(picture, QPrivateSignal());
}

void startThumbThread(const QString &url, const QString &iniPath, QLabel *image1)
{
    auto *thread = new TThumbThread(iniPath, image1);
    thread->URL = url;
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

#include "moc_ThumbThread.cpp"
