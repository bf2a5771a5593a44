#pragma once
// The record every subsystem passes around, and its JSON text form.

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

namespace nuv {

// Key text to value text, ordered by key. A key may hold several values after a merge:
// value(), operator[] and insert() act on the value added last, iteration visits one key's
// values from the last added to the first, remove() drops them all.
using TransactionRecord = QMap<QString, QString>;

// Adds every entry of `other` as an additional entry; nothing is replaced or removed.
void mergeRecord(TransactionRecord &record, const TransactionRecord &other);

// Every value `key` holds, in iteration order (the value added last first).
QStringList recordValues(const TransactionRecord &record, const QString &key);

// Both serializers behave identically; the request one is used on requests, the response
// one on gateway answers and on responses handed to the application.
class TransactionRequestSerialize : public QObject
{
    Q_OBJECT
public:
    // 0, or -1 (record untouched) when `text` is not a JSON object. A member that is not a
    // JSON string is kept as an empty value; `notStrings`, when given, gets its key.
    int load(const QString &text, TransactionRecord &record, QStringList *notStrings = nullptr);
    // The same from UTF-8 text, read as it is (no conversion on the way in).
    int loadUtf8(const QByteArray &utf8, TransactionRecord &record, QStringList *notStrings = nullptr);
    // Compact JSON object of string members in key order. Always 0.
    int save(const TransactionRecord &record, QString &text);
    // The same text in UTF-8, as the JSON writer makes it (no conversion on the way out).
    QByteArray saveUtf8(const TransactionRecord &record);
};

class TransactionResponseSerialize : public QObject
{
    Q_OBJECT
public:
    int load(const QString &text, TransactionRecord &record);
    int save(const TransactionRecord &record, QString &text);
};

// Registers TransactionRecord with the meta-type system under "QMap<QString,QString>".
void registerRecordMetaType();

} // namespace nuv
