/*
 * Runs both simulators for a host program under development and prints the shell lines that lead
 * to them. checkServeDirectory() decides whether the folder may be used, and shellWord() quotes
 * the values for pasting. serve() then starts the simulators and polls them until one ends,
 * calling `cleanUp` before each return. Messages go through say() to standard error, so standard
 * output can be fed to a shell.
 */
#include "serve.h"

#include "reporter.h"

#include <cctype>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvpos {

bool checkServeDirectory(const std::string &dir, bool &exists, std::string &error)
{
    struct stat info
    {};
    // stat() follows symbolic links, so a link to an empty directory is accepted. Any failure of
    // it counts as absent, not just a missing path.
    exists = stat(dir.c_str(), &info) == 0;
    if (!exists)
        return true;
    if (!S_ISDIR(info.st_mode)) {
        error = "--app-dir " + dir + " is not a directory";
        return false;
    }
    DIR *d = opendir(dir.c_str());
    if (!d) {
        error = "--app-dir " + dir + " cannot be read";
        return false;
    }
    bool empty = true;
    while (dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        // Every directory lists "." and "..", so these two don't make it non-empty.
        if (name != "." && name != "..")
            empty = false;
    }
    closedir(d);
    if (!empty)
        error = "--app-dir " + dir
            + " is not empty; --serve makes its own settings and keys there and removes them afterwards, so it wants "
              "a new or empty directory";
    return empty;
}

std::string shellWord(const std::string &value)
{
    // An empty value needs quotes, or the word would vanish from the command line.
    bool plain = !value.empty();
    for (const char c : value) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == ':'
              || c == '+' || c == ','))
            plain = false;
    }
    if (plain)
        return value;
    std::string quoted = "'";
    for (const char c : value)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int serve(const std::string &toolDir, const std::string &appDir, const std::string &scenario, Simulators &simulators,
          const std::function<void()> &cleanUp)
{
    say("nuvpos: starting the pinpad simulator (scenario " + scenario + ") and the gateway simulator in " + appDir);
    std::string error;
    if (!simulators.start(toolDir, appDir, scenario, 30, error)) {
        say("nuvpos: " + error);
        // A failed start may leave something behind, so cleanup runs here too, before the exit
        // status is returned.
        cleanUp();
        return 3;
    }
    say("nuvpos: pinpad simulator (pid " + std::to_string(simulators.pinpadPid())
        + ") on 127.0.0.1:" + std::to_string(simulators.pinpadPort()) + " (TLS), gateway simulator (pid "
        + std::to_string(simulators.gatewayPid()) + ") at " + simulators.gatewayUrl());
    say("nuvpos: " + appDir + "/conf/nuvsdk.ini points the SDK at them. In your host's shell:");
    // The lines to paste, and nothing else, on standard output.
    std::printf("export NUVSDK_APP_DIR=%s\nexport NUVSDK_GATEWAY_URL=%s\n", shellWord(appDir).c_str(),
                shellWord(simulators.gatewayUrl()).c_str());
    // Needed because the loop below doesn't return in normal use: into a pipe or file, the lines
    // would stay in the buffer.
    std::fflush(stdout);
    say("nuvpos: then post to \"$NUVSDK_GATEWAY_URL\" (for example examples/cpp: sale_host \"$NUVSDK_GATEWAY_URL\" "
        "\"$NUVSDK_APP_DIR\"). "
        "Ctrl-C stops the simulators and removes what was made in "
        + appDir + ", keys included.");

    for (;;) {
        // An empty name means both still run. Checked every 200 ms, so a simulator's end is
        // noticed soon without keeping the processor busy.
        const std::string ended = simulators.endedOne();
        if (!ended.empty()) {
            say("nuvpos: the " + ended + " simulator ended by itself; stopping");
            cleanUp();
            return 3;
        }
        usleep(200 * 1000);
    }
}

} // namespace nuvpos
