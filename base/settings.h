#pragma once
#include <QString>

namespace nuv {

// Deployment settings from <app dir>/conf/nuvsdk.ini. A missing file or key gives the
// default; a malformed value is logged and gives the default. Read on each call, so a
// deployment (or a test) that rewrites the file is seen by the next transaction.
struct Settings
{
    QString supportContact;        // support/contact
    QString gatewayCaCertificates; // gateway/caCertificates, absolute path or empty (system CAs)
    bool reverseInDoubt = true;    // gateway/reverseInDoubt: void by trace number what ended in doubt
    QString pinpadLink;            // pinpad/link: "bluetooth" or "tls"
    QString pinpadHost;            // pinpad/host
    int pinpadPort = 0;            // pinpad/port, 0 when not set
    QString pinpadAddress;         // pinpad/address
    QString pinpadCaCertificates;  // pinpad/caCertificates, absolute path
    QString logRules;              // log/rules: filter rules for the SDK's categories

    static Settings load();
    // The file the settings come from.
    static QString filePath();
};

} // namespace nuv
