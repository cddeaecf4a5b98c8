#pragma once

#include "download/OutputFile.h"

#include <QString>

// The message for a chosen file that could not be opened for the download.
QString outputOpenMessage(OutputOpen outcome, const QString &shownPath);
