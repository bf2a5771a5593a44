// The SDK's log categories: quiet by default, log/rules added to whatever the host set.
#include "logging.h"
#include "settings.h"

#include <QtTest>

namespace {

// The probes start at warning level, so debug and info are off until a rule turns them on. The
// first two have names in the ranges the SDK's rules may change, "nuv." and "pinpad."; the third
// stands for a category of the host.
Q_LOGGING_CATEGORY(lcNuvProbe, "nuv.probe", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPinpadProbe, "pinpad.probe", QtWarningMsg)
Q_LOGGING_CATEGORY(lcHostProbe, "host.probe", QtWarningMsg)

QStringList g_warnings;
// The handler in force before collect. It has to be set while collect is installed, since collect
// passes on to it whatever it does not keep.
QtMessageHandler g_previous = nullptr;
// Keeps the SDK's own warnings for the test and hands on everything else, so that other messages
// are still printed.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "nuv.sdk") == 0)
        g_warnings << message;
    else
        g_previous(type, context, message);
}

// Any name but the first two gives the host's probe, so a misspelt category in a row would
// silently test that one.
const QLoggingCategory &probe(const QString &name)
{
    if (name == QLatin1String("nuv.probe"))
        return lcNuvProbe();
    if (name == QLatin1String("pinpad.probe"))
        return lcPinpadProbe();
    return lcHostProbe();
}

// "d", "i", "w" for each level that is on.
QString levels(const QLoggingCategory &category)
{
    // Letters come in a fixed order: a category with debug switched on and the default warnings
    // gives "dw". Critical messages are not looked at.
    QString on;
    if (category.isDebugEnabled())
        on += QLatin1Char('d');
    if (category.isInfoEnabled())
        on += QLatin1Char('i');
    if (category.isWarningEnabled())
        on += QLatin1Char('w');
    return on;
}

} // namespace

// Each test sets rules through addSdkLogRules, the host's setFilterRules or both, and then reads
// the levels of the probes as short texts. Rules and filters belong to the whole process, so init
// has to undo them before each row.
class TestLogRules : public QObject
{
    Q_OBJECT
private slots:
    // Empty rules remove the host's and then the SDK's, which brings the probes back to "w".
    void init()
    {
        QLoggingCategory::setFilterRules(QString());
        nuv::addSdkLogRules(QString());
        g_warnings.clear();
    }

    void quietByDefault()
    {
        for (const QLoggingCategory *category : {&lcSdk(), &lcGateway(), &lcTerminal(), &lcPinpadService(),
                                                 &lcPinpadLink(), &lcPinpadCodec(), &lcBinding(), &lcProgress()})
            QCOMPARE(levels(*category), QStringLiteral("w"));
    }

