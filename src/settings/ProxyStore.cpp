/*
 * Moves the proxy values between the settings file and a ProxyValues, with the password passing
 * through PasswordVault in both directions, and checks a port typed as text. Loading and saving
 * use the same section and key names, so a change to one must be made in the other.
 */
#include "settings/ProxyStore.h"

#include "settings/PasswordVault.h"

namespace {
const QString Section = QStringLiteral("Proxy");
}

ProxyValues loadProxyValues(const IniFile &ini, ProxyRead read)
{
    ProxyValues values;
    values.enable = ini.ReadBool(Section, QStringLiteral("Enable"), values.enable);
    if (!values.enable && read == ProxyRead::StopWhenDisabled)
        return values;
    values.host = ini.ReadString(Section, QStringLiteral("Host"), QString());
    values.port = ini.ReadInteger(Section, QStringLiteral("Port"), values.port);
    values.username = ini.ReadString(Section, QStringLiteral("Username"), QString());
    values.password = PasswordVault::unprotect(
        ini.ReadString(Section, QStringLiteral("Password"), QString()));
    return values;
}

// All five keys are written even when enable is false, so the host and credentials are still there
// when the proxy is turned on again.
IniWriteResult saveProxyValues(IniFile &ini, const ProxyValues &values)
{
    const PasswordVault::ProtectResult sealed = PasswordVault::protect(values.password);
    if (!sealed.ok)
        return {false, sealed.error};

    IniWriteResult result = ini.WriteBool(Section, QStringLiteral("Enable"), values.enable);
    if (result.ok)
        result = ini.WriteString(Section, QStringLiteral("Host"), values.host);
    if (result.ok)
        result = ini.WriteInteger(Section, QStringLiteral("Port"), values.port);
    if (result.ok)
        result = ini.WriteString(Section, QStringLiteral("Username"), values.username);
    if (result.ok)
        result = ini.WriteString(Section, QStringLiteral("Password"), sealed.text);
    return result;
}

std::optional<int> parsePortText(const QString &text)
{
    const QString number = text.trimmed();
    qsizetype digits = 0;
    // A sign is accepted only at index 0: "+80" gives 80, while "8-0" is refused.
    for (qsizetype i = 0; i < number.size(); ++i) {
        const QChar c = number.at(i);
        if (c >= u'0' && c <= u'9')
            ++digits;
        else if (i != 0 || (c != u'+' && c != u'-'))
            return std::nullopt;
    }
    // Catches empty text and a lone sign.
    if (digits == 0)
        return std::nullopt;
    bool ok = false;
    const int value = number.toInt(&ok, 10);
    // toInt reports overflow through ok, so "3000000000" gives an empty result.
    return ok ? std::optional<int>(value) : std::nullopt;
}
