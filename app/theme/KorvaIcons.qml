pragma Singleton
import QtQml

// Glyphs of the embedded Material Icons font, by what they show.
QtObject {
    readonly property string mail: "\ue0e1"
    readonly property string mailFilled: "\ue158"
    readonly property string mailOpen: "\ue151"
    readonly property string document: "\uef42"
    readonly property string note: "\uf1fc"
    readonly property string noteFilled: "\ue873"
    readonly property string lock: "\ue899"
    readonly property string lockFilled: "\ue897"
    readonly property string settings: "\ue8b8"
    readonly property string search: "\ue8b6"
    readonly property string info: "\ue88f"
    readonly property string arrowBack: "\ue5c4"
    readonly property string close: "\ue5cd"
    readonly property string add: "\ue145"
    readonly property string key: "\ue73c"
    readonly property string searchOff: "\uea76"
    // Emoji (page icons) are drawn in the emoji font: the text font has plain glyphs for some of
    // them (✈ ❤) and Qt takes those first whatever the variation selector asks for.
    readonly property string emojiFont: Qt.platform.os === "windows" ? "Segoe UI Emoji" : "Noto Color Emoji"
}
