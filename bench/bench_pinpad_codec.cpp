// The pinpad codec: building and parsing the frames of a typical card transaction, and the
// file-payload escaping (encoding_8) of 1 MiB against a memcpy of the same bytes.

#include "zmessage.h"
#include "benchratio.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <cstring>

using pinpad::ZMessage;

namespace {

constexpr int kMiB = 1 << 20;

// The fixed seed gives the same bytes on each call, so the benchmarks here work on one identical
// payload. The generator fills whole 32-bit words: 1 MiB is 262144 of them exactly, while a size
// that is not a multiple of four would leave its last bytes uninitialized.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20240601);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / int(sizeof(quint32)));
    return bytes;
}

void BM_MemcpyMiB(benchmark::State &state)
{
    const QByteArray source = randomBytes(kMiB);
    QByteArray target(kMiB, Qt::Uninitialized);
    for (auto _ : state) {
        std::memcpy(target.data(), source.constData(), size_t(kMiB));
        // Together with the clobber below, this makes the copied bytes count as used; otherwise
        // the compiler could drop the copy as a dead store.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_MemcpyMiB)->UseRealTime();

// The Base64 decoding that encoding_8 starts with, alone.
void BM_Base64DecodeMiB(benchmark::State &state)
{
    // Encoded before the loop, so only the way back from Base64 is timed.
    const QString base64 = QString::fromLatin1(randomBytes(kMiB).toBase64());
    for (auto _ : state) {
        QByteArray raw = QByteArray::fromBase64(base64.toLatin1());
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Base64DecodeMiB)->UseRealTime();

void BM_Encoding8MiB(benchmark::State &state)
{
    const QString base64 = QString::fromLatin1(randomBytes(kMiB).toBase64());
    for (auto _ : state) {
        QByteArray escaped = ZMessage::encoding_8(base64);
        benchmark::DoNotOptimize(escaped.data());
    }
    // Counts the 1 MiB of decoded payload, not the 1398104 Base64 characters passed in, so the
    // rate compares directly with the memcpy one.
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Encoding8MiB)->UseRealTime();

const char FS = 0x1C;

QByteArray authRequest()
{
    QByteArray msg("50.00001234X5678@D4111111111111111=2512201123456789");
    // The separator is appended on its own because "\x1C" written straight before the "1" would be
    // read as one longer hex escape.
    msg.append(FS).append("1@0123456789ABCDEFFFFF9876543210E00001");
    return msg;
}

// Each field is put behind a separator as tag, length and value. The length is in hex bytes: T9F10
// says 12, which is 18 bytes, and carries 36 hex digits after its "h".
QByteArray emvMessage()
{
    QByteArray msg("33.03.0000");
    for (const char *field :
         {"T9F26:08:h0102030405060708", "T9F27:01:h80", "T9F10:12:h0110A00003220000000000000000000000FF",
          "T9F37:04:h12345678", "T9F36:02:h0001", "T95:05:h0000000000", "T9A:03:h240601", "T9C:01:h00",
          "T9F02:06:h000000001500", "T5F2A:02:h0840", "T82:02:h1800", "T9F1A:02:h0840", "T9F03:06:h000000000000",
          "T9F33:03:hE0F8C8", "T9F34:03:h1E0300", "T9F35:01:h22", "T9F1E:08:a12345678", "T84:07:hA0000000031010",
          "D1010:05:aUITMO"}) {
        msg.append(FS).append(field);
    }
    return msg;
}

// One card transaction's worth of codec work: the requests the session builds and the
// answers it parses.
void BM_TransactionFrames(benchmark::State &state)
{
    const QByteArray auth = authRequest();
    const QByteArray emv = emvMessage();
    // EMV71 nests an element of its own: tag 86, length 0D, then 13 bytes.
    const QMap<QString, QString> gatewayAnswer{{"EMV8A", "3030"},
                                               {"EMV91", "0102030405060708"},
                                               {"EMV71", "860D8424000008AABBCCDDEEFF0011"}};
    for (auto _ : state) {
        // Needed for buildEMVResponseMessage, which is called on an object; its construction is
        // part of the timed work.
        ZMessage codec;
        QByteArray frames = ZMessage::buildOnlineMsg();
        frames += ZMessage::build_EMV_14_Message("SALE");
        frames += ZMessage::build_EMV_04_Message("CREDIT", "1500");
        frames += ZMessage::buildAmountMsg("1500", "0");
        frames += ZMessage::build_EMV_33_01_Message();
        frames += codec.buildEMVResponseMessage(gatewayAnswer).first();
        frames += ZMessage::buildOfflineMsg();

        ZMessage::ZCardData card;
        QString first, second;
        ZMessage::parseAuthReq(auth, card, first, second);
        // New maps on each pass, so no entries carry over from the one before.
        QMap<QString, QString> values, lengths;
        ZMessage::parseEMVStruct(emv, values, lengths);
        benchmark::DoNotOptimize(frames.data());
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_TransactionFrames)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Set before the benchmarks run, so that logging in the pinpad categories does not add to the
    // timings.
    QLoggingCategory::setFilterRules(QStringLiteral("pinpad.*=false"));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered benchmarks, including the "/real_time" suffix that
    // UseRealTime adds.
    reporter.printRatio("encoding_8 of 1 MiB / memcpy of 1 MiB", "BM_Encoding8MiB/real_time", "BM_MemcpyMiB/real_time");
    reporter.printRatio("encoding_8 of 1 MiB / its Base64 decoding alone", "BM_Encoding8MiB/real_time",
                        "BM_Base64DecodeMiB/real_time");
    return 0;
}
