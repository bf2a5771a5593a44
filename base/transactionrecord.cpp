#include "transactionrecord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

namespace nuv {

void mergeRecord(TransactionRecord &record, const TransactionRecord &other)
{
    // QMap::unite is the one operation with the multi-value semantics the record relies on;
    // Qt 5.15 marks it deprecated in favour of QMultiMap, which the record type cannot be.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    record.unite(other);
    QT_WARNING_POP
}

QStringList recordValues(const TransactionRecord &record, const QString &key)
{
    QStringList values;
    for (auto it = record.lowerBound(key); it != record.constEnd() && it.key() == key; ++it)
        values << it.value();
    return values;
}

namespace {

int loadRecord(const QString &text, TransactionRecord &record)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return -1;
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        record[it.key()] = value.isString() ? value.toString() : QString();
    }
    return 0;
}

int saveRecord(const TransactionRecord &record, QString &text)
{
    QJsonObject object;
    // A key holding several values is set once per value; the one visited last (the value
    // added first) stays.
    for (auto it = record.constBegin(); it != record.constEnd(); ++it)
        object.insert(it.key(), it.value());
    text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return 0;
}

} // namespace

int TransactionRequestSerialize::load(const QString &text, TransactionRecord &record)
{
    return loadRecord(text, record);
}

int TransactionRequestSerialize::save(const TransactionRecord &record, QString &text)
{
    return saveRecord(record, text);
}

int TransactionResponseSerialize::load(const QString &text, TransactionRecord &record)
{
    return loadRecord(text, record);
}

int TransactionResponseSerialize::save(const TransactionRecord &record, QString &text)
{
    return saveRecord(record, text);
}

void registerRecordMetaType()
{
    qRegisterMetaType<TransactionRecord>("QMap<QString,QString>");
}

} // namespace nuv
