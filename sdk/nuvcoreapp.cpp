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
#include <mutex>

namespace {

// Process-wide: at most one core thread and one core application, whichever manager
// comes first and from whatever thread.
std::mutex g_mutex;
std::condition_variable g_ready;
bool g_starting = false;
bool g_running = false;
QThread *g_thread = nullptr;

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
constexpr unsigned long kCoreStopWaitMs = 5000;

// Runs on the core thread until the process ends or the library is unloaded. It is its own
// object, never deleted, because the event loop it runs outlives every manager and its
// NUVCoreApp.
class CoreLoop : public QObject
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
            g_thread->wait(kCoreStopWaitMs);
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

// The core thread's whole life: the application, then no event loop of the thread's own,
// which would find no application any more.
void runCoreThread(CoreLoop *loop)
{
    loop->run();
    g_thread->exit();
}

} // namespace


NUVCoreApp::NUVCoreApp() : QObject(nullptr)
{
    // Before anything logs: the deployment's log/rules, read again for every manager.
    nuv::addSdkLogRules(nuv::Settings::load().logRules);
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_starting) {
        // Another manager started it, perhaps at this very moment: use that one.
        g_ready.wait(lock, [] { return g_running; });
        m_coreThread = g_thread;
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
    // The SDK uses nothing of Qt's bearer management, whose generic plugin polls the network
    // interfaces for every new network access manager: some 10 ms for each gateway exchange,
    // which has one of its own. A host that sets the variable keeps its choice.
    if (!qEnvironmentVariableIsSet("QT_EXCLUDE_GENERIC_BEARER"))
        qputenv("QT_EXCLUDE_GENERIC_BEARER", "1");
    QString path;
    getApplicationPath(path);
    path += QStringLiteral("/libnuvsdk.so");
    qCDebug(lcSdk, "Application path is: %s", qPrintable(path));

    g_starting = true;
    g_programPath = path.toLatin1();
    g_thread = new QThread;
    g_thread->setObjectName(QStringLiteral("nuvsdk-core"));
    auto *loop = new CoreLoop;
    loop->moveToThread(g_thread);
    // On the core thread as it starts, though this object lives on the caller's: onStarted
    // runs first, while this constructor still waits; the loop object then runs the
    // application, so that this object may die with its manager.
    QObject::connect(g_thread, &QThread::started, this, &NUVCoreApp::onStarted, Qt::DirectConnection);
    QObject::connect(g_thread, &QThread::started, loop, [loop] { runCoreThread(loop); }, Qt::DirectConnection);
    g_thread->start(QThread::InheritPriority);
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
