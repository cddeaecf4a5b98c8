#include "net/CurlTransfer.h"

#include "net/AntiFreeze.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// The largest read of the connection: a fast line fills it at every read, so a larger one
// means fewer system calls and wake-ups per byte.
constexpr long kReadBufferSize = 128 * 1024;
// libcurl hands a read to the write callback in pieces of at most 16 KiB; they are put
// together again (within one step of the transfer), so that the caller gets a read as one
// block: one write and one progress notification instead of eight.
constexpr size_t kBlockSize = size_t(kReadBufferSize);
// Field lines of one answer's header block. libcurl 8 fails a transfer of more than 5000
// header lines, libcurl 7 takes any number within its 300 KB; a limit well below both makes
// a flood of lines (of cookies, mostly) fail the same with either.
constexpr int kMaxHeaderLines = 1000;

// Where a TLS context created for one of our transfers points back to it.
int transferIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool containsLineStartingWith(const char *data, size_t size, const QByteArray &name)
{
    const QByteArray block = QByteArray::fromRawData(data, qsizetype(size));
    qsizetype pos = 0;
    while (pos < block.size()) {
        if (block.size() - pos >= name.size()
            && qstrnicmp(block.constData() + pos, name.constData(), name.size()) == 0)
            return true;
        const qsizetype next = block.indexOf('\n', pos);
        if (next < 0)
            break;
        pos = next + 1;
    }
    return false;
}

} // namespace

CurlTransfer::CurlTransfer()
{
    initCurlOnce();
    // Cookies only: the client is used on one thread, so the share needs no locks.
    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    createMulti();
    renewHandle();
}

void CurlTransfer::renewHandle()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
    m_easy = curl_easy_init();
    curl_easy_setopt(m_easy, CURLOPT_SHARE, m_share);
    // In-memory cookie engine on the shared store: no file is read, none is ever written.
    curl_easy_setopt(m_easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, kReadBufferSize);
    // The debug hook is how we see a request leave (for the pump after sending, the
    // read limit and counting answered proxy challenges) and raw bytes arrive.
    curl_easy_setopt(m_easy, CURLOPT_DEBUGFUNCTION, &CurlTransfer::debugCallback);
    curl_easy_setopt(m_easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_VERBOSE, 1L);
    // libcurl reports a TLS connection closed with and without close_notify alike; OpenSSL
    // tells us which, through the context libcurl makes for each connection.
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, &CurlTransfer::sslContextCallback);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, this);
}

CURLcode CurlTransfer::sslContextCallback(CURL *, void *sslContext, void *self)
{
    auto *context = static_cast<SSL_CTX *>(sslContext);
    SSL_CTX_set_ex_data(context, transferIndex(), self);
    SSL_CTX_set_info_callback(context, &CurlTransfer::sslInfoCallback);
    return CURLE_OK;
}

void CurlTransfer::sslInfoCallback(const SSL *ssl, int where, int value)
{
    // The alert read from the peer, not the one libcurl sends when it closes.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
        return;
    if (auto *self = static_cast<CurlTransfer *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex())))
        self->m_end.closeNotify = true;
}

CurlTransfer::~CurlTransfer()
{
    curl_easy_cleanup(m_easy);
    curl_multi_cleanup(m_multi);
    curl_share_cleanup(m_share);
}

void CurlTransfer::createMulti()
{
    m_multi = curl_multi_init();
    // One connection at most: a request to another host or proxy closes the previous one
    // before it connects.
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
}

void CurlTransfer::closeConnections()
{
    curl_multi_cleanup(m_multi);
    createMulti();
}

void CurlTransfer::requestStop()
{
    m_stop = true;
    curl_multi_wakeup(m_multi);
}

TransferEnd CurlTransfer::run(int readTimeoutMs, AntiFreeze &antiFreeze, const TransferHooks &hooks)
{
    beginRun(hooks);
    const CURLMcode added = curl_multi_add_handle(m_multi, m_easy);
    if (added != CURLM_OK) {
        m_end.code = CURLE_FAILED_INIT;
        m_end.error = curl_multi_strerror(added);
        m_hooks = nullptr;
        return m_end;
    }

    IdleTime time;
    for (;;) {
        if (performStep(time) || stopped() || timedOut(readTimeoutMs, time))
            break;
        const bool connecting = !m_end.requestSent;
        antiFreeze.pumpIfDue(m_sentNow, m_bytesIn, connecting);
        if (stopped())
            break;
        waitForActivity(readTimeoutMs, connecting, antiFreeze, time);
    }
    return finishRun();
}

