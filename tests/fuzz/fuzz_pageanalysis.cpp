// Play page analysis on arbitrary bodies: a recognised page always yields addresses on the
// numbered video server, and no title can become a file name that leaves the chosen folder.
#include "page/PageAnalysis.h"
#include "tavu_config.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "fuzz_pageanalysis: check failed: %s (line %d)\n", #cond, __LINE__);        \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

namespace {

void checkFileName(const QString &title)
{
    const QString name = safeFileName(title);
    CHECK(!name.isEmpty());
    CHECK(name != QLatin1String(".") && name != QLatin1String(".."));
    CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    CHECK(!name.contains(QChar(u'\0')));
    for (const QChar c : name)
        CHECK(c.unicode() >= 32 && !QStringLiteral(":*?<>|\"").contains(c));
    CHECK((name + QStringLiteral(".flv")).toUtf8().size() <= 255);
    // Never half of a surrogate pair at the cut.
    CHECK(!name.back().isHighSurrogate());
    CHECK(safeFileName(name) == name);
}

void checkPage(const QByteArray &body, const QString &hostTemplate)
{
    const PageInfo info = analysePage(body, hostTemplate);
    if (info.outcome != PageOutcome::Ok) {
        CHECK(info.flvUrl.isEmpty() && info.thumbnailUrl.isEmpty() && info.title.isEmpty());
        return;
    }

    CHECK(info.serverNumber >= 0);
    QString host = hostTemplate;
    host.replace(host.indexOf(QLatin1String("%d")), 2, QString::number(info.serverNumber));
    const QString prefix = QStringLiteral("http://") + host + QLatin1Char('/');
    CHECK(info.flvUrl.startsWith(prefix + QStringLiteral("up/flv/")));
    CHECK(info.thumbnailUrl.startsWith(prefix + QStringLiteral("up/thumb/")));
    CHECK(info.flvUrl.endsWith(QStringLiteral(".flv")));
    CHECK(info.thumbnailUrl.endsWith(QStringLiteral(".jpg")));
    // Both addresses name the same folders and stem.
    CHECK(info.flvUrl.mid(prefix.size() + 7).chopped(4)
          == info.thumbnailUrl.mid(prefix.size() + 9).chopped(4));

    CHECK(!info.title.isEmpty());
    CHECK(!info.title.contains(QLatin1Char('\n')));
    checkFileName(info.title);

    // The page is recognised the same way however often it is read.
    const PageInfo again = analysePage(body, hostTemplate);
    CHECK(again.outcome == PageOutcome::Ok && again.title == info.title && again.flvUrl == info.flvUrl
          && again.thumbnailUrl == info.thumbnailUrl);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    checkPage(body, QStringLiteral(TAVU_VIDEO_SERVER_HOST));
    // A host template with characters that mean something in a pattern.
    checkPage(body, QStringLiteral("v%d.cdn+1.example:8080"));

    // Any text at all must give a usable file name.
    checkFileName(QString::fromUtf8(body));
    return 0;
}
