// Answers to variable, prompt, configuration and file requests (messages 29, 21, 24, 60, 61,
// 62), and the session's predicates over EMV and quick-chip answers.
#include "fuzz_pinpad_parser.h"

// Hands the same bytes to a row of parsers and checks none of the results, so what this run can
// find is a crash, a hang or a sanitizer report. The calls share the two output variables, so a
// later parser may start with what an earlier one left there.
void fuzzParser(const QByteArray &msg)
{
    QByteArray out;
    QString text;
    ZMessage::parseVariableResponse_29_Message(msg, out);
    ZMessage::parsePANMsg(msg, text);
    ZMessage::parseExpDateMsg(msg, text);
    ZMessage::parse_21_Message(msg, out);
    ZMessage::parse_24_Message(msg, out);
    ZMessage::parse_60_Message(msg, out);
    ZMessage::parse_61_Message(msg, out);
    for (const char *number : {"21", "24", "60", "61", "29"})
        ZMessage::parseMsgByMessageList({QString::fromLatin1(number)}, msg, out);
    ZMessage::parseOnlineResMsg(msg);
    ZMessage::parsePaymenType(msg);
    ZMessage::parseDeviceReference(msg, text);
    ZMessage::isEMVStatusSuccess(msg);
    ZMessage::emvMessageContinues(msg);
    ZMessage::isQuickChipApproved(msg);
    ZMessage::isConfigurationWriteAccepted(msg);
    ZMessage::isFileAccepted(msg);
}
