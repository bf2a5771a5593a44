#include "secrets.h"

#include "nuvsdk.h"

#include <atomic>
#include <mutex>
#include <regex>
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
    static const std::regex keyed(std::string("\"") + _GMPW_ + R"("\s*:\s*"(?:[^"\\]|\\.)*")");
    std::string hidden = std::regex_replace(text, keyed, std::string("\"") + _GMPW_ + "\":\"***\"");
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string &secret : g_secrets) {
        for (size_t at = hidden.find(secret); at != std::string::npos; at = hidden.find(secret, at + 3))
            hidden.replace(at, secret.size(), "***");
    }
    return hidden;
}

} // namespace nuvpos
