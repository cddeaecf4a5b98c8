/*
 * Brings a walker up to the end of an existing file, alternating skips with block reads where it
 * needs the bytes.
 */
#include "download/FlvWalkerFile.h"

#include "download/FlvWalker.h"

#include <QIODevice>

bool primeFlvWalker(FlvWalker &walker, QIODevice &file)
{
    const qint64 size = file.size();
    const qint64 restore = file.pos();
    char buffer[16384];
    bool ok = true;
    while (ok && walker.position() < size) {
        const qint64 at = walker.position();
        // A stopped walker reports a huge skippable count; the cap makes the walk end exactly at
        // size.
        const qint64 unread = qMin(walker.skippable(), size - at);
        if (unread > 0) {
            walker.skip(unread);
            continue;
        }
        const qint64 n = file.seek(at) ? file.read(buffer, qMin<qint64>(sizeof buffer, size - at)) : -1;
        if (n <= 0) {
            ok = false;
            break;
        }
        walker.feed(buffer, n);
    }
    if (!file.seek(restore))
        ok = false;
    if (!ok)
        walker.abandon();
    return ok;
}
