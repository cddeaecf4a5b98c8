#pragma once

class QWidget;

// What a screen reader meets over the accessibility bus. Qt exposes every top-level window it
// knows of, shown or not: among them the hidden window that the banner's browser renders
// through. Only shown windows are offered here. Call before the QApplication exists, so that
// the application's entry in the tree is ours from the first question on.
void prepareScreenReaderTree();

// The panel's content is offered to screen readers only while the keyboard is inside it. The
// banner's browser always reports its page as focused, whoever has the keyboard; outside the
// banner that is a second focus, which readers announce. The panel itself stays in the tree
// with its name; what is inside comes back as soon as the user moves into it.
void offerContentOnlyWithKeyboard(QWidget *panel);
