/*
 * Every read goes through readSome(), which hands out leftover bytes before it touches the socket.
 * The longer reads repeat it and take "Open, but nothing added" as the sign of a timeout.
 * readResponse() alone puts bytes into m_pending: those beyond the response it returns, or all it
 * has when it fails. The static helpers work on the returned bytes and need no connection.
 */
#include "RawClient.h"

#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A failed connection leaves m_fd at -1, which isConnected() reports; check that before sending or
// reading.
RawClient::RawClient(quint16 port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawClient::send(const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t n = ::send(m_fd, data.constData() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

RawClient::End RawClient::readSome(QByteArray *into, int timeoutMs)
{
    // The socket is not looked at here, so a close behind these bytes shows up on the next call.
    if (!m_pending.isEmpty()) {
        into->append(m_pending);
        m_pending.clear();
        return End::Open;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) == 0)
        return End::Open;
    char block[65536];
    ssize_t n;
    do {
        n = ::recv(m_fd, block, sizeof block, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        into->append(block, n);
        return End::Open;
    }
    if (n == 0)
        return End::Eof;
    // A reset gets its own result, so that a test can tell an aborted connection from an orderly
    // close.
    return errno == ECONNRESET ? End::Reset : End::Error;
}

// The timeout applies to each read, not to the whole, so a slow but steady peer can keep this
// going longer.
RawClient::End RawClient::readToEnd(QByteArray *into, int timeoutMs)
{
    while (true) {
        const qsizetype before = into->size();
        const End end = readSome(into, timeoutMs);
        if (end != End::Open)
            return end;
        if (into->size() == before)
            return End::Open;
    }
}

// It may read more than n bytes, and what did arrive stays in into even on failure.
bool RawClient::readAtLeast(QByteArray *into, qsizetype n, int timeoutMs)
{
    while (into->size() < n) {
        const qsizetype before = into->size();
        if (readSome(into, timeoutMs) != End::Open || into->size() == before)
            return false;
    }
    return true;
}

QByteArray RawClient::readResponse(int timeoutMs)
{
    QByteArray buf;
    // Taking the leftovers out first keeps readSome() from appending them a second time.
    buf.swap(m_pending);
    while (!buf.contains("\r\n\r\n")) {
        const qsizetype before = buf.size();
        if (readSome(&buf, timeoutMs) != End::Open || buf.size() == before) {
            // Puts the partial response back, so that a later read can still see it.
            m_pending = buf;
            return {};
        }
    }
    const qsizetype headEnd = buf.indexOf("\r\n\r\n") + 4;
    // A missing header reads as an empty value and so as length 0.
    const qint64 length = headerValue(buf.left(headEnd), "Content-Length").toLongLong();
    if (!readAtLeast(&buf, headEnd + length, timeoutMs)) {
        m_pending = buf;
        return {};
    }
    // With a 80-byte head, length 10 and 120 bytes read, 90 are returned and 30 wait for the next
    // read.
    m_pending = buf.mid(headEnd + length);
    return buf.left(headEnd + length);
}

int RawClient::statusCode(const QByteArray &response)
{
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> parts = response.left(response.indexOf("\r\n")).split(' ');
    // A first line without a second word, or with one that is no number, gives 0.
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

QByteArray RawClient::headerValue(const QByteArray &response, const QByteArray &name)
{
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = response.left(headEnd < 0 ? response.size() : headEnd).split('\n');
    // Starts after the status line. The first match wins, and trimming removes the carriage return
    // that splitting at newlines leaves.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray RawClient::body(const QByteArray &response)
{
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : response.mid(headEnd + 4);
}
