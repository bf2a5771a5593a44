// The types the SDK and Qt's network module carry across threads are registered, with their
// converters, by the first manager made, on the host's thread: no SDK thread registers one
// later, so none can race another and Qt prints nothing ("Type conversion already
// registered"). The race itself runs in fresh processes of this executable, where nothing
// is registered yet.
#include "metatypes.h"
#include "nuvsdk.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kRacers = 8;
constexpr int kRaceProcesses = 20;
constexpr char kRaceArgument[] = "--race";

struct Registered
{
    const char *name;
    int converterTo; // the meta-type Qt converts it to, or UnknownType
};

QList<Registered> expected()
{
    const int associative = qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>();
    const int sequential = qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>();
    const int pair = qMetaTypeId<QtMetaTypePrivate::QPairVariantInterfaceImpl>();
    return {{"QMap<QString,QString>", associative},
            {"QList<QSslError>", sequential},
            {"QList<QPair<QByteArray,QByteArray> >", sequential},
            {"QPair<QByteArray,QByteArray>", pair},
            {"QNetworkReply::NetworkError", QMetaType::UnknownType},
            {"QNetworkReply*", QMetaType::UnknownType}};
}

std::atomic<int> g_conversionWarnings{0};
void countConversionWarnings(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.contains(QLatin1String("Type conversion already registered")))
        g_conversionWarnings.fetch_add(1);
}

// A fresh process: eight threads register at the same instant; the exit status is the
// number of Qt's warnings.
int race()
{
    qInstallMessageHandler(countConversionWarnings);
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&ready] {
            ready.fetch_add(1);
            while (ready.load() < kRacers)
                std::this_thread::yield();
            nuv::registerMetaTypes();
        });
    for (std::thread &t : racers)
        t.join();
    return qMin(g_conversionWarnings.load(), 100);
}

} // namespace

class TestMetaTypes : public QObject
{
    Q_OBJECT
private slots:
    void registeredBeforeTheManagerHasAThread()
    {
        const QList<Registered> types = expected();
        for (const Registered &t : types)
            QVERIFY2(QMetaType::type(t.name) == QMetaType::UnknownType, t.name); // a fresh process
        nuv::iNUVManager *manager = createNUVManager();
        // Nothing posted: the manager has made no thread, yet everything is in place.
        for (const Registered &t : types) {
            const int id = QMetaType::type(t.name);
            QVERIFY2(id != QMetaType::UnknownType, t.name);
            if (t.converterTo != QMetaType::UnknownType)
                QVERIFY2(QMetaType::hasRegisteredConverterFunction(id, t.converterTo), t.name);
        }
        destroyNUVManager(manager);
    }

    void threadsRegisteringAtOnceAreQuiet()
    {
        for (int i = 0; i < kRaceProcesses; ++i) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kRaceArgument)});
            QVERIFY(child.waitForFinished(30000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
        }
    }
};

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], kRaceArgument) == 0)
        return race();
    QCoreApplication app(argc, argv);
    TestMetaTypes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_metatypes.moc"
