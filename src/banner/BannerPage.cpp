#include "banner/BannerPage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

QString bannerPlaceholderHtml()
{
    return QStringLiteral("<table border=\"0\" width=\"100%\" height=\"100%\" border=\"0\"><tr>"
                          "<td align=\"center\" style=\"font-size:9pt;\">正在加载精彩广告\u2026\u2026<br>"
                          "<small>(这个过程并不影响您使用本软件)</small></td></tr></table>");
}

namespace {

// A JavaScript string literal holding text.
QString jsString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    const QString json = QString::fromUtf8(array);
    return json.mid(1, json.size() - 2);
}

QString styleScript()
{
    // The body's old "scroll" attribute does nothing in this engine; hiding the overflow of
    // both the root and the body removes the scroll bars. The first failing step ends the
    // script silently and leaves what the earlier steps changed.
    return QStringLiteral("(function () {\n"
                          "  try {\n"
                          "    var doc = document;\n"
                          "    if (doc.documentElement) doc.documentElement.style.overflow = 'hidden';\n"
                          "    var body = doc.body;\n"
                          "    if (!body) return;\n"
                          "    body.style.overflow = 'hidden';\n"
                          "    body.style.borderStyle = 'none';\n"
                          "    body.style.backgroundColor = '#F0F0F0';\n"
                          "    if (doc.URL === 'about:blank') body.innerHTML = %1;\n"
                          "  } catch (e) {}\n"
                          "})();\n")
        .arg(jsString(bannerPlaceholderHtml()));
}

} // namespace

void StyleBannerPage(QWebEngineView *browser)
{
    if (!browser || !browser->page())
        return;
    // A world of its own, so the page's scripts cannot redefine what the styling relies on.
    browser->page()->runJavaScript(styleScript(), QWebEngineScript::ApplicationWorld);
}
