// The end of a host process and the SDK's own threads, at the level of the operating system.
#include <QtTest>

class TestThreadEnd : public QObject
{
    Q_OBJECT

private slots:
    // The SDK's end returns only once its core thread has gone entirely, thread-local
    // destructors included: what the process runs after the end does not race it.
    void endOutlastsTheCoreThread_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("return from main") << "return";
        QTest::newRow("exit()") << "exit";
        QTest::newRow("destroy, then return") << "destroy";
    }

    void endOutlastsTheCoreThread()
    {
        QFETCH(QString, how);
        QTemporaryDir appDir;
        QVERIFY(appDir.isValid());
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), appDir.path());
        host.setProcessEnvironment(env);
        host.start(QStringLiteral(NUV_COREENDHOST), {how});
        QVERIFY(host.waitForFinished(30000));
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
                 host.readAllStandardError().left(2000).constData());
        QCOMPARE(host.readAllStandardOutput(), QByteArray("core thread gone\nexit handlers after the SDK's end\n"));
    }

    // The same for any SDK thread whose object the host's own loop deletes while the thread
    // still finishes: the end waits until it has finished for good.
    void endOutlastsAThreadStillFinishing()
    {
        QTemporaryDir appDir;
        QVERIFY(appDir.isValid());
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), appDir.path());
        host.setProcessEnvironment(env);
        host.start(QStringLiteral(NUV_THREADFINISHHOST), QStringList());
        QVERIFY(host.waitForFinished(30000));
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
                 host.readAllStandardError().left(2000).constData());
        QCOMPARE(host.readAllStandardOutput(), QByteArray("thread finished\nexit handlers after the SDK's end\n"));
    }
};

QTEST_GUILESS_MAIN(TestThreadEnd)
#include "tst_threadend.moc"
