/*
 * Compares the progress label's text with its exact wording for zero bytes.
 */
#include "WindowProgress.h"

#include "app/Unit_Main.h"

bool receivingBytes(const TForm_Main &window)
{
    return window.Running && window.Label11->text() != QStringLiteral("0 字节 (0%)");
}
