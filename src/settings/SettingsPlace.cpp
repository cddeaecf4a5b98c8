#include "settings/SettingsPlace.h"

#include "settings/UserConfigFolder.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QString FileName = QStringLiteral("TavuVDL.ini");

// The real path of a folder; empty when it does not exist.
QString realFolder(const QString &folder)
{
    return folder.isEmpty() ? QString() : QFileInfo(folder).canonicalFilePath();
}

} // namespace

SettingsPlace settingsPlace(const QString &executableFile, const QString &installedBinDir,
                            const QString &userFolder)
{
    const QFileInfo executable(executableFile);
    // Installed or not is decided by where the executable really lies, so a link to it (or a
    // linked folder such as /bin on a merged /usr) changes nothing.
    const QString realExecutable = executable.canonicalFilePath();
    const QString installed = realFolder(installedBinDir);
    const QString ownFolder = realExecutable.isEmpty() ? executable.absolutePath()
                                                       : QFileInfo(realExecutable).absolutePath();
    if (!installed.isEmpty() && ownFolder == installed)
        return {QDir::cleanPath(userFolder + QLatin1Char('/') + FileName), true};
    return {QDir::cleanPath(ownFolder + QLatin1Char('/') + FileName), false};
}

SettingsPlace settingsPlaceOfThisProgram()
{
    return settingsPlace(QCoreApplication::applicationFilePath(), QStringLiteral(TAVU_INSTALL_BINDIR),
                         userConfigFolder());
}

IniFile openSettings(const SettingsPlace &place)
{
    return IniFile(place.file,
                   place.perUser ? IniFile::MissingFolder::CreateForUser : IniFile::MissingFolder::Fail);
}
