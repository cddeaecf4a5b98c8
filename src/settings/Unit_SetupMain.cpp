// The dialog as the main window opens it. Kept apart from Unit_Setup.cpp so that the dialog
// itself links without the main window.
#include "settings/Unit_Setup.h"

#include "app/Unit_Main.h"

TForm_Setup::TForm_Setup(QWidget *owner)
    : TForm_Setup(owner, *Form_Main->Ini, [] { return Form_Main && Form_Main->Running; })
{
}
