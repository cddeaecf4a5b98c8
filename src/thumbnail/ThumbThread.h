#pragma once

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QThread>

// Fetches one video thumbnail on a thread of its own and shows it in a picture label.
// Fire and forget: nobody waits for it, it deletes itself when started through
// startThumbThread, and every failure leaves the label as it was.
class TThumbThread final : public QThread {
    Q_OBJECT

public:
    QString URL; // set before start(), only read afterwards

    // iniPath: the settings file whose proxy the fetch uses, read when the thread starts.
    // target: the label that receives the picture, if it still exists when the picture arrives.
    TThumbThread(QString iniPath, QPointer<QLabel> target);
    ~TThumbThread() override;

signals:
    // Emitted on the worker thread with the decoded picture.
    void thumbnailReady(const QImage &picture, QPrivateSignal);

protected:
    void run() override;

private:
    QString m_iniPath;
};

// Creates a self-deleting TThumbThread for url and starts it; returns at once.
void startThumbThread(const QString &url, const QString &iniPath, QLabel *image1);
