#include <QtTest>
class SoakTest : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(SoakTest)
#include "tst_soak.moc"
