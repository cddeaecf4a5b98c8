#pragma once

class IniFile;
struct ProxyParams;
class HttpClient;

// Gives the stored proxy settings of section "Proxy" to a client's proxy parameters.
void ApplyProxySettings(const IniFile &ini, ProxyParams &params);
void ApplyProxySettings(const IniFile &ini, HttpClient &client);
