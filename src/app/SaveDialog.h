#pragma once

#include <QFileDialog>
#include <QString>

#include <functional>

// The save dialog. It asks before replacing an existing file, except for a file that the
// window will offer to continue: that question comes after the dialog, with its own choices,
// and asking "replace?" first would make the user agree to lose what the file holds.
class SaveDialog final : public QFileDialog {
    Q_OBJECT

public:
    SaveDialog(QWidget *parent, const QString &caption);

    // True for a file the window will offer to continue.
    std::function<bool(const QString &path)> offersToContinue;
    // The dialog was last closed on a file that it did not ask about because of that.
    bool skippedReplaceQuestion() const { return m_skipped; }

public slots:
    void accept() override;

private:
    bool m_skipped = false;
};
