#include "app/features/mail/mail_html_sanitizer.h"

#include <QRegularExpression>
#include <QUrl>

#include <gumbo.h>

#include <cstring>
#include <string>
#include <string_view>

namespace korva::mail {

namespace {

bool isRemovedElement(std::string_view tag)
{
    static constexpr std::string_view removed[] = {
        "script", "style",  "iframe", "frame", "frameset", "object", "embed", "form",   "input", "button", "textarea",
        "select", "option", "link",   "meta",  "base",     "audio",  "video", "source", "track", "svg",    "math"};
    for (const auto name : removed)
        if (tag == name)
            return true;
    return false;
}

bool isVoidElement(std::string_view tag)
{
    static constexpr std::string_view voids[] = {
        "area",   "base",  "br",  "col",      "embed",   "hr",    "img",    "input", "link",    "meta",    "param",
        "source", "track", "wbr", "basefont", "bgsound", "frame", "keygen", "image", "isindex", "menuitem"};
    for (const auto name : voids)
        if (tag == name)
            return true;
    return false;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Names that a serialiser can write back unambiguously; anything else (quotes, "<", "=", "/",
// white space) would read back as something else in the renderer, so the element or attribute
// is not written at all.
bool isPlainName(std::string_view name)
{
    if (name.empty())
        return false;
    for (const unsigned char c : name)
        if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '/' || c == '=' || c == '`' || c == 0x7f)
            return false;
    return true;
}

std::string tagName(const GumboElement &element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
}

// Escapes "<" and ">" in attribute values as well: a value that reads as markup to a parser in
// another mode (an older renderer, noscript with scripting on) then stays inert.
void appendEscaped(std::string &out, std::string_view text, bool attribute)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (attribute)
                out += "&quot;";
            else
                out += c;
            break;
        case '\0':
            break;
        default:
            if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) == 0xA0) {
                out += "&nbsp;";
                ++i;
            } else {
                out += c;
            }
        }
    }
}

const QRegularExpression &dangerousStyle()
{
    static const QRegularExpression pattern(QStringLiteral("url\\s*\\(|expression\\s*\\(|@import|image-set\\s*\\("),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// CSS escapes and comments can spell "url(" without those letters; undo them before looking.
QString cssUnescaped(const QString &css)
{
    QString out;
    out.reserve(css.size());
    for (qsizetype i = 0; i < css.size(); ++i) {
        const QChar c = css.at(i);
        if (c == QLatin1Char('/') && i + 1 < css.size() && css.at(i + 1) == QLatin1Char('*')) {
            const qsizetype end = css.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0)
                break;
            i = end + 1;
            continue;
        }
        if (c == QLatin1Char('\\') && i + 1 < css.size()) {
            qsizetype j = i + 1;
            uint code = 0;
            int digits = 0;
            while (j < css.size() && digits < 6 && isxdigit(css.at(j).toLatin1()) && css.at(j).unicode() < 128) {
                code = code * 16 + static_cast<uint>(QString(css.at(j)).toUInt(nullptr, 16));
                ++j;
                ++digits;
            }
            if (digits > 0) {
                if (j < css.size() && css.at(j).isSpace())
                    ++j;
                out += code > 0 && code <= 0x10FFFF ? QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1)
                                                    : QString(QChar(0xFFFD));
                i = j - 1;
            } else {
                out += css.at(j);
                i = j;
            }
            continue;
        }
        out += c;
    }
    return out;
}

bool styleIsDangerous(const QString &value)
{
    return dangerousStyle().match(value).hasMatch() || dangerousStyle().match(cssUnescaped(value)).hasMatch();
}

// The scheme the way a URI parser reads it: letters, digits, "+", "-", "." right at the start.
QString uriScheme(const QString &value)
{
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*):"));
    const auto match = scheme.match(value);
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}

