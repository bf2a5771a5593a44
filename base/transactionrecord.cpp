#include "transactionrecord.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <cstring>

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

// The name of a JSON string token (quotes included), escapes decoded.
QString tokenName(const QByteArray &token)
{
    if (!token.contains('\\'))
        return QString::fromUtf8(token.mid(1, token.size() - 2));
    const QJsonDocument one = QJsonDocument::fromJson('[' + token + ']');
    return one.isArray() ? one.array().at(0).toString() : QString::fromUtf8(token);
}

// The index of the quote that ends the string token whose text begins at `from`, or `n`
// when none does. A quote counts unless an odd run of backslashes precedes it. Values may be
// long: the quotes are found by memchr, not byte by byte.
int closingQuote(const char *text, int from, int n)
{
    for (int at = from; at < n;) {
        const void *found = memchr(text + at, '"', size_t(n - at));
        if (!found)
            return n;
        const int quote = int(static_cast<const char *>(found) - text);
        int backslashes = 0;
        while (quote - backslashes > from && text[quote - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote;
        at = quote + 1;
    }
    return n;
}

// Qt 5.15's JSON parser loses the earlier value of a key that an object repeats when that
// value is an array or an object. The earlier value counts for nothing (the last one wins),
// so every earlier occurrence of a repeated key, at any depth, is renamed to a name of its
// own before Qt reads the text; `renamed` gets those names. Renaming one string token to
// another leaves the text exactly as valid as it was. Text without a repeated key comes
// back as it is.
QByteArray renameRepeatedKeys(const QByteArray &json, QSet<QString> &renamed)
{
    struct Key
    {
        int start;
        int end;
        QString name;
    };
    struct Frame
    {
        bool object;
        bool expectKey;
        QHash<QString, int> keys; // name -> index in `keys` of its latest occurrence
    };
    QVector<Key> keys;
    QVector<int> earlier;
    QVector<Frame> stack;
    const int n = json.size();
    const char *const text = json.constData();
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            const int j = closingQuote(text, i + 1, n);
            if (j >= n)
                break; // unterminated: Qt refuses the text
            if (!stack.isEmpty() && stack.last().object && stack.last().expectKey) {
                Frame &frame = stack.last();
                const QString name = tokenName(json.mid(i, j + 1 - i));
                const auto seen = frame.keys.find(name);
                if (seen != frame.keys.end())
                    earlier << seen.value();
                frame.keys.insert(name, keys.size());
                keys.append({i, j + 1, name});
                frame.expectKey = false;
            }
            i = j;
        } else if (c == '{') {
            stack.append({true, true, {}});
        } else if (c == '[') {
            stack.append({false, false, {}});
        } else if (c == '}' || c == ']') {
            if (!stack.isEmpty())
                stack.removeLast();
        } else if (c == ',' && !stack.isEmpty() && stack.last().object) {
            stack.last().expectKey = true;
        }
    }
    if (earlier.isEmpty())
        return json;

    QSet<QString> taken;
    for (const Key &k : qAsConst(keys))
        taken.insert(k.name);
    std::sort(earlier.begin(), earlier.end());
    QByteArray out;
    out.reserve(json.size() + earlier.size() * 24);
    int copied = 0;
    int serial = 0;
    for (int index : qAsConst(earlier)) {
        const Key &k = keys.at(index);
        QString name;
        do
            name = QChar(1) + QStringLiteral("repeated key %1").arg(++serial);
        while (taken.contains(name));
        taken.insert(name);
        renamed.insert(name);
        out.append(json.constData() + copied, k.start - copied);
        out.append("\"\\u0001repeated key ").append(QByteArray::number(serial)).append('"');
        copied = k.end;
    }
    out.append(json.constData() + copied, n - copied);
    return out;
}

int loadRecord(const QByteArray &utf8, TransactionRecord &record, QStringList *notStrings)
{
    QSet<QString> renamed;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(renameRepeatedKeys(utf8, renamed), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return -1;
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!renamed.isEmpty() && renamed.contains(it.key()))
            continue;
        const QJsonValue value = it.value();
        if (!value.isString() && notStrings)
            notStrings->append(it.key());
        record[it.key()] = value.isString() ? value.toString() : QString();
    }
    return 0;
}

// Whether JSON holds `s` as it stands, one byte per character: ASCII from the space on,
// neither quote nor backslash.
bool isPlainAscii(const QString &s)
{
    for (const QChar c : s) {
        const ushort u = c.unicode();
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\')
            return false;
    }
    return true;
}

void appendPlain(QByteArray &out, const QString &s)
{
    const int at = out.size();
    out.resize(at + s.size());
    char *to = out.data() + at;
    for (const QChar c : s)
        *to++ = char(c.unicode());
}

// The common record, every key and value plain ASCII, written straight into bytes of its
// final size: the same text as Qt's writer makes of it (keys in order, a key holding several
// values written once, with the value added first), without Qt's copies of every value,
// which a value of half a megabyte makes megabytes. Empty when the record is not plain.
QByteArray savePlainRecord(const TransactionRecord &record)
{
    int size = 2;
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (!isPlainAscii(it.key()) || !isPlainAscii(it.value()))
            return QByteArray();
        size += it.key().size() + it.value().size() + 6;
    }
    QByteArray out;
    out.reserve(size);
    out.append('{');
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        // Of the values of one key, the record visits the one added first last.
        const auto next = std::next(it);
        if (next != record.constEnd() && next.key() == it.key())
            continue;
        if (out.size() > 1)
            out.append(',');
        out.append('"');
        appendPlain(out, it.key());
        out.append("\":\"", 3);
        appendPlain(out, it.value());
        out.append('"');
    }
    out.append('}');
    return out;
}

QByteArray saveRecord(const TransactionRecord &record)
{
    QByteArray plain = savePlainRecord(record);
    if (!plain.isEmpty())
        return plain;
    QJsonObject object;
    // A key holding several values is set once per value; the one visited last (the value
    // added first) stays.
    for (auto it = record.constBegin(); it != record.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

int TransactionRequestSerialize::load(const QString &text, TransactionRecord &record, QStringList *notStrings)
{
    return loadRecord(text.toUtf8(), record, notStrings);
}

int TransactionRequestSerialize::loadUtf8(const QByteArray &utf8, TransactionRecord &record, QStringList *notStrings)
{
    return loadRecord(utf8, record, notStrings);
}

int TransactionRequestSerialize::save(const TransactionRecord &record, QString &text)
{
    text = QString::fromUtf8(saveRecord(record));
    return 0;
}

QByteArray TransactionRequestSerialize::saveUtf8(const TransactionRecord &record)
{
    return saveRecord(record);
}

int TransactionResponseSerialize::load(const QString &text, TransactionRecord &record)
{
    return loadRecord(text.toUtf8(), record, nullptr);
}

int TransactionResponseSerialize::save(const TransactionRecord &record, QString &text)
{
    text = QString::fromUtf8(saveRecord(record));
    return 0;
}

void registerRecordMetaType()
{
    qRegisterMetaType<TransactionRecord>("QMap<QString,QString>");
}

} // namespace nuv
