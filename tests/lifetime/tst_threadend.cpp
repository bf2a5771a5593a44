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
        QByteArray said;
        runHost(QStringLiteral(NUV_COREENDHOST), {how}, &said);
        QCOMPARE(said, QByteArray("core thread gone\nexit handlers after the SDK's end\n"));
    }

    // The same for any SDK thread whose object the host's own loop deletes while the thread
    // still finishes: the end waits until it has finished for good.
    void endOutlastsAThreadStillFinishing()
    {
        QByteArray said;
        runHost(QStringLiteral(NUV_THREADFINISHHOST), {}, &said);
        QCOMPARE(said, QByteArray("thread finished\nexit handlers after the SDK's end\n"));
    }

    // Posts to the gateway race the end of the process, which stops the gateway thread: no post
    // is handed to it as it goes. Rounds, since each end meets the posts at one moment (about
    // every other round crashed before the hand-over held the gateway thread's end).
    void postsRacingTheEndOfTheGateway()
    {
        for (int round = 0; round < 4; ++round) {
            QByteArray said;
            runHost(QStringLiteral(NUV_GATEWAYENDHOST), {}, &said);
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("round %1").arg(round)));
        }
    }

    // A post that comes only after the end (a transaction's first one racing it, or the
    // host's) starts no gateway thread: nothing would stop one.
    void noGatewayThreadAfterTheEnd()
    {
        QByteArray said;
        runHost(QStringLiteral(NUV_GATEWAYENDHOST), {QStringLiteral("after-end")}, &said);
        QCOMPARE(said, QByteArray("no gateway thread after the end\n"));
    }

    // OpenSSL's state of an SDK thread goes with the thread's end, not after it, when OpenSSL
    // may have cleaned up for the process's exit already and that state is never freed. Seen
    // only by LeakSanitizer, which the sanitizer build runs as the host exits.
    void openSslStateGoesWithTheThread()
    {
#if !defined(__SANITIZE_ADDRESS__)
        QSKIP("needs the sanitizer build: LeakSanitizer tells what the host left");
#endif
        QByteArray said;
        runHost(QStringLiteral(NUV_OPENSSLTHREADHOST), {}, &said);
        QCOMPARE(said, QByteArray("thread's exit destructors done\nexit handlers after OpenSSL's clean-up\n"));
    }

private:
    // Runs a host with an application directory of its own; it must end normally with 0.
    static void runHost(const QString &program, const QStringList &arguments, QByteArray *said)
    {
        QTemporaryDir appDir;
        QVERIFY(appDir.isValid());
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), appDir.path());
        host.setProcessEnvironment(env);
        host.start(program, arguments);
        QVERIFY(host.waitForFinished(30000));
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0,
                 host.readAllStandardError().left(2000).constData());
        *said = host.readAllStandardOutput();
    }
};

QTEST_GUILESS_MAIN(TestThreadEnd)
#include "tst_threadend.moc"
