#include "desktop/SaveFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString initialSaveFolder()
{
    // Qt names $HOME/Downloads when user-dirs.dirs has no entry; it need not exist.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}