void CurlTransfer::beginRun(const TransferHooks &hooks)
{
    m_hooks = &hooks;
    m_end = TransferEnd{};
    m_inHeaders = false;
    m_deliver = false;
    m_status = 0;
    m_headers.clear();
    m_headerLines = 0;
    m_connectSent = false;
    m_skipBlock = false;
    m_block.clear();
    m_block.reserve(kBlockSize);
    m_errorBuffer[0] = 0;
}

bool CurlTransfer::performStep(IdleTime &time)
{
    m_bytesIn = false;
    m_sentNow = false;
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m_multi, &running);
    // What this step read reaches the caller before anything else happens: the end of
    // the transfer, a stop, a pump.
    if (!handOnBlock()) {
        m_end.code = CURLE_WRITE_ERROR;
        m_end.aborted = true;
        return true;
    }
    if (mc != CURLM_OK) {
        m_end.code = CURLE_RECV_ERROR;
        m_end.error = curl_multi_strerror(mc);
        return true;
    }
    if (m_bytesIn || m_sentNow || !m_end.requestSent)
        time.idle = {};
    else
        time.idle += time.lastWait;
    return transferDone();
}

bool CurlTransfer::transferDone()
{
    bool done = false;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
            m_end.code = msg->data.result;
            done = true;
        }
    }
    return done;
}

bool CurlTransfer::stopped()
{
    if (!m_stop)
        return false;
    m_end.stop = TransferEnd::Stop::Disconnected;
    return true;
}

bool CurlTransfer::timedOut(int readTimeoutMs, const IdleTime &time)
{
    if (readTimeoutMs > 0 && m_end.requestSent && time.idle >= std::chrono::milliseconds(readTimeoutMs)) {
        m_end.stop = TransferEnd::Stop::Timeout;
        return true;
    }
    return false;
}

void CurlTransfer::waitForActivity(int readTimeoutMs, bool connecting, AntiFreeze &antiFreeze, IdleTime &time)
{
    auto slice = std::chrono::milliseconds(antiFreeze.waitMs(connecting));
    if (readTimeoutMs > 0 && m_end.requestSent) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::milliseconds(readTimeoutMs) - time.idle);
        slice = std::clamp(rest, std::chrono::milliseconds(1), slice);
    }
    // The thread's own event sources end the wait too: input never waits for a slice.
    m_waitFds.clear();
    for (const WakeDescriptor &d : antiFreeze.wakeDescriptors())
        m_waitFds.push_back(curl_waitfd{d.fd, d.events, 0});
    const auto before = IdleTime::Clock::now();
    curl_multi_poll(m_multi, m_waitFds.data(), unsigned(m_waitFds.size()), int(slice.count()), nullptr);
    for (const curl_waitfd &w : m_waitFds) {
        if (w.revents) {
            antiFreeze.eventsWaiting();
            break;
        }
    }
    time.lastWait = IdleTime::Clock::now() - before;
}

TransferEnd CurlTransfer::finishRun()
{
    // Removing a transfer that has not finished closes its connection.
    curl_multi_remove_handle(m_multi, m_easy);
    m_hooks = nullptr;
    if (m_end.error.isEmpty())
        m_end.error = m_errorBuffer[0] ? QByteArray(m_errorBuffer)
                                       : QByteArray(curl_easy_strerror(m_end.code));
    return m_end;
}

size_t CurlTransfer::headerCallback(char *data, size_t size, size_t count, void *self)
{
    return static_cast<CurlTransfer *>(self)->onHeaderLine(data, size * count);
}

size_t CurlTransfer::writeCallback(char *data, size_t size, size_t count, void *self)
{
    return static_cast<CurlTransfer *>(self)->onBody(data, size * count);
}

int CurlTransfer::debugCallback(CURL *, curl_infotype type, char *data, size_t size, void *self)
{
    static_cast<CurlTransfer *>(self)->onDebug(type, data, size);
    return 0;
}

