#pragma once

#include <functional>

class BannerBrowser;
class QWidget;

// Loads the banner module (beside the executable, else where an installed copy keeps it) on
// a thread of its own, then creates its browser inside parent on the GUI thread and hands it
// to ready; null when the module is missing or unusable (the window works on without a
// banner). Nothing is called when parent is gone by then. Call on the GUI thread.
void loadBannerBrowser(QWidget *parent, std::function<void(BannerBrowser *)> ready);
