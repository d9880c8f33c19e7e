import QtQuick
import QtWebEngine
import Korva.Theme
import Korva.Mail
import Korva.MailWeb

// The web engine view of a mail body: an off-the-record profile of its own, no scripts, plugins
// or local files, every request refused but the allowed https images, links to the browser.
Item {
    id: body

    property string html
    property bool allowImages
    implicitHeight: Math.max(80, view.contentsSize.height)

    WebEngineProfile {
        id: profile
        offTheRecord: true
        httpCacheType: WebEngineProfile.MemoryHttpCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    MailWebGuard {
        profile: profile
        allowImages: body.allowImages
    }

    WebEngineView {
        id: view
        objectName: "webBody"
        anchors.fill: parent
        profile: profile
        backgroundColor: "#ffffff"
        settings.javascriptEnabled: false
        settings.pluginsEnabled: false
        settings.localContentCanAccessFileUrls: false
        settings.localContentCanAccessRemoteUrls: false
        settings.autoLoadImages: true
        settings.javascriptCanOpenWindows: false
        settings.linksIncludedInFocusChain: false
        settings.localStorageEnabled: false
        settings.webGLEnabled: false
        settings.hyperlinkAuditingEnabled: false
        settings.dnsPrefetchEnabled: false
        settings.pdfViewerEnabled: false
        onNavigationRequested: request => {
            const main = request.url.toString()
            if (request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation) {
                request.action = WebEngineNavigationRequest.IgnoreRequest
                MailWebSupport.openLink(main)
                return
            }
            if (!main.startsWith("data:") && main !== "about:blank")
                request.action = WebEngineNavigationRequest.IgnoreRequest
        }
        onNewWindowRequested: request => MailWebSupport.openLink(request.requestedUrl.toString())
    }

    function _load() {
        view.loadHtml(MailWebSupport.document(body.html, KorvaTheme.dark), "about:blank")
    }
    onHtmlChanged: _load()
    Component.onCompleted: _load()
}
