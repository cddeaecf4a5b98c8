/*
 * Replaces two kinds of accessibility entries through factories installed in QAccessible: the
 * application's, which lists only shown windows, and a marked panel's, which has no children while
 * the keyboard is outside it. Both work out their answers from the current windows and focus at
 * each call and store nothing. When the focus crosses the panel's edge, a reorder event tells
 * readers to ask again.
 */
#include "app/ScreenReaderTree.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QWindow>

namespace {

constexpr const char *kKeyboardGated = "tavuContentOnlyWithKeyboard";

// The panel itself counts as inside; a null widget, as when nothing has the focus, counts as
// outside.
bool isInside(const QWidget *panel, const QWidget *widget)
{
    return widget && (widget == panel || panel->isAncestorOf(widget));
}

// Count, child and index all come from shownRoots(), so they agree with each other as long as no
// window is shown or hidden between the calls.
class ShownWindowsApplication final : public QAccessibleApplication {
public:
    int childCount() const override { return int(shownRoots().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QObjectList roots = shownRoots();
        return index >= 0 && index < roots.size() ? QAccessible::queryAccessibleInterface(roots.at(index))
                                                  : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child ? int(shownRoots().indexOf(child->object())) : -1;
    }

private:
    // The same windows Qt offers, less those nobody can see.
    static QObjectList shownRoots()
    {
        QObjectList roots;
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (!window->isVisible() || window->type() == Qt::Popup || window->type() == Qt::Desktop)
                continue;
            // A window without an accessible root is left out, or the index of a child would point
            // at nothing.
            if (QAccessibleInterface *root = window->accessibleRoot(); root && root->object())
                roots.append(root->object());
        }
        return roots;
    }
};

// Every way to a child is gated by the same test, or a reader could still reach through
// focusChild() or childAt() what childCount() denies.
class KeyboardGatedPanel final : public QAccessibleWidget {
public:
    explicit KeyboardGatedPanel(QWidget *panel) : QAccessibleWidget(panel, roleOf(panel)) {}

    QString text(QAccessible::Text t) const override
    {
        // This entry stands in for the one Qt makes for labels, so it has to offer the label's
        // text as the name itself. An accessible name that was set wins.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            if (const auto *label = qobject_cast<const QLabel *>(widget()))
                return label->text();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return holdsKeyboard() ? QAccessibleWidget::childCount() : 0; }
    QAccessibleInterface *child(int index) const override
    {
        return holdsKeyboard() ? QAccessibleWidget::child(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return holdsKeyboard() ? QAccessibleWidget::indexOfChild(child) : -1;
    }
    QAccessibleInterface *focusChild() const override
    {
        return holdsKeyboard() ? QAccessibleWidget::focusChild() : nullptr;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        return holdsKeyboard() ? QAccessibleWidget::childAt(x, y) : nullptr;
    }

private:
    static QAccessible::Role roleOf(QWidget *panel)
    {
        return qobject_cast<QLabel *>(panel) ? QAccessible::StaticText : QAccessible::Client;
    }
    bool holdsKeyboard() const { return isInside(widget(), QApplication::focusWidget()); }
};

QAccessibleInterface *applicationFactory(const QString &, QObject *object)
{
    return object && object == QCoreApplication::instance() ? new ShownWindowsApplication : nullptr;
}

QAccessibleInterface *panelFactory(const QString &, QObject *object)
{
    // Null leaves the object to the other factories. The isWidgetType() test is also what makes
    // the static_cast below valid.
    if (!object || !object->isWidgetType() || !object->property(kKeyboardGated).toBool())
        return nullptr;
    return new KeyboardGatedPanel(static_cast<QWidget *>(object));
}

// Readers that keep a copy of the tree read the panel's children again.
void announceNewChildren(QWidget *panel)
{
    QAccessibleEvent event(panel, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

} // namespace

void prepareScreenReaderTree()
{
    QAccessible::installFactory(applicationFactory);
}

void offerContentOnlyWithKeyboard(QWidget *panel)
{
    // Installed after the widgets' own factory, so that it is asked first.
    QAccessible::installFactory(panelFactory);
    // Set before the query below, which makes an entry when there is none: without the mark that
    // would be an ordinary one.
    panel->setProperty(kKeyboardGated, true);
    // An entry made before the mark is dropped; the next question makes ours.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(panel);
        made && !dynamic_cast<KeyboardGatedPanel *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));

    QObject::connect(qApp, &QApplication::focusChanged, panel,
                     [panel = QPointer<QWidget>(panel)](QWidget *from, QWidget *to) {
                         // Moving between two widgets inside the panel compares true with true and
                         // announces nothing; only entering or leaving does.
                         if (panel && isInside(panel, from) != isInside(panel, to))
                             announceNewChildren(panel);
                     });
}
