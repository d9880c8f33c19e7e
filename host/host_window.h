#pragma once

#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"

#include <QObject>
#include <QQuickView>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace korva::host {

// The frame window: engine, secret channels and the application's root, shown after its first frame.
class HostWindow : public QObject {
    Q_OBJECT
public:
    explicit HostWindow(QStringList arguments, QUrl rootOverride = {}, QObject *parent = nullptr);
    ~HostWindow() override;

    // False when the engine or the application's root cannot be created; nothing is shown then.
    bool open();

    QQuickView *window() const { return _view.get(); }
    bridge::Messenger &messenger() { return _messenger; }

    static constexpr const char *kTitle = "Korva";
    static constexpr int kOriginX = 10;
    static constexpr int kOriginY = 10;
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

signals:
    void shown();

private:
    void _onFirstFrame();
    void _probeArea();

    QStringList _arguments;
    QUrl _rootOverride;
    bridge::Messenger _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _secrets;
    std::unique_ptr<QQmlEngine> _engine;
    std::unique_ptr<QQuickView> _view;
    bool _shown = false;
};

} // namespace korva::host