bool keepHref(const QString &value)
{
    const QString scheme = uriScheme(value);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto") &&
        scheme != QLatin1String("tel"))
        return false;
    return QUrl(value, QUrl::StrictMode).isValid() || QUrl(value, QUrl::TolerantMode).isValid();
}

struct SrcInfo {
    bool parsed = false;
    QString scheme;
    QString host;
};

SrcInfo parseSrc(const QString &value)
{
    const QUrl url(value, QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    // QUrl reads "//host/x" as a host too, as every browser does.
    return {true, uriScheme(value), url.host()};
}

class Serializer {
public:
    explicit Serializer(bool allowRemote) : _allowRemote(allowRemote) {}

    std::string out;
    int blocked = 0;

    void children(const GumboVector &list)
    {
        for (unsigned i = 0; i < list.length; ++i)
            node(*static_cast<const GumboNode *>(list.data[i]));
    }

private:
    void node(const GumboNode &node)
    {
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            appendEscaped(out, node.v.text.text, false);
            break;
        case GUMBO_NODE_COMMENT: // never rendered; dropped rather than risk a comment that ends early
        case GUMBO_NODE_DOCUMENT:
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            element(node.v.element);
            break;
        }
    }

    void element(const GumboElement &element)
    {
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
            return; // only reachable inside svg or math, which go entirely
        const std::string tag = tagName(element);
        if (isRemovedElement(tag))
            return;
        if (!isPlainName(tag) || tag == "noscript" || tag == "noembed" || tag == "noframes") {
            // A tag that cannot be written back keeps its content. The fallbacks are what a reader
            // without scripts, plug-ins and frames shows; unwrapped, no parser reads them as raw text.
            children(element.children);
            return;
        }
        if (tag == "xmp" || tag == "plaintext") {
            // Raw-text elements would show our escapes literally; <pre> renders them alike.
            out += "<pre>";
            children(element.children);
            out += "</pre>";
            return;
        }
        out += '<';
        out += tag;
        attributes(tag, element.attributes);
        out += '>';
        if (isVoidElement(tag))
            return;
        children(element.children);
        out += "</";
        out += tag;
        out += '>';
    }

    void attributes(const std::string &tag, const GumboVector &list)
    {
        const bool image = tag == "img";
        for (unsigned i = 0; i < list.length; ++i) {
            const auto &attribute = *static_cast<const GumboAttribute *>(list.data[i]);
            const std::string name = lower(attribute.name);
            const QString value = QString::fromUtf8(attribute.value);
            if (name.rfind("on", 0) == 0 || name == "srcset" || name == "background" || name == "formaction" ||
                name == "target" || !isPlainName(name))
                continue;
            if (name == "style" && styleIsDangerous(value))
                continue;
            if (name == "href" && !keepHref(value))
                continue;
            if (name == "src") {
                const SrcInfo src = parseSrc(value);
                const bool remote = src.parsed && !src.host.isEmpty();
                if (!(image && remote && src.scheme == QLatin1String("https") && _allowRemote)) {
                    if (image && remote)
                        ++blocked;
                    continue;
                }
            }
            out += ' ';
            out += name;
            out += "=\"";
            appendEscaped(out, attribute.value, true);
            out += '"';
        }
    }

    bool _allowRemote;
};

} // namespace

SanitizedMailHtml sanitizeMailHtml(const QString &html, bool allowRemoteImages)
{
    const QByteArray utf8 = html.toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), static_cast<size_t>(utf8.size()));
    if (!output)
        return {};
    Serializer serializer(allowRemoteImages);
    serializer.out.reserve(static_cast<std::size_t>(utf8.size()));
    // A fragment parses into a lone html element that holds the fragment's nodes.
    const GumboNode *root = output->root;
    if (root && root->type == GUMBO_NODE_ELEMENT)
        serializer.children(root->v.element.children);
    SanitizedMailHtml result{QString::fromUtf8(serializer.out), serializer.blocked};
    gumbo_destroy_output(&options, output);
    return result;
}

} // namespace korva::mail
