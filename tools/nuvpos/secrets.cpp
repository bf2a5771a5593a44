#include "secrets.h"

#include "nuvsdk.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

namespace nuvpos {

namespace {

std::atomic<bool> g_show{false};
std::mutex g_mutex;
std::set<std::string> g_secrets;

// Shorter values are left to the key form: hiding "p" everywhere would garble every line.
constexpr size_t kShortestBareSecret = 4;

} // namespace

void setShowSecrets(bool show)
{
    g_show = show;
}

void addSecret(const std::string &value)
{
    if (value.size() < kShortestBareSecret)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_secrets.insert(value);
}

std::string hideSecrets(const std::string &text)
{
    if (g_show)
        return text;
    // "GMPW":"...", with any spacing and escapes inside the value.
    const std::string key = std::string("\"") + _GMPW_ + "\"";
    std::string hidden = text;
    for (size_t at = hidden.find(key); at != std::string::npos; at = hidden.find(key, at + key.size())) {
        size_t i = at + key.size();
        while (i < hidden.size() && isspace(static_cast<unsigned char>(hidden[i])))
            ++i;
        if (i >= hidden.size() || hidden[i] != ':')
            continue;
        ++i;
        while (i < hidden.size() && isspace(static_cast<unsigned char>(hidden[i])))
            ++i;
        if (i >= hidden.size() || hidden[i] != '"')
            continue;
        const size_t start = ++i;
        while (i < hidden.size() && hidden[i] != '"')
            i += hidden[i] == '\\' ? 2 : 1;
        if (i >= hidden.size())
            continue; // not a whole value: left as it is
        hidden.replace(start, i - start, "***");
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string &secret : g_secrets) {
        for (size_t at = hidden.find(secret); at != std::string::npos; at = hidden.find(secret, at + 3))
            hidden.replace(at, secret.size(), "***");
    }
    return hidden;
}

} // namespace nuvpos
