#pragma once
#include <QString>
#include <QStringList>

namespace nuv {

// Deployment settings from <app dir>/conf/nuvsdk.ini. A missing file or key gives the
// default; a malformed value gives the default. Read on each call, so a deployment (or a
// test) that rewrites the file is seen by the next transaction. Mistakes (an unknown key, a
// value that is not one of the key's values, a CA bundle that cannot be read) are warned
// about once per process, naming the key and the file.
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
    QString journalDir;            // journal/dir, absolute path (default <app dir>/journal)
    bool fileFound = false;        // whether conf/nuvsdk.ini was there

    static Settings load();
    // The file the settings come from.
    static QString filePath();
    // Every key the file may hold ("section/key"), from the one table that defines them.
    static QStringList knownKeys();

    // Said when the pinpad link is chosen: a deployment without a settings file gets the
    // Bluetooth pinpad, which is seldom what a first installation meant. Once per process.
    void warnIfLinkDefaulted() const;
};

} // namespace nuv
