#pragma once

class BannerBrowser;
class QWidget;

// Loads the banner module (beside the executable, else where an installed copy keeps it) and
// creates its browser inside parent. Null when the module is missing or unusable: the window
// works on without a banner.
BannerBrowser *loadBannerBrowser(QWidget *parent);
