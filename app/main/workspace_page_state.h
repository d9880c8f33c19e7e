#pragma once

#include "app/features/hub/korva_hub.h"
#include "app/features/updates/korva_update_service.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include <QtQml/qqmlregistration.h>
#include <memory>

namespace korva::shell {

struct WorkspaceSectionInfo {
    QString label;
    QString icon;
    QString selectedIcon;
};
WorkspaceSectionInfo sectionInfo(hub::KorvaArea area);

// The areas with their labels and icon glyphs, for the sidebar and the bottom bar.
class WorkspaceSectionModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Read it from the page state")
public:
    enum Role { LabelRole = Qt::UserRole + 1, IconRole, SelectedIconRole, SectionRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// The workspace page: which area or the settings page is shown, the page's hub, the activity that
// keeps the password vault open, and the search shortcut.
class WorkspacePageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korva::hub::KorvaArea section READ section NOTIFY stateChanged)
    Q_PROPERTY(bool settingsOpen READ settingsOpen NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(int contentKey READ contentKey NOTIFY stateChanged)
    Q_PROPERTY(QUrl contentUrl READ contentUrl NOTIFY stateChanged)
    Q_PROPERTY(QString contentLabel READ contentLabel NOTIFY stateChanged)
    Q_PROPERTY(korva::hub::KorvaHub *hub READ hub CONSTANT)
    Q_PROPERTY(korva::shell::WorkspaceSectionModel *sections READ sections CONSTANT)
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    // The window has put its first frame on screen (the first screen is made after it).
    Q_PROPERTY(bool windowDrawn READ windowDrawn NOTIFY windowDrawnChanged)

public:
    explicit WorkspacePageState(QObject *parent = nullptr);
    explicit WorkspacePageState(hub::KorvaHub::Options hubOptions, QObject *parent = nullptr);
    ~WorkspacePageState() override;

    hub::KorvaArea section() const { return _section; }
    bool settingsOpen() const { return _settingsOpen; }
    QString title() const;
    // 0 to 2 for the areas, 3 for the settings page: the content is created anew whenever it changes.
    int contentKey() const;
    QUrl contentUrl() const;
    QString contentLabel() const { return title(); }
    hub::KorvaHub *hub() const { return _hub; }
    WorkspaceSectionModel *sections() { return &_sections; }
    QQuickWindow *window() const { return _window; }
    bool windowDrawn() const { return _windowDrawn; }
    void setWindow(QQuickWindow *window);

    // Shows the area and closes the settings page in one change.
    Q_INVOKABLE void select(korva::hub::KorvaArea section);
    Q_INVOKABLE void selectIndex(int index);
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void closeSettings();
    // Global search hangs on searchRequested.
    Q_INVOKABLE void openSearch();

    static bool isSearchShortcut(const QKeyEvent &event);

    // The one silent update check after the first frame; the factory is the build's service unless a
    // test replaces it (process-wide, like the screen registry).
    using UpdateServiceFactory = std::function<std::unique_ptr<updates::KorvaUpdateService>()>;
    static void setUpdateServiceFactory(UpdateServiceFactory factory);
    QCoro::Task<> checkForStartupUpdate();
    bool startupCheckStarted() const { return _startupCheckStarted; }

signals:
    void stateChanged();
    void windowChanged();
    void windowDrawnChanged();
    void searchRequested();
    // "Korva 1.0.18+19 güncellemesi hazır.": a newer release was found at start.
    void startupUpdateReady(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _set(hub::KorvaArea section, bool settingsOpen);
    void _followRequest();
    void _onVisibility(QWindow::Visibility visibility);
    void _sweepAfterLock();

    hub::KorvaArea _section = hub::KorvaArea::Mail;
    bool _settingsOpen = false;
    hub::KorvaHub *_hub;
    WorkspaceSectionModel _sections;
    QPointer<QQuickWindow> _window;
    QMetaObject::Connection _visibility;
    QMetaObject::Connection _firstFrame;
    bool _startupCheckStarted = false;
    bool _windowDrawn = false;
    bool _notesOpen = false;
    bool _vaultOpen = false;
    std::unique_ptr<Timer> _sweep;
};

} // namespace korva::shell
