#pragma once
// A host's callback object: records every callback (kind, code, bytes) and lets a test
// wait for a number of them with a bound.

#include "nuvsdk.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>

struct Callback
{
    enum Kind { Data, HttpsError, IcmError } kind;
    int code;
    QByteArray data;
};

class TestDelegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { add({Callback::Data, 0, QByteArray(data)}); }
    void HttpsErrorOccurredCallback(int code, char *data) override
    {
        add({Callback::HttpsError, code, QByteArray(data)});
    }
    void ICMErrorOccurredCallback(int code, char *data) override { add({Callback::IcmError, code, QByteArray(data)}); }

    bool waitFor(int count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_calls.size() >= count; });
    }
    QList<Callback> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

private:
    void add(const Callback &c)
    {
        // Notified under the lock: a test that wakes on the last callback may destroy this
        // delegate at once, and must not find the notification still running.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls << c;
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    QList<Callback> m_calls;
};
