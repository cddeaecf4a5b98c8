#pragma once

#include <QString>

// The folder the save dialog opens in: the user's Downloads folder (XDG user directories)
// when it exists, else the home folder.
QString initialSaveFolder();
