#include "linkfixture.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <sys/socket.h>

namespace testing {

std::pair<QLocalSocket *, QLocalSocket *> makeSocketPair()
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {nullptr, nullptr};
    auto *a = new QLocalSocket;
    auto *b = new QLocalSocket;
    a->setSocketDescriptor(fds[0]);
    b->setSocketDescriptor(fds[1]);
    return {a, b};
}

QByteArray frameOf(const QByteArray &text)
{
    QByteArray out;
    out.append(char(0x02)).append(text).append(char(0x03));
    char lrc = 0;
    for (int i = 1; i < out.size(); ++i)
        lrc ^= out.at(i);
    out.append(lrc);
    return out;
}

ScriptedPinpad::ScriptedPinpad(QLocalSocket *socket)
    : m_socket(socket)
{
    connect(m_socket, &QLocalSocket::readyRead, this, &ScriptedPinpad::readAll);
}

ScriptedPinpad::~ScriptedPinpad()
{
    delete m_socket;
}

void ScriptedPinpad::write(const QByteArray &bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

int ScriptedPinpad::count(char single) const
{
    int n = 0;
    for (const QByteArray &u : units)
        n += (u.size() == 1 && u.at(0) == single) ? 1 : 0;
    return n;
}

int ScriptedPinpad::framesReceived() const
{
    int n = 0;
    for (const QByteArray &u : units)
        n += u.startsWith(char(0x02)) ? 1 : 0;
    return n;
}

void ScriptedPinpad::readAll()
{
    m_buffer.append(m_socket->readAll());
    while (!m_buffer.isEmpty()) {
        QByteArray unit;
        if (m_buffer.at(0) == char(0x02)) {
            const int etx = m_buffer.indexOf(char(0x03));
            if (etx < 0 || m_buffer.size() < etx + 2)
                return;
            unit = m_buffer.left(etx + 2);
        } else {
            unit = m_buffer.left(1);
        }
        m_buffer.remove(0, unit.size());
        units.append(unit);
        if (onUnit)
            onUnit(unit);
    }
}

namespace {

QMutex g_logMutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void captureHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    g_lines.append(message);
}

} // namespace

LogCapture::LogCapture()
{
    QLoggingCategory::setFilterRules(QStringLiteral("pinpad.*=true"));
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
    g_previous = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool LogCapture::contains(const QString &text) const
{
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

} // namespace testing
