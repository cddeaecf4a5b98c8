// What the progress display looks like when it is painted: the labels grow with their text
// in every frame (their measuring is deferred to the paint), and the bar shows the position
// that was set last, although the progress handler itself paints nothing.
#include "app/AppStartup.h"
#include "app/Unit_Main.h"
#include "banner/Banner.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

void prepareEnvironment()
{
    prepareWebEngineEnvironment();
}
Q_CONSTRUCTOR_FUNCTION(prepareEnvironment)

// Records, for every paint of the watched labels, whether the label had the width of its text.
class PaintWatch final : public QObject {
public:
    struct Frame {
        QLabel *label;
        QString text;
        int width;
        int fitted;
    };
    QList<Frame> frames;
    QList<int> barValues; // the bar's value at each of its paints

    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            if (auto *label = qobject_cast<QLabel *>(object))
                frames.append({label, label->text(), label->width(), label->sizeHint().width()});
            else if (auto *bar = qobject_cast<QProgressBar *>(object))
                barValues.append(bar->value());
        }
        return false;
    }
};

} // namespace

class tst_ProgressPaint final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void labelsFitEveryFrame_data();
    void labelsFitEveryFrame();
    void labelsFitUnpainted();
    void barPaintsLastPosition();

private:
    std::unique_ptr<TForm_Main> openWindow();

    QTemporaryDir m_dir;
};

void tst_ProgressPaint::initTestCase()
{
    setUpApplication(*qApp);
    QLocale::setDefault(QLocale::c());
    QVERIFY(m_dir.isValid());
}

std::unique_ptr<TForm_Main> tst_ProgressPaint::openWindow()
{
    auto w = std::make_unique<TForm_Main>(
        MainWindowSetup{m_dir.filePath(QStringLiteral("TavuVDL.ini")), QStringLiteral("about:blank")});
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

void tst_ProgressPaint::labelsFitEveryFrame_data()
{
    QTest::addColumn<bool>("immediatePaints");
    // Painting at the next pump, and painting at once in the middle of a run of blocks (as
    // a widget's repaint() does): neither may catch a label at its old width. (Qt paints a
    // window that composites, as the banner's web view makes this one, at once at most once
    // a frame.)
    QTest::newRow("painted by the pump") << false;
    QTest::newRow("painted at once") << true;
}

void tst_ProgressPaint::labelsFitEveryFrame()
{
    QFETCH(bool, immediatePaints);
    const auto window = openWindow();
    QVERIFY(window);
    TForm_Main &w = *window;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000).toUTC();
    QDateTime clock = t0;
    w.now = [&] { return clock; };

    QList<QLabel *> labels{w.Label9, w.Label10, w.Label11};
    QList<QRect> before;
    PaintWatch watch;
    for (QLabel *label : labels) {
        before.append(label->geometry());
        label->installEventFilter(&watch);
    }

    // Texts that grow and shrink: bytes, kilobytes, megabytes up to "1024.00", gigabytes.
    const qint64 total = qint64(5) << 30;
    w.HTTPWorkBegin(total);
    const QList<qint64> counts{500, 5000, 900000, 1048577, 1073741824, 1073741825, 3000000000, total};
    int step = 0;
    for (const qint64 count : counts) {
        clock = t0.addMSecs(++step * 700);
        w.HTTPWork(count);
        if (immediatePaints) {
            // The frame's figures are put on the labels (as the display's timer does), and
            // then the window is painted at once, before anything else runs.
            w.showProgress();
            QThread::msleep(40); // a frame after the last one, so that repaint() paints at once
            const qsizetype painted = watch.frames.size();
            w.repaint();
            QVERIFY(watch.frames.size() > painted);
        } else {
            QTRY_VERIFY(!w.m_progressPending);
            QCoreApplication::processEvents();
        }
    }
    QCoreApplication::processEvents();
    QCOMPARE(w.Label11->text(), QStringLiteral("5.00 千兆字节(100.0%)"));

    for (const PaintWatch::Frame &f : std::as_const(watch.frames)) {
        if (f.width != f.fitted)
            QFAIL(qPrintable(QStringLiteral("%1 painted \"%2\" %3 pixels wide instead of %4")
                                 .arg(f.label->objectName(), f.text)
                                 .arg(f.width)
                                 .arg(f.fitted)));
    }
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QLabel *label = labels[i];
        // The last text was painted, at its own width, from the same left edge and height.
        const auto last = std::find_if(watch.frames.crbegin(), watch.frames.crend(),
                                       [&](const PaintWatch::Frame &f) { return f.label == label; });
        QVERIFY2(last != watch.frames.crend(), qPrintable(label->objectName()));
        QCOMPARE(last->text, label->text());
        QCOMPARE(label->width(), label->sizeHint().width());
        QCOMPARE(label->x(), before[i].x());
        QCOMPARE(label->y(), before[i].y());
        QCOMPARE(label->height(), before[i].height());
    }
    // The texts did grow past the widths the window starts with.
    QVERIFY(w.Label11->width() > before[2].width());
}

void tst_ProgressPaint::labelsFitUnpainted()
{
    // A window that paints nothing (hidden here, minimised in use) still has its labels at
    // the width of their texts once events have run, so that it shows them right at once.
    TForm_Main w(
        MainWindowSetup{m_dir.filePath(QStringLiteral("TavuVDL.ini")), QStringLiteral("about:blank")});
    QCoreApplication::processEvents();
    const QRect before = w.Label11->geometry();
    w.HTTPWorkBegin(qint64(3) << 30);
    w.HTTPWork(qint64(3) << 29);
    QTRY_VERIFY(!w.m_progressPending);
    QCoreApplication::processEvents();
    QVERIFY(!w.isVisible());
    QCOMPARE(w.Label11->text(), QStringLiteral("1.50 千兆字节(50.0%)"));
    for (QLabel *label : {w.Label9, w.Label10, w.Label11})
        QCOMPARE(label->width(), label->sizeHint().width());
    QVERIFY(w.Label11->width() > before.width());
    QCOMPARE(w.Label11->x(), before.x());
    QCOMPARE(w.Label11->height(), before.height());
}

void tst_ProgressPaint::barPaintsLastPosition()
{
    const auto window = openWindow();
    QVERIFY(window);
    TForm_Main &w = *window;
    PaintWatch watch;
    w.ProgressBar1->installEventFilter(&watch);

    w.HTTPWorkBegin(10000000);
    QCoreApplication::processEvents();
    // Each position moves the bar and its percentage visibly: the frame after the pump
    // shows it, whether the bar painted itself at once or left it to the pump.
    for (const qint64 count : {2500000, 5000000, 7500000, 10000000}) {
        watch.barValues.clear();
        QThread::msleep(60); // a frame after the last paint: a paint at once could happen now
        w.HTTPWork(count);
        // The handler itself paints nothing: a paint flushes the whole window.
        QVERIFY(watch.barValues.isEmpty());
        // The window may repaint whole before the frame shows the new position (on Debian 13
        // it often does): a paint of the old one is no fault, but the new one must follow.
        QTRY_VERIFY2(watch.barValues.contains(int(count)), qPrintable(QString::number(count)));
        QCOMPARE(w.ProgressBar1->value(), int(count));
        QCOMPARE(watch.barValues.last(), int(count));
    }
}

QTEST_MAIN(tst_ProgressPaint)
#include "tst_progresspaint.moc"
