#pragma once

#include "net/HttpWire.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

class AntiFreeze;

// What the client makes of an answer once its header block is complete.
enum class HeaderVerdict {
    Deliver, // its body goes to the caller
    Discard, // its body is read and thrown away
    Abort,   // stop the transfer here (the client already knows the outcome)
};

struct TransferHooks {
    std::function<void(bool proxyAuth)> requestSent; // a request went out (with credentials?)
    std::function<void(int status)> statusLine;      // every status line except 100
    std::function<HeaderVerdict(int status, const HttpWire::Headers &)> headersDone;
    std::function<bool(const char *data, size_t size)> body; // false aborts
};

struct TransferEnd {
    enum class Stop { None, Disconnected, Timeout };
    CURLcode code = CURLE_OK;
    Stop stop = Stop::None;
    bool requestSent = false;   // a request for the target went out (a CONNECT does not count)
    bool answered = false;      // the header block of an answer other than 100 completed
    bool tunnelRefused = false; // that answer was the proxy's refusal of a CONNECT
    bool aborted = false;       // a hook ended the transfer
    int status = 0;             // of that answer
    HttpWire::Headers headers;  // of that answer
    int proxyAuthRequests = 0;  // requests that carried "Proxy-Authorization"
    bool closeNotify = false;   // a TLS peer ended its side with close_notify during the transfer
    QByteArray error;           // libcurl's own text, for diagnostics
};

// Transfers on a multi handle of its own, one at a time. The multi handle keeps the open
// connection and a share handle the in-memory cookie store for the life of the object.
class CurlTransfer final {
public:
    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer &) = delete;
    CurlTransfer &operator=(const CurlTransfer &) = delete;

    CURL *easy() const { return m_easy; }

    // Replaces the easy handle by a new one with libcurl's defaults (and our callbacks): the
    // only way to make libcurl forget which proxy authentication it picked. Cookies (in the
    // share handle) and open connections (in the multi handle) stay.
    void renewHandle();

    // Runs one request as the easy handle is set up. Callbacks only record and forward;
    // events are dispatched (by antiFreeze) only between libcurl calls.
    TransferEnd run(int readTimeoutMs, AntiFreeze &antiFreeze, const TransferHooks &hooks);

    // Makes a running transfer end at its next step; callable from any thread.
    void requestStop();
    void clearStop() { m_stop = false; }
    bool stopRequested() const { return m_stop; }

    // Closes every connection kept open. Only while no transfer runs.
    void closeConnections();

private:
    // The time the read limit counts: only time spent waiting in libcurl without a byte
    // arriving; time in pumps (a modal dialog opened from the window, say) never counts.
    struct IdleTime {
        using Clock = std::chrono::steady_clock;
        Clock::duration idle{};
        Clock::duration lastWait{}; // of the last wait in libcurl
    };

    // The steps of run(); those returning bool say whether the transfer ends here.
    void beginRun(const TransferHooks &hooks);
    bool performStep(IdleTime &time);
    bool transferDone();
    bool stopped();
    bool timedOut(int readTimeoutMs, const IdleTime &time);
    void waitForActivity(int readTimeoutMs, bool connecting, AntiFreeze &antiFreeze, IdleTime &time);
    TransferEnd finishRun();

    static size_t headerCallback(char *data, size_t size, size_t count, void *self);
    static size_t writeCallback(char *data, size_t size, size_t count, void *self);
    static int debugCallback(CURL *, curl_infotype type, char *data, size_t size, void *self);
    static CURLcode sslContextCallback(CURL *, void *sslContext, void *self);
    static void sslInfoCallback(const SSL *ssl, int where, int value);
    size_t onHeaderLine(const char *data, size_t size);
    // The steps of onHeaderLine(). A false from countHeaderLine (too many lines), startAnswer
    // or endHeaderBlock (a hook refused) aborts the transfer; skipsTunnelAnswer is true for
    // the lines of the proxy's "tunnel open" answer.
    size_t abortTransfer();
    bool countHeaderLine(int status);
    bool skipsTunnelAnswer(int status, const QByteArray &line);
    bool startAnswer(int status);
    void addFieldLine(const QByteArray &line);
    bool endHeaderBlock();
    size_t onBody(const char *data, size_t size);
    // Hands the body bytes gathered so far to the caller; false if it refused them.
    bool handOnBlock();
    bool deliver(const char *data, size_t size);
    void onDebug(curl_infotype type, const char *data, size_t size);
    void createMulti();

    CURLSH *m_share = nullptr;
    CURLM *m_multi = nullptr;
    CURL *m_easy = nullptr;
    std::atomic<bool> m_stop{false};
    char m_errorBuffer[CURL_ERROR_SIZE] = {};

    // State of the running transfer.
    const TransferHooks *m_hooks = nullptr;
    TransferEnd m_end;
    bool m_inHeaders = false;
    bool m_deliver = false;
    int m_status = 0;
    HttpWire::Headers m_headers;
    int m_headerLines = 0;              // of the header block being read
    std::vector<char> m_block;          // body bytes of this step not yet handed on
    std::vector<curl_waitfd> m_waitFds; // the thread's event sources, waited on with the transfer
    bool m_bytesIn = false;
    bool m_sentNow = false;
    bool m_connectSent = false; // the last request out was a CONNECT to the proxy
    bool m_skipBlock = false;   // inside the proxy's "tunnel open" answer, which is not ours
};
