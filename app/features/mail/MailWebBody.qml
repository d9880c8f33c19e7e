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
    // The document's own width at zoom 1: a newsletter laid out wider than the pane is scaled down
    // to fit (never below half), instead of losing its right-hand side behind a scroll bar.
    property real naturalWidth: 0
    property real naturalHeight: 0
    // Scaled down, the view's own height would hold it at the unscaled height.
    implicitHeight: Math.max(80, view.zoomFactor < 1 ? body.naturalHeight * view.zoomFactor : view.contentsSize.height)

    function _fit() {
        if (body.naturalWidth <= 0 || body.width <= 0)
            return
        view.zoomFactor = Math.max(0.5, Math.min(1, body.width / body.naturalWidth))
    }
    onWidthChanged: _fit()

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
        // Measured at zoom 1 only: scaled, the contents report their scaled size.
        onContentsSizeChanged: {
            if (view.zoomFactor !== 1)
                return
            body.naturalHeight = view.contentsSize.height
            if (view.contentsSize.width <= body.naturalWidth)
                return
            body.naturalWidth = view.contentsSize.width
            body._fit()
        }
    }

    function _load() {
        body.naturalWidth = 0
        body.naturalHeight = 0
        view.zoomFactor = 1
        view.loadHtml(MailWebSupport.document(body.html, KorvaTheme.dark), "about:blank")
    }
    onHtmlChanged: _load()
    Component.onCompleted: _load()
}
