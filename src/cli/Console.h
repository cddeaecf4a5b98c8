#pragma once

#include <QString>

// Where the command line writes: messages and the progress line to standard error, the saved
// files' paths to standard output. A test puts a recorder in its place.
class Console {
public:
    virtual ~Console() = default;
    // Standard error is a terminal: a line can be redrawn in place.
    virtual bool isTerminal() const = 0;
    // Text on standard error, exactly as given (no line end added).
    virtual void error(const QString &text) = 0;
    // One line on standard output.
    virtual void output(const QString &line) = 0;
};

// The process's own standard error and output, written through at once.
class StandardConsole final : public Console {
public:
    StandardConsole();
    bool isTerminal() const override { return m_terminal; }
    void error(const QString &text) override;
    void output(const QString &line) override;

private:
    bool m_terminal = false;
};
