#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Another program on the desktop that hands a text over when its window is pressed: it copies
// it to the clipboard and holds it while it runs, or drags it as a link, keeping its window or
// letting it go once the drag has begun (tavu-text-source, built beside the tests). Stopped by
// the destructor.
class TextSource final {
public:
    enum class Way { Copy, Drag, DragAway };

    TextSource() = default;
    ~TextSource() { stop(); }
    TextSource(const TextSource &) = delete;
    TextSource &operator=(const TextSource &) = delete;

    static inline const QString kTitle = QStringLiteral("tavu-text-source");

    bool start(Way way, const QString &text, const QProcessEnvironment &env, QString *error);
    void stop();
    qint64 pid() const { return m_process.processId(); }
    // Whether it has printed line ("copied", "accepted", "dropped", ...).
    bool said(const QByteArray &line) { return ('\n' + output()).contains('\n' + line + '\n'); }
    // What it printed (with WAYLAND_DEBUG=client, its protocol log too).
    QByteArray output();

private:
    QProcess m_process;
    QByteArray m_output;
};
