// Checks fuzz/lsan.supp, the leak suppressions of the fuzz runs: a leak of ours inside a slot
// that a Qt signal calls is still reported, and Qt's own JSON leak is not.
//   lsan_probe signal   leaks 4096 bytes in a slot called through a signal
//   lsan_probe qtjson   makes Qt 5.15's JSON parser lose a repeated key's earlier array
#include <QByteArray>
#include <QJsonDocument>
#include <QObject>

#include <cstdio>
#include <cstring>

namespace {

class Emitter : public QObject
{
    Q_OBJECT
signals:
    void fired();
};

char *volatile g_kept = nullptr;

// Many parses, in a frame of their own, so that no pointer to a lost value stays on the stack.
__attribute__((noinline)) int parseRepeatedKeys()
{
    int objects = 0;
    for (int i = 0; i < 50; ++i)
        objects += QJsonDocument::fromJson(QByteArray(R"({"a":[1,2,3],"a":"x"})")).isObject() ? 1 : 0;
    return objects;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "signal") == 0) {
        Emitter emitter;
        QObject::connect(&emitter, &Emitter::fired, [] {
            g_kept = new char[4096];
            std::memset(g_kept, 1, 4096);
            g_kept = nullptr;
        });
        emit emitter.fired();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "qtjson") == 0) {
        return parseRepeatedKeys() == 50 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: lsan_probe signal|qtjson\n");
    return 2;
}

#include "lsan_probe.moc"
