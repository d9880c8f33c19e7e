#include "app/main/workspace_page_state.h"

#include "app/main/korva_screens.h"

#include <QKeyEvent>
#include <QQmlEngine>

namespace korva::shell {

using hub::KorvaArea;
using hub::KorvaHub;

WorkspaceSectionInfo sectionInfo(KorvaArea area)
{
    // Glyphs of the embedded Material Icons font: outlined and filled envelope, note sheet, padlock.
    switch (area) {
    case KorvaArea::Mail:
        return {QStringLiteral("KorvaPost"), QString(QChar(0xE0E1)), QString(QChar(0xE158))};
    case KorvaArea::Notes:
        return {QStringLiteral("KorvaNot"), QString(QChar(0xF1FC)), QString(QChar(0xE873))};
    case KorvaArea::Vault:
        break;
    }
    return {QStringLiteral("KorvaKasa"), QString(QChar(0xE899)), QString(QChar(0xE897))};
}

int WorkspaceSectionModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant WorkspaceSectionModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= 3)
        return {};
    const auto section = static_cast<KorvaArea>(index.row());
    const WorkspaceSectionInfo info = sectionInfo(section);
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole:
        return info.label;
    case IconRole:
        return info.icon;
    case SelectedIconRole:
        return info.selectedIcon;
    case SectionRole:
        return QVariant::fromValue(section);
    default:
        return {};
    }
}

QHash<int, QByteArray> WorkspaceSectionModel::roleNames() const
{
    return {{LabelRole, "label"}, {IconRole, "glyph"}, {SelectedIconRole, "selectedGlyph"}, {SectionRole, "section"}};
}

WorkspacePageState::WorkspacePageState(QObject *parent) : WorkspacePageState(KorvaHub::Options{}, parent)
{
}

WorkspacePageState::WorkspacePageState(KorvaHub::Options hubOptions, QObject *parent)
    : QObject(parent), _hub(new KorvaHub(std::move(hubOptions), this))
{
    connect(_hub, &KorvaHub::changed, this, &WorkspacePageState::_followRequest);
    connect(_hub, &KorvaHub::changed, this, &WorkspacePageState::_sweepAfterLock);
    // The start-up benchmark's probe may name the area to start on, so that each area's first
    // screen is measured from a cold start too.
    const QByteArray probe = qgetenv("KORVA_FIRST_FRAME_PROBE");
    if (probe == "notes")
        _section = KorvaArea::Notes;
    else if (probe == "vault")
        _section = KorvaArea::Vault;
    else if (probe == "settings")
        _settingsOpen = true;
}

void WorkspacePageState::_sweepAfterLock()
{
    const bool notesOpen = _hub->notesVault() && _hub->notesVault()->isUnlocked();
    const bool vaultOpen = _hub->passwordVault() && _hub->passwordVault()->isUnlocked();
    const bool locked = (_notesOpen && !notesOpen) || (_vaultOpen && !vaultOpen);
    _notesOpen = notesOpen;
    _vaultOpen = vaultOpen;
    if (!locked)
        return;
    // The screens wipe what they hold on a lock, but texts that bindings and delegates handed to
    // the script engine live on until its collector runs. Once the screens have torn down their
    // pages, collect: the freed texts are wiped with the freed blocks.
    _sweep = _hub->clock()->startOneShot(std::chrono::milliseconds(250), [this] {
        auto fired = std::move(_sweep);
        if (QQmlEngine *engine = qmlEngine(this))
            engine->collectGarbage();
    });
}

namespace {

WorkspacePageState::UpdateServiceFactory &updateServiceFactory()
{
    static WorkspacePageState::UpdateServiceFactory factory;
    return factory;
}

} // namespace

void WorkspacePageState::setUpdateServiceFactory(UpdateServiceFactory factory)
{
    updateServiceFactory() = std::move(factory);
}

