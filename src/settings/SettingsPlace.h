#pragma once

#include "settings/IniFile.h"

#include <QString>

// Which TavuVDL.ini a copy of the program reads and writes.
//
// A copy that runs from the folder its build was configured to install executables into
// (such as /usr/bin) is an installed copy: that folder is not its users' to write, so each
// user keeps the file in their own configuration folder, which the first save creates.
// Every other copy (the build folder, a folder it was copied to) keeps the file beside its
// executable, shared by everyone who runs that copy.
struct SettingsPlace {
    QString file;         // full path of TavuVDL.ini
    bool perUser = false; // in the user's configuration folder rather than beside the executable
};

// executableFile is the full path of the running executable, installedBinDir the configured
// installation folder of executables (empty: none), userFolder the program's folder in the
// user's configuration folder. Folders are compared by their real paths, so links to either
// side do not matter.
SettingsPlace settingsPlace(const QString &executableFile, const QString &installedBinDir,
                            const QString &userFolder);

// The rule for the running program: its own executable, the installation folder fixed when
// the build was configured, and userConfigFolder().
SettingsPlace settingsPlaceOfThisProgram();

// The settings object on place.file; for a per-user file the first write creates the folder.
IniFile openSettings(const SettingsPlace &place);
