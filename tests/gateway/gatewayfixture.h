#pragma once
// Shared by the gateway tests: test certificates made with the openssl command, an
// application directory whose settings name the test CA, and a thread-safe record of the
// outcomes a connector reports (they arrive on its worker threads).

#include "transactionrecord.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

namespace nuv {
class PaymentConnectorInterface;
}

namespace gatewaytest {

// Certificates for tests only, made in a temporary directory.
class TestPki
{
public:
    // Makes: ca (trusted test CA); server (signed by ca, for localhost and 127.0.0.1);
    // wronghost (signed by ca, for wrong.example only); expired (signed by ca, out of date);
    // selfsigned (for localhost and 127.0.0.1, no CA); otherca and othercaserver (a second CA
    // and a server certificate it signs for 127.0.0.1).
    bool make(QString *error);
    QString path(const QString &name) const; // <dir>/<name>.pem
    QString keyPath(const QString &name) const;
    QString dir() const { return m_dir.path(); }

private:
    bool run(const QStringList &args, QString *error);
    QTemporaryDir m_dir;
};

// Points NUVSDK_APP_DIR at a temporary directory and writes its conf/nuvsdk.ini.
class TestAppDir
{
public:
    TestAppDir();
    // caBundle empty: no gateway/caCertificates key (system CAs).
    void setGatewayCa(const QString &caBundle);
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

struct Outcome
{
    QString kind; // "finished" or "error"
    QString id;
    nuv::TransactionRecord record;
    QThread *thread = nullptr;
};

class OutcomeRecorder : public QObject
{
    Q_OBJECT
public:
    void watch(nuv::PaymentConnectorInterface *connector);
    QList<Outcome> outcomes() const;
    int count() const;

private:
    void add(const QString &kind, const QString &id, const nuv::TransactionRecord &record);
    mutable QMutex m_mutex;
    QList<Outcome> m_outcomes;
};

} // namespace gatewaytest
