#pragma once

class QApplication;
class QFont;

// Application-wide setup done once before the main window is created: names and version,
// Qt's own Chinese texts for the standard dialogs, the window font and the icon.
void setUpApplication(QApplication &app);

// "宋体" at 12 pixels. Linux has no font of that name, so the name is mapped onto the
// Song-style and other Chinese faces that are installed.
QFont makeWindowFont();
