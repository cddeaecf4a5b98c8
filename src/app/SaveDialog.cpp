/*
 * Accepts a chosen file, switching the overwrite question off for just that one call when the file
 * exists and offersToContinue claims it.
 */
#include "app/SaveDialog.h"

#include <QFileInfo>

SaveDialog::SaveDialog(QWidget *parent, const QString &caption) : QFileDialog(parent, caption)
{
}

void SaveDialog::accept()
{
    m_skipped = false;
    const QString path = selectedFiles().value(0);
    const bool skip = offersToContinue && !path.isEmpty() && !testOption(DontConfirmOverwrite)
                      && QFileInfo(path).isFile() && offersToContinue(path);
    if (!skip) {
        QFileDialog::accept();
        return;
    }
    // QFileDialog's own accept does everything else (the chosen file, the signals).
    setOption(DontConfirmOverwrite, true);
    QFileDialog::accept();
    setOption(DontConfirmOverwrite, false);
    // Stays false when the base accept did not close the dialog.
    m_skipped = result() == QDialog::Accepted;
}
