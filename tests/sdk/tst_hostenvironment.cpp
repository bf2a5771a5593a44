// A host without a Qt application of its own: the SDK starts one on a thread of its own, and
// the host's process environment stays exactly as the host left it.
#include "nuvsdk.h"

#include <QtTest>

#include <cstdlib>
#include <set>
#include <string>

extern char **environ;

namespace {

std::set<std::string> environment()
{
    std::set<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.insert(*entry);
    return entries;
}

} // namespace

class TstHostEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void environmentUntouched()
    {
        QVERIFY(!QCoreApplication::instance()); // the SDK makes its own
        ::unsetenv("QT_EXCLUDE_GENERIC_BEARER");
        const std::set<std::string> before = environment();
        nuv::iNUVManager *manager = createNUVManager();
        QVERIFY(manager);
        QVERIFY(QCoreApplication::instance());
        const std::set<std::string> during = environment();
        destroyNUVManager(manager);
        for (const std::string &entry : during)
            QVERIFY2(before.count(entry), "the SDK set a variable in the host's environment");
        for (const std::string &entry : before)
            QVERIFY2(during.count(entry), "the SDK removed a variable from the host's environment");
    }
};

QTEST_APPLESS_MAIN(TstHostEnvironment)
#include "tst_hostenvironment.moc"
