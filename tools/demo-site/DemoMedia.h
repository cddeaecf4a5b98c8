#pragma once

#include <QByteArray>
#include <QString>

// A file the site serves, read whole into memory (the demo media are a few megabytes).
struct DemoFile {
    QString path;
    QByteArray content;
};

// Where the build puts a generated media file: ../share/tavu-demo-site/<name> beside the
// executable's folder, or the executable's own folder. Empty when neither holds it.
QString findDemoMedia(const QString &fileName);

// Reads path whole; on failure returns false and says why in error.
bool loadDemoFile(const QString &path, DemoFile *file, QString *error);
