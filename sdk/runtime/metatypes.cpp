#include "metatypes.h"

#include "transactionrecord.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QSslError>

#include <mutex>

namespace nuv {

void registerMetaTypes()
{
    static std::once_flag once;
    // Later callers wait here until the first has registered everything.
    std::call_once(once, [] {
        registerRecordMetaType();
        qRegisterMetaType<QNetworkReply::NetworkError>();
        qRegisterMetaType<QNetworkReply *>();
        qRegisterMetaType<QList<QSslError>>();
        // Qt's HTTP exchange registers its header list as it posts, on whichever thread posts.
        qRegisterMetaType<QPair<QByteArray, QByteArray>>();
        qRegisterMetaType<QList<QPair<QByteArray, QByteArray>>>();
    });
}

} // namespace nuv
