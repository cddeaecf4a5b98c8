/*
 * Runs a small HTTP/1.x server on the loopback address whose replies, including stalls, cut
 * bodies, resets and silence, are chosen by a handler or a queue. One thread accepts connections
 * and gives each its own thread, which reads a request, records it, obtains a ScriptedReply and
 * sends it, until the reply or the client ends the connection. A CONNECT answered with a tunnel
 * reply switches the same connection to TLS, and its loop goes on inside. The mutex guards what
 * the threads share, and stop() wakes every wait before it joins them.
 */
#include "ScriptedServer.h"

#include <QMap>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper limits for one step of sendPayload(): a write from memory, a block asked of a body source,
// and the payload of one chunk.
constexpr qint64 kMemoryWriteBlock = 4 * 1024 * 1024;
constexpr qint64 kSourceReadBlock = 1024 * 1024;
constexpr qint64 kChunkSize = 64 * 1024;
// A client that sends more than this without finishing its header block is disconnected.
constexpr qsizetype kMaxHeaderBlock = 1024 * 1024;
// How long an orderly close waits for the client to close its side, and a reset for the
// bytes before it to leave; both end at once on stop().
constexpr auto kLingerLimit = std::chrono::seconds(5);

// The map is built once, on first use, and only read afterwards, so connection threads can share
// it. A code outside the table gets "Unknown".
QByteArray standardReason(int status)
{
    static const QMap<int, QByteArray> reasons = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    return reasons.value(status, "Unknown");
}

// The first match wins, ignoring case. The pointer leads into the caller's list and is valid only
// while that list is unchanged; null means there is no such header.
const QPair<QByteArray, QByteArray> *findHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return &h;
    }
    return nullptr;
}

// Looks through every header of that name and each comma-separated part, so "Connection:
// keep-alive, Close" contains the token "close".
bool headerHasToken(const HeaderList &headers, const QByteArray &name, const QByteArray &token)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : h.second.split(','))
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

// Drops user information and port: "user@h:81" gives "h". An IPv6 address loses its brackets, so
// "[::1]:81" gives "::1"; without this case the first colon would cut the address apart.
QByteArray stripPort(const QByteArray &authority)
{
    QByteArray host = authority;
    const qsizetype at = host.lastIndexOf('@');
    if (at >= 0)
        host = host.mid(at + 1);
    if (host.startsWith('[')) {
        const qsizetype end = host.indexOf(']');
        return end > 0 ? host.mid(1, end - 1) : host;
    }
    const qsizetype colon = host.indexOf(':');
    return colon >= 0 ? host.left(colon) : host;
}

// Splits an absolute-form target into authority and path; false for origin form.
bool splitAbsolute(const QByteArray &target, QByteArray *authority, QByteArray *path)
{
    const qsizetype scheme = target.indexOf("://");
    // A leading slash means origin form even when the query holds a whole URL with its own "://".
    if (scheme <= 0 || target.startsWith('/'))
        return false;
    const qsizetype start = scheme + 3;
    qsizetype end = target.size();
    // The authority ends at whichever of the three characters comes first, or at the end of the
    // target.
    for (const char c : {'/', '?', '#'}) {
        const qsizetype i = target.indexOf(c, start);
        if (i >= 0 && i < end)
            end = i;
    }
    *authority = target.mid(start, end - start);
    QByteArray rest = target.mid(end);
    const qsizetype hash = rest.indexOf('#');
    if (hash >= 0)
        rest.truncate(hash);
    // The path must begin with a slash: authority "h:81" followed by "?x=1#y" gives the path
    // "/?x=1", with the fragment removed.
    if (rest.isEmpty() || rest.startsWith('?'))
        rest.prepend('/');
    *path = rest;
    return true;
}