    // The expected levels contain the default "w" wherever a rule does not touch warnings: turning
    // on debug alone gives "dw", not "d".
    void rules_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("levels");
        QTest::newRow("one type of one category") << "nuv.probe.debug=true"
                                                  << "nuv.probe"
                                                  << "dw";
        QTest::newRow("every type") << "nuv.probe=true"
                                    << "nuv.probe"
                                    << "diw";
        QTest::newRow("trailing star") << "nuv.*.info=true"
                                       << "nuv.probe"
                                       << "iw";
        QTest::newRow("leading star") << "*.probe.debug=true"
                                      << "pinpad.probe"
                                      << "dw";
        QTest::newRow("star on both sides") << "*probe*=true"
                                            << "pinpad.probe"
                                            << "diw";
        // The pattern would match host.probe by its text, but the SDK's rules must not change a
        // category of the host.
        QTest::newRow("not an SDK category") << "*.debug=true"
                                             << "host.probe"
                                             << "w";
        // Looks at the second rule, and the row with a line break looks at the first; together
        // they show that both separators split the text.
        QTest::newRow("two rules, ';'") << "nuv.probe.info=true;pinpad.probe.debug=true"
                                        << "pinpad.probe"
                                        << "dw";
        QTest::newRow("two rules, lines") << "nuv.probe.info=true\npinpad.probe.debug=true"
                                          << "nuv.probe"
                                          << "iw";
        // The first rule gives "diw", then the second takes debug away again and leaves "iw".
        QTest::newRow("the later rule wins") << "nuv.*=true;nuv.probe.debug=false"
                                             << "nuv.probe"
                                             << "iw";
        QTest::newRow("warnings off") << "nuv.probe.warning=false"
                                      << "nuv.probe"
                                      << "";
        QTest::newRow("spaces around") << "  nuv.probe.debug = true  "
                                       << "nuv.probe"
                                       << "dw";
    }

    void rules()
    {
        QFETCH(QString, rules);
        QFETCH(QString, category);
        QFETCH(QString, levels);
        nuv::addSdkLogRules(rules);
        // The "::" is needed because the fetched string of the same name hides the function.
        QCOMPARE(::levels(probe(category)), levels);
        // Replaced by the next call, removed by an empty one.
        nuv::addSdkLogRules(QString());
        QCOMPARE(::levels(probe(category)), QStringLiteral("w"));
    }

    // The third row shows that a star counts only at the start or the end of a category.
    void malformedRulesAreSkippedWithAWarning_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::newRow("no value") << "nuv.probe.debug";
        QTest::newRow("not a boolean") << "nuv.probe.debug=yes";
        QTest::newRow("star inside") << "nuv.*probe=true";
        QTest::newRow("no category") << "=true";
    }

    void malformedRulesAreSkippedWithAWarning()
    {
        QFETCH(QString, rule);
        // Installed just around the call, because collect withholds the SDK's warnings from the
        // output. The good rule stands after the bad one, so it takes effect only if reading goes
        // on past the error.
        g_previous = qInstallMessageHandler(collect);
        nuv::addSdkLogRules(rule + QStringLiteral(";nuv.probe.info=true"));
        qInstallMessageHandler(g_previous);
        QCOMPARE(levels(lcNuvProbe()), QStringLiteral("iw")); // the good rule still counts
        QCOMPARE(g_warnings.size(), 1);
        QVERIFY(g_warnings.first().contains(rule.trimmed()));
    }

    // The host's own rules stay in force, before and after the SDK's are added.
    void hostRulesStayInForce()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("nuv.probe.info=true\nhost.probe.debug=true"));
        nuv::addSdkLogRules(QStringLiteral("nuv.probe.debug=true"));
        // One level from each source: debug from the SDK's rule, info from the host's, warning by
        // default.
        QCOMPARE(levels(lcNuvProbe()), QStringLiteral("diw"));
        QCOMPARE(levels(lcHostProbe()), QStringLiteral("dw"));
        // A host that changes its rules later: both its new ones and the SDK's apply.
        QLoggingCategory::setFilterRules(QStringLiteral("pinpad.probe.info=true"));
        // setFilterRules replaces all rules of the host, so nuv.probe loses its info level and
        // keeps the SDK's debug, and host.probe falls back to "w".
        QCOMPARE(levels(lcPinpadProbe()), QStringLiteral("iw"));
        QCOMPARE(levels(lcNuvProbe()), QStringLiteral("dw"));
        QCOMPARE(levels(lcHostProbe()), QStringLiteral("w"));
    }

    // A host that installs a category filter of its own (calling the one before it, the
    // SDK's) and then makes another manager: both filters keep working, neither calls itself.
    void hostFilterInstalledLater()
    {
        // Static because a filter is a plain function pointer, so the lambda can capture nothing.
        // It is still null during installFilter, which runs the new filter over the known
        // categories before it returns the old one; hence the test for null inside.
        static QLoggingCategory::CategoryFilter before = nullptr;
        nuv::addSdkLogRules(QStringLiteral("nuv.probe.debug=true"));
        before = QLoggingCategory::installFilter([](QLoggingCategory *category) {
            if (before)
                before(category);
            if (qstrcmp(category->categoryName(), "host.probe") == 0)
                category->setEnabled(QtInfoMsg, true);
        });
        // Replaces the SDK's earlier rules, so nuv.probe is back at "w" below while pinpad.probe
        // gains debug.
        nuv::addSdkLogRules(QStringLiteral("pinpad.probe.debug=true"));
        QCOMPARE(levels(lcHostProbe()), QStringLiteral("iw"));
        QCOMPARE(levels(lcPinpadProbe()), QStringLiteral("dw"));
        QCOMPARE(levels(lcNuvProbe()), QStringLiteral("w"));
        // Takes the lambda out of the chain again, so later tests do not run through it.
        QLoggingCategory::installFilter(before);
    }

    // Both ways of writing the list in the ini file must give the same rules, parted by
    // semicolons; without the key the rules are empty.
    void settingsKey_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("rules");
        QTest::newRow("quoted, ';'") << QByteArray("[log]\nrules=\"nuv.*.debug=true;pinpad.link.info=true\"\n")
                                     << "nuv.*.debug=true;pinpad.link.info=true";
        QTest::newRow("unquoted with commas") << QByteArray("[log]\nrules=nuv.*.debug=true, pinpad.link.info=true\n")
                                              << "nuv.*.debug=true;pinpad.link.info=true";
        QTest::newRow("absent") << QByteArray("[pinpad]\nlink=tls\n") << "";
    }

    void settingsKey()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, rules);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("conf")));
        QFile file(dir.path() + QStringLiteral("/conf/nuvsdk.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
        // Closed before loading, so that the text has left the buffer and is in the file.
        file.close();
        qputenv("NUVSDK_APP_DIR", dir.path().toLocal8Bit());
        const QString got = nuv::Settings::load().logRules;
        // Unset before the comparison, which returns from the test when it fails and would leave
        // the variable behind.
        qunsetenv("NUVSDK_APP_DIR");
        // Blanks are removed from both rules before comparing: one after a comma may remain in the
        // loaded text and does no harm.
        QCOMPARE(got.split(QLatin1Char(';')).replaceInStrings(QStringLiteral(" "), QString()).join(QLatin1Char(';')),
                 rules);
    }
};

QTEST_GUILESS_MAIN(TestLogRules)
#include "tst_logrules.moc"
