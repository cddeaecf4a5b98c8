#pragma once

class QWidget;

// Nothing dropped on widget or any widget it holds, now or later, reaches it: the web engine
// view takes a dropped link by default and navigates to it, and its render widget, made after
// the view, accepts drops of its own. The cursor shows the refusal.
void refuseDrops(QWidget *widget);
