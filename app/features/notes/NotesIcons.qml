pragma Singleton
import QtQml
import Korva.Theme

// Glyphs of the embedded icon font that the notes screens use beyond the theme's own.
QtObject {
    readonly property string error: "\ue000"
    readonly property string lockOpen: "\ue898"
    readonly property string document: "\ue873"
    readonly property string chevronRight: "\ue5cc"
    readonly property string expandMore: "\ue5cf"
    readonly property string more: "\ue5d4"
    readonly property string star: "\ue838"
    readonly property string noteAdd: "\ue89c"
    readonly property string trash: "\ue872"
    readonly property string drag: "\ue945"
    readonly property string checkBox: "\ue834"
    readonly property string checkBoxBlank: "\ue835"
    readonly property string arrowBack: "\ue5c4"
    readonly property string clear: "\ue5cd"
    readonly property string emojiFont: KorvaIcons.emojiFont
}
