#pragma once

#include <QByteArray>

// A blocking HTTP test client on a plain socket: sends bytes as given, sees exactly what the
// peer put on the wire, and tells an orderly close from a reset. For checking servers, never
// for checking the program's own HTTP client.
class RawClient final {
public:
    enum class End { Open, Eof, Reset, Error };

    explicit RawClient(quint16 port); // connects to 127.0.0.1:port
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool isConnected() const { return m_fd >= 0; }
    bool send(const QByteArray &data);

    // One read of whatever is there (bytes left over by readResponse() first); Open when
    // nothing arrived within timeoutMs.
    End readSome(QByteArray *into, int timeoutMs);
    // Reads until the connection ends, or until nothing arrives for timeoutMs (Open).
    End readToEnd(QByteArray *into, int timeoutMs = 10000);
    // Reads until into holds at least n bytes; false if the connection ended or went quiet.
    bool readAtLeast(QByteArray *into, qsizetype n, int timeoutMs = 10000);
    // One response framed by Content-Length (none: no body); empty on failure. Bytes after it
    // are kept for the next read.
    QByteArray readResponse(int timeoutMs = 10000);

    // Parts of a response as readResponse() or readToEnd() gave it.
    static int statusCode(const QByteArray &response);
    static QByteArray headerValue(const QByteArray &response, const QByteArray &name);
    static QByteArray body(const QByteArray &response);

private:
    int m_fd = -1;
    QByteArray m_pending;
};