struct ByteRange {
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

// None means that the header is ignored and the whole resource is sent; Unsatisfiable leads to
// status 416.
enum class RangeParse { None, Valid, Unsatisfiable };

// One "bytes=" range against a resource of total bytes. Anything else counts as no range.
RangeParse parseRange(const QByteArray &value, qint64 total, ByteRange *range)
{
    const QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes="))
        return RangeParse::None;
    const QByteArray rangeSet = v.mid(6).trimmed();
    // Several ranges would need a multipart reply, so such a header is ignored.
    if (rangeSet.contains(','))
        return RangeParse::None;
    const qsizetype dash = rangeSet.indexOf('-');
    if (dash < 0)
        return RangeParse::None;
    const QByteArray a = rangeSet.left(dash).trimmed();
    const QByteArray b = rangeSet.mid(dash + 1).trimmed();
    bool okA = false;
    bool okB = false;
    // With a total of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is limited to the
    // whole resource, 0 to 999.
    if (a.isEmpty()) { // suffix: the last N bytes
        const qint64 n = b.toLongLong(&okB);
        if (!okB || n < 0)
            return RangeParse::None;
        if (n == 0 || total == 0)
            return RangeParse::Unsatisfiable;
        range->first = std::max<qint64>(0, total - n);
        range->last = total - 1;
        return RangeParse::Valid;
    }
    const qint64 first = a.toLongLong(&okA);
    if (!okA || first < 0)
        return RangeParse::None;
    qint64 last = total - 1;
    // An end beyond the resource is clipped: with a total of 1000, "bytes=900-5000" gives 900 to
    // 999. An end before the start, as in "bytes=5-2", makes the header invalid and it is ignored.
    if (!b.isEmpty()) {
        last = b.toLongLong(&okB);
        if (!okB || last < first)
            return RangeParse::None;
        last = std::min(last, total - 1);
    }
    // With a total of 1000, "bytes=1000-" is refused, since 999 is the last byte. An empty
    // resource refuses every valid range here, because any first position is at least 0.
    if (first >= total)
        return RangeParse::Unsatisfiable;
    range->first = first;
    range->last = last;
    return RangeParse::Valid;
}

} // namespace

// --- RecordedRequest -------------------------------------------------------------------------

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    const auto *h = findHeader(headers, name);
    return h ? h->second : QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return findHeader(headers, name) != nullptr;
}

// Gives the same path whether the request came through a proxy (absolute form) or directly (origin
// form). For CONNECT the result is the target itself, host and port.
QByteArray RecordedRequest::path() const
{
    QByteArray authority;
    QByteArray p;
    if (splitAbsolute(target, &authority, &p))
        return p;
    return target;
}

// An absolute target takes precedence over the Host header. CONNECT names its host in the target.
QByteArray RecordedRequest::host() const
{
    QByteArray authority;
    QByteArray p;
    if (splitAbsolute(target, &authority, &p))
        return stripPort(authority);
    if (method == "CONNECT")
        return stripPort(target);
    return stripPort(header("Host").trimmed());
}

// --- ScriptedReply helpers -------------------------------------------------------------------

ScriptedReply ScriptedReply::ok(QByteArray body, HeaderList headers)
{
    ScriptedReply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

ScriptedReply ScriptedReply::status(int code, QByteArray body, HeaderList headers)
{
    ScriptedReply r;
    r.statusCode = code;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

ScriptedReply ScriptedReply::redirect(int code, QByteArray location)
{
    ScriptedReply r;
    r.statusCode = code;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

ScriptedReply ScriptedReply::proxyAuthRequired(QByteArray challenge)
{
    ScriptedReply r;
    r.statusCode = 407;
    r.headers = {{"Proxy-Authenticate", std::move(challenge)}};
    r.body = "proxy authentication required\n";
    return r;
}

ScriptedReply ScriptedReply::dropConnection(bool reset)
{
    ScriptedReply r;
    r.closeWithoutReply = true;
    r.reset = reset;
    return r;
}

ScriptedReply ScriptedReply::tunnel()
{
    ScriptedReply r;
    r.openTunnel = true;
    return r;
}

ScriptedReply ScriptedReply::fileRange(const QByteArray &content, const RecordedRequest &request,
                                       HeaderList extra)
{
    // The lambda keeps its own QByteArray, so the caller's may go away; the bytes are shared
    // rather than copied.
    return fileRange(
        content.size(), [content](qint64 offset, qint64 len) { return content.mid(offset, len); }, request,
        std::move(extra));
}

// Answers 200 with everything, 206 with one range, or 416. Offsets passed to the finished reply's
// source count from the start of the range, not of the resource.
ScriptedReply ScriptedReply::fileRange(qint64 size, BodySource source, const RecordedRequest &request,
                                       HeaderList extra)
{
    ScriptedReply r;
    ByteRange range;
    const auto *rangeHeader = findHeader(request.headers, "Range");
    const RangeParse parsed = rangeHeader ? parseRange(rangeHeader->second, size, &range) : RangeParse::None;
    // The star stands where the range would be; the size tells the client what it could ask for.
    // This reply has no body.
    if (parsed == RangeParse::Unsatisfiable) {
        r.statusCode = 416;
        r.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)}};
        r.headers += extra;
        return r;
    }
    qint64 first = 0;
    qint64 length = size;
    if (parsed == RangeParse::Valid) {
        first = range.first;
        // Both ends are inclusive: 200-499 is 300 bytes.
        length = range.last - range.first + 1;
        r.statusCode = 206;
        r.headers = {{"Content-Range", "bytes " + QByteArray::number(range.first) + '-'
                                           + QByteArray::number(range.last) + '/'
                                           + QByteArray::number(size)}};
    }
    r.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
    r.headers += extra;
    r.bodySize = length;
    if (first == 0) {
        r.bodySource = std::move(source);
    } else {
        // Shifts the source: for the range 200-499, offset 0 of the reply reads byte 200 of the
        // resource. A body starting at 0 needs no wrapper.
        r.bodySource = [source = std::move(source), first](qint64 offset, qint64 len) {
            return source(first + offset, len);
        };
    }
    return r;
}

