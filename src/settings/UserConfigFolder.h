#pragma once

#include <QString>

// The program's folder in the user's configuration folder: $XDG_CONFIG_HOME/TavuVDL, or
// ~/.config/TavuVDL when the variable is unset, empty or relative. It holds the password key,
// and the settings file of an installed copy.
QString userConfigFolder();

// Creates folder when it is missing: its parents as usual, the folder itself readable by
// its owner only. True when the folder exists afterwards.
bool makeUserConfigFolder(const QString &folder);
