#include "settings/ProxySettings.h"

#include "net/HttpClient.h"

// Kept apart from the ProxyParams overload so that code using only that one does not
// pull in the HTTP client.
void ApplyProxySettings(const IniFile &ini, HttpClient &client)
{
    ApplyProxySettings(ini, client.proxyParams());
}
