#include "cli/Console.h"

#include <cerrno>
#include <unistd.h>

namespace {

// All of bytes, or as much as the descriptor takes: a closed reader loses the rest.
void writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

} // namespace

StandardConsole::StandardConsole() : m_terminal(::isatty(STDERR_FILENO) == 1)
{
}

void StandardConsole::error(const QString &text)
{
    writeAll(STDERR_FILENO, text.toUtf8());
}

void StandardConsole::output(const QString &line)
{
    writeAll(STDOUT_FILENO, line.toUtf8() + '\n');
}
