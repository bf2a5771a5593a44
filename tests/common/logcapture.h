#pragma once
// Collects every log line of the process while it lives, from every thread. Lines are
// never printed, except under NUV_TEST_VERBOSE those that the echo filter lets through.

#include <QString>
#include <QStringList>

#include <functional>

namespace nuvtest {

class LogCapture
{
public:
    // Whether a line may be echoed for diagnosis; without a filter nothing is echoed.
    using EchoFilter = std::function<bool(const QString &line)>;

    // `filterRules` are set as Qt's logging rules for the capture's life, so that the
    // categories under test log at the level the test reads.
    explicit LogCapture(const QString &filterRules, EchoFilter mayEcho = {});
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    int count() const;
    void clear();
    bool contains(const QString &text) const;
    int countStartingWith(const QString &prefix) const;
};

} // namespace nuvtest