// --- Server ----------------------------------------------------------------------------------

struct ScriptedServer::Impl {
    // Owned by the list, or by reapFinished() or stop() once taken out of it. It must outlive its
    // thread, which works on a reference to it.
    struct Connection {
        std::thread thread;
        int fd = -1; // guarded by mutex; -1 once the thread has closed it
        int index = 0;
        // The last thing the thread sets. It is atomic because the thread writes it without the
        // mutex.
        std::atomic<bool> done{false};
        SSL *ssl = nullptr; // once TLS runs on the connection
        QByteArray tunnel;  // the CONNECT target, inside a tunnel
    };

    enum class After { KeepOpen, Closed };

    // Not recursive, so isStopping(), pause() and closeFd(), which lock it, must not be called
    // while it is held.
    mutable std::mutex mutex;
    mutable std::condition_variable changed; // requests recorded, or stopping
    ScriptedHandler handler;
    // Used only while no handler is set: each request takes the front reply, and an empty queue
    // answers 404.
    std::deque<ScriptedReply> queue;
    QList<RecordedRequest> recorded;
    // Also gives the next connection its index. A restart does not set it back, nor does it clear
    // the recorded requests.
    int acceptedCount = 0;
    bool stopping = false;
    std::list<std::unique_ptr<Connection>> connections;

    int listenFd = -1;
    // A byte written here gets the accept thread out of its endless poll.
    int wakePipe[2] = {-1, -1};
    SSL_CTX *tlsContext = nullptr;
    bool tlsDirect = false;
    std::atomic<int> handshakeFailures{0};
    quint16 boundPort = 0;
    std::thread acceptThread;

