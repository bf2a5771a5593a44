#pragma once
// nuvpos --serve --app-dir DIR: a sandbox for one's own host. Both simulators run on loopback
// with fresh credentials in DIR, DIR/conf/nuvsdk.ini points the SDK at them, and standard
// output carries the lines to paste into the host's shell:
//   export NUVSDK_APP_DIR=DIR
//   export NUVSDK_GATEWAY_URL=https://127.0.0.1:PORT/
// It runs until SIGINT (Ctrl-C) or SIGTERM; then the simulators stop and what it made in DIR
// goes, keys included.

#include "simulators.h"

#include <functional>
#include <string>

namespace nuvpos {

// Whether DIR may be served from: absent (nuvpos makes it, and removes it afterwards) or an
// empty directory (emptied again afterwards). Anything else is refused, so that no settings
// or keys of the user's are overwritten or removed. False with `error` set.
bool checkServeDirectory(const std::string &dir, bool &exists, std::string &error);

// Starts the simulators in `appDir` (which exists) and prints the lines to paste. Returns
// only when that fails or a simulator ends by itself (the exit status, after `cleanUp`); a
// stop signal ends the process from nuvpos's signal thread, which cleans up.
int serve(const std::string &toolDir, const std::string &appDir, const std::string &scenario, Simulators &simulators,
          const std::function<void()> &cleanUp);

// A value as one shell word: as it is when it needs no quotes, else in single quotes.
std::string shellWord(const std::string &value);

} // namespace nuvpos
