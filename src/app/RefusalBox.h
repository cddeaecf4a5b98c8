#pragma once

#include <QString>

// Tells a refused command line in a message box, for a program started from the desktop
// (RefusalPlace). Makes the application for it, and returns once the box is answered; shows
// nothing when no display can be reached.
void showRefusalBox(int &argc, char **argv, const QString &error);
