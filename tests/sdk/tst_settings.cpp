// Settings mistakes: each is warned about once per process, naming the key or the file, and
// the setting falls back to its default.
#include "logcapture.h"
#include "settings.h"

#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

// Each test makes its own application directory, points NUVSDK_APP_DIR at it and reads the SDK's
// messages through a LogCapture. The directory has to be ready and the variable set before
// Settings::load is called.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    // The variable still names the last test's directory, which is deleted by then.
    void cleanupTestCase() { qunsetenv("NUVSDK_APP_DIR"); }

    void mistakesWarnedOnce_data()
    {
        QTest::addColumn<QString>("ini");       // "<none>": no file at all
        QTest::addColumn<QStringList>("words"); // each in the one warning; empty: no warning
        QTest::addColumn<QString>("link");      // what the link falls back to
        QTest::newRow("no settings file")
            << "<none>" << QStringList{"no conf/nuvsdk.ini in %1; using the Bluetooth pinpad"} << "bluetooth";
        QTest::newRow("misspelt link") << "[pinpad]\nlink=tsl\nhost=127.0.0.1\nport=4000\n"
                                       << QStringList{"%1/conf/nuvsdk.ini", "pinpad/link", "\"tsl\""} << "bluetooth";
        // One bad key does not spoil the rest of its section: the link is still "tls".
        QTest::newRow("unknown key") << "[pinpad]\nlink=tls\nhots=127.0.0.1\n"
                                     << QStringList{"%1/conf/nuvsdk.ini", "unknown key pinpad/hots"} << "tls";
        // The semicolon is part of the expected words, so the key must be reported bare, with no
        // section in front of it.
        QTest::newRow("key outside its section") << "link=tls\n" << QStringList{"unknown key link;"} << "bluetooth";
        QTest::newRow("unknown section") << "[pinpads]\nlink=tls\n"
                                         << QStringList{"unknown key pinpads/link"} << "bluetooth";
        QTest::newRow("port out of range") << "[pinpad]\nlink=tls\nport=70000\n"
                                           << QStringList{"pinpad/port", "\"70000\""} << "tls";
        // A relative path is taken from the application directory, hence the "%1" in the expected
        // path. The next row has an absolute path, which is reported as written.
        QTest::newRow("gateway CA that cannot be read")
            << "[gateway]\ncaCertificates=certificate/missing.pem\n"
            << QStringList{"gateway/caCertificates", "%1/certificate/missing.pem", "cannot be read"} << "bluetooth";
        QTest::newRow("pinpad CA that cannot be read")
            << "[pinpad]\nlink=tls\ncaCertificates=/nonexistent/ca.pem\n"
            << QStringList{"pinpad/caCertificates", "/nonexistent/ca.pem"} << "tls";
        QTest::newRow("in-doubt reversal switch") << "[gateway]\nreverseInDoubt=false\n"
                                                  << QStringList{} << "bluetooth";
        QTest::newRow("in-doubt reversal switch, not a truth value")
            << "[gateway]\nreverseInDoubt=maybe\n"
            << QStringList{"gateway/reverseInDoubt", "\"maybe\""} << "bluetooth";
        // "TLS" is read as "tls", so the link may be in any case here. Both ca.pem entries name
        // the empty file that the test creates, which is enough to pass without a warning.
        QTest::newRow("every key, well set")
            << "[support]\ncontact=desk\n[gateway]\ncaCertificates=ca.pem\nreverseInDoubt=true\n"
               "[pinpad]\nlink=TLS\nhost=127.0.0.1\nport=4000\naddress=00:11:22:33:44:55\ncaCertificates=ca.pem\n"
               "[log]\nrules=\"nuv.progress.info=true\"\n"
            << QStringList{} << "tls";
    }

    void mistakesWarnedOnce()
    {
        QFETCH(QString, ini);
        QFETCH(QStringList, words);
        QFETCH(QString, link);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/conf")));
        // Made for every row, although only the row with all keys set refers to it.
        QFile ca(dir.path() + QStringLiteral("/ca.pem"));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.close();
        if (ini != QLatin1String("<none>")) {
            // The file is closed at the end of this block, so its content is on disk before the
            // settings are loaded.
            QFile file(dir.path() + QStringLiteral("/conf/nuvsdk.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(ini.toUtf8());
        }
        qputenv("NUVSDK_APP_DIR", dir.path().toLocal8Bit());
        // The SDK's categories at their default level: warnings only.
        nuvtest::LogCapture log{QString()};

        // One post reads the settings several times (link, gateway trust, texts).
        for (int i = 0; i < 3; ++i) {
            // Every round parses the same faulty file again, yet the count below allows one
            // warning for all three.
            const nuv::Settings s = nuv::Settings::load();
            QCOMPARE(s.pinpadLink, link);
            s.warnIfLinkDefaulted();
        }
        const QStringList warnings = log.lines();
        if (words.isEmpty()) {
            // Shows the unexpected warnings themselves when the check fails.
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
            return;
        }
        QCOMPARE(warnings.size(), 1);
        for (const QString &word : qAsConst(words)) {
            // arg() is called only where there is a "%1" to fill, because Qt logs a complaint of
            // its own when the marker is missing.
            const QString expected = word.contains(QLatin1String("%1")) ? word.arg(dir.path()) : word;
            QVERIFY2(warnings.first().contains(expected), qPrintable(warnings.first() + " lacks " + expected));
        }
        // The words above need only occur in the warning. Without a settings file the message must
        // match as a whole.
        if (ini == QLatin1String("<none>"))
            QCOMPARE(warnings.first(), words.first().arg(dir.path()));
    }

    // With no descriptor left the settings cannot be opened: the log says that, and not that
    // the deployment's file cannot be read, and the same file read later is read as ever.
    void outOfDescriptorsIsNoSettingsFault()
    {
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // Kept so that the soft limit can be put back at the end. The hard limit is not touched,
        // which is what allows raising it again.
        const rlimit before = limit;
        // A process may be allowed a very large number of descriptors; the cap keeps the loop that
        // uses them up short. A limit already below 1024 stays.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/conf")));
        QFile ca(dir.path() + QStringLiteral("/ca.pem"));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.close();
        QFile file(dir.path() + QStringLiteral("/conf/nuvsdk.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[gateway]\ncaCertificates=ca.pem\n[pinpad]\nlink=tls\n");
        file.close();
        qputenv("NUVSDK_APP_DIR", dir.path().toLocal8Bit());
        nuvtest::LogCapture log{QString()};

        std::vector<int> taken;
        // dup() hands out one new descriptor per call and returns -1 when none is left, which ends
        // the loop.
        for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO))
            taken.push_back(fd);
        // errno is read at once, before another call can change it. The result is only stored,
        // since a failing check here would leave the function with every descriptor still taken.
        const bool all = errno == EMFILE;
        // The file says "tls" but cannot be opened now, so this load has to fall back to the
        // default link.
        const nuv::Settings starved = nuv::Settings::load();
        // Descriptors are given back before the first check, so what follows can open files again.
        for (const int fd : taken)
            ::close(fd);
        QVERIFY(all);
        QCOMPARE(starved.pinpadLink, QStringLiteral("bluetooth")); // the defaults, for this once
        const QStringList lines = log.lines();
        // Neither the settings file nor ca.pem can be opened at this point, and still a single
        // line is expected.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QLatin1String("out of file descriptors")), qPrintable(lines.first()));
        QVERIFY2(!lines.first().contains(QLatin1String("cannot be read")), qPrintable(lines.first()));

        // The fallback must not stick: the next load finds the file's own link, and the line count
        // stays at one.
        QCOMPARE(nuv::Settings::load().pinpadLink, QStringLiteral("tls"));
        QCOMPARE(log.lines().size(), 1);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
    }

    // The reader knows the keys of its table: each of them passes without a warning.
    void everyKnownKeyIsAccepted()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/conf")));
        QFile file(dir.path() + QStringLiteral("/conf/nuvsdk.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The keys come from the reader itself, so a key added to its table is covered here
        // without a change to the test.
        const QStringList keys = nuv::Settings::knownKeys();
        // An empty list would let the test pass without checking anything; a key known to exist
        // rules that out.
        QVERIFY(keys.contains(QStringLiteral("gateway/reverseInDoubt")));
        QString section;
        for (const QString &key : keys) {
            const QString group = key.section(QLatin1Char('/'), 0, 0);
            // A section header is written whenever the group changes, so "gateway/reverseInDoubt"
            // becomes the line "reverseInDoubt=" under "[gateway]".
            if (group != section)
                file.write(QStringLiteral("[%1]\n").arg(group).toUtf8());
            section = group;
            file.write(QStringLiteral("%1=\n").arg(key.section(QLatin1Char('/'), 1)).toUtf8());
        }
        // Closing writes out what is still buffered; otherwise the load could find an incomplete
        // file.
        file.close();
        qputenv("NUVSDK_APP_DIR", dir.path().toLocal8Bit());
        nuvtest::LogCapture log{QString()};
        nuv::Settings::load();
        const QStringList warnings = log.lines();
        // An empty value stands for the default.
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
