#include "settings/ProxySettings.h"

#include "net/HttpClient.h"
#include "settings/IniFile.h"
#include "settings/PasswordVault.h"

void ApplyProxySettings(const IniFile &ini, ProxyParams &params)
{
    // Each key is read at the moment it is needed; a save between two reads is seen key by key.
    params.ProxyServer = QString();
    if (!ini.ReadBool(QStringLiteral("Proxy"), QStringLiteral("Enable"), false))
        return; // port and credentials of an earlier application stay, unused without a server
    params.ProxyServer = ini.ReadString(QStringLiteral("Proxy"), QStringLiteral("Host"), QString());
    params.ProxyPort = ini.ReadInteger(QStringLiteral("Proxy"), QStringLiteral("Port"), 8080);
    params.ProxyUsername = ini.ReadString(QStringLiteral("Proxy"), QStringLiteral("Username"), QString());
    params.ProxyPassword = PasswordVault::unprotect(
        ini.ReadString(QStringLiteral("Proxy"), QStringLiteral("Password"), QString()));
}
