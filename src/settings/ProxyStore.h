#pragma once

#include "settings/IniFile.h"

#include <QString>

#include <optional>

// The five proxy values of section "Proxy" as the settings dialog shows and saves them.
struct ProxyValues {
    bool enable = false;
    QString host;
    int port = 8080;
    QString username;
    QString password; // plain; stored protected
};

// How far a load reads: the dialog shows every value; a client needs nothing past a proxy
// that is off.
enum class ProxyRead { All, StopWhenDisabled };

// Reads "Enable", "Host", "Port", "Username" and "Password" in that order, each key at the
// moment it is needed, with their defaults. StopWhenDisabled reads nothing after an "Enable"
// that is off, and the rest keep their defaults.
ProxyValues loadProxyValues(const IniFile &ini, ProxyRead read = ProxyRead::All);

// Writes the five keys in the same order, each with a write of its own, and stops at the
// first failure: the keys before it stay written, the later ones are not written. The
// password is protected before anything is written, so a vault failure writes nothing.
IniWriteResult saveProxyValues(IniFile &ini, const ProxyValues &values);

// A port as typed: an optional sign and decimal digits that fit a signed 32-bit integer,
// blanks around them allowed. Anything else is empty, and the dialog refuses it.
std::optional<int> parsePortText(const QString &text);
