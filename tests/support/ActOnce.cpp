/*
 * Runs an action at most once, either posted from a byte-count callback or called straight from a
 * repeating timer.
 */
#include "ActOnce.h"

std::function<void(qint64)> postOnceAt(qint64 threshold, std::function<void()> action, bool *fired)
{
    // Only the pointer is copied into the handler, so *fired must outlive it and start out false.
    return [threshold, action = std::move(action), fired](qint64 count) {
        if (count >= threshold && !*fired) {
            *fired = true;
            QTimer::singleShot(0, action);
        }
    };
}

ActOnce::ActOnce(QObject *context, std::function<bool()> condition, std::function<void()> action)
{
    QObject::connect(&m_timer, &QTimer::timeout, context,
                     [this, condition = std::move(condition), action = std::move(action)] {
                         if (!m_done && condition()) {
                             m_done = true;
                             action();
                         }
                     });
    m_timer.start(10);
}
