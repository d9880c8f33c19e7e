pragma Singleton
import QtQml

// Glyphs of the embedded Material Icons font that the vault screens use.
QtObject {
    readonly property string shield: "\ue9e0"
    readonly property string lock: "\ue897"
    readonly property string lockOpen: "\ue898"
    readonly property string key: "\ue73c"
    readonly property string visibility: "\ue8f4"
    readonly property string visibilityOff: "\ue8f5"
    readonly property string globe: "\ue894"
    readonly property string card: "\ue870"
    readonly property string badge: "\uea67"
    readonly property string stickyNote: "\uf1fc"
    readonly property string dice: "\ueb40"
    readonly property string search: "\ue8b6"
    readonly property string searchOff: "\uea76"
    readonly property string close: "\ue5cd"
    readonly property string copy: "\ue14d"
    readonly property string star: "\ue838"
    readonly property string starOutline: "\ue83a"
    readonly property string edit: "\ue3c9"
    readonly property string bin: "\ue872"
    readonly property string timer: "\ue425"
    readonly property string warning: "\uf083"
    readonly property string folder: "\ue2c7"
    readonly property string add: "\ue145"
    readonly property string refresh: "\ue5d5"
    readonly property string person: "\ue7fd"
    readonly property string link: "\ue157"
    readonly property string at: "\ue0e6"
    readonly property string phone: "\ue0cd"
    readonly property string house: "\ue88a"
    readonly property string notes: "\ue26c"
    readonly property string title: "\ue264"
    readonly property string back: "\ue5c4"
    readonly property string apps: "\ue5c3"

    // The icon of each entry type, in the types' order.
    function typeGlyph(type) {
        return [globe, card, badge, stickyNote][type] || globe
    }
}
