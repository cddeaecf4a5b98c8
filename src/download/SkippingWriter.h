#pragma once

#include <QIODevice>

class FlvWalker;

// Write-only, sequential front for an output device: lets the first `skip` bytes of what is
// written pass without storing them, appends the rest to the target, and refuses every
// write (so the transfer feeding it fails) once it is blocked or the stop flag is set.
class SkippingWriter final : public QIODevice {
    Q_OBJECT
public:
    explicit SkippingWriter(QIODevice &target, const bool *stopFlag = nullptr, QObject *parent = nullptr);

    // Starts a new body: `skip` bytes to let pass, nothing stored yet, not blocked.
    void restart(qint64 skip);
    void setBlocked(bool blocked);
    // Is fed every byte as it reaches the target.
    void setWalker(FlvWalker *walker) { m_walker = walker; }
    // The target's bytes are to be replaced: they are cut just before the first byte is stored,
    // so that answers that never bring one leave them as they were.
    void replaceOnFirstStore() { m_replacePending = true; }
    bool replacePending() const { return m_replacePending; }

    qint64 stored() const { return m_stored; } // bytes of this body in the target
    // The target refused bytes of this body; noSpace() when it said its disk is full.
    bool storeFailed() const { return m_storeFailed; }
    bool noSpace() const { return m_noSpace; }

    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool cutTarget();

    QIODevice &m_target;
    const bool *m_stopFlag;
    FlvWalker *m_walker = nullptr;
    qint64 m_skip = 0;
    qint64 m_stored = 0;
    bool m_blocked = false;
    bool m_storeFailed = false;
    bool m_noSpace = false;
    bool m_replacePending = false;
};
