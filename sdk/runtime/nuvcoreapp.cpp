#include "nuvcoreapp.h"

#include "appdir.h"
#include "descriptorprobe.h"
#include "logging.h"
#include "qtstatewarmup.h"
#include "sdklifetime.h"
#include "settings.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include <pthread.h>

namespace {

// Process-wide: at most one core thread and one core application, whichever manager
// comes first and from whatever thread.
std::mutex g_mutex;
std::condition_variable g_ready;
bool g_starting = false;
bool g_running = false;
QThread *g_thread = nullptr; // Qt's object for the core thread, made on it as it starts
// The core thread itself: joinable, so that the end of the process knows it has gone. A
// QThread's wait() returns while the thread still runs its thread-local destructors (OpenSSL's
// among them), which then race the exit handlers that free what they free.
pthread_t g_coreThread{};
bool g_coreThreadJoinable = false; // under g_mutex until the end takes it

// The core application keeps references to argc and argv for its whole life.
int g_argc = 1;
QByteArray g_programPath;
char *g_argv[2] = {nullptr, nullptr};

// Qt warns when its application is made outside main(); here that is the design, so a host
// sees the warning only when it turned the SDK's own debug output on.
QtMessageHandler g_hostHandler = nullptr;

void withoutThreadWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("was not created in the main() thread"))
        && !lcSdk().isDebugEnabled())
        return;
    g_hostHandler(type, context, message);
}

// The core loop has only queued deletions left once every other SDK thread has stopped.
constexpr long kCoreStopWaitMs = 5000;

// Joins the core thread, waiting at most kCoreStopWaitMs; one that has not gone by then is
// left to run (the process ends anyway).
void joinCoreThread()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_coreThreadJoinable || pthread_equal(g_coreThread, pthread_self()))
            return;
        g_coreThreadJoinable = false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kCoreStopWaitMs / 1000;
    deadline.tv_nsec += (kCoreStopWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(g_coreThread, nullptr, &deadline) != 0)
        pthread_detach(g_coreThread);
}

// Runs on the core thread until the process ends or the library is unloaded: the event loop
// it runs outlives every manager and its NUVCoreApp.
class CoreLoop
{
public:
    void run()
    {
        g_argv[0] = g_programPath.data();
        // Only for the constructor: the handler in place before is back once it has run.
        g_hostHandler = qInstallMessageHandler(withoutThreadWarning);
        QCoreApplication app(g_argc, g_argv);
        qInstallMessageHandler(g_hostHandler);
        nuv::makeQtStateOfSdkThreads();
        // From the thread that ends the process: queued to this loop, then joined.
        nuv::lifetime::setCoreLoopStopper([] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
            joinCoreThread();
        });
        nuv::lifetime::armExitHandler();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_running = true;
        }
        g_ready.notify_all();
        app.exec();
        // Every other SDK thread has finished: the deletions they left to this loop (their
        // thread objects, terminals, connectors) are carried out before the application goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// The core thread's whole life: the application, and nothing after it. Its QThread object is
// Qt's own for a thread it did not start; it goes as the thread ends.
void *runCoreThread(void *argument)
{
    auto *starter = static_cast<NUVCoreApp *>(argument);
    pthread_setname_np(pthread_self(), "nuvsdk-core");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_thread = QThread::currentThread();
        g_thread->setObjectName(QStringLiteral("nuvsdk-core"));
    }
    // The manager that started the thread waits in its constructor until the loop runs.
    starter->onStarted();
    CoreLoop loop;
    loop.run();
    return nullptr;
}

} // namespace

NUVCoreApp::NUVCoreApp() : QObject(nullptr)
{
    // Before anything logs: the deployment's log/rules, read again for every manager.
    nuv::addSdkLogRules(nuv::Settings::load().logRules);
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_starting) {
        // Another manager started it, perhaps at this very moment: use that one.
        g_ready.wait(lock, [] { return g_running || !g_starting; });
        m_coreThread = g_running ? g_thread : nullptr;
        return;
    }
    if (QCoreApplication::instance()) {
        // The host's application: the SDK stops its threads as that application goes, or at
        // exit when the host exits without destroying it.
        static std::once_flag postRoutine;
        std::call_once(postRoutine, [] {
            nuv::makeQtStateOfSdkThreadsFromAnyThread();
            nuv::lifetime::endWithHostApplication();
        });
        nuv::lifetime::armExitHandler();
        return;
    }

    // The core thread's event loop needs a descriptor, and GLib aborts the process when it
    // finds none: without enough to spare, no core application (a later manager tries again)
    // and every post is answered with TAMRIX_ERR_OUT_OF_RESOURCES.
    if (!nuv::descriptorsToSpare(nuv::kDescriptorsPerTransaction)) {
        qCWarning(lcSdk, "NUVCoreApp: the process is out of file descriptors; the SDK cannot start");
        return;
    }
    qCDebug(lcSdk, "QApplication is instantiated by a library and not by an application executable");
    QString path;
    getApplicationPath(path);
    path += QStringLiteral("/libnuvsdk.so");
    qCDebug(lcSdk, "Application path is: %s", qPrintable(path));

    g_starting = true;
    g_programPath = path.toLatin1();
    // The loop object on the core thread runs the application, so that this object may die
    // with its manager.
    if (pthread_create(&g_coreThread, nullptr, &runCoreThread, this) != 0) {
        g_starting = false;
        g_ready.notify_all();
        qCWarning(lcSdk, "NUVCoreApp: the core thread cannot be started; the SDK cannot start");
        return;
    }
    g_coreThreadJoinable = true;
    // Everything after this constructor needs the application, so wait until it exists.
    g_ready.wait(lock, [] { return g_running; });
    m_coreThread = g_thread;
}

NUVCoreApp::~NUVCoreApp() = default;

QThread *NUVCoreApp::coreThread()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_running ? g_thread : nullptr;
}

void NUVCoreApp::onStarted()
{
    qCDebug(lcSdk, "NUVCoreApp::onStarted");
}

bool NUVCoreApp::getApplicationPath(QString &path)
{
    // A platform that names the application's directory (Android, through the Java binding)
    // registered its lookup; NUVSDK_APP_DIR still comes first.
    if (qEnvironmentVariableIsEmpty("NUVSDK_APP_DIR")) {
        if (const nuv::PlatformApplicationPathLookup lookup = nuv::platformApplicationPathLookup()) {
            if (!lookup(path))
                return false;
            nuv::setPlatformApplicationDirectory(path);
            return true;
        }
    }
    path = nuv::applicationDirectory();
    return true;
}
