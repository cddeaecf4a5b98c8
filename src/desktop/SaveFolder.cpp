#include "desktop/SaveFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString initialSaveFolder()
{
    // Qt names $HOME/Downloads when user-dirs.dirs has no entry; it need not exist. The file
    // allows only absolute or $HOME-based entries; Qt hands a relative one on as it stands,
    // which would name a folder under wherever the program was started.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir::isAbsolutePath(downloads) && QFileInfo(downloads).isDir())
        return downloads;
    return QDir::homePath();
}
