/*
 * Looks up media files relative to the executable, not the current folder, and loads a file's
 * bytes for serving.
 */
#include "DemoMedia.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

QString findDemoMedia(const QString &fileName)
{
    const QDir bin(QCoreApplication::applicationDirPath());
    const QStringList candidates = {
        bin.filePath(QStringLiteral("../share/tavu-demo-site/") + fileName),
        bin.filePath(fileName),
    };
    // The first hit wins, so the share folder goes before the executable's own; a folder of that
    // name is passed over.
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).canonicalFilePath();
    }
    return {};
}

bool loadDemoFile(const QString &path, DemoFile *file, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    file->path = QFileInfo(path).absoluteFilePath();
    file->content = f.readAll();
    // readAll() also returns nothing when reading fails at once, so that case ends here too.
    if (file->content.isEmpty()) {
        *error = QStringLiteral("%1 is empty").arg(path);
        return false;
    }
    return true;
}
