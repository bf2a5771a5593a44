#pragma once
// The gateway password ("GMPW") never shows on nuvpos's output unless asked for with
// --show-secrets: a response copies it from the request, and a terminal's scrollback, a
// shared log or a pasted bug report would keep it.

#include <string>

namespace nuvpos {

void setShowSecrets(bool show);

// Remembers a password that was posted, so that it is hidden wherever it appears bare (in
// the SDK's log under --verbose), not only as the value of "GMPW".
void addSecret(const std::string &value);

// The text with every "GMPW" value, and every remembered password, as "***"; the text as
// it is under --show-secrets.
std::string hideSecrets(const std::string &text);

} // namespace nuvpos
