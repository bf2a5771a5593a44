/*
 * Builds throwaway certificates, redirects the application directory and records connector signals
 * for the gateway tests. Key and certificate making goes through one helper that runs openssl
 * inside a temporary directory, so the bare file names in its arguments resolve there. The
 * settings part writes an ini file below the directory that NUVSDK_APP_DIR names. The recorder
 * stores outcomes on whichever thread emits them, and a mutex guards the list between those
 * threads and the test that reads it.
 */
#include "gatewayfixture.h"

#include "paymentconnectorinterface.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>

namespace gatewaytest {

// Arguments go to openssl as a list without a shell, so spaces in a subject need no quoting. On
// failure *error receives the command and its stderr, so error must not be null.
bool TestPki::run(const QStringList &args, QString *error)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished also returns false when openssl could not start or ran past 30 seconds. The
    // exit status is tested before the code because a crashed process has no meaningful exit code.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl ") + args.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

QString TestPki::path(const QString &name) const
{
    return m_dir.filePath(name + QStringLiteral(".pem"));
}

QString TestPki::keyPath(const QString &name) const
{
    return m_dir.filePath(name + QStringLiteral(".key"));
}

bool TestPki::make(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    // With -nodes the private keys are written unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
    auto makeCa = [&](const QString &name) {
        return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                       + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                                     name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=nuvsdk test only ") + name,
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"),
                                     QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                   error);
    };
    // A leaf takes two steps: a request with a fresh key, then a signature by the named CA. The
    // extensions are passed in a file at signing time, since the request itself carries no
    // subjectAltName.
    auto makeLeaf = [&](const QString &name, const QString &ca, const QString &san, const QString &days) {
        QFile ext(m_dir.filePath(name + QStringLiteral(".ext")));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + san.toLatin1() + "\n");
        // Closing flushes the text to disk before openssl, a separate process, reads it.
        ext.close();
        return run(QStringList{QStringLiteral("req")} + ec
                       + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                                     name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                                     QStringLiteral("/CN=localhost")},
                   error)
            && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".pem"),
                    QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"), days,
                    QStringLiteral("-extfile"), name + QStringLiteral(".ext")},
                   error);
    };
    const QString local = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    // The chain stops at the first failure, and its order matters: each CA must exist before a
    // leaf is signed with its .pem and .key. For the expired leaf, -1 days puts the end date one
    // day before the moment of signing.
    return makeCa(QStringLiteral("ca")) && makeCa(QStringLiteral("otherca"))
        && makeLeaf(QStringLiteral("server"), QStringLiteral("ca"), local, QStringLiteral("2"))
        && makeLeaf(QStringLiteral("wronghost"), QStringLiteral("ca"), QStringLiteral("DNS:wrong.example"),
                    QStringLiteral("2"))
        && makeLeaf(QStringLiteral("expired"), QStringLiteral("ca"), local, QStringLiteral("-1"))
        && makeLeaf(QStringLiteral("othercaserver"), QStringLiteral("otherca"), local, QStringLiteral("2"))
        && run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("selfsigned.key"), QStringLiteral("-out"),
                                 QStringLiteral("selfsigned.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                 QStringLiteral("subjectAltName=") + local},
               error);
}

TestAppDir::TestAppDir()
{
    // QFile does not create missing directories, so conf must exist before the ini file is opened.
    QDir(m_dir.path()).mkpath(QStringLiteral("conf"));
    // The environment belongs to the whole process, so a later instance replaces the directory set
    // by an earlier one.
    qputenv("NUVSDK_APP_DIR", QFile::encodeName(m_dir.path()));
}

void TestAppDir::setGatewayCa(const QString &caBundle)
{
    // Each call replaces the whole file, so no earlier CA setting survives. An empty caBundle
    // leaves an empty file.
    QFile ini(m_dir.filePath(QStringLiteral("conf/nuvsdk.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the test settings");
    if (!caBundle.isEmpty())
        ini.write("[gateway]\ncaCertificates=" + caBundle.toUtf8() + "\n");
}

// Direct connections run the lambdas on the emitting thread, before the emit returns. A queued
// delivery would need an event loop in the recorder's thread and would record that thread instead
// of the worker. Watching one connector twice records each signal twice.
void OutcomeRecorder::watch(nuv::PaymentConnectorInterface *connector)
{
    connect(
        connector, &nuv::PaymentConnectorInterface::finished, this,
        [this](QString id, const nuv::TransactionRecord &r) { add(QStringLiteral("finished"), id, r); },
        Qt::DirectConnection);
    connect(
        connector, &nuv::PaymentConnectorInterface::error, this,
        [this](QString id, const nuv::TransactionRecord &r) { add(QStringLiteral("error"), id, r); },
        Qt::DirectConnection);
}

void OutcomeRecorder::add(const QString &kind, const QString &id, const nuv::TransactionRecord &record)
{
    QMutexLocker lock(&m_mutex);
    // currentThread is the emitter here, which lets a test check where an outcome was reported.
    m_outcomes.append({kind, id, record, QThread::currentThread()});
}

// Returns a snapshot taken under the lock; outcomes added later do not show up in it.
QList<Outcome> OutcomeRecorder::outcomes() const
{
    QMutexLocker lock(&m_mutex);
    return m_outcomes;
}

int OutcomeRecorder::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_outcomes.size();
}

} // namespace gatewaytest
