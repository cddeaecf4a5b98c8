#include "settings/ProxySettings.h"

#include "net/HttpClient.h"
#include "settings/IniFile.h"
#include "settings/ProxyStore.h"

void ApplyProxySettings(const IniFile &ini, ProxyParams &params)
{
    params.ProxyServer = QString();
    const ProxyValues values = loadProxyValues(ini, ProxyRead::StopWhenDisabled);
    if (!values.enable)
        return; // port and credentials of an earlier application stay, unused without a server
    params.ProxyServer = values.host;
    params.ProxyPort = values.port;
    params.ProxyUsername = values.username;
    params.ProxyPassword = values.password;
}
