#include "app/features/mail/mail_html_sanitizer.h"

#include "app/features/mail/mail_insights.h"

#include <QRegularExpression>
#include <QUrl>

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korva::mail {

namespace {

bool isRemovedElement(std::string_view tag)
{
    static constexpr std::string_view removed[] = {"script", "style", "iframe", "frame",  "frameset", "object",
                                                   "embed",  "form",  "input",  "button", "textarea", "select",
                                                   "option", "link",  "meta",   "base",   "audio",    "video",
                                                   "source", "track", "svg",    "math",   "applet"};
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

constexpr int kMaxDepth = 512;

// Written without recursion: a hostile body nests elements far deeper than any stack allows.
// Below kMaxDepth written elements, tags are no longer written, only their content.
class Serializer {
public:
    explicit Serializer(bool allowRemote) : _allowRemote(allowRemote) {}

    std::string out;
    int blocked = 0;

    void children(const GumboVector &list)
    {
        struct Frame {
            const GumboVector *children;
            unsigned next;
            std::string close; // written when the frame ends
        };
        std::vector<Frame> stack;
        stack.push_back({&list, 0, {}});
        int depth = 0;
        while (!stack.empty()) {
            Frame &frame = stack.back();
            if (frame.next >= frame.children->length) {
                if (!frame.close.empty()) {
                    out += frame.close;
                    --depth;
                }
                stack.pop_back();
                continue;
            }
            const auto &node = *static_cast<const GumboNode *>(frame.children->data[frame.next++]);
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
            case GUMBO_NODE_TEMPLATE: {
                const GumboElement &element = node.v.element;
                std::string close;
                if (!open(element, depth < kMaxDepth, close))
                    break;
                if (!close.empty())
                    ++depth;
                stack.push_back({&element.children, 0, std::move(close)});
                break;
            }
            }
        }
    }

private:
    // Writes the start tag. False: the element goes with its content. Otherwise its children
    // follow, then `close` (empty when there is nothing to close).
    bool open(const GumboElement &element, bool tagsAllowed, std::string &close)
    {
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
            return false; // only reachable inside svg or math, which go entirely
        const std::string tag = tagName(element);
        if (isRemovedElement(tag))
            return false;
        if (!tagsAllowed || !isPlainName(tag) || tag == "noscript" || tag == "noembed" || tag == "noframes") {
            // A tag that cannot be written back keeps its content. The fallbacks are what a reader
            // without scripts, plug-ins and frames shows; unwrapped, no parser reads them as raw text.
            return true;
        }
        if (tag == "xmp" || tag == "plaintext") {
            // Raw-text elements would show our escapes literally; <pre> renders them alike.
            out += "<pre>";
            close = "</pre>";
            return true;
        }
        out += '<';
        out += tag;
        attributes(tag, element.attributes);
        out += '>';
        if (isVoidElement(tag))
            return false;
        close = "</" + tag + ">";
        return true;
    }

    void attributes(const std::string &tag, const GumboVector &list)
    {
        const bool image = tag == "img";
        for (unsigned i = 0; i < list.length; ++i) {
            const auto &attribute = *static_cast<const GumboAttribute *>(list.data[i]);
            const std::string name = lower(attribute.name);
            if (name.rfind("on", 0) == 0 || name == "srcset" || name == "background" || name == "formaction" ||
                name == "target" || name == "ping" || !isPlainName(name))
                continue;
            // A style without "(", "@" or an escape can spell none of the dangerous forms: most
            // styles of a long newsletter skip the expensive look.
            const bool plainStyle = name == "style" && !std::strpbrk(attribute.value, "(@\\");
            const bool checked = (name == "style" && !plainStyle) || name == "href" || name == "src";
            const QString value = checked ? QString::fromUtf8(attribute.value) : QString();
            if (name == "style" && !plainStyle && styleIsDangerous(value))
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

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Elements whose end tag may be left out: the parser closes them by itself, so they never nest
// without another element between them.
bool closesItself(std::string_view tag)
{
    static constexpr std::string_view names[] = {"p",      "li",       "dt",    "dd",    "tr",    "td",       "th",
                                                 "option", "optgroup", "tbody", "thead", "tfoot", "colgroup", "rb",
                                                 "rt",     "rp",       "rtc",   "html",  "head",  "body"};
    for (const auto name : names)
        if (tag == name)
            return true;
    return false;
}

bool isRawText(std::string_view tag)
{
    static constexpr std::string_view names[] = {"script", "style",   "textarea", "title",   "xmp",
                                                 "iframe", "noembed", "noframes", "noscript"};
    for (const auto name : names)
        if (tag == name)
            return true;
    return false;
}

// The parser's answers to some deep nestings cost time in proportion to the depth for every
// further tag (scope checks walk the whole stack of open elements). Before parsing, start tags
// that would open elements beyond kMaxDepth levels are taken out, with their end tags; their
// content stays. The count is rough on purpose: it errs towards deeper, never shallower.
std::string boundNesting(const std::string &html)
{
    std::string out;
    std::vector<std::pair<std::string, int>> dropped; // tag name, how many of its start tags went
    int depth = 0;
    std::size_t copied = 0;
    const std::size_t size = html.size();
    const auto droppedCount = [&](const std::string &tag) -> int * {
        for (auto &entry : dropped)
            if (entry.first == tag)
                return &entry.second;
        return nullptr;
    };
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string::npos) {
        const std::size_t start = i;
        if (html.compare(i, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", i + 4);
            i = end == std::string::npos ? size : end + 3;
            continue;
        }
        const bool closing = i + 1 < size && html[i + 1] == '/';
        std::size_t nameStart = i + (closing ? 2 : 1);
        if (nameStart >= size || !isAsciiLetter(html[nameStart])) {
            ++i;
            continue;
        }
        std::size_t nameEnd = nameStart;
        while (nameEnd < size && !std::strchr(" \t\n\f\r/>", html[nameEnd]))
            ++nameEnd;
        const std::string tag = lower(std::string_view(html).substr(nameStart, nameEnd - nameStart));
        // The end of the tag, past quoted attribute values.
        std::size_t end = nameEnd;
        char quote = 0;
        bool afterEquals = false;
        for (; end < size; ++end) {
            const char c = html[end];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if ((c == '"' || c == '\'') && afterEquals) {
                quote = c;
            } else if (c == '>') {
                break;
            }
            if (!std::strchr(" \t\n\f\r", c))
                afterEquals = c == '=';
        }
        if (end >= size)
            break; // an unfinished tag at the end: the parser drops it
        i = end + 1;
        if (isVoidElement(tag))
            continue;
        if (closesItself(tag)) {
            // Not counted (the parser closes them by itself), but too deep they go as well: rows
            // and cells piled up below the limit cost the parser as much as nested ones.
            if (!closing && depth >= kMaxDepth) {
                out.append(html, copied, start - copied);
                copied = i;
            }
            continue;
        }
        if (closing) {
            if (int *count = droppedCount(tag); count && *count > 0) {
                --*count;
                out.append(html, copied, start - copied);
                copied = i;
            } else if (depth > 0) {
                --depth;
            }
            continue;
        }
        if (isRawText(tag)) {
            // Its content is text to the parser; skip to its end tag.
            std::size_t close = i;
            while ((close = html.find("</", close)) != std::string::npos) {
                if (close + 2 + tag.size() <= size &&
                    lower(std::string_view(html).substr(close + 2, tag.size())) == tag)
                    break;
                close += 2;
            }
            std::size_t after = size;
            if (close != std::string::npos) {
                const std::size_t gt = html.find('>', close);
                after = gt == std::string::npos ? size : gt + 1;
            }
            if (depth >= kMaxDepth) {
                // Too deep to keep: it goes with its content.
                out.append(html, copied, start - copied);
                copied = after;
            }
            i = after;
            continue;
        }
        if (depth >= kMaxDepth) {
            out.append(html, copied, start - copied);
            copied = i;
            if (int *count = droppedCount(tag))
                ++*count;
            else
                dropped.emplace_back(tag, 1);
            continue;
        }
        ++depth;
    }
    if (copied == 0)
        return html;
    out.append(html, copied, std::string::npos);
    return out;
}

// Every allocation of one parse is the arena's, so the whole tree goes in one sweep: the parser's
// own clean-up walks the tree recursively, which a deeply nested body turns into a stack overflow.
// The parser makes and frees a great many small blocks (tokens, text buffers that grow by copying):
// those come from chunks of the arena by size class and are reused once freed, which costs far
// less than the system allocator and touches far fewer new pages. Large blocks go to the system.
class ParseArena {
public:
    ParseArena() = default;
    ParseArena(const ParseArena &) = delete;
    ParseArena &operator=(const ParseArena &) = delete;
    ~ParseArena()
    {
        for (void *chunk : _chunks)
            std::free(chunk);
        while (_large) {
            Large *next = _large->next;
            std::free(_large);
            _large = next;
        }
    }

    static void *allocate(void *self, size_t size) { return static_cast<ParseArena *>(self)->_allocate(size); }
    static void release(void *self, void *pointer)
    {
        if (pointer)
            static_cast<ParseArena *>(self)->_release(pointer);
    }

private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kLargestSmall = 1024;
    static constexpr std::size_t kClasses = kLargestSmall / kAlign + 1;
    static constexpr std::size_t kChunkSize = 256 * 1024;

    // Stands right before every block: its size class, 0 for a large block.
    struct alignas(std::max_align_t) Header {
        std::size_t sizeClass;
    };
    struct alignas(std::max_align_t) Large {
        Large *prev;
        Large *next;
        Header header;
    };
    static_assert(offsetof(Large, header) + sizeof(Header) == sizeof(Large), "a large block's header ends it");
    struct FreeBlock {
        FreeBlock *next;
    };

    void *_allocate(std::size_t size)
    {
        const std::size_t sizeClass = size == 0 ? 1 : (size + kAlign - 1) / kAlign;
        if (sizeClass < kClasses) {
            if (FreeBlock *block = _free[sizeClass]) {
                _free[sizeClass] = block->next;
                return block;
            }
            const std::size_t need = sizeof(Header) + sizeClass * kAlign;
            if (static_cast<std::size_t>(_end - _cursor) < need) {
                void *chunk = std::malloc(kChunkSize);
                if (!chunk)
                    std::abort(); // the parser has no way to report it
                _chunks.push_back(chunk);
                _cursor = static_cast<char *>(chunk);
                _end = _cursor + kChunkSize;
            }
            auto *header = reinterpret_cast<Header *>(_cursor);
            header->sizeClass = sizeClass;
            _cursor += need;
            return header + 1;
        }
        auto *large = static_cast<Large *>(std::malloc(sizeof(Large) + size));
        if (!large)
            std::abort();
        large->prev = nullptr;
        large->next = _large;
        large->header.sizeClass = 0;
        if (_large)
            _large->prev = large;
        _large = large;
        return large + 1;
    }

    void _release(void *pointer)
    {
        Header *header = static_cast<Header *>(pointer) - 1;
        if (header->sizeClass != 0) {
            auto *block = static_cast<FreeBlock *>(pointer);
            block->next = _free[header->sizeClass];
            _free[header->sizeClass] = block;
            return;
        }
        Large *large = static_cast<Large *>(pointer) - 1;
        if (large->prev)
            large->prev->next = large->next;
        else
            _large = large->next;
        if (large->next)
            large->next->prev = large->prev;
        std::free(large);
    }

    std::vector<void *> _chunks;
    char *_cursor = nullptr;
    char *_end = nullptr;
    FreeBlock *_free[kClasses] = {};
    Large *_large = nullptr;
};

} // namespace

SanitizedMailHtml sanitizeMailHtml(const QString &html, bool allowRemoteImages)
{
    if (html.size() > kMaxSanitizedHtml) {
        // Beyond any real message: shown as its text, which costs one linear pass.
        return {QStringLiteral("<pre>") + htmlToPlainText(html).toHtmlEscaped() + QStringLiteral("</pre>"), 0};
    }
    const std::string utf8 = boundNesting(html.toStdString());
    ParseArena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // Every parse error keeps a copy of the open-element stack: unlimited, that is quadratic.
    options.max_errors = 0;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
    if (!output)
        return {};
    Serializer serializer(allowRemoteImages);
    serializer.out.reserve(utf8.size());
    // A fragment parses into a lone html element that holds the fragment's nodes.
    const GumboNode *root = output->root;
    if (root && root->type == GUMBO_NODE_ELEMENT)
        serializer.children(root->v.element.children);
    // The arena frees the tree; gumbo_destroy_output would recurse through it.
    return {QString::fromUtf8(serializer.out), serializer.blocked};
}

} // namespace korva::mail
