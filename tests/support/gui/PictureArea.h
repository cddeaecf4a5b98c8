#pragma once

class QLabel;

// Sets label up like the window's picture area (120 x 90, the picture stretched to fill it),
// so that thumbnail tests see what a user would.
void makePictureArea(QLabel &label);
