#pragma once

#include "download/TransferLoop.h"

#include <QString>

// What the speed label says while the loop retries for this reason; empty for None.
QString transferProblemText(TransferProblem problem);