QCoro::Task<> WorkspacePageState::checkForStartupUpdate()
{
    if (_startupCheckStarted)
        co_return;
    _startupCheckStarted = true;
    QPointer<WorkspacePageState> self(this);
    const auto &factory = updateServiceFactory();
    std::unique_ptr<updates::KorvaUpdateService> service =
        factory ? factory() : std::make_unique<updates::KorvaUpdateService>();
    // A build without a release channel contacts nobody.
    if (!service || !service->isConfigured())
        co_return;
    std::optional<updates::KorvaUpdateManifest> found;
    try {
        auto checking = service->checkForUpdate();
        found = co_await checking;
    } catch (...) {
        // Nothing the user asked for: no message at start.
    }
    service->close();
    if (self && found)
        emit startupUpdateReady(QStringLiteral("Korva ") + found->displayVersion() +
                                QStringLiteral(" güncellemesi hazır."));
}

WorkspacePageState::~WorkspacePageState()
{
    setWindow(nullptr);
    _hub->dispose();
}

QString WorkspacePageState::title() const
{
    return _settingsOpen ? QStringLiteral("Ayarlar") : sectionInfo(_section).label;
}

int WorkspacePageState::contentKey() const
{
    return _settingsOpen ? 3 : static_cast<int>(_section);
}

QUrl WorkspacePageState::contentUrl() const
{
    return _settingsOpen ? settingsScreen() : areaScreen(_section);
}

void WorkspacePageState::_set(KorvaArea section, bool settingsOpen)
{
    if (_section == section && _settingsOpen == settingsOpen)
        return;
    _section = section;
    _settingsOpen = settingsOpen;
    emit stateChanged();
}

void WorkspacePageState::select(KorvaArea section)
{
    _set(section, false);
}

void WorkspacePageState::selectIndex(int index)
{
    if (index >= 0 && index < 3)
        select(static_cast<KorvaArea>(index));
}

void WorkspacePageState::openSettings()
{
    _set(_section, true);
}

void WorkspacePageState::closeSettings()
{
    _set(_section, false);
}

void WorkspacePageState::openSearch()
{
    emit searchRequested();
}

void WorkspacePageState::_followRequest()
{
    const auto &pending = _hub->pending();
    if (!pending)
        return;
    const KorvaArea target = pending->area();
    // The request stays pending: the target area's screen takes it once it is shown.
    if (target != _section || _settingsOpen)
        select(target);
}

void WorkspacePageState::setWindow(QQuickWindow *window)
{
    if (_window == window)
        return;
    if (_window) {
        _window->removeEventFilter(this);
        disconnect(_visibility);
    }
    _window = window;
    if (_window) {
        _window->installEventFilter(this);
        _visibility = connect(_window, &QWindow::visibilityChanged, this, &WorkspacePageState::_onVisibility);
        if (!_windowDrawn) {
            // frameSwapped may come from the render thread: queued, it runs here on the UI thread.
            disconnect(_firstFrame);
            _firstFrame = connect(
                _window, &QQuickWindow::frameSwapped, this,
                [this] {
                    disconnect(_firstFrame);
                    // Posted once more, so whoever shows the drawn window (the host makes it opaque)
                    // does so before the screens that wait for this start building.
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            _windowDrawn = true;
                            emit windowDrawnChanged();
                            if (!_startupCheckStarted)
                                checkForStartupUpdate();
                        },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
        }
    }
    emit windowChanged();
}

void WorkspacePageState::_onVisibility(QWindow::Visibility visibility)
{
    // Desktop platforms do not report the application as hidden when its window is minimised;
    // the vaults must lock then all the same.
    if (visibility == QWindow::Minimized || visibility == QWindow::Hidden)
        _hub->didChangeAppLifecycleState(Qt::ApplicationHidden);
}

bool WorkspacePageState::isSearchShortcut(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    return event.key() == Qt::Key_K && (mods & (Qt::ControlModifier | Qt::MetaModifier)) &&
           !(mods & (Qt::ShiftModifier | Qt::AltModifier));
}

bool WorkspacePageState::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::KeyPress:
            _hub->touch();
            if (isSearchShortcut(*static_cast<QKeyEvent *>(event))) {
                openSearch();
                return true;
            }
            break;
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            _hub->touch();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korva::shell
