pragma Singleton
import QtQml

// Glyphs of the embedded Material Icons font used by the mail screens, by icon name.
QtObject {
    readonly property var glyphs: ({
        "inbox": "\ue156", "send": "\ue163", "edit_note": "\ue745", "delete": "\ue872", "report": "\ue160",
        "archive": "\ue149", "folder": "\ue2c7", "all_inbox": "\ue97f", "star": "\ue838",
        "star_border": "\ue83a", "attach_file": "\ue226", "reply": "\ue15e", "reply_all": "\ue15f",
        "forward": "\ue154", "mark_unread": "\ue159", "mark_read": "\ue151", "history": "\ue889",
        "sync": "\ue627", "cloud_sync": "\ue2bd", "search_off": "\uea76", "search": "\ue8b6",
        "alternate_email": "\ue0e6", "key": "\ue0da", "copy": "\ue14d", "hide_image": "hide_image",
        "error": "\ue000", "more_horiz": "\ue5d3", "chevron_right": "\ue5cc", "expand_more": "\ue5cf",
        "menu": "\ue5d2", "note_add": "\ue89c", "mail": "\ue158", "edit": "\ue3c9", "close": "\ue5cd",
        "add": "\ue145", "account_circle": "\ue853", "download": "\ue2c4", "arrow_back": "\ue5c4",
        "password": "\ue897", "warning": "\ue002"
    })
    function glyph(name) {
        return glyphs[name] || glyphs["folder"]
    }
}
