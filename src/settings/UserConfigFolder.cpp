/*
 * Works out the path of the per-user folder from the environment and creates that folder on
 * request; computing the path creates nothing.
 */
#include "settings/UserConfigFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

QString userConfigFolder()
{
    // Relative values of XDG_CONFIG_HOME are to be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/TavuVDL"));
}

bool makeUserConfigFolder(const QString &folder)
{
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(folder);
    // EEXIST passes, so a folder already there keeps its mode; stat below then rejects a plain
    // file.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}
