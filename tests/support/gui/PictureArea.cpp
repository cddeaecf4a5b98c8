/*
 * Pins the label's size and lets its pixmap scale to that size.
 */
#include "PictureArea.h"

#include <QLabel>

void makePictureArea(QLabel &label)
{
    label.setFixedSize(120, 90);
    label.setScaledContents(true);
}
