/*
 * Routes Qt's messages into one process-wide list, which the query methods read under the same
 * mutex. The capture object holds no data of its own, so creating another one empties the list.
 * Destruction puts the previous handler back but leaves the lines.
 */
#include "logcapture.h"

#include <QLoggingCategory>
#include <QMutex>

namespace nuvtest {

namespace {

// One capture at a time: Qt has one message handler per process.
QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;
LogCapture::EchoFilter g_mayEcho;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    bool echo = false;
    QtMessageHandler previous = nullptr;
    {
        // The lock ends before the filter and the previous handler run, so other threads can
        // append meanwhile.
        QMutexLocker lock(&g_mutex);
        g_lines.append(message);
        echo = g_mayEcho && g_previous && qEnvironmentVariableIsSet("NUV_TEST_VERBOSE");
        previous = g_previous;
    }
    if (echo && g_mayEcho(message))
        previous(type, context, message);
}

} // namespace

LogCapture::LogCapture(const QString &filterRules, EchoFilter mayEcho)
{
    QLoggingCategory::setFilterRules(filterRules);
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
    g_mayEcho = std::move(mayEcho);
    // Installed under the lock, so another thread's first message waits in the handler until
    // g_previous is set.
    g_previous = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
    QMutexLocker lock(&g_mutex);
    g_mayEcho = nullptr;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

int LogCapture::count() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines.size();
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
}

bool LogCapture::contains(const QString &text) const
{
    // lines() takes the non-recursive mutex itself, so it must not be held here.
    const QStringList all = lines();
    for (const QString &line : all) {
        if (line.contains(text))
            return true;
    }
    return false;
}

int LogCapture::countStartingWith(const QString &prefix) const
{
    int n = 0;
    const QStringList all = lines();
    for (const QString &line : all)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace nuvtest
