// Content loaded onto the pinpad: advertisement images, their schedule and message forms,
// all sent as files in message 62 packets.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "appdir.h"
#include "logging.h"
#include "nuvconstants.h"

#include <QFile>

namespace pinpad {

namespace {

// A content transfer that failed; the constants table has no name for this code.
const QString kContentTransferFailed = QStringLiteral("178");

// This counts bytes after escaping, not bytes of the original file. Together with kMaxPackets it
// caps one file at 99 * 3076 = 304524 escaped bytes.
constexpr int kPacketBytes = 3076;
// The packet number field has two digits.
constexpr int kMaxPackets = 99;

// An index the application sent: spaces removed, base 10, 0 when it is not a number.
int indexOf(QString text, bool *inRange)
{
    text.remove(QLatin1Char(' '));
    bool ok = false;
    int n = text.toInt(&ok, 10);
    // Text that is not a number becomes 0 before the range check, so it passes as index 0. The
    // callers see inRange as false just for numbers below 0 or from kImageRows upwards.
    if (!ok)
        n = 0;
    *inRange = n >= 0 && n < ZPINPADManage::kImageRows;
    return n;
}

// Cuts escaped file data into packets of at most kPacketBytes. An escape pair (0xFF and the
// byte after it) is never cut in two: each packet must decode on its own.
QList<QByteArray> packetsOf(const QByteArray &data)
{
    QList<QByteArray> out;
    const int size = data.size();
    int start = 0;
    while (start < size) {
        int end = start;
        while (end < size) {
            // A lone 0xFF as the very last byte has no partner and counts as one byte; without the
            // size check the pair would reach past the end of the data.
            const int step = uchar(data.at(end)) == 0xFF && end + 1 < size ? 2 : 1;
            // With 0xFF at offset 3075 the pair would end at 3077, so the first packet closes at
            // 3075 bytes and the pair opens the next one. A step is at most 2 bytes, far below the
            // limit, so each packet takes at least one step and the outer loop moves on.
            if (end + step - start > kPacketBytes)
                break;
            end += step;
        }
        out.append(data.mid(start, end - start));
        start = end;
    }
    return out;
}

} // namespace

void ZPINPADManage::initImageValueList()
{
    // Row 0 is a filler entry that keeps the list position equal to the row number the application
    // sends.
    m_imageList.clear();
    m_imageList.append(QStringLiteral("Test"));
    for (int row = 1; row < kImageRows; ++row) {
        // Rows 14 to 19 map to ADV1.K3Z to ADV6.K3Z, the others to AD plus their own number. The
        // name is padded to 14 columns and 26 characters follow, so these entries are 40 long and
        // end in "001". setImageList relies on that ending when it switches a row on.
        const QString form =
            row >= 14 && row <= 19 ? QStringLiteral("ADV%1.K3Z").arg(row - 13) : QStringLiteral("AD%1.K3Z").arg(row);
        m_imageList.append(form.leftJustified(14, QLatin1Char(' ')) + QStringLiteral("50 1111111 00:00 24:00 001"));
    }
}

void ZPINPADManage::initFileMap()
{
    m_messageFileMap.clear();
    // The value holds the form's file name, a dash and the text the form contains as delivered.
    // UploadMessage cuts at the first dash, so the default text may contain dashes but the file
    // name may not.
    m_messageFileMap.insert(QStringLiteral("1001"), QStringLiteral("OFFLINE.K3Z-This Lane Closed"));
}

bool ZPINPADManage::UploadImage()
{
    bool inRange = false;
    const int id = indexOf(requestValue(QStringLiteral("ImageID")), &inRange);
    if (!inRange) {
        // There is no advertisement slot for such an image.
        qCWarning(lcPinpadService, "UploadImage: image id %d outside 0 to %d", id, kImageRows - 1);
        writeResult(kContentTransferFailed, QStringLiteral("fail"), QStringLiteral("fail"));
        return false;
    }
    const QString name = QStringLiteral("AD%1.JPG").arg(id);
    // The image arrives as Base64 text and goes to writeFile unchanged. Content that is not
    // Base64, a file with too many packets and a refusal by the pinpad all come back as the same
    // false, hence the single result code.
    if (!writeFile(name, requestValue(QStringLiteral("ImageData")))) {
        writeResult(kContentTransferFailed, QStringLiteral("fail"), QStringLiteral("fail"));
        return false;
    }
    writeResult(TAMRIX_ERR_NONE, QStringLiteral("Complete"), QStringLiteral("success"));
    return true;
}

bool ZPINPADManage::setImageList()
{
    initImageValueList();
    if (m_imageList.isEmpty()) {
        writeResult(kContentTransferFailed, QStringLiteral("Init support image ID list failed."),
                    QStringLiteral("fail"));
        return false;
    }
    // The flags are set in a copy, so m_imageList keeps its default rows.
    QStringList schedule = m_imageList;
    const QStringList parts = requestValue(QStringLiteral("ImageList")).split(QLatin1Char(','));
    for (const QString &part : parts) {
        bool inRange = false;
        const int row = indexOf(part, &inRange);
        // A row outside the table is skipped and the rest of the list still counts; indexing the
        // schedule with it would run out of bounds.
        if (!inRange) {
            qCWarning(lcPinpadService, "setImageList: no advertisement row %d; entry ignored", row);
            continue;
        }
        // The third character from the end is the first digit of the closing "001", so a chosen
        // row ends in "101". Naming a row twice changes nothing more. Rows that are not named are
        // still sent, with their default ending.
        QString &entry = schedule[row];
        if (entry.size() >= 3)
            entry[entry.size() - 3] = QLatin1Char('1');
    }
    if (!writeFile(QStringLiteral("ADS.DAT"), ZMessage::buildADSData(schedule))) {
        writeResult(kContentTransferFailed, QStringLiteral("fail"), QStringLiteral("fail"));
        return false;
    }
    writeResult(TAMRIX_ERR_NONE, QStringLiteral("Complete"), QStringLiteral("success"));
    return true;
}

bool ZPINPADManage::UploadMessage()
{
    initFileMap();
    if (m_messageFileMap.isEmpty()) {
        writeResult(TAMRIX_ERR_INVALID_MESSAGE, QStringLiteral("Init support message index list failed."),
                    QStringLiteral("fail"));
        return false;
    }
    // An index that is not in the map gives an empty entry, hence an empty form name, which is
    // answered below as an invalid message id.
    const QString entry = m_messageFileMap.value(requestValue(QStringLiteral("MessageIndex")));
    // For "OFFLINE.K3Z-This Lane Closed" the dash is at 11: the form is the 11 characters before
    // it and the default text is "This Lane Closed".
    const int dash = entry.indexOf(QLatin1Char('-'));
    const QString form = dash < 0 ? entry : entry.left(dash);
    const QString defaultText = dash < 0 ? QString() : entry.mid(dash + 1);

    QString content;
    if (form.isEmpty()
        || !readFile(QStringLiteral("%1/conf/Ingenico/%2").arg(nuv::applicationDirectory(), form), content)) {
        writeResult(TAMRIX_ERR_INVALID_MESSAGE_ID, QStringLiteral("fail"), QStringLiteral("fail"));
        return false;
    }
    // readFile hands over Base64, so the form is decoded first: the default text can be found only
    // in the raw bytes. Each occurrence is replaced, and the result is encoded again because
    // writeFile takes Base64.
    QByteArray bytes = QByteArray::fromBase64(content.toLatin1());
    if (!defaultText.isEmpty())
        bytes.replace(defaultText.toLatin1(), requestValue(QStringLiteral("MessageText")).toLatin1());
    const QString text = QString::fromLatin1(bytes.toBase64());
    if (text.isEmpty()) {
        writeResult(TAMRIX_ERR_INVALID_MESSAGE_ID, QStringLiteral("fileData empty, please check"),
                    QStringLiteral("fail"));
        return false;
    }
    if (!writeFile(form, text)) {
        writeResult(TAMRIX_ERR_INVALID_MESSAGE_ID, QStringLiteral("fail"), QStringLiteral("fail"));
        return false;
    }
    writeResult(TAMRIX_ERR_NONE, QStringLiteral("Complete"), QStringLiteral("success"));
    return true;
}

// Returns the file's bytes as Base64, the form writeFile expects, and leaves content untouched
// when the file can't be opened. An empty file still counts as read; UploadMessage catches that
// case by its empty text.
bool ZPINPADManage::readFile(const QString &path, QString &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = QString::fromLatin1(file.readAll().toBase64());
    file.close();
    return true;
}

bool ZPINPADManage::writeFile(const QString &name, const QString &content)
{
    // Line breaks and blanks are layout (MIME's 76 columns, Android's Base64.DEFAULT, a final
    // newline); anything else that is not Base64 is refused rather than sent as whatever a
    // lenient decoder makes of it.
    QByteArray base64;
    base64.reserve(content.size());
    // A character outside Latin-1 turns into a zero byte here, which the strict check below
    // refuses.
    for (const QChar c : content)
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n') && c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            base64.append(c.toLatin1());
    const QByteArray::FromBase64Result checked =
        QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!checked) {
        qCWarning(lcPinpadService, "writeFile %s: the content is not Base64", qPrintable(name));
        return false;
    }
    const QByteArray data = ZMessage::encoding_8(QString::fromLatin1(base64));
    if (data.isEmpty())
        return false;
    // The size test spares the splitting of data that cannot fit. Data is not empty at this point,
    // so an empty list can only mean "too big" and is turned into 100 packets. The count is tested
    // again after splitting, because packets shortened to keep an escape pair whole can push data
    // just under the limit past 99.
    const QList<QByteArray> chunks = data.size() > kMaxPackets * kPacketBytes ? QList<QByteArray>() : packetsOf(data);
    const int packets = chunks.isEmpty() ? kMaxPackets + 1 : chunks.size();
    if (packets > kMaxPackets) {
        qCWarning(lcPinpadService, "writeFile %s: %d bytes need more packets than the pinpad can number",
                  qPrintable(name), int(data.size()));
        return false;
    }

    for (int i = 0; i < packets; ++i) {
        const QByteArray &chunk = chunks.at(i);
        const bool last = i == packets - 1;
        // One packet alone carries "0"; two carry "1" and "3"; four carry "1", "2", "2" and "3".
        const QString flag = packets == 1 ? QStringLiteral("0")
            : i == 0                      ? QStringLiteral("1")
            : last                        ? QStringLiteral("3")
                                          : QStringLiteral("2");
        const QByteArray message = ZMessage::build_62_message(flag, QString::number(i + 1), name, chunk);
        // Packets before the last go out as notices, and the first one that fails ends the
        // transfer. The pinpad's verdict on the whole file is read from the reply to the last
        // packet.
        if (!last) {
            if (!notice(message))
                return false;
            continue;
        }
        QByteArray reply;
        if (!request(message, reply))
            return false;
        return ZMessage::isFileAccepted(reply);
    }
    return false;
}

} // namespace pinpad
