// Whole transactions through the public API: createNUVManager, initWithDelegate,
// postTransactionToUrl, destroyNUVManager, with the gateway simulator over real TLS and the
// pinpad simulator over the TLS link, one row per road a transaction can take. Each row
// checks the one callback, the response, what the simulators received, that the terminal is
// free again and that no transaction thread is left behind. The whole table runs under a
// log capture that must never see the simulator's card values.
#include "e2erig.h"

#include "countedthread.h"
#include "paymentworker.h"
#include "ledger.h"
#include "waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using e2e::Outcome;

namespace {

// waitUntil returns as soon as its condition holds, so a passing row pays only for the time its
// own transaction takes. The full 30 s are spent only when a callback fails to come.
constexpr int kCallbackWaitMs = 30000;
// Room on top of a road's longest wait for the simulators and a slow (sanitizer) build.
constexpr int kBoundSlackMs = 3000;
// Divides every protocol wait, so that a time-out row waits 6 s instead of 60 s.
constexpr int kWaitDivisor = 10;

// The trailing semicolon lets a row append its pairs directly, as in kDevice +
// "TransType=ShowMessage;MessageText=Hello". The empty MainAmt removes the amount of 1000 that the
// base sale would otherwise put into a device request.
const QString kDevice = QStringLiteral("PinPadSignalMessageRequest=PinPadSignalMessageRequest;MainAmt=;");

// Message numbers and lengths of what the pinpad received: all a failure may show of it.
QString describe(const QList<QByteArray> &texts)
{
    // A message that starts "14.01" and is 20 bytes long shows as "14.01(20)". A stripe
    // authorization response shows as "00000(...)", because its first five characters are all
    // zeros; a row that must not see one therefore asks for "!00000".
    QStringList out;
    for (const QByteArray &t : texts)
        out << QString::fromLatin1(t.left(5)) + QStringLiteral("(%1)").arg(t.size());
    return out.join(QLatin1Char(' '));
}

// The stripe authorization response the pinpad was given: "AA" approved, "EX" declined,
// empty when none. Its echo fields are the simulator's.
QString stripeOutcome(const QList<QByteArray> &texts)
{
    // The fixed layout is '0', eight characters "00000042", '0', four characters "0007", then the
    // two-letter outcome at offset 14. For "00000004200007AA" the checks at offsets 0, 1, 9 and 10
    // all pass and mid(14, 2) gives "AA". The size test comes first, so the at() calls that follow
    // stay inside the message. The first match wins.
    for (const QByteArray &t : texts)
        if (t.size() >= 16 && t.at(0) == '0' && t.mid(1, 8) == "00000042" && t.at(9) == '0' && t.mid(10, 4) == "0007")
            return QString::fromLatin1(t.mid(14, 2));
    // A null QString compares equal to an empty one, so the token "stripe=" of checkPinpad, with
    // nothing after the sign, passes exactly when the pinpad was given no stripe outcome that the
    // loop above recognises.
    return QString();
}

// The EMV early-end codes of the pinpad and the text the application gets for each.
const QList<QPair<QString, QString>> kEarlyEnds{
    {"ARRT", "Authorization Response Received Timeout."},
    {"ARSF", "Authorization Request Sent Failed."},
    {"CABLK", "Card/Application Blocked."},
    {"CAN", "Transaction cancelled."},
    {"CDIV", "Card Data Invalid."},
    {"CDIVN", "Card Data Invalid but EMV fallback not permitted for Interac transaction."},
    {"CEXP", "Card/Application is Expired."},
    {"CNSUP", "Card Not Supported."},
    {"CRPRE", "Card Removed Prematurely."},
    {"CRSF", "Confirmation Response Sent Failed."},
    {"FATAL", "Fatal Error."},
    {"T2CF", "Track 2 Consistency Check Failed."},
    {"TPSF", "Transaction Preparation Sent Failed."},
    {"UITMO", "User Interface Timeout."},
};

// How a cancel names its transaction: "own" its SourceTraceNum, "null" and "empty" none (the
// one that holds the pinpad), "unknown" a trace number no transaction has.
QByteArray cancelTrace(const QString &how, const QString &trace)
{
    // The trace comes from Rig::request and is already known before the post, so the bytes to
    // cancel with can be prepared before any SDK thread runs.
    if (how == QLatin1String("own"))
        return trace.toUtf8();
    if (how == QLatin1String("unknown"))
        return QByteArrayLiteral("NO-SUCH-TRACE");
    // Both "null" and "empty" end here. The difference between them is made later, in cancelBy,
    // which looks at the word again.
    return QByteArray();
}

int cancelBy(nuv::iNUVManager *manager, const QString &how, const QByteArray &trace)
{
    // constData() of an empty QByteArray points to an empty string and is not null. So "empty"
    // hands the API "" while "null" hands it a real null pointer, and the two rows of the cancel
    // table exercise two different arguments.
    return cancelNUVTransaction(manager, how == QLatin1String("null") ? nullptr : trace.constData());
}

// A progress listener that cancels from inside the event of one step, on the SDK's thread
// that reports it, as a cashier's screen would.
class CancellingProgress : public e2e::ProgressLog
{
public:
    // -1 means that no cancel was made since arming; any other value is what cancelNUVTransaction
    // returned. It is atomic because an SDK thread writes it inside an event while the test's
    // thread reads it.
    std::atomic<int> returned{-1};

    // Cancels `trace` (see cancelTrace) on `manager` from inside the next event of `step`;
    // a null manager stops it.
    void arm(nuv::iNUVManager *manager, const QString &step, const QString &how, const QByteArray &trace)
    {
        // TransactionProgress holds the same mutex for the whole of its cancel. So when
        // arm(nullptr, ...) returns, no cancel is still running on the old manager and no later
        // event can start one. That is why a test disarms before it destroys the manager.
        QMutexLocker lock(&m_armMutex);
        m_manager = manager;
        m_step = step;
        m_how = how;
        m_trace = trace;
        if (manager)
            returned = -1; // disarming keeps what the last cancel returned
    }

    // Runs on the SDK thread that reports the event. The mutex stays locked across the cancel and
    // is not recursive, so this relies on the cancel returning without delivering another progress
    // event on this same thread.
    void TransactionProgress(char *json) override
    {
        // Recording comes before the cancel, so the step that triggers it is already in the log
        // when the events caused by the cancel, such as "Cancelling", are added. checkSteps
        // depends on that order.
        e2e::ProgressLog::TransactionProgress(json);
        QMutexLocker lock(&m_armMutex);
        // The test on returned allows one cancel per arming, even if the step is reported again.
        // The empty-step test matters too: an event without "Step" yields an empty string below,
        // which would otherwise equal an empty m_step and cancel at once.
        if (!m_manager || m_step.isEmpty() || returned.load() != -1)
            return;
        const QJsonObject e = QJsonDocument::fromJson(QByteArray(json)).object();
        if (e.value(QStringLiteral("Step")).toString() == m_step)
            returned = cancelBy(m_manager, m_how, m_trace);
    }

private:
    QMutex m_armMutex;
    nuv::iNUVManager *m_manager = nullptr;
    QString m_step; // empty: never cancels
    QString m_how;
    QByteArray m_trace;
};

// A "pinpad" that takes the TCP connection and never answers the TLS handshake.
class SilentServer : public QTcpServer
{
public:
    // Port 0 lets the system pick a free port on the loopback interface. The test reads it back
    // with serverPort() and writes it into the ini in place of the simulator's port.
    SilentServer() { listen(QHostAddress::LocalHost, 0); }
    QList<QTcpSocket *> held;

protected:
    void incomingConnection(qintptr handle) override
    {
        // Taking over the descriptor completes the TCP connection, and nothing is ever read from
        // or written to the socket, so a TLS client keeps waiting for the server's half of the
        // handshake. The server is the socket's parent: the connection stays open until the
        // SilentServer is destroyed.
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
        held << socket;
    }
};

} // namespace

// One rig and one log capture serve the whole class, while each test makes its own delegate and
// manager and clears the rig's records first. A typical test posts, waits for the callback, copies
// what the simulators saw, runs one more sale to prove the terminal is free, destroys the manager
// and then compares. QtTest runs the slots in the order they are declared, and
// cardDataStaysOutOfLogs needs the lines and counts the others leave behind, so new tests belong
// above it.
class EndToEndTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::LogCapture> m_log;
    // The gateway's ledger, the app directory and its ini live as long as the rig and carry over
    // from row to row. A row that changes the ini or a reply mode has to put it back, or the rows
    // after it run under the wrong setup.
    std::unique_ptr<e2e::Rig> m_rig;
    // Counts the requests in which the gateway really received one of the simulator's card values.
    // Without it, the check that the log holds no card data could pass simply because no card data
    // was in flight.
    int m_cardValuesSentToGateway = 0;
    // Gives every row of the reuse test a trace number of its own, "R-1", "R-2" and so on. A
    // number left over from an earlier row would already be taken, and the first post of the next
    // row would be refused.
    int m_reusedTrace = 0;
    QStringList m_progressTexts; // every progress event of the table, as JSON

    // The ini of the rig with the pinpad's port replaced.
    void setPinpadPort(const QString &port)
    {
        // sync() puts the value into the file before the function returns, so a transaction posted
        // afterwards finds the new port there. A caller that points the port elsewhere restores it
        // with Rig::pinpadPort() before checkTerminalFree, whose sale needs the real simulator.
        QSettings ini(m_rig->appDir() + QStringLiteral("/conf/nuvsdk.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("pinpad/port"), port);
        ini.sync();
    }

    // A clear-stripe sale on the same manager: admitted and approved when the terminal is free.
    void checkTerminalFree(nuv::iNUVManager *manager, e2e::Delegate &delegate)
    {
        // This replaces the row's scenario and adds a sale to the simulators' records. A caller
        // that wants to compare messages, connections or requests has to copy them before calling.
        // A failed check here leaves only this helper, so callers ask QTest::currentTestFailed()
        // where it matters.
        QVERIFY(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), nullptr));
        // The terminal is freed just after the callback has returned; once the transaction's
        // threads are gone it must take the next one.
        QVERIFY2(e2e::waitUntil([] { return nuv::CountedThread::liveCount() == 0; }, 10000),
                 "the transaction's threads did not end");
        QString trace;
        // No pairs means the unchanged base sale: 1000 with a fresh trace number. The wait below
        // looks for that number, so a late callback of the earlier transaction cannot be taken for
        // this one.
        const QByteArray json = m_rig->request(QString(), &trace);
        e2e::Rig::post(manager, m_rig->gatewayUrl(), json);
        QVERIFY2(e2e::waitUntil([&] { return !delegate.withTrace(trace).isEmpty(); }, kCallbackWaitMs),
                 "the next transaction got no callback");
        const Outcome next = delegate.withTrace(trace).first();
        QVERIFY2(
            next.kind == Outcome::Data,
            qPrintable(
                QStringLiteral("next transaction: %1 %2").arg(QLatin1String(e2e::kindName(next.kind))).arg(next.code)));
        // Being admitted is not enough. A terminal that still held old state could take the sale
        // and then fail it, so the card, the gateway and the completion all have to work once
        // more.
        QCOMPARE(next.response.value(QStringLiteral("Status")), QStringLiteral("success"));
    }

    static void checkNoThreadLeft()
    {
        // Threads end a little after the manager is gone, so both counts are polled for up to 10 s
        // while the event loop runs. They cover the whole process, which means the check makes
        // sense only when no other manager has work in progress.
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
    }

    // Keys and values of a record, from "k=v;!k;k=*;k" (exact value, absent, present and not
    // empty, present).
    static void checkPairs(const QMap<QString, QString> &have, const QString &want, const char *what)
    {
        // The expectation is a map, so one text can ask one thing about a key. "!AuthCode" and
        // "AuthCode" are different keys here; the marker is cut off only inside the loop.
        const QMap<QString, QString> expected = e2e::pairsOf(want);
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QString key = it.key();
            // For "!AuthCode" the marker is removed and the record must not have "AuthCode" at
            // all; a key with an empty value fails this check. The continue is needed because the
            // checks below demand that the key exists.
            if (key.startsWith(QLatin1Char('!'))) {
                key.remove(0, 1);
                QVERIFY2(!have.contains(key), qPrintable(QStringLiteral("%1 holds %2").arg(QLatin1String(what), key)));
                continue;
            }
            // Presence is checked on its own first, because value() gives an empty string both for
            // a missing key and for an empty value. An expectation without a value stops here:
            // "NewGTRC=" asks only that the key is there, whatever it holds.
            QVERIFY2(have.contains(key), qPrintable(QStringLiteral("%1 lacks %2").arg(QLatin1String(what), key)));
            // The star asks for any text, for values the test cannot know in advance such as
            // AuthCode or NewGTRC. Everything else is compared letter for letter, so
            // "ErrorCode=051" does not accept "51".
            if (it.value() == QLatin1String("*"))
                QVERIFY2(!have.value(key).isEmpty(),
                         qPrintable(QStringLiteral("%1: %2 is empty").arg(QLatin1String(what), key)));
            else if (!it.value().isEmpty())
                QVERIFY2(have.value(key) == it.value(),
                         qPrintable(QStringLiteral("%1: %2 is \"%3\", expected \"%4\"")
                                        .arg(QLatin1String(what), key,
                                             // a value that is card data is never shown
                                             e2e::firstWithCardData({have.value(key)}, true) < 0
                                                 ? have.value(key)
                                                 : QStringLiteral("<card data>"),
                                             it.value())));
        }
    }

    // The progress events of one transaction against "Step Step=Text ...": the steps in this
    // order and no others ("Step" alone: any text or none). Every event is a flat object of
    // the four keys, carries the request's trace number, came before the callback, and has
    // a TimeoutSeconds exactly when it is a wait: the pinpad's response wait, as shortened here.
    static void checkSteps(const QString &want, const QList<e2e::ProgressEvent> &events, const QString &trace,
                           int callbackSequence)
    {
        static const QStringList allowed{QStringLiteral("Step"), QStringLiteral("SourceTraceNum"),
                                         QStringLiteral("Text"), QStringLiteral("TimeoutSeconds")};
        // Collects each event as "Step" or "Step=Text", in order of arrival, to be held against
        // the expected tokens at the end. The checks inside the loop apply to every event whatever
        // the row expects.
        QStringList got;
        for (const e2e::ProgressEvent &e : events) {
            const QString step = e.fields.value(QStringLiteral("Step"));
            QVERIFY2(e.wellFormed, qPrintable(step + QStringLiteral(": not a JSON object of strings")));
            for (const QString &key : e.fields.keys())
                QVERIFY2(allowed.contains(key), qPrintable(step + QStringLiteral(" holds ") + key));
            QCOMPARE(e.fields.value(QStringLiteral("SourceTraceNum")), trace);
            // Both numbers come from one counter for callbacks and events, so comparing them tells
            // which reached the application first, even though they arrive in different objects.
            // An event after the callback would report on a transaction the application already
            // regards as finished.
            QVERIFY2(e.sequence < callbackSequence, qPrintable(step + QStringLiteral(" came after the callback")));
            // Three steps in these tables count as waits by their prefix: WaitingForCard,
            // WaitingForPin and WaitingForCustomer. The check works both ways: a wait without a
            // TimeoutSeconds fails, and so does any other step that has one.
            const bool wait = step.startsWith(QLatin1String("Waiting"));
            // The event must carry the wait that really applies under the test divisor. A response
            // wait of 60000 ms, for example, becomes 60 and then "6". The comparison is between
            // strings, since the events are flat objects of strings.
            const QString shortened = QString::number(nuv::waits::kPinpadResponseMs / 1000 / kWaitDivisor);
            QVERIFY2(wait ? e.fields.value(QStringLiteral("TimeoutSeconds")) == shortened
                          : !e.fields.contains(QStringLiteral("TimeoutSeconds")),
                     qPrintable(step + QStringLiteral(": TimeoutSeconds \"")
                                + e.fields.value(QStringLiteral("TimeoutSeconds")) + QLatin1Char('"')));
            got << step
                    + (e.fields.contains(QStringLiteral("Text"))
                           ? QLatin1Char('=') + e.fields.value(QStringLiteral("Text"))
                           : QString());
        }
        // Tokens are parted by blanks, so a text written out in an expectation cannot contain one.
        // Empty parts are dropped, which lets rows join fragments such as read() and answered()
        // with a leading blank. An empty expectation demands that there were no events.
        const QStringList tokens = want.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Starting from the size comparison keeps at() inside both lists, because the loop stops
        // as soon as same is false. A token without '=' is compared with the part before the first
        // '=' only: "WaitingForCard" accepts "WaitingForCard=some text", while "CardRead=Swipe"
        // must match whole.
        bool same = got.size() == tokens.size();
        for (int i = 0; same && i < tokens.size(); ++i)
            same = tokens.at(i).contains(QLatin1Char('=')) ? got.at(i) == tokens.at(i)
                                                           : got.at(i).section(QLatin1Char('='), 0, 0) == tokens.at(i);
        QVERIFY2(same, qPrintable(QStringLiteral("steps: %1").arg(got.join(QLatin1Char(' ')))));
    }

    // Tokens: "NN." a message starting so was received; "!NN." none was; "NN.#k" exactly k
    // such messages; "last=NN." the last message received; "stripe=AA|EX|" the stripe
    // outcome given to the pinpad; "file=NAME" a file of message 62 received.
    static void checkPinpad(const QString &want, const QList<QByteArray> &got, const QMap<QString, QByteArray> &files)
    {
        // Each token is an independent condition and their order in the text does not matter; only
        // "last=" says something about position. An empty expectation checks nothing. The text in
        // seen shows message numbers and sizes, so a failure can be read without revealing
        // contents.
        const QString seen = describe(got);
        for (const QString &token : want.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (token.startsWith(QLatin1String("stripe="))) {
                // The text after "stripe=" may be empty, and then the pinpad must not have been
                // given an outcome at all. The chip rows use this, since their answer goes to the
                // card in message 33.04 instead.
                QVERIFY2(stripeOutcome(got) == token.mid(7), qPrintable(token + QStringLiteral(" in ") + seen));
            } else if (token.startsWith(QLatin1String("last="))) {
                QVERIFY2(!got.isEmpty() && got.last().startsWith(token.mid(5).toLatin1()),
                         qPrintable(token + QStringLiteral(" in ") + seen));
            } else if (token.startsWith(QLatin1String("file="))) {
                QVERIFY2(files.contains(token.mid(5)), qPrintable(token));
            } else if (token.startsWith(QLatin1Char('!'))) {
                // Every message received is tested against the prefix, so this also passes when
                // the pinpad received nothing. "!22." is how a row says that the device test was
                // never sent.
                const QByteArray prefix = token.mid(1).toLatin1();
                for (const QByteArray &t : got)
                    QVERIFY2(!t.startsWith(prefix), qPrintable(token + QStringLiteral(" in ") + seen));
            } else {
                // "33.04#2" splits into the prefix "33.04" and the count 2 and fails on one
                // message as well as on three. Without a '#' one match is enough, so "13." accepts
                // repeats.
                const int hash = token.indexOf(QLatin1Char('#'));
                const QByteArray prefix = (hash < 0 ? token : token.left(hash)).toLatin1();
                int n = 0;
                for (const QByteArray &t : got)
                    n += t.startsWith(prefix) ? 1 : 0;
                if (hash < 0)
                    QVERIFY2(n > 0, qPrintable(token + QStringLiteral(" in ") + seen));
                else
                    QVERIFY2(n == token.mid(hash + 1).toInt(), qPrintable(token + QStringLiteral(" in ") + seen));
            }
        }
    }