    bool isStopping() const
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Sleeps ms, or less when the server stops; false when stopping.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex);
        // The predicate looks only at stopping, so the notification sent for a recorded request
        // does not shorten the pause. wait_for returns the predicate's value, hence the negation.
        return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    void closeFd(Connection &c)
    {
        // Closing and setting -1 happen under the mutex, so stop() cannot shut down a descriptor
        // number that has already been given to something else.
        std::lock_guard lock(mutex);
        if (c.ssl) {
            // Freed before the descriptor is closed. SSL_set_fd leaves the descriptor to its
            // caller, so SSL_free does not close it.
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
    }

    // Returns true only when everything has been handed to the system, however many writes that
    // takes; false leaves an unknown part sent, so the connection cannot be used further.
    static bool sendAll(Connection &c, const char *data, qint64 size)
    {
        if (c.ssl) {
            while (size > 0) {
                // SSL_write takes an int, so larger sizes are sent in pieces of at most 1 GiB.
                const int n = SSL_write(c.ssl, data, int(std::min<qint64>(size, 1 << 30)));
                if (n <= 0)
                    return false;
                data += n;
                size -= n;
            }
            return true;
        }
        const int fd = c.fd;
        while (size > 0) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    // Orderly close: FIN, then wait for the client's FIN so that nothing it still sends
    // turns our close into a reset.
    void closeOrderly(Connection &c, bool closeNotify = true)
    {
        // Leaving close_notify out lets a TLS client see a stream that ends without its proper
        // end.
        if (c.ssl && closeNotify)
            SSL_shutdown(c.ssl); // close_notify: the TLS way of saying "that was all"
        ::shutdown(c.fd, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
        char sink[16384];
        while (!isStopping() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{c.fd, POLLIN, 0};
            // The short timeout makes the loop look at the stop flag and the deadline about every
            // 50 ms even when the client sends nothing.
            const int r = ::poll(&p, 1, 50);
            if (r < 0 && errno != EINTR)
                break;
            if (r > 0) {
                const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
                // Ends on the client's FIN or on a real error. Data is read and thrown away,
                // because closing a socket with unread data would send a reset.
                if (n <= 0 && !(n < 0 && errno == EINTR))
                    break;
            }
        }
        closeFd(c);
    }

    // Reset: let what was sent reach the client first, then abort with RST.
    void closeWithReset(Connection &c)
    {
        const auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
        while (!isStopping() && std::chrono::steady_clock::now() < deadline) {
            int pending = 0;
            // Zero pending bytes means that the client's side has acknowledged everything. Without
            // this wait the reset would discard queued data, and a cut would fall earlier than
            // asked.
            if (::ioctl(c.fd, SIOCOUTQ, &pending) != 0 || pending == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Lingering switched on with a time of zero makes close() abort the connection with RST.
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeFd(c);
    }

    // Reads until the peer closes or the server stops, answering nothing.
    void holdSilently(Connection &c)
    {
        char sink[16384];
        while (true) {
            // Blocks without a timeout; stop() ends it by shutting the socket down, which makes
            // recv return 0.
            const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
        }
        closeFd(c);
    }

    // The handler is copied under the lock but called outside it. A slow handler thus does not
    // hold up other connections, and it may call the server's own methods; in return it can run on
    // several threads at once.
    ScriptedReply replyFor(const RecordedRequest &request)
    {
        ScriptedHandler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
            if (!h) {
                if (queue.empty())
                    return ScriptedReply::status(404, "not found\n");
                ScriptedReply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
        }
        return h(request);
    }

    // Sends the payload with the reply's stall and cut; false when the connection broke or
    // the cut was reached (cutHit tells which).
    // Sends the body; when it stops early the connection is closed as the reply asks (a cut
    // with a reset or in order) or, after a send failure, simply closed. False once closed.
    bool sendPayloadOrClose(Connection &c, const ScriptedReply &reply, bool chunked)
    {
        bool cutHit = false;
        // The connection stays open only when the whole payload went out. A failed send, a dry
        // source or a stop during a stall leaves cutHit false and ends in a plain close.
        if (sendPayload(c, reply, chunked, &cutHit))
            return true;
        if (cutHit && reply.reset)
            closeWithReset(c);
        else if (cutHit)
            closeOrderly(c, reply.closeNotify);
        else
            closeFd(c);
        return false;
    }

    // Each round first deals with a stall or cut at the current position, then sends one block
    // clipped so that the next such position is met exactly. With stall and cut both at byte 100,
    // it sends 100 bytes, pauses, then cuts.
    bool sendPayload(Connection &c, const ScriptedReply &reply, bool chunked, bool *cutHit)
    {
        *cutHit = false;
        // For a raw reply the positions count from its first byte, header included, and not from
        // the start of a body.
        const qint64 size = reply.raw.isEmpty() ? reply.payloadSize() : reply.raw.size();
        const QByteArray &memory = reply.raw.isEmpty() ? reply.body : reply.raw;
        const bool fromSource = reply.raw.isEmpty() && bool(reply.bodySource);
        const qint64 cut = reply.cutAfterBodyBytes;
        // A stall without a position was already spent in serve() before the header, so it counts
        // as done here.
        bool stalled = reply.stallMs <= 0 || reply.stallAtBodyByte < 0;
        qint64 pos = 0;
        qint64 chunkLeft = 0; // payload bytes left in the chunk whose header is out

        while (true) {
            if (!stalled && pos == reply.stallAtBodyByte) {
                stalled = true;
                if (!pause(reply.stallMs))
                    return false;
            }
            // Checked before the end of the payload, so a cut exactly at the full size still
            // counts as a cut; a chunked body then lacks its final chunk.
            if (cut >= 0 && pos >= cut) {
                *cutHit = true;
                return false;
            }
            if (pos >= size)
                break;
            // The header promises the chunk's full length even if a cut falls inside it. A body of
            // 100000 bytes has chunks of 65536 ("10000") and 34464 ("86a0"); a cut at 70000 stops
            // 4464 bytes into the second.
            if (chunked && chunkLeft == 0) {
                chunkLeft = std::min(kChunkSize, size - pos);
                const QByteArray head = QByteArray::number(chunkLeft, 16) + "\r\n";
                if (!sendAll(c, head.constData(), head.size()))
                    return false;
            }
            qint64 len = size - pos;
            if (chunked)
                len = std::min(len, chunkLeft);
            if (cut >= 0)
                len = std::min(len, cut - pos);
            // A stall that lies ahead limits the block, otherwise the position would jump over it
            // and the equality test above would miss it.
            if (!stalled && reply.stallAtBodyByte > pos)
                len = std::min(len, reply.stallAtBodyByte - pos);
            if (fromSource) {
                // Asking for limited blocks keeps memory use small however large the body is.
                len = std::min(len, kSourceReadBlock);
                const QByteArray block = reply.bodySource(pos, len);
                // A source that returns more than asked for is clipped, so the body does not
                // exceed its announced length.
                if (block.isEmpty() || !sendAll(c, block.constData(), std::min<qint64>(block.size(), len)))
                    return false;
                if (block.size() < len)
                    return false; // the source ran dry: end the connection there
            } else {
                len = std::min(len, kMemoryWriteBlock);
                if (!sendAll(c, memory.constData() + pos, len))
                    return false;
            }
            pos += len;
            if (chunked) {
                chunkLeft -= len;
                // The line end that closes a chunk goes out only once its payload is complete.
                if (chunkLeft == 0 && !sendAll(c, "\r\n", 2))
                    return false;
            }
        }
        // The zero-length chunk marks the end of the body, so a client can tell a complete reply
        // from a broken one.
        if (chunked && !sendAll(c, "0\r\n\r\n", 5))
            return false;
        return true;
    }

    // Carries out one reply in a fixed order: silence, stall before the answer, drop, header,
    // body, then close or keep. After::Closed means the descriptor is already gone and the caller
    // must stop using the connection.
    After serve(Connection &c, const RecordedRequest &request, const ScriptedReply &reply)
    {
        if (reply.silent) {
            holdSilently(c);
            return After::Closed;
        }
        if (reply.stallMs > 0 && reply.stallAtBodyByte < 0 && !pause(reply.stallMs)) {
            closeFd(c);
            return After::Closed;
        }
        if (reply.closeWithoutReply) {
            if (reply.reset)
                closeWithReset(c);
            else
                closeOrderly(c);
            return After::Closed;
        }

        const bool isRaw = !reply.raw.isEmpty();
        bool chunked = false;
        // HTTP/1.1 keeps a connection open unless told otherwise; HTTP/1.0 closes it unless the
        // client asked for keep-alive.
        bool closeAfter = !reply.keepAlive || headerHasToken(request.headers, "Connection", "close")
                          || (request.version == "HTTP/1.0"
                              && !headerHasToken(request.headers, "Connection", "keep-alive"));
        if (!isRaw) {
            // These statuses have no body by definition, so no length or chunking is announced and
            // no payload is sent.
            const bool bodyless = (reply.statusCode >= 100 && reply.statusCode < 200)
                                  || reply.statusCode == 204 || reply.statusCode == 304;
            chunked = reply.chunked && !bodyless;
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.statusCode) + ' '
                              + (reply.reason.isEmpty() ? standardReason(reply.statusCode) : reply.reason)
                              + "\r\n";
            for (const auto &h : reply.headers)
                head += h.first + ": " + h.second + "\r\n";
            // A Content-Length among the reply's own headers goes out as it stands, so a script
            // can announce a length that differs from the body.
            const bool hasLength = findHeader(reply.headers, "Content-Length") != nullptr;
            if (chunked && !findHeader(reply.headers, "Transfer-Encoding"))
                head += "Transfer-Encoding: chunked\r\n";
            if (!chunked && !hasLength && reply.contentLength && !bodyless)
                head += "Content-Length: " + QByteArray::number(reply.payloadSize()) + "\r\n";
            if (!reply.keepAlive)
                head += "Connection: close\r\n";
            head += "\r\n";
            if (!chunked && !bodyless && !hasLength && !reply.contentLength)
                closeAfter = true; // the close delimits the body
            if (headerHasToken(reply.headers, "Connection", "close"))
                closeAfter = true;

            // A HEAD reply keeps the length headers of the full reply but sends no payload.
            const bool withBody = request.method != "HEAD" && !bodyless;
            // Small in-memory bodies go out with the header block in one write.
            if (withBody && !reply.bodySource && !chunked && reply.cutAfterBodyBytes < 0
                && reply.stallAtBodyByte < 0 && reply.body.size() <= 256 * 1024) {
                head += reply.body;
                if (!sendAll(c, head.constData(), head.size())) {
                    closeFd(c);
                    return After::Closed;
                }
            } else {
                if (!sendAll(c, head.constData(), head.size())) {
                    closeFd(c);
                    return After::Closed;
                }
                if (withBody) {
                    if (!sendPayloadOrClose(c, reply, chunked))
                        return After::Closed;
                } else if (reply.cutAfterBodyBytes >= 0) {
                    // Without a body there is no position to reach, so a requested cut takes place
                    // right after the header.
                    reply.reset ? closeWithReset(c) : closeOrderly(c);
                    return After::Closed;
                }
            }
        } else {
            if (!sendPayloadOrClose(c, reply, false))
                return After::Closed;
        }

        // Applies to a reply that was sent in full: the reset then follows the complete body.
        if (reply.reset) {
            closeWithReset(c);
            return After::Closed;
        }
        if (closeAfter) {
            closeOrderly(c, reply.closeNotify);
            return After::Closed;
        }
        return After::KeepOpen;
    }

    // Parses one request from the front of buffer; false while the header block is incomplete.
    static bool takeRequestHead(QByteArray &buffer, RecordedRequest *request, qint64 *bodyLength)
    {
        // Accepts a blank line made of bare line feeds as well as CRLF, whichever comes first in
        // the buffer.
        qsizetype end = buffer.indexOf("\r\n\r\n");
        qsizetype endLen = 4;
        const qsizetype bare = buffer.indexOf("\n\n");
        if (bare >= 0 && (end < 0 || bare < end)) {
            end = bare;
            endLen = 2;
        }
        if (end < 0)
            return false;
        request->raw = buffer.left(end + endLen);
        // Only the header block is removed. What follows, a body or the next pipelined request,
        // stays for the caller.
        buffer.remove(0, end + endLen);

        QList<QByteArray> lines = request->raw.split('\n');
        for (QByteArray &line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        // value() gives an empty string for a missing part, so a malformed request line yields
        // empty fields instead of reading out of bounds.
        const QList<QByteArray> parts = lines.value(0).split(' ');
        request->method = parts.value(0);
        request->target = parts.value(1);
        request->version = parts.value(2);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            // Lines without a name before the colon are skipped here but remain visible in raw.
            if (colon <= 0)
                continue;
            request->headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
        }
        *bodyLength = 0;
        if (const auto *h = findHeader(request->headers, "Content-Length")) {
            bool ok = false;
            const qint64 n = h->second.trimmed().toLongLong(&ok);
            // A missing, negative or unreadable length leaves bodyLength at 0, and the request
            // counts as having no body.
            if (ok && n > 0)
                *bodyLength = n;
        }
        return true;
    }

    // Fills buffer with at least one more byte; false on EOF, error or stop.
    static bool readMore(Connection &c, QByteArray &buffer)
    {
        char block[65536];
        if (c.ssl) {
            const int n = SSL_read(c.ssl, block, sizeof block);
            // An orderly end of TLS, an error and a shutdown by stop() all end the connection in
            // the same way.
            if (n <= 0)
                return false;
            buffer.append(block, n);
            return true;
        }
        while (true) {
            const ssize_t n = ::recv(c.fd, block, sizeof block, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffer.append(block, n);
            return true;
        }
    }

    // Server side of a TLS handshake on the connection; false when it failed.
    bool startTls(Connection &c)
    {
        SSL *ssl = tlsContext ? SSL_new(tlsContext) : nullptr;
        // SSL_accept blocks until the handshake is over. On failure c.ssl stays null and the
        // descriptor stays open; the caller closes it. SSL_free accepts null, which covers a
        // server without a context.
        if (!ssl || SSL_set_fd(ssl, c.fd) != 1 || SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // OpenSSL's error queue belongs to the thread; old entries could confuse later calls
            // on it.
            ERR_clear_error();
            ++handshakeFailures;
            return false;
        }
        // Set only after the handshake succeeded, so a non-null ssl means that all further traffic
        // goes through TLS.
        std::lock_guard lock(mutex);
        c.ssl = ssl;
        return true;
    }

    // The body of a connection's thread. The buffer lives across requests, because one read can
    // bring the end of one request and the start of the next. On each way out the descriptor is
    // closed first and done is set last.
    void runConnection(Connection &c)
    {
        // A write to a closed TLS connection raises SIGPIPE in this thread (OpenSSL writes
        // with write()); blocked here, it only makes the write fail.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (tlsDirect && !startTls(c)) {
            closeFd(c);
            c.done = true;
            return;
        }
        QByteArray buffer;
        while (true) {
            RecordedRequest request;
            qint64 bodyLength = 0;
            bool ok = true;
            while (!takeRequestHead(buffer, &request, &bodyLength)) {
                // The size limit applies only while the header block is incomplete; a body may be
                // larger.
                if (buffer.size() > kMaxHeaderBlock || !readMore(c, buffer)) {
                    ok = false;
                    break;
                }
            }
            while (ok && buffer.size() < bodyLength)
                ok = readMore(c, buffer);
            if (!ok)
                break;
            request.body = buffer.left(bodyLength);
            buffer.remove(0, bodyLength);
            request.connectionIndex = c.index;
            request.tls = c.ssl != nullptr;
            request.tunnel = c.tunnel;
            {
                std::lock_guard lock(mutex);
                // Recorded before the reply is made, so a test that has received an answer finds
                // its request in the list.
                recorded.append(request);
            }
            changed.notify_all();
            const ScriptedReply reply = replyFor(request);
            if (reply.openTunnel) {
                // The client waits for our answer before it sends anything into the tunnel.
                static const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
                buffer.clear();
                // A connection that already runs TLS cannot open another tunnel and is closed. The
                // size minus one leaves out the string's terminating zero. Without a certificate
                // startTls() fails, after the 200 has gone out.
                if (c.ssl || !sendAll(c, established, qint64(sizeof established - 1)) || !startTls(c))
                    break;
                c.tunnel = request.target;
                // The next request is read from inside the tunnel, by the same loop and on the
                // same connection index.
                continue;
            }
            if (serve(c, request, reply) == After::Closed)
                break;
        }
        closeFd(c);
        c.done = true;
    }

    // Takes finished connections out under the lock and joins them outside it. Called for each new
    // connection, it keeps a long run from collecting ended threads.
    void reapFinished()
    {
        std::list<std::unique_ptr<Connection>> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    finished.push_back(std::move(*it));
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &c : finished)
            c->thread.join();
    }

    void runAccept()
    {
        while (true) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the listening socket, so a stop wins over a waiting client.
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Header and body can be separate small writes; without TCP_NODELAY the later one
            // could be held back until the client acknowledges the first.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Must run before the lock below is taken, as it locks the same mutex.
            reapFinished();
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->index = acceptedCount++;
            // The list holds pointers, so this address stays valid while other entries come and
            // go.
            Connection *raw = c.get();
            connections.push_back(std::move(c));
            raw->thread = std::thread([this, raw] { runConnection(*raw); });
        }
    }
};

ScriptedServer::ScriptedServer() : d(std::make_unique<Impl>())
{
}

ScriptedServer::~ScriptedServer()
{
    // The threads use the TLS context, so they are joined before it is freed.
    stop();
    SSL_CTX_free(d->tlsContext);
}

// Call it before start(), since connection threads read the context without a lock. The new
// context replaces the old one only if everything fits; on failure the earlier setting stays in
// force.
bool ScriptedServer::setTls(const QByteArray &certificateChainPem, const QByteArray &keyPem, bool direct)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx != nullptr;
    if (ok) {
        // The chain: our certificate first, then whatever helps the client build its path.
        BIO *bio = BIO_new_mem_buf(certificateChainPem.constData(), int(certificateChainPem.size()));
        X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
        // The context holds its own reference to the leaf, so ours is released in either case; the
        // same goes for the key below.
        X509_free(leaf);
        while (ok) {
            X509 *extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            // Reading past the last certificate returns null and leaves an error in OpenSSL's
            // queue, which is why the queue is cleared further down.
            if (!extra)
                break;
            if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) { // takes it on success
                X509_free(extra);
                ok = false;
            }
        }
        BIO_free(bio);
        BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        EVP_PKEY *key = ok ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
        // The last check makes sure that the key belongs to the certificate.
        ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
        BIO_free(keyBio);
    }
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return false;
    }
    SSL_CTX_free(d->tlsContext);
    d->tlsContext = ctx;
    d->tlsDirect = direct;
    return true;
}