void CurlTransfer::onDebug(curl_infotype type, const char *data, size_t size)
{
    switch (type) {
    case CURLINFO_HEADER_OUT: {
        // A CONNECT is still part of connecting: the tunnel and TLS come before our request.
        m_connectSent = size >= 8 && std::memcmp(data, "CONNECT ", 8) == 0;
        if (!m_connectSent) {
            m_end.requestSent = true;
            m_sentNow = true;
        }
        const bool proxyAuth = containsLineStartingWith(data, size, "Proxy-Authorization:");
        if (proxyAuth)
            ++m_end.proxyAuthRequests;
        if (m_hooks->requestSent)
            m_hooks->requestSent(proxyAuth);
        break;
    }
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
        m_bytesIn = true;
        break;
    default:
        break;
    }
}

size_t CurlTransfer::onHeaderLine(const char *data, size_t size)
{
    QByteArray line(data, qsizetype(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);

    const int status = HttpWire::statusOfLine(line);
    if (!countHeaderLine(status))
        return abortTransfer();
    if (skipsTunnelAnswer(status, line))
        return size;
    if (status >= 0)
        return startAnswer(status) ? size : abortTransfer();
    if (!m_inHeaders)
        return size; // trailers of a chunked body
    if (!line.isEmpty()) {
        addFieldLine(line);
        return size;
    }
    return endHeaderBlock() ? size : abortTransfer();
}

size_t CurlTransfer::abortTransfer()
{
    m_end.aborted = true;
    return 0;
}

bool CurlTransfer::countHeaderLine(int status)
{
    if (status >= 0)
        m_headerLines = 0;
    else if (m_inHeaders || m_skipBlock)
        return ++m_headerLines <= kMaxHeaderLines;
    return true;
}

bool CurlTransfer::skipsTunnelAnswer(int status, const QByteArray &line)
{
    if (status >= 0 && m_connectSent && status >= 200 && status <= 299) {
        // The proxy opened the tunnel: its answer says nothing about the target.
        m_skipBlock = true;
        m_inHeaders = false;
        return true;
    }
    if (m_skipBlock) {
        if (line.isEmpty())
            m_skipBlock = false;
        return true;
    }
    return false;
}

bool CurlTransfer::startAnswer(int status)
{
    if (!handOnBlock())
        return false;
    m_inHeaders = true;
    m_deliver = false;
    m_status = status;
    m_headers.clear();
    if (status != 100 && m_hooks->statusLine) {
        try {
            m_hooks->statusLine(status);
        } catch (...) {
            return false;
        }
    }
    return true;
}

void CurlTransfer::addFieldLine(const QByteArray &line)
{
    if ((line.startsWith(' ') || line.startsWith('\t')) && !m_headers.isEmpty()) {
        m_headers.last().second += ' ' + line.trimmed();
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            m_headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
}

bool CurlTransfer::endHeaderBlock()
{
    m_inHeaders = false;
    if (m_status == 100)
        return true; // libcurl goes on to the real answer
    m_end.answered = true;
    m_end.tunnelRefused = m_connectSent;
    m_end.status = m_status;
    m_end.headers = m_headers;
    HeaderVerdict verdict = HeaderVerdict::Discard;
    try {
        verdict = m_hooks->headersDone(m_status, m_headers);
    } catch (...) {
        verdict = HeaderVerdict::Abort;
    }
    if (verdict == HeaderVerdict::Abort)
        return false;
    m_deliver = verdict == HeaderVerdict::Deliver;
    return true;
}

size_t CurlTransfer::onBody(const char *data, size_t size)
{
    if (!m_deliver)
        return size;
    bool ok = true;
    if (m_block.size() + size > kBlockSize)
        ok = handOnBlock();
    if (ok && size >= kBlockSize)
        ok = deliver(data, size);
    else if (ok)
        m_block.insert(m_block.end(), data, data + size);
    if (!ok) {
        m_end.aborted = true;
        return 0;
    }
    return size;
}

bool CurlTransfer::handOnBlock()
{
    if (m_block.empty())
        return true;
    const bool ok = deliver(m_block.data(), m_block.size());
    m_block.clear();
    return ok;
}

bool CurlTransfer::deliver(const char *data, size_t size)
{
    try {
        return m_hooks->body(data, size);
    } catch (...) {
        return false;
    }
}
