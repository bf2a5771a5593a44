#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pinpadsim {

// What the simulated pinpad does in one run: which card is presented, how the card, the
// cardholder and the device answer, and which line faults it injects. Every setting has a
// key (the same key in a scenario file and after --set on the command line).
struct Scenario
{
    enum class Card {
        ClearStripe,       // magnetic stripe, track 2 in clear
        EncryptedStripe,   // magnetic stripe, encrypted track (block:target:key id)
        Keyed,             // card number keyed in on the pinpad
        ContactlessStripe, // contactless card read in stripe mode
        FallbackSwipe,     // chip card swiped (service code starting with 2)
        PinDebit,          // stripe with PIN data
        EmvContact,        // chip inserted ("09.020201I", 33.02, then 33.03)
        EmvContactless,    // chip tapped (33.02 then 33.03 on its own)
        EmvEarlyEnd,       // the card ends at once: 33.05 with a status code in tag 1010
        None,              // no card presented: the amount message is never answered
    };
    enum class EmvResult { Gateway, Approve, Decline, Other };
    // How a chip card verifies its holder. Usual: a contact card asks for a signature, a
    // contactless one for nothing; either asks for an online PIN when it carries PIN data.
    enum class Cvm { Usual, Pin, Signature, PinAndSignature, None, Failed };
    enum class AppIdAnswer { Normal, Busy, SerialNotDefined };

    Card card = Card::ClearStripe;

    // EMV
    EmvResult emvResult = EmvResult::Gateway;  // Gateway: approve when the answer carries 8A "00"
    bool emvContinue = false;                  // answer the first 33.04 with another 33.03
    bool emvSplit = false;                     // send the 33.03 in two messages (more-to-follow flag)
    int emvMoreAlways = 0;                     // the 33.03 and this many messages after it all announce more
    bool emvPin = false;                       // the 33.03 carries PIN data (tag 99)
    Cvm cvm = Cvm::Usual;                      // the CVM results (9F34), TVR and TSI the card reports
    bool quickChipApprove = true;              // quick-chip final status "A" or "D"
    bool quickChipViaFinal = false;            // answer the quick-chip 33.04 with 33.05, then 33.01
    QString endCode = QStringLiteral("UITMO"); // tag 1010 of the early end

    // PIN-only procedure: status digit of the "31." answer
    int pinStatus = 0;

    // Device identity and signature
    AppIdAnswer appId = AppIdAnswer::Normal;
    QString deviceName = QStringLiteral("SIMPINPAD");
    int signatureBlocks = 3;
    bool answerSignature = true;

    // Prompts: status character and data of the "21." and "24." answers
    QChar numberStatus = QLatin1Char('0');
    QString numberValue = QStringLiteral("1234");
    QChar formStatus = QLatin1Char('0');
    QString formValue = QStringLiteral("1");
    bool formCancel = false;        // "24.0" followed by ESC
    bool promptsUnanswered = false; // the "21." and "24." input prompts are acknowledged only

    // Configuration and files: status characters of the answers
    QChar configWriteStatus = QLatin1Char('2');
    QChar configReadStatus = QLatin1Char('2');
    QChar fileStatus = QLatin1Char('0');

    // JSON answer of registration and status, sent once the line has been idle for jsonDelayMs
    QByteArray json;
    int jsonDelayMs = 200;

    // Faults
    int nakFirst = 0;         // NAK the first N good frames received
    int badLrcAt = 0;         // the N-th frame sent carries a wrong LRC (once)
    int garbageAt = 0;        // garbage bytes go out before the N-th frame sent
    bool splitFrames = false; // every frame sent goes out in two writes
    bool notices = false;     // a "09." notice goes out before every answer
    QByteArray eotOn;         // message number (e.g. "22") answered with EOT
    QByteArray silentOn;      // message number acknowledged but never answered
    int disconnectAfter = 0;  // close the line after the K-th message received
    int ackDelayMs = 0;       // a slow device: every ACK goes out this long after the message
    int answerDelayMs = 0;    // and every message of its own this long after what came before

    // Named scenarios: a base card or behaviour ("emv-contact", "pin-only-3", "busy", ...).
    static QStringList names();
    // Applies a named scenario on top of this one; false with `error` set for an unknown name.
    bool applyName(const QString &name, QString *error);
    // Applies one key = value setting; false with `error` set.
    bool apply(const QString &key, const QString &value, QString *error);
    // Applies "key = value" lines ("#" starts a comment; "scenario = name" applies a name).
    bool applyText(const QString &text, QString *error);
    bool applyFile(const QString &path, QString *error);
};

} // namespace pinpadsim