private slots:
    void initTestCase()
    {
        // The capture is installed before the rig starts, so the lines of the start-up, with the
        // credentials and both simulators, are among those checked for card data at the end.
        m_log = std::make_unique<e2e::LogCapture>();
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        // The divisor shortens the SDK's protocol waits for the whole process until
        // cleanupTestCase sets it back to 1. The limits of the test itself, such as
        // kCallbackWaitMs, are plain numbers and are not divided.
        nuv::waits::setTestDivisor(kWaitDivisor);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        // The rig goes first, so whatever the simulators log while shutting down still lands in
        // the capture and not on the console.
        m_rig.reset();
        m_log.reset();
    }

    // The amount selects what the simulated gateway does. In these tables 5051 and 5005 are
    // declined with 051 and 005, 6001 gets no answer, 6002 an HTML page, 6003 an HTTP failure,
    // 6005 an answer after a pause, 6007 and 6008 a close and a reset after reading, 6009 an
    // answer that is too late, and 6010 is carried out with its answer lost. A new row has to pick
    // its amount with that in mind.
    void transaction_data()
    {
        QTest::addColumn<QString>("scenario"); // pinpad simulator settings
        QTest::addColumn<QString>("request");  // changes to the base sale
        // "", gateway-refused, gateway-untrusted, pinpad-refused, pinpad-drops (the pinpad's line
        // closes as the gateway receives the request)
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("response"); // see checkPairs
        QTest::addColumn<int>("gatewayPosts");
        QTest::addColumn<QString>("gatewayKeys"); // see checkPairs
        QTest::addColumn<QString>("pinpad");      // see checkPinpad
        QTest::addColumn<QString>("steps");       // see checkSteps

        // Plain ints, because the column is declared as int and QtTest checks that each value
        // streamed into a row has the type of its column. An enumerator would not match.
        const int D = Outcome::Data, H = Outcome::HttpsError, I = Outcome::IcmError;
        const QString approved =
            QStringLiteral("Status=success;ErrorCode=000;ResponseCode=00;ResponseText=APPROVAL;"
                           "AuthCode=*;AuthAmt=1000;NewGTRC=*;GMID=e2e-merchant;GTID=e2e-terminal;");
        // The masked form keeps the first six and the last four digits: 4111111111111111 becomes
        // 411111, six stars and 1111. firstWithCardData does not count it as card data, so it may
        // appear in responses and in the log.
        const QString masked = QStringLiteral("AccountNum=411111******1111;");
        const QString noCardKeys = QStringLiteral("!Track1;!Track2;!PinBlock;!KSN;!EncrptBlock;!EntryModel;");
        const QString sale = QStringLiteral("22.#1 01. 14.01 04. 13.");
        // The progress steps of each road (see checkSteps).
        const QString up = QStringLiteral("PinpadConnecting PinpadConnected");
        // The fragments build up the whole road. read("Swipe") gives "PinpadConnecting
        // PinpadConnected WaitingForCard CardRead=Swipe", and answered("success") adds "
        // SendingToGateway GatewayAnswered=success CompletingOnPinpad". A road that ends early
        // uses just up or waitCard, so its row also proves that no later step was reported.
        const QString waitCard = up + QStringLiteral(" WaitingForCard");
        const auto read = [&](const char *entry) -> QString {
            return waitCard + QStringLiteral(" CardRead=") + QLatin1String(entry);
        };
        const auto answered = [](const char *status) -> QString {
            return QStringLiteral(" SendingToGateway GatewayAnswered=") + QLatin1String(status)
                + QStringLiteral(" CompletingOnPinpad");
        };
        // The pinpad is completed even when the gateway gave no usable answer, because the card
        // step still has to be ended with a refusal. The rows that use this fragment therefore
        // also expect "stripe=EX" or a 33.04.
        const QString gatewayFailed = QStringLiteral(" SendingToGateway GatewayFailed CompletingOnPinpad");

        // ---- every simulated card, approved ----
        QTest::newRow("clear stripe") << "scenario=clear-stripe"
                                      << ""
                                      << "" << D << 0 << approved + masked + "ExpDate=1230;" + noCardKeys << 1
                                      << "EntryModel=Swipe;Track2=*;AccountNum=*;MainAmt=1000"
                                      << sale + " stripe=AA last=00." << read("Swipe") + answered("success");
        // The track reaches the gateway as an encrypted block together with the identifier of its
        // key, and "!Track2" makes sure that no clear track travels beside it.
        QTest::newRow("encrypted stripe")
            << "scenario=encrypted-stripe"
            << ""
            << "" << D << 0 << approved + masked << 1
            << "EntryModel=Swipe;EncrptBlock=*;KeyID=TESTKEY00001;EncrptTrgt=Track2;!Track2" << sale + " 29. stripe=AA"
            << read("Swipe") + answered("success");
        QTest::newRow("keyed") << "scenario=keyed"
                               << ""
                               << "" << D << 0 << approved + masked << 1 << "EntryModel=Manual;AccountNum=*;ExpDate=*"
                               << sale + " stripe=AA" << read("Manual") + answered("success");
        QTest::newRow("contactless stripe")
            << "scenario=contactless-stripe"
            << ""
            << "" << D << 0 << approved + masked << 1 << "EntryModel=Proximity;EMV9F6E=*" << sale + " 29. stripe=AA"
            << read("Proximity") + answered("success");
        QTest::newRow("chip card swiped (fallback)")
            << "scenario=fallback-swipe"
            << ""
            << "" << D << 0 << approved + masked << 1 << "EntryModel=EMVFallback2Swip;Track2=*" << sale + " stripe=AA"
            << read("EMVFallback2Swip") + answered("success");
        // The PIN block and its KSN must arrive at the gateway and must not come back: the same
        // row asks for both keys in the request and, through noCardKeys, for their absence in the
        // response.
        QTest::newRow("PIN debit") << "scenario=pin-debit"
                                   << "Medium=Debit"
                                   << "" << D << 0 << approved + masked + noCardKeys << 1
                                   << "EntryModel=Swipe;PinBlock=*;KSN=*" << sale + " stripe=AA"
                                   << read("Swipe") + answered("success");
        // The request brings its own card data, so the pinpad is asked for the PIN alone: message
        // 31 must appear and 13, which starts the card read, must not. The step CardRead is still
        // reported, here with any text.
        QTest::newRow("PIN only")
            << "scenario=pin-only-0"
            << "GetPinBlock=1;AccountNum=4111111111111111;Track2=4111111111111111=301210100000000000"
            << "" << D << 0 << approved + masked + noCardKeys << 1 << "PinBlock=*;KSN=*"
            << "31. !13." << up + " WaitingForPin CardRead" + answered("success");
        // A chip card gets the gateway's answer inside the EMV exchange, in exactly one 33.04, and
        // "stripe=" demands that no stripe response was sent as well. The response also must not
        // give an expiry date, unlike that of the clear swipe above.
        QTest::newRow("EMV contact") << "scenario=emv-contact"
                                     << ""
                                     << "" << D << 0 << approved + masked + noCardKeys + "!ExpDate;" << 1
                                     << "EntryModel=ChipContact;EMV9F26=*;EMV9F02=*"
                                     << sale + " 33.04#1 stripe=" << read("ChipContact") + answered("success");
        QTest::newRow("EMV contact with PIN")
            << "scenario=emv-contact;emvPin=1"
            << ""
            << "" << D << 0 << approved + noCardKeys << 1 << "EntryModel=ChipContact;PinBlock=*;KSN=*"
            << sale + " 33.04#1" << read("ChipContact") + answered("success");
        QTest::newRow("EMV contactless") << "scenario=emv-contactless"
                                         << ""
                                         << "" << D << 0 << approved + noCardKeys << 1
                                         << "EntryModel=ChipContactless;EMV9F26=*" << sale + " 33.04#1"
                                         << read("ChipContactless") + answered("success");
        // The card asks for authorization twice and so gets two 33.04 messages, yet the gateway
        // may see just one request. A second post here would charge the customer twice.
        QTest::newRow("EMV, second authorization exchange")
            << "scenario=emv-continue"
            << ""
            << "" << D << 0 << approved << 1 << "EntryModel=ChipContact" << sale + " 33.04#2"
            << read("ChipContact") + answered("success");
        QTest::newRow("EMV, authorization request in two parts")
            << "scenario=emv-contact;emvSplit=1"
            << ""
            << "" << D << 0 << approved << 1 << "EntryModel=ChipContact;EMV9F26=*" << sale + " 33.04#1"
            << read("ChipContact") + answered("success");
        // Quick chip is a setting of the pinpad service that the terminal never turns on: a
        // quick-chip capable device runs the full EMV exchange.
        QTest::newRow("quick-chip device") << "scenario=quick-chip"
                                           << ""
                                           << "" << D << 0 << approved << 1 << "EntryModel=ChipContact"
                                           << sale + " 33.04#1" << read("ChipContact") + answered("success");
        // The transaction type sent to the pinpad follows the request: 14.03 for a refund and not
        // the 14.01 of a sale. The gateway must be told "Refund" as well.
        QTest::newRow("refund") << "scenario=clear-stripe"
                                << "TransType=Refund"
                                << "" << D << 0 << approved << 1 << "TransType=Refund;EntryModel=Swipe"
                                << "14.03 !14.01 stripe=AA" << read("Swipe") + answered("success");
        // Message 20 asks the pinpad for the signature. The test function recognises this row by
        // the word "signature" in the scenario and then expects one more file in the signature
        // directory, so the scenario's name matters.
        QTest::newRow("signature after an approved swipe")
            << "scenario=signature"
            << ""
            << "" << D << 0 << approved << 1 << "EntryModel=Swipe" << sale + " stripe=AA 20."
            << read("Swipe") + answered("success");
        // The same outcome as on a clean line is expected, including a single 22 and a single
        // 33.04. A retransmission that the pinpad took for a new message would show up in those
        // counts.
        QTest::newRow("line faults on the way (NAK, bad LRC, noise, split frames)")
            << "scenario=emv-contact;nakFirst=2;badLrcAt=3;splitFrames=1;notices=1"
            << ""
            << "" << D << 0 << approved << 1 << "EntryModel=ChipContact" << sale + " 33.04#1"
            << read("ChipContact") + answered("success");

        // ---- the gateway declines ----
        QTest::newRow("gateway declines a swipe (051)")
            << "scenario=clear-stripe"
            << "MainAmt=5051"
            << "" << I << 51 << "Status=fail;ErrorCode=051;ResponseCode=51;ResponseText=INSUFFICIENT FUNDS;!AuthCode"
            << 1 << "MainAmt=5051"
            << "stripe=EX" << read("Swipe") + answered("fail");
        // The callback's number is the gateway's error code read as an integer, so "005" arrives
        // as 5, while the response keeps the text with its zeros. The chip card is still given the
        // refusal in a 33.04, so that it can end its own side.
        QTest::newRow("gateway declines a chip card (005)")
            << "scenario=emv-contact"
            << "MainAmt=5005"
            << "" << I << 5 << "Status=fail;ErrorCode=005;ResponseText=DECLINE;!AuthCode" << 1
            << "EntryModel=ChipContact"
            << "33.04#1" << read("ChipContact") + answered("fail");
        // ---- the card declines what the gateway approved ----
        QTest::newRow("card declines after the gateway's approval")
            << "scenario=emv-decline"
            << ""
            << "" << I << 155 << "Status=fail;ErrorCode=155;ErrorText=PinPad declined;!AuthCode;ReversalStatus=success"
            << 2 << "EntryModel=ChipContact"
            << "33.04#1" << read("ChipContact") + answered("success") + " Reversing";
        // Two posts are the sale and the Void that withdraws it. The gateway step reads "success"
        // although the application gets a failure: the approval was real, and the pinpad's final
        // result is what turned it into code 155.
        QTest::newRow("card ends neither approved nor declined")
            << "scenario=emv-other"
            << ""
            << "" << I << 155 << "Status=fail;ErrorCode=155;!AuthCode;ReversalStatus=success" << 2 << ""
            << "33.04#1" << read("ChipContact") + answered("success") + " Reversing";

        // ---- the gateway fails ----
        QTest::newRow("gateway refuses the connection (swipe)")
            << "scenario=clear-stripe"
            << ""
            << "gateway-refused" << H << 160
            << "Status=fail;ErrorCode=160;!AuthCode;NetworkErrorReason=connection refused" << 0 << ""
            << "stripe=EX" << read("Swipe") + gatewayFailed;
        // Nothing reached the gateway, so there is nothing to reverse: the count of posts is 0 and
        // no "Reversing" step follows. The card still has to be told, hence the one 33.04.
        QTest::newRow("gateway refuses the connection (chip)")
            << "scenario=emv-contact"
            << ""
            << "gateway-refused" << H << 160 << "Status=fail;ErrorCode=160" << 0 << ""
            << "33.04#1" << read("ChipContact") + gatewayFailed;
        // In doubt: voided by its trace number; this gateway never recorded it (012).
        QTest::newRow("gateway does not answer")
            << "scenario=clear-stripe"
            << "MainAmt=6001"
            << "" << I << 118
            << "Status=timeOut;ErrorCode=118;!AuthCode;NewGTRC=;ReversalStatus=fail;"
               "ReversalText=012 INVALID TRANSACTION"
            << 2 << ""
            << "stripe=EX" << read("Swipe") + gatewayFailed + " Reversing";
        // The certificate fails during the handshake, so no request may leave: the trusted gateway
        // sees 0 posts, and the test function also requires that the untrusted one received none.
        // The outcome is the same 160 as for a refused connection.
        QTest::newRow("gateway certificate not trusted")
            << "scenario=clear-stripe"
            << ""
            << "gateway-untrusted" << H << 160 << "Status=fail;ErrorCode=160;NetworkErrorReason=*" << 0 << ""
            << "stripe=EX" << read("Swipe") + gatewayFailed;

        // ---- the pinpad fails ----
        QTest::newRow("pinpad busy") << "scenario=busy"
                                     << ""
                                     << "" << I << 149 << "Status=fail;ErrorCode=149" << 0 << ""
                                     << "22.#1 !13." << up;
        // The link comes up and the device test 22 goes out, but the serial number is missing. The
        // transaction stops before 13, so the customer is not asked for a card that could not be
        // used.
        QTest::newRow("pinpad not registered") << "scenario=no-serial"
                                               << ""
                                               << "" << I << 150 << "Status=fail;ErrorCode=150" << 0 << ""
                                               << "22.#1 !13." << up;
        // The port in the ini points to where nothing listens. One connecting step is reported, no
        // PinpadConnected follows, and the test function expects 0 connections for this setup
        // instead of 1.
        QTest::newRow("pinpad unreachable") << "scenario=clear-stripe"
                                            << ""
                                            << "pinpad-refused" << I << 150 << "Status=fail;ErrorCode=150" << 0 << ""
                                            << "!22." << QString("PinpadConnecting");
        QTest::newRow("no card presented") << "scenario=no-card"
                                           << ""
                                           << "" << I << 154 << "Status=fail;ErrorCode=154" << 0 << ""
                                           << "13. last=00." << waitCard;
        // The pinpad returns without a PIN, and the gateway is not asked. The card data came with
        // the request, so the masked number can still appear in the failed response, and the
        // closing message 00 returns the pinpad to its idle state.
        QTest::newRow("PIN cancelled")
            << "scenario=pin-only-1"
            << "GetPinBlock=1;AccountNum=4111111111111111;Track2=4111111111111111=301210100000000000"
            << "" << I << 154 << "Status=fail;ErrorCode=154;" + masked << 0 << ""
            << "31. last=00." << up + " WaitingForPin";
        // One row for each of the 14 codes. "CAN", for example, makes the scenario
        // "emv-early-end-CAN" and expects the ResponseText "Transaction cancelled.". All of them
        // share the callback code 154, so the text is what tells the application the reason, and
        // the card step ends before a CardRead is reported.
        for (const auto &end : kEarlyEnds)
            QTest::newRow(qPrintable(QStringLiteral("EMV early end %1").arg(end.first)))
                << "scenario=emv-early-end-" + end.first << ""
                << "" << I << 154 << "Status=fail;ErrorCode=154;ResponseText=" + end.second << 0 << ""
                << "13. last=00." << waitCard;

        // ---- the pinpad goes away: the device closes the line after acknowledging the k-th
        // message (a swipe: 22, 60, 61, 60, 01, 14, 04, 28, 13, the stripe response, 29, 00) ----
        QTest::newRow("disconnect at the device test") << "scenario=clear-stripe;disconnectAfter=1"
                                                       << ""
                                                       << "" << I << 150 << "Status=fail;ErrorCode=150" << 0 << ""
                                                       << "22.#1 !01." << QString("PinpadConnecting");
        // The fifth message of the list above is 01, so the pinpad has acknowledged 01 when the
        // line closes and 14 can no longer arrive. The code is 154 here, not the 150 of a loss
        // during the device test.
        QTest::newRow("disconnect at the online message") << "scenario=clear-stripe;disconnectAfter=5"
                                                          << ""
                                                          << "" << I << 154 << "Status=fail;ErrorCode=154" << 0 << ""
                                                          << "01. !14." << up;
        // One message later: 14.01 is the sixth and has arrived, and 04 is missing. The steps are
        // the same as in the row before, because no step is reported between these two messages.
        QTest::newRow("disconnect at the transaction type") << "scenario=clear-stripe;disconnectAfter=6"
                                                            << ""
                                                            << "" << I << 154 << "Status=fail;ErrorCode=154" << 0 << ""
                                                            << "14.01 !04." << up;
        // The ninth message, 13, starts the wait for the card, so WaitingForCard has been reported
        // when the line closes. "!00000" makes sure that no stripe response follows: no card was
        // read and nothing was authorized.
        QTest::newRow("disconnect at the amount") << "scenario=clear-stripe;disconnectAfter=9"
                                                  << ""
                                                  << "" << I << 154 << "Status=fail;ErrorCode=154" << 0 << ""
                                                  << "13. !00000" << waitCard;
        // The gateway answers after a pause, so the terminal has seen the line close before
        // the finalization: the loss shows there.
        QTest::newRow("disconnect while the gateway is asked (swipe)")
            << "scenario=clear-stripe"
            << "MainAmt=6005"
            << "pinpad-drops" << I << 153 << "Status=fail;ErrorCode=153;!AuthCode;ReversalStatus=success" << 2 << ""
            << "13. stripe=" << read("Swipe") + answered("success") + " Reversing";
        // The chip card read was finished before the request went out, so the sale is approved
        // although the pinpad is already gone. The answer cannot be delivered, which is what
        // "!33.04" shows, and the approval is voided.
        QTest::newRow("disconnect while the gateway is asked (chip)")
            << "scenario=emv-contact"
            << "MainAmt=6005"
            << "pinpad-drops" << I << 153 << "Status=fail;ErrorCode=153;!AuthCode;ReversalStatus=success" << 2 << ""
            << "13. !33.04" << read("ChipContact") + answered("success") + " Reversing";
        // The pinpad has taken the approval; only the end of the transaction is lost.
        QTest::newRow("disconnect after the stripe outcome") << "scenario=clear-stripe;disconnectAfter=10"
                                                             << ""
                                                             << "" << D << 0 << approved << 1 << ""
                                                             << "stripe=AA !29." << read("Swipe") + answered("success");
        // The card never gave its final answer: the link is gone, the approval withdrawn.
        QTest::newRow("disconnect at the EMV completion")
            << "scenario=emv-contact;disconnectAfter=12"
            << ""
            << "" << I << 153 << "Status=fail;ErrorCode=153;!AuthCode;!AuthAmt;ReversalStatus=success" << 2 << ""
            << "33.04#1 !34." << read("ChipContact") + answered("success") + " Reversing";

        // ---- device requests through the same post ----
        QTest::newRow("ShowMessage") << "" << kDevice + "TransType=ShowMessage;MessageText=Hello"
                                     << "" << D << 0 << "Status=success" << 1 << "TransType=ShowMessage"
                                     << "24. !13." << up + " DeviceRequest=ShowMessage" + answered("success");
        // The number typed by the customer, 42 in the simulator's settings, has to travel from the
        // pinpad's answer into the ResponseText of the request to the gateway. The step
        // WaitingForCustomer is a wait and so carries a TimeoutSeconds.
        QTest::newRow("AskNumberQuestion")
            << "numberValue=42" << kDevice + "TransType=AskNumberQuestion;MessageIndex=001"
            << "" << D << 0 << "Status=success" << 1 << "TransType=AskNumberQuestion;ResponseText=42"
            << "21. !13." << up + " DeviceRequest=AskNumberQuestion WaitingForCustomer" + answered("success");
        // 5000 bytes are 1666 groups of three and two bytes over, so the base64 text ends in '='.
        // The request text is split into pairs at the first '=' only, or the image data would be
        // damaged. The ImageID 07 names the file AD7.JPG, without the leading zero.
        QTest::newRow("UploadImage") << ""
                                     << kDevice + "TransType=UploadImage;ImageID=07;ImageData="
                + QString::fromLatin1(QByteArray(5000, '\x01').toBase64())
                                     << "" << D << 0 << "Status=success" << 1 << "TransType=UploadImage"
                                     << "62. file=AD7.JPG !13."
                                     << up + " DeviceRequest=UploadImage" + answered("success");
        // The text goes to the pinpad as a file, OFFLINE.K3Z, through the same message 62 as an
        // image. The blanks in the message text do no harm in a request, whose pairs are parted by
        // semicolons.
        QTest::newRow("UploadMessage") << ""
                                       << kDevice
                + "TransType=UploadMessage;MessageIndex=1001;MessageText=Closed for Lunch"
                                       << "" << D << 0 << "Status=success" << 1 << "TransType=UploadMessage"
                                       << "62. file=OFFLINE.K3Z !13."
                                       << up + " DeviceRequest=UploadMessage" + answered("success");
    }

    // The order of this function matters. The simulators' records are copied before
    // checkTerminalFree adds a sale of its own, the manager is destroyed before the thread counts
    // are checked, and only then are the copies compared, so that a wrong value cannot leave a
    // manager running into the next row.
    void transaction()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QString, response);
        QFETCH(int, gatewayPosts);
        QFETCH(QString, gatewayKeys);
        QFETCH(QString, pinpad);
        QFETCH(QString, steps);

        QString error;
        QVERIFY2(m_rig->setScenario(scenario, &error), qPrintable(error));
        m_rig->clearRecords();
        // The directory keeps the files of earlier rows, so the listing taken now is the
        // reference: after the transaction it must be unchanged, or one file longer when the row
        // asks for a signature.
        const QStringList signaturesBefore =
            QDir(m_rig->appDir() + QStringLiteral("/signature")).entryList(QDir::Files);
        QString url = m_rig->gatewayUrl();
        if (setup == QLatin1String("gateway-refused"))
            url = m_rig->refusedUrl();
        else if (setup == QLatin1String("gateway-untrusted"))
            url = m_rig->untrustedUrl();
        else if (setup == QLatin1String("pinpad-refused"))
            setPinpadPort(QString::number(QUrl(m_rig->refusedUrl()).port()));
        // Set for every row, to true or false, so the value does not depend on what ran before.
        // The rig then closes the pinpad's connections when the gateway receives a request.
        m_rig->setDropPinpadOnGatewayRequest(setup == QLatin1String("pinpad-drops"));

        // SDK threads call into both objects for as long as the manager has work, so they have to
        // outlive it. That is why they are declared first and why the manager is destroyed before
        // the function leaves after a missing callback.
        e2e::Delegate delegate;
        e2e::ProgressLog progress;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        setNUVManagerProgressDelegate(manager, &progress);
        QString trace;
        e2e::Rig::post(manager, url, m_rig->request(request, &trace));
        // Waits for any callback and not for one with the right trace number. A callback under a
        // wrong number then ends the wait at once and fails in the comparisons below, instead of
        // looking like a missing one.
        const bool called = e2e::waitUntil([&] { return delegate.count() > 0; }, kCallbackWaitMs);
        // The port is put back before the result of the wait is looked at, so it is right again
        // for the free-terminal sale and for later rows even when no callback came.
        if (setup == QLatin1String("pinpad-refused"))
            setPinpadPort(QString::number(m_rig->pinpadPort()));
        m_rig->setDropPinpadOnGatewayRequest(false);
        if (!called) {
            destroyNUVManager(manager);
            QFAIL("no callback");
        }
        // Anything late would show up here.
        QTest::qWait(50);
        const QList<Outcome> outcomes = delegate.withTrace(trace);
        // Together the two counts say that there was one callback in all and that it carries the
        // request's trace number. Either check alone would miss a second callback under another
        // number or a single one under the wrong number.
        QCOMPARE(delegate.count(), 1);
        QCOMPARE(outcomes.size(), 1);
        const Outcome o = outcomes.first();
        const QList<e2e::ProgressEvent> events = progress.withTrace(trace);
        // No event may be without the trace number or carry another one: the events filtered by
        // number must be as many as all events of this listener, which saw just this one
        // transaction so far.
        QCOMPARE(events.size(), progress.events().size());
        // From here on the rig's lists are copied, because the sale of checkTerminalFree runs
        // through the same pinpad and gateway and would add a connection, a request and a full set
        // of messages.
        const QList<QByteArray> pinpadSeen = m_rig->pinpadReceived();
        const QMap<QString, QByteArray> files = m_rig->pinpadFiles();
        const int connections = m_rig->pinpadConnections();
        const QList<QJsonObject> posts = m_rig->gatewayRequests();
        const int untrusted = m_rig->untrustedRequests();
        const QStringList signaturesAfter = QDir(m_rig->appDir() + QStringLiteral("/signature")).entryList(QDir::Files);

        // The terminal takes the next transaction; then nothing of either may be left.
        checkTerminalFree(manager, delegate);
        // Destroying comes before counting: the manager has no more work, so the counts can only
        // fall to 0. A thread still alive 10 s later belongs to a transaction that did not end.
        destroyNUVManager(manager);
        checkNoThreadLeft();
        // The two helpers return to this function even when one of their checks failed. Stopping
        // here keeps that first failure as the one reported, without a tail of further ones.
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(o.wellFormed, "the response is not a JSON object of strings");
        QVERIFY2(o.kind == kind,
                 qPrintable(QStringLiteral("%1 with code %2, response code %3, pinpad saw %4")
                                .arg(QLatin1String(e2e::kindName(o.kind)))
                                .arg(o.code)
                                .arg(o.response.value(QStringLiteral("ErrorCode")), describe(pinpadSeen))));
        QCOMPARE(o.code, code);
        checkPairs(o.response, response, "the response");
        QString which;
        // The expiry date is left out of this search because a response may carry it: the clear
        // swipe expects "ExpDate=1230". In the log and in progress events the date is not allowed
        // either, and those checks pass true.
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false, &which) < 0,
                 qPrintable(QStringLiteral("the response holds the ") + which));
        for (const char *key : {"Track1", "Track2", "PinBlock", "KSN", "EncrptBlock", "KeyID"})
            QVERIFY2(!o.response.contains(QLatin1String(key)), key);

        QCOMPARE(posts.size(), gatewayPosts);
        QCOMPARE(untrusted, 0);
        // The first post is the transaction itself; a Void, if there is one, comes after it. Roads
        // that stop before the gateway have no post, and their row's expectation about the keys
        // stays unused.
        if (!posts.isEmpty()) {
            QMap<QString, QString> sent;
            for (auto it = posts.first().begin(); it != posts.first().end(); ++it)
                sent.insert(it.key(), it.value().toString());
            checkPairs(sent, gatewayKeys, "the gateway's request");
            QCOMPARE(sent.value(QStringLiteral("SourceTraceNum")), trace);
            QStringList values = sent.values();
            if (e2e::firstWithCardData(values, false) >= 0)
                ++m_cardValuesSentToGateway;
        }
        // The copies are checked, not the rig's current lists, which by now also hold the messages
        // of the free-terminal sale.
        checkPinpad(pinpad, pinpadSeen, files);
        for (const e2e::ProgressEvent &e : events)
            m_progressTexts << QString::fromLatin1(e.json);
        QString holding;
        // The list keeps the events of all rows, and the search covers only those just added. With
        // 40 texts in the list of which 7 are new, mid(33) gives the last 7, so a failure is
        // reported in the row that caused it.
        QVERIFY2(e2e::firstWithCardData(m_progressTexts.mid(m_progressTexts.size() - events.size()), true, &holding)
                     < 0,
                 qPrintable(QStringLiteral("a progress event holds the ") + holding));
        checkSteps(steps, events, trace, o.sequence);
        // One connection per transaction; none when the pinpad cannot be reached.
        QCOMPARE(connections, setup == QLatin1String("pinpad-refused") ? 0 : 1);
        // A signature row must add one file, and the file must have content. In all other rows the
        // listing has to be the same as before, so a signature stored without being asked for is
        // noticed too.
        if (scenario.contains(QLatin1String("signature"))) {
            QCOMPARE(signaturesAfter.size(), signaturesBefore.size() + 1);
            QVERIFY(QFileInfo(m_rig->appDir() + QStringLiteral("/signature/") + signaturesAfter.last()).size() > 0);
        } else {
            QCOMPARE(signaturesAfter, signaturesBefore);
        }
    }

    // A second post while a transaction holds the terminal is refused with 149, and the
    // first goes on to its approval undisturbed; the refused one has no progress events.
    void secondTransactionWhileOneRuns()
    {
        // A chip sale with a pausing gateway keeps the terminal occupied long enough for the
        // second post to meet it busy.
        QVERIFY(m_rig->setScenario(QStringLiteral("scenario=emv-contact"), nullptr));
        m_rig->clearRecords();
        e2e::Delegate delegate;
        e2e::ProgressLog progress;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        setNUVManagerProgressDelegate(manager, &progress);
        QString first, second;
        // The gateway answers the first after a pause, so it holds the terminal a while.
        e2e::Rig::post(manager, m_rig->gatewayUrl(), m_rig->request(QStringLiteral("MainAmt=6005"), &first));
        // The second post has to wait until the first has its pinpad connection. Posted earlier,
        // it could win the race for the terminal, and the roles of the two would be swapped.
        QVERIFY(e2e::waitUntil([&] { return m_rig->pinpadConnections() > 0; }, kCallbackWaitMs));
        e2e::Rig::post(manager, m_rig->gatewayUrl(), m_rig->request(QString(), &second));
        QVERIFY(e2e::waitUntil([&] { return !delegate.withTrace(second).isEmpty(); }, kCallbackWaitMs));
        // This shows that the refusal came while the first was still running: the second has its
        // callback and the first has none yet. Without it, a second transaction that merely waited
        // its turn could not be told apart.
        QVERIFY(delegate.withTrace(first).isEmpty());
        QVERIFY(e2e::waitUntil([&] { return !delegate.withTrace(first).isEmpty(); }, kCallbackWaitMs));
        QTest::qWait(50);
        QCOMPARE(delegate.count(), 2);
        const Outcome refused = delegate.withTrace(second).first();
        const Outcome done = delegate.withTrace(first).first();
        QVERIFY(progress.withTrace(second).isEmpty());
        checkSteps(QStringLiteral(
                       "PinpadConnecting PinpadConnected WaitingForCard CardRead=ChipContact SendingToGateway "
                       "GatewayAnswered=success CompletingOnPinpad"),
                   progress.withTrace(first), first, done.sequence);
        checkTerminalFree(manager, delegate);
        destroyNUVManager(manager);
        checkNoThreadLeft();

        QCOMPARE(int(refused.kind), int(Outcome::IcmError));
        QCOMPARE(refused.code, 149);
        QCOMPARE(refused.response.value(QStringLiteral("ErrorCode")), QStringLiteral("149"));
        QCOMPARE(refused.response.value(QStringLiteral("ResponseText")),
                 QStringLiteral("PinPad busy, please wait for the current transaction to finish and try again."));
        QCOMPARE(int(done.kind), int(Outcome::Data));
        QCOMPARE(done.response.value(QStringLiteral("Status")), QStringLiteral("success"));
        // Only the first reached the pinpad and the gateway.
        QCOMPARE(m_rig->pinpadConnections(), 2); // the first, and the free-terminal check
        // The two requests are the first sale and the sale of checkTerminalFree. The refused one
        // has left no trace at the gateway, and the first in the list must be the one posted
        // first.
        QCOMPARE(m_rig->gatewayRequests().size(), 2);
        QCOMPARE(m_rig->gatewayRequests().first().value(QStringLiteral("SourceTraceNum")).toString(), first);
    }

    // What the gateway's ledger holds for a reference, in checkPairs' form.
    QMap<QString, QString> ledgerState(const QString &reference) const
    {
        // An unknown reference gives an empty map, so every value the row expects then fails as a
        // missing key. The flags are turned into digits, which is why the rows write "voided=1"
        // and "finalized=1".
        const gatewaysim::Ledger::Entry *e = m_rig->gatewayLedger().entry(reference);
        if (!e)
            return {};
        return {{QStringLiteral("type"), e->type},
                {QStringLiteral("amount"), QString::number(e->amount)},
                {QStringLiteral("tip"), QString::number(e->tip)},
                {QStringLiteral("refunded"), QString::number(e->refunded)},
                {QStringLiteral("voided"), QString::number(e->voided)},
                {QStringLiteral("finalized"), QString::number(e->finalized)}};
    }

    // Posts one request on `manager` and waits for its one callback.
    bool postAndWait(nuv::iNUVManager *manager, e2e::Delegate &delegate, const QString &url, const QString &pairs,
                     Outcome *outcome, QString *trace, bool rush = false)
    {
        // The return value says whether the callback came; the caller destroys the manager and
        // reports the failure. When the request names no trace number, *trace is empty after this
        // call and is filled from the response further down.
        const QByteArray json = m_rig->request(pairs, trace);
        const int before = delegate.count();
        // Rush mode takes the URL ahead of time and the transaction later, both as writable char
        // pointers. The named byte arrays provide that memory and stay alive until both calls have
        // returned.
        if (rush) {
            QByteArray u = url.toUtf8(), j = json;
            manager->enableRushMode(u.data(), 5, 7);
            manager->postTransactionInRushMode(j.data());
        } else {
            e2e::Rig::post(manager, url, json);
        }
        // Without a trace number there is nothing to search for, so the next callback after the
        // post is taken, at index before. That is right only while no other post is open on the
        // same delegate. A response without a trace number counts as a failure, as callers look up
        // the outcome and the ledger with it.
        if (trace->isEmpty()) {
            // The SDK made the trace number: the response names it.
            if (!e2e::waitUntil([&] { return delegate.count() > before; }, kCallbackWaitMs))
                return false;
            *outcome = delegate.outcomes().at(before);
            *trace = outcome->response.value(QStringLiteral("SourceTraceNum"));
            return !trace->isEmpty();
        }
        // A filter by trace number keeps working when callbacks of earlier posts on the same
        // manager are already in the list, as in the follow-up table.
        const QString t = *trace;
        if (!e2e::waitUntil([&] { return !delegate.withTrace(t).isEmpty(); }, kCallbackWaitMs))
            return false;
        *outcome = delegate.withTrace(t).first();
        return true;
    }

    // Requests that need no card reading, each through the public API to the gateway over
    // TLS and never to the pinpad. "before" lists earlier posts of the same day ("|" between
    // them); "$ref" and "@ref" stand for the NewGTRC and the CardToken of the first one's
    // answer, in the request and in the expectations. "ledger" is what the gateway then
    // holds for that reference (for the request's own answer when nothing came before).
    void followUp_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("request"); // changes to the base sale
        QTest::addColumn<QString>("setup");   // "", gateway-refused, gateway-untrusted, rush
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("response");
        QTest::addColumn<int>("gatewayPosts"); // of this request
        QTest::addColumn<QString>("gatewayKeys");
        QTest::addColumn<QString>("ledger");

        const int D = Outcome::Data, H = Outcome::HttpsError, I = Outcome::IcmError;
        // A request that brings the account number and expiry date needs no card at the pinpad.
        // These rows therefore set no scenario, and the test function requires 0 pinpad
        // connections.
        const QString keyed = QStringLiteral("AccountNum=4111111111111111;ExpDate=1230;Medium=Credit");
        const QString approved =
            QStringLiteral("Status=success;ErrorCode=000;ResponseCode=00;ResponseText=APPROVAL;NewGTRC=*;"
                           "GMID=e2e-merchant;GTID=e2e-terminal;");
        // A follow-up names its transaction by the gateway's reference alone. The keys with '!'
        // make sure that neither an amount nor card data is sent along, even though the original
        // sale had both.
        const QString followUpKeys = QStringLiteral("GTRC=$ref;!MainAmt;!AccountNum;!ExpDate;!Track2;!PinBlock;");
        const QString toCard = QStringLiteral("TransType=CreateCardToken;MainAmt=;") + keyed;

        QTest::newRow("keyed sale") << "" << keyed << "" << D << 0
                                    << approved + "AuthAmt=1000;AccountNum=411111******1111;EntryMode=Manual" << 1
                                    << "TransType=Sale;EntryModel=Manual;AccountNum=*;ExpDate=*;Medium=Credit"
                                    << "type=Sale;amount=1000;voided=0";
        // The answer must repeat the reference of the sale in GTRC, while NewGTRC is the Void's
        // own. "voided=1" is then read from the sale's entry in the ledger, so the Void has to
        // have changed the right transaction.
        QTest::newRow("void") << keyed << "TransType=Void;MainAmt=;GTRC=$ref"
                              << "" << D << 0 << approved + "GTRC=$ref;!EntryMode" << 1
                              << "TransType=Void;" + followUpKeys << "voided=1";
        // The application may pass the original's entry mode; the answer keeps it.
        QTest::newRow("void with the sale's entry mode")
            << keyed << "TransType=Void;MainAmt=;GTRC=$ref;EntryMode=ChipContact"
            << "" << D << 0 << approved + "GTRC=$ref;EntryMode=ChipContact" << 1 << "TransType=Void;" + followUpKeys
            << "voided=1";
        // The earlier list has two posts here, and "$ref" in its second one is replaced as well.
        // The ledger refuses the repeat with 079, and the entry stays voided once.
        QTest::newRow("void twice")
            << keyed + "|TransType=Void;MainAmt=;GTRC=$ref"
            << "TransType=Void;MainAmt=;GTRC=$ref"
            << "" << I << 79
            << "Status=fail;ErrorCode=079;ResponseCode=79;ResponseText=ALREADY REVERSED;ErrorText=ALREADY REVERSED" << 1
            << "TransType=Void;GTRC=$ref"
            << "voided=1";
        // The ledger column stays empty because no entry exists to be looked at. Unlike a Void
        // without any reference, this one is sent, and the gateway is the one to refuse it.
        QTest::newRow("void of an unknown reference")
            << ""
            << "TransType=Void;MainAmt=;GTRC=NOSUCHREF"
            << "" << I << 12 << "Status=fail;ErrorCode=012;ResponseText=INVALID TRANSACTION" << 1 << "GTRC=NOSUCHREF"
            << "";
        QTest::newRow("reverse") << keyed << "TransType=Reverse;MainAmt=;GTRC=$ref"
                                 << "" << D << 0 << approved << 1 << "TransType=Reverse;" + followUpKeys << "voided=1";
        // A part of the sale, 400 of 1000, is given back. The entry must show 400 as refunded and
        // must not be marked as voided, which would return the whole amount.
        QTest::newRow("refund by reference") << keyed << "TransType=Refund;MainAmt=400;GTRC=$ref"
                                             << "" << D << 0 << approved + "AuthAmt=400;!EntryMode" << 1
                                             << "TransType=Refund;GTRC=$ref;MainAmt=400;!AccountNum"
                                             << "refunded=400;voided=0";
        // One unit above the sale's 1000 is the smallest amount that must fail. The refusal comes
        // from the gateway with 013, and the entry still shows 0 refunded.
        QTest::newRow("refund above the sale")
            << keyed << "TransType=Refund;MainAmt=1001;GTRC=$ref"
            << "" << I << 13 << "Status=fail;ErrorCode=013;ResponseText=INVALID AMOUNT" << 1 << "MainAmt=1001"
            << "refunded=0";
        // The authorized amount in the answer is the sale plus the tip, 1000 + 200 = 1200,
        // although the request itself sends no amount. The ledger keeps the tip apart from the
        // amount.
        QTest::newRow("tip adjustment") << keyed << "TransType=AddTip;MainAmt=;TipAmt=200;GTRC=$ref"
                                        << "" << D << 0 << approved + "AuthAmt=1200;!EntryMode" << 1
                                        << "TransType=AddTip;TipAmt=200;" + followUpKeys << "tip=200";
        QTest::newRow("modify") << keyed << "TransType=Modify;MainAmt=700;GTRC=$ref"
                                << "" << D << 0 << approved + "AuthAmt=700" << 1
                                << "TransType=Modify;MainAmt=700;GTRC=$ref"
                                << "amount=700";
        QTest::newRow("adjust") << keyed << "TransType=Adjust;MainAmt=900;GTRC=$ref"
                                << "" << D << 0 << approved << 1 << "TransType=Adjust;GTRC=$ref"
                                << "amount=900";
        // The tip is changed to 50 while the amount must remain 1000: the request drops MainAmt,
        // and a missing amount may not be taken for 0.
        QTest::newRow("transaction edit") << keyed << "TransType=TxnEdit;MainAmt=;TipAmt=50;GTRC=$ref"
                                          << "" << D << 0 << approved << 1 << "TransType=TxnEdit;GTRC=$ref"
                                          << "tip=50;amount=1000";
        // The authorization was for 1000 and is finalized for 800. The entry keeps its type
        // "Auth", so a finalized authorization is recognised by the flag and the new amount.
        QTest::newRow("finalize an authorization")
            << "TransType=Auth;" + keyed << "TransType=Finalize;MainAmt=800;GTRC=$ref"
            << "" << D << 0 << approved + "AuthAmt=800" << 1 << "TransType=Finalize;GTRC=$ref"
            << "type=Auth;finalized=1;amount=800";
        QTest::newRow("batch close") << keyed << "TransType=Batch;MainAmt="
                                     << "" << D << 0
                                     << "Status=success;ErrorCode=0GB;ResponseCode=GB;ResponseText=Good Batch" << 1
                                     << "TransType=Batch;!GTRC;!AccountNum"
                                     << "voided=0";
        // The first close takes whatever the earlier rows left open, so the second one surely
        // finds an empty batch. The error code "0NB" comes with the callback code 0, as a success
        // would have; here the kind of callback tells them apart.
        QTest::newRow("batch close with nothing to batch")
            << "TransType=Batch;MainAmt="
            << "TransType=Batch;MainAmt="
            << "" << I << 0 << "Status=fail;ErrorCode=0NB;ResponseText=No Finalized Transactions to Batch" << 1
            << "TransType=Batch"
            << "";
        QTest::newRow("card token from a keyed card") << "" << toCard << "" << D << 0 << approved + "CardToken=*" << 1
                                                      << "TransType=CreateCardToken;AccountNum=*;ExpDate=*"
                                                      << "";
        // "@ref" is the CardToken of the first answer, not its NewGTRC. The sale must travel with
        // the token alone, so the row asks that neither account number nor expiry date reach the
        // gateway.
        QTest::newRow("sale with a card token") << toCard << "CardToken=@ref"
                                                << "" << D << 0 << approved + "AuthAmt=1000;!EntryMode" << 1
                                                << "TransType=Sale;CardToken=@ref;!AccountNum;!ExpDate"
                                                << "";
        QTest::newRow("card token update")
            << toCard << "TransType=UpdateCardTokenInfo;MainAmt=;CardToken=@ref;CustomerZipCode=12345"
            << "" << D << 0 << approved << 1 << "TransType=UpdateCardTokenInfo;CardToken=@ref"
            << "";
        // Three posts in a row: create the token, delete it, try to sell with it. The test
        // function also asks the ledger that the token is gone, for this row because its earlier
        // list contains the deletion.
        QTest::newRow("deleted card token no longer sells")
            << toCard + "|TransType=DeleteCardToken;MainAmt=;CardToken=@ref"
            << "CardToken=@ref"
            << "" << I << 14 << "Status=fail;ErrorCode=014;!AuthCode" << 1 << "CardToken=@ref"
            << "";
        QTest::newRow("void in rush mode") << keyed << "TransType=Void;MainAmt=;GTRC=$ref"
                                           << "rush" << D << 0 << approved << 1 << "TransType=Void;GTRC=$ref"
                                           << "voided=1";
        QTest::newRow("void, gateway refuses the connection")
            << keyed << "TransType=Void;MainAmt=;GTRC=$ref"
            << "gateway-refused" << H << 160 << "Status=fail;ErrorCode=160;ErrorText=Payment Gateway Network Error" << 0
            << ""
            << "voided=0";
        QTest::newRow("void, gateway certificate not trusted")
            << keyed << "TransType=Void;MainAmt=;GTRC=$ref"
            << "gateway-untrusted" << H << 160 << "Status=fail;ErrorCode=160" << 0 << ""
            << "voided=0";
        // The gateway has received the request once and stays silent, so the application learns
        // "timeOut" and not "fail": it cannot know what became of the Void. In this simulator
        // nothing happened, and the sale stands.
        QTest::newRow("void, gateway does not answer")
            << keyed << "TransType=Void;MainAmt=6001;GTRC=$ref"
            << "" << I << 118 << "Status=timeOut;ErrorCode=118;ResponseText=Proxy process timed out" << 1 << "GTRC=$ref"
            << "voided=0";
        // Carried out, its answer lost: in doubt, "timeOut" only; a void moves no money of its own.
        QTest::newRow("void, the answer lost in flight")
            << keyed << "TransType=Void;MainAmt=6010;GTRC=$ref"
            << "" << I << 118 << "Status=timeOut;ErrorCode=118;!AuthCode" << 1 << "GTRC=$ref"
            << "voided=1";
        // An HTML page is no answer: in doubt, "timeOut" only, as above.
        QTest::newRow("void, HTML answer")
            << keyed << "TransType=Void;MainAmt=6002;GTRC=$ref"
            << "" << I << 118 << "Status=timeOut;ErrorCode=118;!ReversalStatus" << 1 << "GTRC=$ref"
            << "voided=0";
        // The missing reference is found before anything is sent: 0 posts and code 130. It is the
        // counterpart of the unknown reference above, which costs one round trip.
        QTest::newRow("void without a reference fails its check")
            << ""
            << "TransType=Void;MainAmt="
            << "" << I << 130 << "Status=fail;ErrorCode=130;ErrorText=GTRC empty" << 0 << ""
            << "";
    }

    void followUp()
    {
        QFETCH(QString, before);
        QFETCH(QString, request);
        QFETCH(QString, setup);
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QString, response);
        QFETCH(int, gatewayPosts);
        QFETCH(QString, gatewayKeys);
        QFETCH(QString, ledger);

        // One delegate and one manager serve the earlier posts and the request itself, as in an
        // application that sells and later voids. The counts further down therefore include the
        // earlier posts.
        m_rig->clearRecords();
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        QString ref, token, trace;
        Outcome o;
        // An empty column gives an empty list, so the loop does not run and "$ref" and "@ref" stay
        // without a value. Rows without earlier posts must not use them.
        const QStringList earlier = before.split(QLatin1Char('|'), Qt::SkipEmptyParts);
        for (int i = 0; i < earlier.size(); ++i) {
            const QString pairs =
                QString(earlier.at(i)).replace(QStringLiteral("$ref"), ref).replace(QStringLiteral("@ref"), token);
            if (!postAndWait(manager, delegate, m_rig->gatewayUrl(), pairs, &o, &trace)) {
                destroyNUVManager(manager);
                QFAIL("a post before the request got no callback");
            }
            // Only the first answer supplies the reference and the token. A later post, such as
            // the first Void of "void twice", has a NewGTRC of its own, and taking that one would
            // aim the request at the Void instead of the sale.
            if (i == 0) {
                ref = o.response.value(QStringLiteral("NewGTRC"));
                token = o.response.value(QStringLiteral("CardToken"));
            }
        }
        auto resolve = [&](QString text) {
            return text.replace(QStringLiteral("$ref"), ref).replace(QStringLiteral("@ref"), token);
        };
        // The earlier posts are in the gateway's list too. Remembering its size now lets
        // mid(postsBefore) give just the requests caused by the post under test, which may be
        // none.
        const int postsBefore = m_rig->gatewayRequests().size();
        QString url = m_rig->gatewayUrl();
        if (setup == QLatin1String("gateway-refused"))
            url = m_rig->refusedUrl();
        else if (setup == QLatin1String("gateway-untrusted"))
            url = m_rig->untrustedUrl();
        // The outcome and the trace number of the last earlier post are overwritten here. Only ref
        // and token survive from the loop, and resolve puts them into the request text before it
        // is sent.
        const bool called =
            postAndWait(manager, delegate, url, resolve(request), &o, &trace, setup == QLatin1String("rush"));
        QTest::qWait(50); // anything late would show up here
        destroyNUVManager(manager);
        checkNoThreadLeft();
        QVERIFY2(called, "no callback");
        // One callback per post.
        QCOMPARE(delegate.count(), earlier.size() + 1);
        // The count above covers all posts together. This one makes sure that the post under test
        // was itself answered once, so that a doubled callback cannot stand in for a missing one.
        QCOMPARE(delegate.withTrace(trace).size(), 1);

        QVERIFY2(o.wellFormed, "the response is not a JSON object of strings");
        QVERIFY2(o.kind == kind,
                 qPrintable(QStringLiteral("%1 with code %2, response code %3")
                                .arg(QLatin1String(e2e::kindName(o.kind)))
                                .arg(o.code)
                                .arg(o.response.value(QStringLiteral("ErrorCode")))));
        QCOMPARE(o.code, code);
        checkPairs(o.response, resolve(response), "the response");
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false) < 0, "the response holds card data");
        // No row of this table may lead to a reversal, not even those left in doubt. A Void whose
        // answer is lost moves no money of its own, so there is nothing to withdraw and the
        // response must not speak of it.
        QVERIFY(!o.response.contains(QStringLiteral("ReversalStatus")));

        // Nothing reached the pinpad; the request reached the gateway as checked.
        QCOMPARE(m_rig->pinpadConnections(), 0);
        QCOMPARE(m_rig->untrustedRequests(), 0);
        const QList<QJsonObject> posts = m_rig->gatewayRequests().mid(postsBefore);
        QCOMPARE(posts.size(), gatewayPosts);
        if (!posts.isEmpty()) {
            QMap<QString, QString> sent;
            for (auto it = posts.first().begin(); it != posts.first().end(); ++it)
                sent.insert(it.key(), it.value().toString());
            checkPairs(sent, resolve(gatewayKeys), "the gateway's request");
            QCOMPARE(sent.value(QStringLiteral("SourceTraceNum")), trace);
            if (e2e::firstWithCardData(sent.values(), false) >= 0)
                ++m_cardValuesSentToGateway;
        }
        // With earlier posts the entry of the first one is examined, because that is what the
        // follow-up was meant to change. Without them the request's own answer names the entry, as
        // for the keyed sale.
        if (!ledger.isEmpty())
            checkPairs(ledgerState(earlier.isEmpty() ? o.response.value(QStringLiteral("NewGTRC")) : ref), ledger,
                       "the ledger");
        if (request.startsWith(QLatin1String("TransType=DeleteCardToken"))
            || before.contains(QLatin1String("DeleteCardToken")))
            QVERIFY(!m_rig->gatewayLedger().knowsToken(token));
    }

    // An approval that the card or the pinpad cannot complete is voided at the gateway before
    // the application hears of it: exactly one Void of the approved reference, no card data,
    // the original outcome plus "ReversalStatus".
    void reversal_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("setup");     // "", pinpad-drops, gateway-refused
        QTest::addColumn<QString>("voidReply"); // see Rig::setVoidReply
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("response");
        QTest::addColumn<int>("voids");
        QTest::addColumn<QString>("ledger"); // of the approval

        QTest::newRow("card declines the approval")
            << "scenario=emv-decline"
            << ""
            << ""
            << "" << 155 << "ErrorCode=155;ErrorText=PinPad declined;!AuthCode;ReversalStatus=success" << 1
            << "voided=1";
        // The gateway answers after a pause and the pinpad's line is closed as the request
        // arrives, so the loss is known when the approval comes. The code is 153 for a lost link,
        // against 155 when the card itself refused.
        QTest::newRow("link drops after the answer")
            << "scenario=clear-stripe"
            << "MainAmt=6005"
            << "pinpad-drops"
            << "" << 153 << "ErrorCode=153;!AuthCode;ReversalStatus=success" << 1 << "voided=1";
        // The gateway does answer, but with a failure: the reason goes into ReversalText and the
        // Void is not repeated, since the answer was clear. The approval stays on the ledger, and
        // the application is told so with "ReversalStatus=fail".
        QTest::newRow("reversal refused")
            << "scenario=emv-decline"
            << ""
            << ""
            << "refuse" << 155
            << "ErrorCode=155;ErrorText=PinPad declined;ReversalStatus=fail;ReversalText=096 SYSTEM ERROR" << 1
            << "voided=0";
        // An HTTP failure status to a written Void is no answer: tried again, up to three times.
        // The journal keeps it, and voids it before the next request of the terminal (the
        // check that the pinpad is free), so the approval is gone in the end.
        QTest::newRow("reversal: gateway fails")
            << "scenario=emv-decline"
            << ""
            << ""
            << "http-500" << 155 << "ErrorCode=155;ReversalStatus=fail;ReversalText=no answer" << 3 << "voided=1";
        // The first attempt waits out the whole time-out; no time is left for another.
        QTest::newRow("reversal not answered")
            << "scenario=clear-stripe"
            << "MainAmt=6005"
            << "pinpad-drops"
            << "never" << 153 << "ErrorCode=153;Status=fail;ReversalStatus=fail;ReversalText=no answer" << 1
            << "voided=1";
        // The first Void was carried out, only its answer got lost. The second finds the sale
        // already voided, and that counts as success: the aim was that the approval is gone,
        // whichever attempt did it. Two requests are sent, and no ReversalText is given.
        QTest::newRow("reversal: answer lost, the next attempt finds it done")
            << "scenario=emv-decline"
            << ""
            << ""
            << "lose-first" << 155 << "ErrorCode=155;ReversalStatus=success;!ReversalText" << 2 << "voided=1";
        // A declined sale holds no money, so no Void may be sent for it and the response may not
        // mention a reversal.
        QTest::newRow("no reversal after a gateway decline") << "scenario=emv-contact"
                                                             << "MainAmt=5005"
                                                             << ""
                                                             << "" << 5 << "ErrorCode=005;!ReversalStatus" << 0 << "";
        // A gateway that had the whole request and answered 500: in doubt, voided by the
        // trace number; this gateway never recorded it.
        QTest::newRow("HTTP failure status: reversed by trace number")
            << "scenario=clear-stripe"
            << "MainAmt=6003"
            << ""
            << "" << 118 << "Status=timeOut;ErrorCode=118;ReversalStatus=fail;ReversalText=012 INVALID TRANSACTION" << 1
            << "";
        // The connection was refused, so the gateway cannot have recorded a sale. This is the
        // difference from the HTTP failure above, where the whole request had arrived and the
        // outcome is in doubt.
        QTest::newRow("no reversal when the gateway was not reached")
            << "scenario=clear-stripe"
            << ""
            << "gateway-refused"
            << "" << 160 << "ErrorCode=160;!ReversalStatus" << 0 << "";
    }

    void reversal()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(QString, setup);
        QFETCH(QString, voidReply);
        QFETCH(int, code);
        QFETCH(QString, response);
        QFETCH(int, voids);
        QFETCH(QString, ledger);

        QVERIFY(m_rig->setScenario(scenario, nullptr));
        m_rig->clearRecords();
        // Both switches act on whatever the gateway receives next, including requests of later
        // rows. They are set before the post and reset right after the wait.
        m_rig->setDropPinpadOnGatewayRequest(setup == QLatin1String("pinpad-drops"));
        m_rig->setVoidReply(voidReply);
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        QString trace;
        Outcome o;
        const bool called =
            postAndWait(manager, delegate,
                        setup == QLatin1String("gateway-refused") ? m_rig->refusedUrl() : m_rig->gatewayUrl(), request,
                        &o, &trace);
        QTest::qWait(50);
        m_rig->setDropPinpadOnGatewayRequest(false);
        // The reset has to come before checkTerminalFree. A reversal that failed is still owed and
        // is made before the next request, and with the normal reply it can now succeed. That is
        // how the "http-500" and "never" rows end with "voided=1" after a response that said
        // "fail".
        m_rig->setVoidReply(QString());
        // Copied before the free-terminal sale, so the number of Voids compared below covers the
        // attempts made before the callback. A Void made up for later changes the ledger but not
        // this list.
        const QList<QJsonObject> posts = m_rig->gatewayRequests();
        if (called)
            checkTerminalFree(manager, delegate);
        destroyNUVManager(manager);
        checkNoThreadLeft();
        QVERIFY2(called, "no callback");
        QCOMPARE(delegate.withTrace(trace).size(), 1);

        // Of the codes in this table only 160 is reported through the HTTPS error callback; all
        // others, 118 included, come through the other error callback.
        QCOMPARE(int(o.kind), int(code == 160 ? Outcome::HttpsError : Outcome::IcmError));
        QCOMPARE(o.code, code);
        checkPairs(o.response,
                   (code == 118 ? QStringLiteral("Status=timeOut;") : QStringLiteral("Status=fail;")) + response,
                   "the response");
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false) < 0, "the response holds card data");

        // The sale once, then each attempt one Void: only the account keys, the trace and the
        // approval's reference (the NewGTRC the application got, not the Void's own); no
        // reference when no answer came.
        const QString reference = o.response.value(QStringLiteral("NewGTRC"));
        if (setup != QLatin1String("gateway-refused")) {
            QVERIFY(!posts.isEmpty());
            QCOMPARE(posts.first().value(QStringLiteral("SourceTraceNum")).toString(), trace);
        }
        // Each row sends the original once and then as many Voids as it expects: 1 + 3 = 4
        // requests for "http-500", and 0 + 0 when the gateway could not be reached. An extra sale
        // would break the sum.
        QCOMPARE(posts.size(), (setup == QLatin1String("gateway-refused") ? 0 : 1) + voids);
        for (int i = 1; i <= voids; ++i) {
            const QJsonObject v = posts.at(i);
            // QJsonObject::keys() returns the keys sorted, so this list has to stay in
            // alphabetical order to compare equal. Comparing the whole list, and not single keys,
            // is what shows that no card data and no amount is in the Void.
            QStringList keys{"GMID", "GMPW", "GTID", "GTRC", "SourceTraceNum", "TransType"};
            if (reference.isEmpty())
                keys.removeOne(QStringLiteral("GTRC"));
            QCOMPARE(QStringList(v.keys()), keys);
            QCOMPARE(v.value(QStringLiteral("TransType")).toString(), QStringLiteral("Void"));
            // After an approval this is the reference the application was given as well. When no
            // answer came, the response has none, the key was taken off the list above, and both
            // sides are empty strings.
            QCOMPARE(v.value(QStringLiteral("GTRC")).toString(), reference);
            QCOMPARE(v.value(QStringLiteral("GMPW")).toString(), QStringLiteral("e2e-password"));
            // The Void carries the trace number of the sale and not a new one. In the in-doubt
            // rows it is all that connects the two, because there is no reference to name.
            QCOMPARE(v.value(QStringLiteral("SourceTraceNum")).toString(), trace);
        }
        // Read after the free-terminal sale, so the entry shows where the money stands in the end
        // and not at the moment of the callback.
        if (!ledger.isEmpty())
            checkPairs(ledgerState(reference), ledger, "the ledger");
    }

    void cancel_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("request");
        // "step=S": from the test's thread once step S was reported; "inside=S": from inside
        // S's progress event; "gateway": as the gateway receives the request, before it answers.
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how"); // see cancelTrace
        // "", "pinpad-silent" (the handshake never ends), "no-reversal" (reverseInDoubt=false)
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("returned");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("response"); // see checkPairs
        QTest::addColumn<QString>("gateway");  // the TransType of each request the gateway received
        QTest::addColumn<QString>("pinpad");   // see checkPinpad
        QTest::addColumn<QString>("ended");    // the waits the offline message ended on the pinpad
        QTest::addColumn<QString>("steps");    // see checkSteps
        QTest::addColumn<bool>("prompt");      // the callback follows the cancel within a second

        const int D = Outcome::Data, I = Outcome::IcmError;
        // Appending works because the text ends in a semicolon: rows add what they expect of the
        // reversal, or "!ReversalStatus" where nothing was approved.
        const QString cancelled = QStringLiteral("Status=fail;ErrorCode=151;ErrorText=User/Operator cancel;!AuthCode;"
                                                 "ResponseCode=51;GMID=e2e-merchant;");
        const QString approved = QStringLiteral("Status=success;ErrorCode=000;AuthCode=*;NewGTRC=*");
        const QString up = QStringLiteral("PinpadConnecting PinpadConnected");
        const QString waitCard = up + QStringLiteral(" WaitingForCard");
        const QString swiped = waitCard + QStringLiteral(" CardRead=Swipe SendingToGateway");
        const QString pinOnly =
            QStringLiteral("GetPinBlock=1;AccountNum=4111111111111111;Track2=4111111111111111=301210100000000000");
        const QString keyed = QStringLiteral("AccountNum=4111111111111111;ExpDate=1230;Medium=Credit");

        // ---- the pinpad is in use: its wait ends, it gets the offline message, nothing goes to the gateway ----
        QTest::newRow("connecting") << "scenario=clear-stripe"
                                    << ""
                                    << "step=PinpadConnecting"
                                    << "own"
                                    << "pinpad-silent" << 1 << I << 151 << cancelled << ""
                                    << "!22."
                                    << ""
                                    << "PinpadConnecting Cancelling" << true;
        // "ended" names the message whose wait was broken off, here 13, and "last=00.0000" the
        // offline message that did it. Both together show that the customer's prompt was really
        // taken down and not just abandoned.
        QTest::newRow("card wait") << "scenario=no-card"
                                   << ""
                                   << "step=WaitingForCard"
                                   << "own"
                                   << "" << 1 << I << 151 << cancelled << ""
                                   << "13. last=00.0000"
                                   << "13" << waitCard + " Cancelling" << true;
        QTest::newRow("PIN wait") << "scenario=wait-pin" << pinOnly << "step=WaitingForPin"
                                  << "own"
                                  << "" << 1 << I << 151 << cancelled << ""
                                  << "31. !13. last=00.0000"
                                  << "31" << up + " WaitingForPin Cancelling" << true;
        QTest::newRow("customer question")
            << "scenario=wait-customer" << kDevice + "TransType=AskNumberQuestion;MessageIndex=001"
            << "step=WaitingForCustomer"
            << "own"
            << "" << 1 << I << 151 << cancelled << ""
            << "21. last=00.0000"
            << "21" << up + " DeviceRequest=AskNumberQuestion WaitingForCustomer Cancelling" << true;
        // A null trace number selects the transaction that holds the pinpad. An application can
        // therefore offer a cancel button without knowing the number of what is running.
        QTest::newRow("card wait, no trace number") << "scenario=no-card"
                                                    << ""
                                                    << "step=WaitingForCard"
                                                    << "null"
                                                    << "" << 1 << I << 151 << cancelled << ""
                                                    << "13. last=00.0000"
                                                    << "13" << waitCard + " Cancelling" << true;
        QTest::newRow("card wait, empty trace number") << "scenario=no-card"
                                                       << ""
                                                       << "step=WaitingForCard"
                                                       << "empty"
                                                       << "" << 1 << I << 151 << cancelled << ""
                                                       << "13. last=00.0000"
                                                       << "13" << waitCard + " Cancelling" << true;
        // The cancel arrives before the event of the wait has even returned. The last column has
        // to be false for the "inside=" rows, because the time since the cancel is measured only
        // where the test's own thread makes it.
        QTest::newRow("card wait, from inside its progress event") << "scenario=no-card"
                                                                   << ""
                                                                   << "inside=WaitingForCard"
                                                                   << "own"
                                                                   << "" << 1 << I << 151 << cancelled << ""
                                                                   << "13. last=00.0000"
                                                                   << "13" << waitCard + " Cancelling" << false;
        // The pinpad is not even reached.
        QTest::newRow("from inside the first event, no trace number") << "scenario=clear-stripe"
                                                                      << ""
                                                                      << "inside=PinpadConnecting"
                                                                      << "null"
                                                                      << "" << 1 << I << 151 << cancelled << ""
                                                                      << "!22."
                                                                      << ""
                                                                      << "PinpadConnecting Cancelling" << false;
        // Nothing is cancelled; the cancel by the right number that follows ends it.
        QTest::newRow("unknown trace number") << "scenario=no-card"
                                              << ""
                                              << "step=WaitingForCard"
                                              << "unknown"
                                              << "" << 0 << I << 151 << cancelled << ""
                                              << "13. last=00.0000"
                                              << "13" << waitCard + " Cancelling" << true;

        // ---- the card was read, the request not yet sent: it never is ----
        QTest::newRow("after the card read, before the request")
            << "scenario=clear-stripe"
            << ""
            << "inside=CardRead"
            << "own"
            << "" << 1 << I << 151 << cancelled + "!ReversalStatus"
            << ""
            << "stripe=EX last=00.0000"
            << "" << waitCard + " CardRead=Swipe Cancelling" << false;
        // SendingToGateway is reported before the request leaves, so a cancel from inside this
        // event can still hold it back. The gateway sees nothing, and the chip card, which waits
        // for an answer, gets its 33.04 all the same.
        QTest::newRow("as the request is about to go")
            << "scenario=emv-contact"
            << ""
            << "inside=SendingToGateway"
            << "own"
            << "" << 1 << I << 151 << cancelled + "!ReversalStatus"
            << ""
            << "33.04#1"
            << "" << waitCard + " CardRead=ChipContact SendingToGateway Cancelling" << false;

        // ---- the card was read and the gateway has the request: its answer is not completed ----
        QTest::newRow("after the card read, approved (reversed)")
            << "scenario=clear-stripe"
            << ""
            << "gateway"
            << "own"
            << "" << 1 << I << 151 << cancelled + "ReversalStatus=success;NewGTRC=*"
            << "Sale Void"
            << "stripe=EX last=00.0000"
            << "" << swiped + " Cancelling GatewayAnswered=success Reversing" << true;
        // The request is already out, so its answer is awaited first: GatewayAnswered comes after
        // Cancelling. The approval is then voided, and the application gets the cancel as the
        // result together with the success of the reversal.
        QTest::newRow("after the chip card read, approved (reversed)")
            << "scenario=emv-contact"
            << ""
            << "gateway"
            << "own"
            << "" << 1 << I << 151 << cancelled + "ReversalStatus=success;NewGTRC=*"
            << "Sale Void"
            << "33.04#1"
            << "" << waitCard + " CardRead=ChipContact SendingToGateway Cancelling GatewayAnswered=success Reversing"
            << true;
        // The gateway processed the sale but its answer is lost: in doubt, so the sale is
        // voided by its trace number.
        QTest::newRow("after the card read, answer lost (in doubt)")
            << "scenario=clear-stripe"
            << "MainAmt=6010"
            << "gateway"
            << "own"
            << "" << 1 << I << 151 << cancelled + "ReversalStatus=success"
            << "Sale Void"
            << "stripe=EX last=00.0000"
            << "" << swiped + " Cancelling GatewayFailed Reversing" << false;
        // Without the timeout reversal the sale left in doubt is not voided, and the
        // response says it may stand; an approval is still voided by its reference.
        const QString mayStand = QStringLiteral("ReversalStatus=none;ReversalText=")
            + QString::fromLatin1(nuv::PaymentWorker::kNotReversedText);
        // The setting switches off the reversal of sales in doubt only. The gateway has recorded
        // this sale, no Void is sent, and "ReversalStatus=none" tells the application that money
        // may have moved although the transaction was cancelled.
        QTest::newRow("after the card read, answer lost, reversal off")
            << "scenario=clear-stripe"
            << "MainAmt=6010"
            << "gateway"
            << "own"
            << "no-reversal" << 1 << I << 151 << cancelled + mayStand << "Sale"
            << "stripe=EX last=00.0000"
            << "" << swiped + " Cancelling GatewayFailed" << false;
        QTest::newRow("after the chip card read, answer lost, reversal off")
            << "scenario=emv-contact"
            << "MainAmt=6010"
            << "gateway"
            << "own"
            << "no-reversal" << 1 << I << 151 << cancelled + mayStand << "Sale"
            << "33.04#1"
            << "" << waitCard + " CardRead=ChipContact SendingToGateway Cancelling GatewayFailed" << false;
        // The counterpart of the two rows above: here an answer came, so it is known what to
        // withdraw. The Void is sent in spite of the setting.
        QTest::newRow("after the card read, approved, reversal off")
            << "scenario=clear-stripe"
            << ""
            << "gateway"
            << "own"
            << "no-reversal" << 1 << I << 151 << cancelled + "ReversalStatus=success;!ReversalText"
            << "Sale Void"
            << "stripe=EX last=00.0000"
            << "" << swiped + " Cancelling GatewayAnswered=success Reversing" << true;
        // The decline arrives after the cancel. There is nothing to void, and the application
        // still gets 151 for its cancel and not the gateway's 51.
        QTest::newRow("after the card read, declined") << "scenario=clear-stripe"
                                                       << "MainAmt=5051"
                                                       << "gateway"
                                                       << "own"
                                                       << "" << 1 << I << 151 << cancelled + "!ReversalStatus"
                                                       << "Sale"
                                                       << "stripe=EX last=00.0000"
                                                       << "" << swiped + " Cancelling GatewayAnswered=fail" << true;

        // ---- too late, or nothing to cancel: the transaction ends with its own outcome ----
        QTest::newRow("completing") << "scenario=clear-stripe"
                                    << ""
                                    << "inside=CompletingOnPinpad"
                                    << "own"
                                    << "" << 0 << D << 0 << approved << "Sale"
                                    << "stripe=AA"
                                    << "" << swiped + " GatewayAnswered=success CompletingOnPinpad" << false;
        // The transaction uses no pinpad, and the cancel returns 0 even with the right trace
        // number. The Void goes on and ends with the gateway's own refusal.
        QTest::newRow("follow-up") << ""
                                   << "TransType=Void;MainAmt=;GTRC=NOSUCHREF"
                                   << "inside=SendingToGateway"
                                   << "own"
                                   << "" << 0 << I << 12 << "Status=fail;ErrorCode=012"
                                   << "Void"
                                   << ""
                                   << ""
                                   << "SendingToGateway GatewayAnswered=fail" << false;
        // No transaction holds the pinpad, so a cancel without a number finds nobody and returns
        // 0. A keyed sale running beside it must not be hit by mistake.
        QTest::newRow("keyed sale") << "" << keyed << "inside=SendingToGateway"
                                    << "null"
                                    << "" << 0 << D << 0 << approved << "Sale"
                                    << ""
                                    << ""
                                    << "SendingToGateway GatewayAnswered=success" << false;
    }

    // An operator's cancel at each point of a transaction, through the public API.
    void cancel()
    {
        // The cancel can come from three places: this thread after a step, this thread from inside
        // the gateway's hook, or an SDK thread inside a progress event. The first two leave their
        // result in got, the third in progress.returned, and the two are brought together before
        // the comparisons.
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(QString, when);
        QFETCH(QString, how);
        QFETCH(QString, setup);
        QFETCH(int, returned);
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QString, response);
        QFETCH(QString, gateway);
        QFETCH(QString, pinpad);
        QFETCH(QString, ended);
        QFETCH(QString, steps);
        QFETCH(bool, prompt);

        QString error;
        QVERIFY2(m_rig->setScenario(scenario, &error), qPrintable(error));
        m_rig->clearRecords();
        // Created for every row but used only where the port is pointed at it. It stands before
        // the manager so that the half-open connection lasts as long as the transaction can need
        // it.
        SilentServer silent;
        if (setup == QLatin1String("pinpad-silent"))
            setPinpadPort(QString::number(silent.serverPort()));
        QSettings ini(m_rig->appDir() + QStringLiteral("/conf/nuvsdk.ini"), QSettings::IniFormat);
        if (setup == QLatin1String("no-reversal")) {
            ini.setValue(QStringLiteral("gateway/reverseInDoubt"), QStringLiteral("false"));
            ini.sync();
        }

        e2e::Delegate delegate;
        CancellingProgress progress;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        setNUVManagerProgressDelegate(manager, &progress);
        QString trace;
        const QByteArray json = m_rig->request(request, &trace);
        // Prepared before the post, as the cancel may happen on another thread or inside a hook
        // before post has returned. The byte array also keeps the text alive that cancelBy passes
        // as a pointer.
        const QByteArray named = cancelTrace(how, trace);
        QElapsedTimer sinceCancel;
        int got = -1;
        // Arming comes before the post: the first event, PinpadConnecting, can be reported at once
        // and would be missed otherwise.
        if (when.startsWith(QLatin1String("inside="))) {
            progress.arm(manager, when.mid(7), how, named);
        } else if (when == QLatin1String("gateway")) {
            // The hook runs on this thread before the gateway answers, so the request is certainly
            // out and its answer certainly not back. The test for -1 keeps the first result: the
            // Void of the reversal reaches the gateway too and would otherwise cancel again and
            // overwrite it.
            m_rig->setOnGatewayRequest([&](const QJsonObject &) {
                if (got == -1) {
                    got = cancelBy(manager, how, named);
                    sinceCancel.start();
                }
            });
        }
        e2e::Rig::post(manager, m_rig->gatewayUrl(), json);
        if (when.startsWith(QLatin1String("step="))) {
            const QString step = when.mid(5);
            const bool reached = e2e::waitUntil(
                [&] {
                    const QList<e2e::ProgressEvent> events = progress.events();
                    for (const e2e::ProgressEvent &e : events)
                        if (e.fields.value(QStringLiteral("Step")) == step)
                            return true;
                    return false;
                },
                kCallbackWaitMs);
            // If the step is never reported, no cancel is made and got stays -1. The wait below
            // still ends with the transaction, and the comparison with the expected return value
            // then fails.
            if (reached) {
                QTest::qWait(100); // well inside the wait
                got = cancelBy(manager, how, named);
                sinceCancel.start();
                // The wrong number must return 0, which is what got keeps for the comparison. 200
                // ms later there is still no callback, so the transaction was left alone; the
                // right number then returns 1. The clock is started again, so promptness is
                // measured from the cancel that counted.
                if (how == QLatin1String("unknown")) {
                    // Nothing happened: the transaction still waits. Then the right number.
                    QTest::qWait(200);
                    QVERIFY(delegate.count() == 0);
                    QCOMPARE(cancelNUVTransaction(manager, trace.toUtf8().constData()), 1);
                    sinceCancel.start();
                }
            }
        }
        const bool called = e2e::waitUntil([&] { return delegate.count() > 0; }, kCallbackWaitMs);
        // Taken straight after the wait, before any of the pauses and resets below can lengthen
        // it. It is -1 when the test's thread made no cancel.
        const qint64 cancelToCallback = sinceCancel.isValid() ? sinceCancel.elapsed() : -1;
        // The hook refers to local variables and the armed listener to the manager, so both have
        // to be removed before those go away. They also must not act on the sale of
        // checkTerminalFree, which passes through the same steps.
        m_rig->setOnGatewayRequest(nullptr);
        progress.arm(nullptr, QString(), QString(), QByteArray());
        if (setup == QLatin1String("pinpad-silent"))
            setPinpadPort(QString::number(m_rig->pinpadPort()));
        // Removing the key is harmless in rows that did not set it, and it brings back the default
        // for those that did, before the free-terminal sale runs.
        ini.remove(QStringLiteral("gateway/reverseInDoubt"));
        ini.sync();
        if (!called) {
            destroyNUVManager(manager);
            QFAIL("no callback");
        }
        // The reversal, if any, has run before the callback; a second callback would come now.
        QTest::qWait(50);
        // Too late now: the transaction has ended.
        QCOMPARE(cancelNUVTransaction(manager, trace.toUtf8().constData()), 0);
        const QList<Outcome> outcomes = delegate.outcomes();
        const QList<e2e::ProgressEvent> events = progress.withTrace(trace);
        const QList<QByteArray> pinpadSeen = m_rig->pinpadReceived();
        QStringList endedWaits;
        for (const QByteArray &n : m_rig->pinpadWaitsEnded())
            endedWaits << QString::fromLatin1(n);
        QStringList posted;
        for (const QJsonObject &r : m_rig->gatewayRequests())
            posted << r.value(QStringLiteral("TransType")).toString();
        const int connections = m_rig->pinpadConnections();

        checkTerminalFree(manager, delegate);
        destroyNUVManager(manager);
        checkNoThreadLeft();
        if (QTest::currentTestFailed())
            return;

        // The listener kept the result when it was disarmed above, so it is still available here.
        // A value of -1 would mean that the step was never reported.
        if (when.startsWith(QLatin1String("inside=")))
            got = progress.returned.load();
        QCOMPARE(got, returned);
        QCOMPARE(outcomes.size(), 1);
        const Outcome o = outcomes.first();
        QVERIFY2(o.kind == kind,
                 qPrintable(QStringLiteral("%1 with code %2, pinpad saw %3")
                                .arg(QLatin1String(e2e::kindName(o.kind)))
                                .arg(o.code)
                                .arg(describe(pinpadSeen))));
        QCOMPARE(o.code, code);
        QCOMPARE(o.response.value(QStringLiteral("SourceTraceNum")), trace);
        checkPairs(o.response, response, "the response");
        QString which;
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false, &which) < 0,
                 qPrintable(QStringLiteral("the response holds the ") + which));
        checkSteps(steps, events, trace, o.sequence);
        checkPinpad(pinpad, pinpadSeen, {});
        QCOMPARE(endedWaits.join(QLatin1Char(' ')), ended);
        // The types in order of arrival say it all in one comparison: "" when nothing was sent,
        // "Sale" when nothing was voided, "Sale Void" after one reversal. The list was copied
        // before the free-terminal sale.
        QCOMPARE(posted.join(QLatin1Char(' ')), gateway);
        // The sale was voided at the gateway: none is left standing. One not voided is there,
        // and the application was told it may stand; one never sent is not there at all.
        const QString standing = m_rig->gatewayLedger().referenceByTrace(QStringLiteral("e2e-merchant"),
                                                                         QStringLiteral("e2e-terminal"), trace);
        // The response and the ledger must agree. After "success" the sale has to be voided. If a
        // sale is on record and not voided, then either the transaction was not cancelled at all
        // or the response has to say "none". A sale that was never sent has no reference, and
        // there is nothing to compare.
        const QString reversal = o.response.value(QStringLiteral("ReversalStatus"));
        if (reversal == QLatin1String("success"))
            checkPairs(ledgerState(standing), QStringLiteral("type=Sale;voided=1"), "the ledger");
        else if (!standing.isEmpty() && ledgerState(standing).value(QStringLiteral("voided")) != QLatin1String("1"))
            QVERIFY2(code != 151 || reversal == QLatin1String("none"),
                     "a cancelled sale stands at the gateway and the response does not say it may");
        // Whether a connection is expected is read from the row's pinpad column: "13.
        // last=00.0000" means 1, an empty text or one that starts with '!' means 0. A row that
        // does reach the pinpad must therefore not begin with a negated token.
        const bool pinpadReached = !pinpad.isEmpty() && !pinpad.startsWith(QLatin1Char('!'));
        QCOMPARE(connections, pinpadReached ? 1 : 0);
        if (prompt)
            QVERIFY2(cancelToCallback >= 0 && cancelToCallback < 1000,
                     qPrintable(QStringLiteral("the callback came %1 ms after the cancel").arg(cancelToCallback)));
    }

    // A cancel at the very moment the card arrives, on either side of the hand-over: as the
    // pinpad sends the card, from inside the CardRead event, and from a host thread a little
    // (0 to 6 ms) after the card went out, so that some land after the request has left.
    // Whichever wins, the cancel is taken, exactly one callback comes (151), and any approval
    // is reversed.
    void cancelAsTheCardArrives()
    {
        // The remainder of round by 3 selects where the cancel comes from, so 100 rounds give 34
        // from the pinpad's hook, 33 from inside the CardRead event and 33 from a host thread. All
        // rounds share one manager, so a terminal left occupied by one of them would stop the
        // next.
        constexpr int kRounds = 100;
        QVERIFY(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), nullptr));
        e2e::Delegate delegate;
        CancellingProgress progress;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        setNUVManagerProgressDelegate(manager, &progress);
        int taken = 0, sentToGateway = 0, late = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Each round needs empty lists, because it judges by them whether its own sale went
            // out and whether a Void followed.
            m_rig->clearRecords();
            QString trace;
            const QByteArray json = m_rig->request(QString(), &trace);
            int got = -1;
            std::atomic<int> fromThread{-1};
            std::thread canceller;
            progress.arm(nullptr, QString(), QString(), QByteArray());
            // Disarming on purpose keeps the last result, so it has to be cleared by hand.
            // Otherwise a round could report the return value of an earlier one.
            progress.returned = -1;
            if (round % 3 == 0) {
                // The message starting with "50." is the one that brings the card. The hook
                // cancels on this thread as it is sent, before the SDK can have acted on it, and
                // the test for -1 limits it to one cancel in a round.
                m_rig->setOnPinpadSent([&](const QByteArray &text) {
                    if (text.startsWith("50.") && got == -1)
                        got = cancelNUVTransaction(manager, trace.toUtf8().constData());
                });
            } else if (round % 3 == 2) {
                const QByteArray named = trace.toUtf8();
                // The delays run through 13 values from 0 to 6000 microseconds: round 2 waits
                // 1000, round 5 waits 2500 and round 14 waits 500. They spread the cancels over
                // the time before and after the request leaves.
                const int delayUs = (round % 13) * 500;
                m_rig->setOnPinpadSent([&, named, delayUs](const QByteArray &text) {
                    // One thread per round: assigning to a std::thread that is still joinable ends
                    // the program, so a second card message must not start another one.
                    if (!text.startsWith("50.") || canceller.joinable())
                        return;
                    // The trace number and the delay are copied into the thread. The result goes
                    // into the atomic variable, which is read only after the join.
                    canceller = std::thread([&, named, delayUs] {
                        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
                        fromThread = cancelNUVTransaction(manager, named.constData());
                    });
                });
            } else {
                progress.arm(manager, QStringLiteral("CardRead"), QStringLiteral("own"), trace.toUtf8());
            }
            e2e::Rig::post(manager, m_rig->gatewayUrl(), json);
            QVERIFY2(e2e::waitUntil([&] { return !delegate.withTrace(trace).isEmpty(); }, kCallbackWaitMs),
                     qPrintable(QStringLiteral("round %1: no callback").arg(round)));
            // The callback comes before the worker has ended. The next round posts on the same
            // manager and would be refused as busy while the old transaction still held the
            // terminal.
            QVERIFY(e2e::waitUntil([] { return nuv::PaymentWorker::liveCount() == 0; }, 10000));
            // The hook is removed first, so no further thread can be started, and only then is the
            // running one joined. After the join its result is final.
            m_rig->setOnPinpadSent(nullptr);
            if (canceller.joinable())
                canceller.join();
            if (round % 3 == 1)
                got = progress.returned.load();
            else if (round % 3 == 2)
                got = fromThread.load();
            const QList<Outcome> mine = delegate.withTrace(trace);
            QCOMPARE(mine.size(), 1);
            const Outcome o = mine.first();
            QStringList posted;
            for (const QJsonObject &r : m_rig->gatewayRequests())
                posted << r.value(QStringLiteral("TransType")).toString();
            const QString what = QStringLiteral("round %1: cancel gave %2, callback code %3, gateway saw \"%4\"")
                                     .arg(round)
                                     .arg(got)
                                     .arg(o.code)
                                     .arg(posted.join(QLatin1Char(' ')));
            // A cancel that returns 0 has changed nothing: the sale must be approved, posted once
            // and not voided. These rounds are counted apart and skip the checks for cancelled
            // ones.
            if (got == 0) {
                // Only the late cancel of the host thread may find the sale already completing;
                // then it ends as ever, approved.
                QVERIFY2(round % 3 == 2, qPrintable(what));
                QVERIFY2(o.kind == Outcome::Data && posted == QStringList{QStringLiteral("Sale")}, qPrintable(what));
                ++late;
                continue;
            }
            QVERIFY2(got == 1, qPrintable(what));
            ++taken;
            QVERIFY2(o.kind == Outcome::IcmError && o.code == 151, qPrintable(what));
            // Either the request never left, or its approval was voided.
            QVERIFY2(posted.isEmpty() || posted == QStringList({QStringLiteral("Sale"), QStringLiteral("Void")}),
                     qPrintable(what));
            // The sale had already left when the cancel was taken. Its approval must then be
            // voided, which is checked twice: in what the application was told and in the ledger's
            // entry for the reference in the response.
            if (!posted.isEmpty()) {
                ++sentToGateway;
                QCOMPARE(o.response.value(QStringLiteral("ReversalStatus")), QStringLiteral("success"));
                const gatewaysim::Ledger::Entry *e =
                    m_rig->gatewayLedger().entry(o.response.value(QStringLiteral("NewGTRC")));
                QVERIFY2(e && e->voided, qPrintable(what));
            } else {
                QVERIFY2(!o.response.contains(QStringLiteral("ReversalStatus")), qPrintable(what));
            }
            // Whatever the timing, a cancelled sale may not leave "approved" on the pinpad's
            // display. Either it was given "EX" or it got no stripe outcome.
            QVERIFY2(stripeOutcome(m_rig->pinpadReceived()) != QLatin1String("AA"), qPrintable(what));
        }
        progress.arm(nullptr, QString(), QString(), QByteArray());
        // One callback per round and none besides, counted over the whole run, so a second
        // callback that came late in a following round is noticed as well.
        QCOMPARE(delegate.count(), kRounds);
        checkTerminalFree(manager, delegate);
        destroyNUVManager(manager);
        checkNoThreadLeft();
        qInfo("%d cancels taken, %d after the request had gone, %d too late", taken, sentToGateway, late);
    }

    // Every road where money may move and the gateway's answer does not come as it should:
    // how many requests the gateway received (the original exactly once, then each reversal
    // attempt), the one callback and its code, "ReversalStatus" and "ReversalText", what the
    // ledger holds for the request's trace number afterwards (no sale standing after a
    // "success"), and that the callback came within the longest wait nuvsdk.h gives its road.
    void moneyMovesOnce_data()
    {
        QTest::addColumn<QString>("scenario"); // pinpad simulator settings; "" for a keyed sale
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("saleReply"); // see Rig::setSaleReply: "" or "trickle"
        QTest::addColumn<QString>("voidReply"); // see Rig::setVoidReply
        QTest::addColumn<bool>("reverseInDoubt");
        QTest::addColumn<int>("code"); // 0: HttpsDataReceivedCallback
        QTest::addColumn<QString>("response");
        QTest::addColumn<QString>("received"); // TransType of each request the gateway read
        QTest::addColumn<QString>("ledger");   // of the trace number's entry; "none": nothing on record
        QTest::addColumn<int>("boundSeconds"); // the road's longest wait, as nuvsdk.h gives it

        // The longest waits of nuvsdk.h: the card step, gateway, completion and the offline
        // message, reversal and the close of its exchange.
        const int card = 130 + 60 + 60 + 5 + 60 + 5, gatewayOnly = 60 + 60;
        // This one ends in a semicolon, unlike the text of the same name in the other tables, so
        // that rows can add "MainAmt=6010" directly.
        const QString keyed = QStringLiteral("AccountNum=4111111111111111;ExpDate=1230;Medium=Credit;");
        // An outcome in doubt is told to the application as "timeOut" with the key NewGTRC but
        // without an authorization code or amount, so it cannot be mistaken for an approval. The
        // four texts below add how the reversal went.
        const QString doubt = QStringLiteral("Status=timeOut;ErrorCode=118;NewGTRC=;!AuthCode;!AuthAmt;");
        const QString reversed = doubt + QStringLiteral("ReversalStatus=success;!ReversalText");
        const QString notFound = doubt + QStringLiteral("ReversalStatus=fail;ReversalText=012 INVALID TRANSACTION");
        const QString stands = doubt + QStringLiteral("ReversalStatus=fail;ReversalText=no answer");
        const QString notReversed = QString::fromLatin1(nuv::PaymentWorker::kNotReversedText);

        // The gateway carries out the sale and answers when nobody waits any more. The entry
        // exists, so the Void by trace number finds it and the ledger ends with "voided=1".
        QTest::newRow("chip sale, the gateway answers too late") << "scenario=emv-contact"
                                                                 << "MainAmt=6009"
                                                                 << ""
                                                                 << "" << true << 118 << reversed << "Sale Void"
                                                                 << "voided=1" << card;
        QTest::newRow("stripe sale, the answer lost in flight") << "scenario=clear-stripe"
                                                                << "MainAmt=6010"
                                                                << ""
                                                                << "" << true << 118 << reversed << "Sale Void"
                                                                << "voided=1" << card;
        QTest::newRow("keyed sale, the answer lost in flight") << "" << keyed + "MainAmt=6010"
                                                               << ""
                                                               << "" << true << 118 << reversed << "Sale Void"
                                                               << "voided=1" << gatewayOnly;
        // The answer comes in eight pieces, each a third of the time-out after the last. No single
        // gap is too long, but the seven gaps add up to more than two time-outs. The wait must
        // therefore be for the whole answer and not start again with each piece.
        QTest::newRow("keyed sale, the answer trickles past the time-out")
            << "" << keyed << "trickle"
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << gatewayOnly;
        // A refund moves money too, in the other direction, so it is withdrawn in the same way
        // when its outcome is unknown.
        QTest::newRow("keyed refund, the answer lost in flight") << "" << keyed + "TransType=Refund;MainAmt=6010"
                                                                 << ""
                                                                 << "" << true << 118 << reversed << "Refund Void"
                                                                 << "type=Refund;voided=1" << gatewayOnly;
        // The gateway read the request and closed without recording it. The SDK cannot know that
        // and sends its Void all the same; the gateway's 012 then shows that there was nothing to
        // reverse, and the ledger holds no entry.
        QTest::newRow("chip sale, closed after reading: nothing to reverse")
            << "scenario=emv-contact"
            << "MainAmt=6007"
            << ""
            << "" << true << 118 << notFound << "Sale Void"
            << "none" << card;
        QTest::newRow("stripe sale, reset after reading: nothing to reverse")
            << "scenario=clear-stripe"
            << "MainAmt=6008"
            << ""
            << "" << true << 118 << notFound << "Sale Void"
            << "none" << card;
        QTest::newRow("keyed sale, the reversal's first answer lost")
            << "" << keyed + "MainAmt=6010"
            << ""
            << "lose-first" << true << 118 << reversed << "Sale Void Void"
            << "voided=1" << gatewayOnly;
        // The first attempt uses up the reversal's time, so one Void is all that is sent. The
        // keyed rows make no free-terminal sale afterwards, so the ledger is read before a later
        // request can make up for the Void, and it still says "voided=0".
        QTest::newRow("keyed sale, no reversal answered within the time-out")
            << "" << keyed + "MainAmt=6010"
            << ""
            << "never" << true << 118 << stands << "Sale Void"
            << "voided=0" << gatewayOnly;
        // A closed connection fails quickly and leaves time for more attempts, up to three. The
        // contrast with the row above is the number of Voids; what the application is told is the
        // same.
        QTest::newRow("keyed sale, every reversal attempt closed unanswered")
            << "" << keyed + "MainAmt=6010"
            << ""
            << "close" << true << 118 << stands << "Sale Void Void Void"
            << "voided=0" << gatewayOnly;
        // One request and no Void: the sale stands in the ledger, and the response says with
        // "none" and a fixed text that it was not reversed, so the application can act on it.
        QTest::newRow("keyed sale, timeout reversal turned off")
            << "" << keyed + "MainAmt=6010"
            << ""
            << "" << false << 118 << doubt + "ReversalStatus=none;ReversalText=" + notReversed << "Sale"
            << "voided=0" << gatewayOnly;
        // Carried out and on record, the answer not read whole or naming no outcome: in doubt
        // and voided by the trace number, never a decline or a result without a code.
        QTest::newRow("keyed sale, answer cut inside its Content-Length")
            << "" << keyed << "cut-length:40"
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << gatewayOnly;
        // All but the last byte arrive and the connection then closes as it would after a complete
        // answer. There is no length to compare with, so only the unfinished body can give the cut
        // away.
        QTest::newRow("keyed sale, answer ended by the close cut short") << "" << keyed << "cut-close:-1"
                                                                         << "" << true << 118 << reversed << "Sale Void"
                                                                         << "voided=1" << gatewayOnly;
        // Here two bytes of the body are missing when the connection closes, with the answer sent
        // in chunks. An approval read from such a remainder could not be relied on, so the sale is
        // treated as in doubt.
        QTest::newRow("keyed sale, chunked answer cut short") << "" << keyed << "cut-chunked:-2"
                                                              << "" << true << 118 << reversed << "Sale Void"
                                                              << "voided=1" << gatewayOnly;
        // The opposite of a cut: the whole answer is sent but announced as 30 bytes long, so a
        // reader that follows the header gets only its beginning. This too must count as no
        // answer.
        QTest::newRow("keyed sale, Content-Length shorter than the answer")
            << "" << keyed << "short-length:30"
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << gatewayOnly;
        QTest::newRow("chip sale, answer ended by the close cut short") << "scenario=emv-contact"
                                                                        << ""
                                                                        << "cut-close:-1"
                                                                        << "" << true << 118 << reversed << "Sale Void"
                                                                        << "voided=1" << card;
        QTest::newRow("stripe sale, answer cut inside its Content-Length")
            << "scenario=clear-stripe"
            << ""
            << "cut-length:10"
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << card;
        // The gateway approved, but the answer does not say so in "Status". It is neither passed
        // on as a success nor reported as a decline; the sale is voided by its trace number.
        QTest::newRow("keyed sale, approval without Status") << "" << keyed << "no-status"
                                                             << "" << true << 118 << reversed << "Sale Void"
                                                             << "voided=1" << gatewayOnly;
        QTest::newRow("chip sale, approval without Status") << "scenario=emv-contact"
                                                            << ""
                                                            << "no-status"
                                                            << "" << true << 118 << reversed << "Sale Void"
                                                            << "voided=1" << card;
        QTest::newRow("keyed sale, HTML page with 200") << "" << keyed << "html"
                                                        << "" << true << 118 << reversed << "Sale Void"
                                                        << "voided=1" << gatewayOnly;
        // An interim 100 response is not the answer. The SDK has to read on to the real one;
        // taking the first for the result would void a good sale, which "!ReversalStatus" and
        // "voided=0" rule out.
        QTest::newRow("keyed sale, 100 Continue before the answer")
            << "" << keyed << "100-first"
            << "" << true << 0 << "Status=success;ErrorCode=000;!ReversalStatus"
            << "Sale"
            << "voided=0" << gatewayOnly;
        // The request's own result keys decide nothing, and none of them goes to the gateway.
        QTest::newRow("keyed sale claiming an approval, the answer lost")
            << "" << keyed + "MainAmt=6010;Status=success;ErrorCode=000;ResponseCode=000;AuthCode=123456;NewGTRC=X"
            << ""
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << gatewayOnly;
        // The application's own "Status=success" must not survive into the response when the
        // gateway's answer is missing. The test function also looks for such keys in every request
        // the gateway got.
        QTest::newRow("chip sale claiming an approval, the answer lost")
            << "scenario=emv-contact"
            << "MainAmt=6010;Status=success;ResponseCode=000;ResponseText=APPROVAL"
            << ""
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << card;
        // Without a trace number from the application the SDK's own one names the sale.
        QTest::newRow("keyed sale without a trace number, the answer lost")
            << "" << keyed + "MainAmt=6010;SourceTraceNum="
            << ""
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << gatewayOnly;
        // "SourceTraceNum=" removes the key, and the SDK makes a number of its own. The Void can
        // find the sale only if that number went out with it, and the test learns it from the
        // response.
        QTest::newRow("chip sale without a trace number, the answer lost")
            << "scenario=emv-contact"
            << "MainAmt=6010;SourceTraceNum="
            << ""
            << "" << true << 118 << reversed << "Sale Void"
            << "voided=1" << card;
        // The chip card's final word is lost with the link, so the approval is withdrawn. The
        // stripe sale that follows is the opposite case: its pinpad already has the outcome when
        // the line closes, and the sale stands.
        QTest::newRow("chip sale, the pinpad link lost after the approval")
            << "scenario=emv-contact;disconnectAfter=12"
            << ""
            << ""
            << "" << true << 153 << "Status=fail;ErrorCode=153;!AuthCode;!AuthAmt;ReversalStatus=success"
            << "Sale Void"
            << "voided=1" << card;
        QTest::newRow("stripe sale, the pinpad link lost after the approval")
            << "scenario=clear-stripe;disconnectAfter=10"
            << ""
            << ""
            << "" << true << 0 << "Status=success;ErrorCode=000;AuthCode=*;!ReversalStatus"
            << "Sale"
            << "voided=0" << card;
        // The pinpad stays connected but does not reply to the gateway's answer. The transaction
        // ends after the completion wait with 155, and the approval is voided as if the card had
        // declined.
        QTest::newRow("chip sale, the card never completes")
            << "scenario=emv-contact;silentOn=33"
            << ""
            << ""
            << "" << true << 155 << "Status=fail;ErrorCode=155;!AuthCode;ReversalStatus=success"
            << "Sale Void"
            << "voided=1" << card;
        // A pinpad slow at every step, each answer just inside its own wait: the card step
        // ends at its own deadline, not after the sum of the waits of its messages.
        const QString slowest =
            QStringLiteral(";ackDelayMs=%1;answerDelayMs=%2")
                .arg(nuv::waits::kPinpadAckMs * 9 / 10 / kWaitDivisor)
                .arg((nuv::waits::kPinpadResponseMs * 9 / 10 - nuv::waits::kPinpadAckMs) / kWaitDivisor);
        QTest::newRow("chip sale, every pinpad answer just inside its wait")
            << "scenario=emv-contact" + slowest << ""
            << ""
            << "" << true << 154 << "Status=fail;!ReversalStatus"
            << ""
            << "none" << card;
        // The same delays with a question to the customer: this road has fewer messages and gets
        // through to the gateway. The point of the row is the time it takes, so little is asked of
        // the response.
        QTest::newRow("customer question, every pinpad answer just inside its wait")
            << "scenario=wait-customer" + slowest << kDevice + "TransType=AskNumberQuestion;MessageIndex=001"
            << ""
            << "" << true << 0 << "!ReversalStatus"
            << "AskNumberQuestion"
            << "none" << card;
        // Slow at every step but inside the card step's deadline, and the gateway's answer
        // just inside its wait.
        QTest::newRow("chip sale, a slow pinpad and a gateway just inside its wait")
            << "scenario=emv-contact;ackDelayMs=40;answerDelayMs=300"
            << "" << QStringLiteral("late:%1").arg(nuv::waits::kGatewayReplyMs * 9 / 10 / kWaitDivisor) << "" << true
            << 0 << "Status=success;ErrorCode=000;!ReversalStatus"
            << "Sale"
            << "voided=0" << card;
        // No card was read, so nothing can have been charged: no request, no entry and no word of
        // a reversal.
        QTest::newRow("card never presented") << "scenario=no-card"
                                              << ""
                                              << ""
                                              << "" << true << 154 << "Status=fail;ErrorCode=154;!ReversalStatus"
                                              << ""
                                              << "none" << card;
    }

    void moneyMovesOnce()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(QString, saleReply);
        QFETCH(QString, voidReply);
        QFETCH(bool, reverseInDoubt);
        QFETCH(int, code);
        QFETCH(QString, response);
        QFETCH(QString, received);
        QFETCH(QString, ledger);
        QFETCH(int, boundSeconds);

        // The keyed rows leave the pinpad's last scenario in place, as they do not use it. An
        // empty scenario later also decides that no free-terminal sale is made.
        if (!scenario.isEmpty())
            QVERIFY(m_rig->setScenario(scenario, nullptr));
        m_rig->clearRecords();
        // Eight pieces, each a third of the shortened time-out after the one before.
        m_rig->setSaleReply(saleReply, 8, nuv::waits::ms(nuv::waits::kGatewayReplyMs) / 3);
        m_rig->setVoidReply(voidReply);
        QSettings ini(m_rig->appDir() + QStringLiteral("/conf/nuvsdk.ini"), QSettings::IniFormat);
        if (!reverseInDoubt) {
            ini.setValue(QStringLiteral("gateway/reverseInDoubt"), QStringLiteral("false"));
            ini.sync();
        }
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        QString trace;
        Outcome o;
        QElapsedTimer clock;
        // The clock runs from just before the post to the callback and so includes the reversal,
        // which is finished before the application is called.
        clock.start();
        const bool called = postAndWait(manager, delegate, m_rig->gatewayUrl(), request, &o, &trace);
        const qint64 took = clock.elapsed();
        QTest::qWait(50); // anything late would show up here
        // The special replies apply to every request of their kind, so they have to be off before
        // the free-terminal sale, which expects an ordinary approval.
        m_rig->setSaleReply(QString());
        m_rig->setVoidReply(QString());
        ini.remove(QStringLiteral("gateway/reverseInDoubt"));
        ini.sync();
        const QList<QJsonObject> posts = m_rig->gatewayRequests();
        if (called && !scenario.isEmpty())
            checkTerminalFree(manager, delegate);
        destroyNUVManager(manager);
        checkNoThreadLeft();
        QVERIFY2(called, "no callback");
        QCOMPARE(delegate.withTrace(trace).size(), 1);

        QCOMPARE(int(o.kind), int(code == 0 ? Outcome::Data : code == 160 ? Outcome::HttpsError : Outcome::IcmError));
        QCOMPARE(o.code, code);
        checkPairs(o.response, response, "the response");
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false) < 0, "the response holds card data");

        // What the gateway read: the original once, then the Voids, all of this trace number
        // (the free-terminal check's sale comes after them).
        QStringList types;
        // A Void still owed from an earlier row may reach the gateway before this row's request.
        // It carries the trace number of that other sale, so filtering by number leaves exactly
        // the requests that belong to this one.
        for (const QJsonObject &p : posts)
            if (p.value(QStringLiteral("SourceTraceNum")).toString() == trace)
                types << p.value(QStringLiteral("TransType")).toString();
        QCOMPARE(types.join(QLatin1Char(' ')), received);
        // A request's own result keys never reach the gateway.
        if (request.contains(QLatin1String("Status=")))
            for (const QJsonObject &p : posts)
                for (const char *key : {"Status", "ErrorCode", "ResponseCode", "ResponseText", "NewGTRC"})
                    QVERIFY2(!p.contains(QLatin1String(key)), key);
        for (const QJsonObject &p : posts) {
            if (p.value(QStringLiteral("TransType")).toString() != QLatin1String("Void"))
                continue;
            // A timeout reversal names the transaction by its trace number alone.
            QCOMPARE(p.contains(QStringLiteral("GTRC")), code != 118);
            // Whatever names the transaction, a Void carries neither the account number nor the
            // amount. It asks for the whole transaction to be undone, so there is no amount that
            // could be wrong.
            QVERIFY(!p.contains(QStringLiteral("AccountNum")) && !p.contains(QStringLiteral("MainAmt")));
        }

        // The lookup goes by trace number and not by the response's reference, because in the rows
        // left in doubt the application has no reference. It also finds an entry the response does
        // not mention.
        const QString reference = m_rig->gatewayLedger().referenceByTrace(QStringLiteral("e2e-merchant"),
                                                                          QStringLiteral("e2e-terminal"), trace);
        if (ledger == QLatin1String("none"))
            QVERIFY2(reference.isEmpty(), "the gateway holds a transaction of this trace number");
        else
            checkPairs(ledgerState(reference), ledger, "the ledger");

        // The documented wait is divided like the waits themselves, and the slack is added
        // afterwards. A keyed road of 60 + 60 = 120 s gives 12000 + 3000 = 15000 ms; a card road
        // of 320 s gives 32000 + 3000 = 35000 ms.
        const qint64 bound = qint64(boundSeconds) * 1000 / kWaitDivisor + kBoundSlackMs;
        QVERIFY2(took <= bound,
                 qPrintable(
                     QStringLiteral("the callback came after %1 ms; the road's bound is %2 ms").arg(took).arg(bound)));
    }

    // Two money requests with one trace number: the second is refused (184) before the
    // pinpad or the gateway sees it while the first is in flight, approved or in doubt, and
    // goes ahead after a decline. The gateway's ledger holds what the application was told.
    void traceNumberReuse_data()
    {
        QTest::addColumn<QString>("first");    // the first request's pairs
        QTest::addColumn<QString>("second");   // the second's
        QTest::addColumn<QString>("scenario"); // pinpad settings for a card sale; "" for keyed sales
        QTest::addColumn<bool>("together");    // the second posted while the first runs
        QTest::addColumn<int>("firstCode");
        QTest::addColumn<int>("secondCode");
        QTest::addColumn<QString>("received"); // TransType of each request of that number the gateway read
        QTest::addColumn<QString>("ledger");   // its newest entry of that number

        const QString keyed = QStringLiteral("AccountNum=4111111111111111;ExpDate=1230;Medium=Credit");
        QTest::newRow("keyed sale after an approval") << keyed << keyed << "" << false << 0 << 184 << "Sale"
                                                      << "type=Sale;voided=0";
        // The number is taken whichever way the card data was obtained, so a card sale cannot
        // reuse the number of a keyed one. The refusal comes before the pinpad is contacted.
        QTest::newRow("card sale after a keyed approval") << keyed << ""
                                                          << "scenario=clear-stripe" << false << 0 << 184 << "Sale"
                                                          << "type=Sale;voided=0";
        // The first sale was voided successfully, and its number is refused nevertheless: the
        // application was told "timeOut", and a second sale under the same number could no longer
        // be told apart from the first.
        QTest::newRow("keyed sale after one left in doubt")
            << keyed + ";MainAmt=6010" << keyed << "" << false << 118 << 184 << "Sale Void"
            << "type=Sale;voided=1";
        // A decline leaves nothing to protect, so the same number may be tried again, for example
        // with another card. The gateway then sees two sales, and the newest entry is the approved
        // one.
        QTest::newRow("keyed sale after a decline")
            << keyed + ";MainAmt=5051" << keyed << "" << false << 51 << 0 << "Sale Sale"
            << "type=Sale;voided=0";
        // The amount 6005 makes the gateway pause, so the first sale is still in flight when the
        // second is posted, and it is refused for that reason and not because of a finished
        // approval.
        QTest::newRow("both at once") << keyed + ";MainAmt=6005" << keyed << "" << true << 0 << 184 << "Sale"
                                      << "type=Sale;voided=0";
    }

    void traceNumberReuse()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, scenario);
        QFETCH(bool, together);
        QFETCH(int, firstCode);
        QFETCH(int, secondCode);
        QFETCH(QString, received);
        QFETCH(QString, ledger);

        if (!scenario.isEmpty())
            QVERIFY(m_rig->setScenario(scenario, nullptr));
        m_rig->clearRecords();
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        // Both requests are given the same number explicitly. Where the pairs are empty the text
        // begins with a semicolon, as in ";SourceTraceNum=R-2", and the empty part adds nothing.
        const QString trace = QStringLiteral("R-%1").arg(++m_reusedTrace);
        QString t1, t2;
        const QByteArray firstJson = m_rig->request(first + QStringLiteral(";SourceTraceNum=") + trace, &t1);
        const QByteArray secondJson = m_rig->request(second + QStringLiteral(";SourceTraceNum=") + trace, &t2);
        e2e::Rig::post(manager, m_rig->gatewayUrl(), firstJson);
        // Posted together means that the gateway already has the first request and has not
        // answered it. In the other rows the first callback must have come, so that the outcome
        // which decides about the number is settled.
        if (together)
            QVERIFY(e2e::waitUntil([&] { return !m_rig->gatewayRequests().isEmpty(); }, kCallbackWaitMs));
        else
            QVERIFY(e2e::waitUntil([&] { return delegate.count() == 1; }, kCallbackWaitMs));
        e2e::Rig::post(manager, m_rig->gatewayUrl(), secondJson);
        QVERIFY(e2e::waitUntil([&] { return delegate.count() == 2; }, kCallbackWaitMs));
        QTest::qWait(50); // anything late would show up here
        destroyNUVManager(manager);
        checkNoThreadLeft();

        // Posted together, the refusal comes first.
        QList<Outcome> outcomes = delegate.outcomes();
        QCOMPARE(outcomes.size(), 2);
        // Both callbacks carry the same trace number, so only their order tells them apart. The
        // exchange puts the first request's outcome back at index 0, where the comparisons expect
        // it.
        if (together)
            std::swap(outcomes[0], outcomes[1]);
        QCOMPARE(outcomes[0].code, firstCode);
        QCOMPARE(outcomes[1].code, secondCode);
        for (const Outcome &o : outcomes)
            QCOMPARE(o.response.value(QStringLiteral("SourceTraceNum")), trace);
        // The refusal must name the offending key in its error text and must not mention a
        // reversal, since the second request was never sent.
        if (secondCode == 184) {
            QCOMPARE(int(outcomes[1].kind), int(Outcome::IcmError));
            checkPairs(outcomes[1].response, QStringLiteral("Status=fail;ErrorCode=184;!ReversalStatus"),
                       "the refusal");
            QVERIFY(
                outcomes[1].response.value(QStringLiteral("ErrorText")).contains(QLatin1String("\"SourceTraceNum\"")));
            QCOMPARE(m_rig->pinpadConnections(), 0); // the card sale never reached the pinpad
        }
        QStringList types;
        for (const QJsonObject &p : m_rig->gatewayRequests())
            if (p.value(QStringLiteral("SourceTraceNum")).toString() == trace)
                types << p.value(QStringLiteral("TransType")).toString();
        // "Sale" alone shows that the refused request did not reach the gateway; "Sale Sale" is
        // allowed only after the decline.
        QCOMPARE(types.join(QLatin1Char(' ')), received);
        checkPairs(ledgerState(m_rig->gatewayLedger().referenceByTrace(QStringLiteral("e2e-merchant"),
                                                                       QStringLiteral("e2e-terminal"), trace)),
                   ledger, "the ledger");
    }

    // Runs last: every line logged while the table ran, none with card data.
    void cardDataStaysOutOfLogs()
    {
        // The checks that follow first make sure that there is something to find: enough lines,
        // the masked number among them, and more than five requests with real card values. A
        // silent logger would pass the search for card data without proving anything.
        const QStringList lines = m_log->lines();
        // The capture saw the transactions, and the card values were really in flight.
        QVERIFY(lines.size() > 100);
        QVERIFY(lines.filter(QStringLiteral("411111******1111")).size() > 0);
        QVERIFY(m_cardValuesSentToGateway > 5);
        QString which;
        // The expiry date is included in this search, unlike in the one for responses. A failure
        // names the kind of value and the line's index, and the line itself is not printed because
        // it would hold the value.
        const int at = e2e::firstWithCardData(lines, true, &which);
        QVERIFY2(at < 0,
                 qPrintable(QStringLiteral("log line %1 of %2 holds the %3").arg(at).arg(lines.size()).arg(which)));
    }
};

// The guiless main gives the test a QCoreApplication, whose event loop the simulators need,
// without asking for a display. The .moc file is included below because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_e2e.moc"