int ScriptedServer::tlsHandshakeFailures() const
{
    return d->handshakeFailures;
}

bool ScriptedServer::start(quint16 port)
{
    // Makes a second start() a restart. On a server that is not running it does nothing.
    stop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback only, so other computers cannot reach the server.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0
        || ::pipe2(d->wakePipe, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    d->listenFd = fd;
    d->boundPort = ntohs(addr.sin_port);
    {
        std::lock_guard lock(d->mutex);
        // Cleared before the accept thread starts; otherwise that thread would turn away its first
        // client and end.
        d->stopping = false;
    }
    d->acceptThread = std::thread([this] { d->runAccept(); });
    return true;
}

void ScriptedServer::stop()
{
    // The listening descriptor doubles as the running flag, so repeated calls and the destructor's
    // call are harmless.
    if (d->listenFd < 0)
        return;
    {
        std::lock_guard lock(d->mutex);
        // Set under the mutex, so a thread about to wait in pause() either sees the flag or
        // receives the notification.
        d->stopping = true;
    }
    d->changed.notify_all();
    const char wake = 1;
    [[maybe_unused]] const ssize_t w = ::write(d->wakePipe[1], &wake, 1);
    // Once the accept thread has ended no connection can be added, so the list taken below is
    // complete.
    d->acceptThread.join();
    ::close(d->listenFd);
    ::close(d->wakePipe[0]);
    ::close(d->wakePipe[1]);
    d->listenFd = -1;
    d->wakePipe[0] = d->wakePipe[1] = -1;

    std::list<std::unique_ptr<Impl::Connection>> all;
    {
        std::lock_guard lock(d->mutex);
        for (auto &c : d->connections) {
            // Shutting the sockets down wakes threads blocked in reading or sending. The
            // descriptors themselves are closed by their own threads.
            if (c->fd >= 0)
                ::shutdown(c->fd, SHUT_RDWR);
        }
        all.swap(d->connections);
    }
    // Joined without the mutex, because the threads need it in closeFd() to finish.
    for (auto &c : all)
        c->thread.join();
}

quint16 ScriptedServer::port() const
{
    // Valid after a successful start(); it keeps the last number after stop().
    return d->boundPort;
}

QString ScriptedServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(d->tlsDirect ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(d->boundPort);
}

void ScriptedServer::setHandler(ScriptedHandler handler)
{
    // Takes effect from the next request on; a call already running goes on with its own copy of
    // the old handler.
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

void ScriptedServer::enqueue(ScriptedReply reply)
{
    std::lock_guard lock(d->mutex);
    d->queue.push_back(std::move(reply));
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(d->mutex);
    // Returns a copy, so the caller can go through it while new requests arrive.
    return d->recorded;
}

void ScriptedServer::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->recorded.clear();
}

int ScriptedServer::connectionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->acceptedCount;
}

bool ScriptedServer::waitForRequests(int count, int timeoutMs) const
{
    std::unique_lock lock(d->mutex);
    // Counts everything recorded since the last clearRequests(), so requests that came before the
    // call count too. False means the time ran out first; stopping the server does not end the
    // wait early.
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this, count] { return d->recorded.size() >= count; });
}
