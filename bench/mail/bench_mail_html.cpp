// Time and peak memory of the HTML sanitiser and the plain-text conversion on hostile shapes and on
// a large, deeply nested newsletter. Each case runs in a child process of its own, so the peak
// resident size it reports is that case's alone.
//
//   bench_mail_html            every case, one line each
//   bench_mail_html CASE       one case in this process

#include "app/features/mail/mail_html_sanitizer.h"
#include "app/features/mail/mail_insights.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korva::mail;

namespace {

// Each byte of piece becomes one character, so the reserved length is exact: "<div>" taken 100,000
// times needs 500,000.
QString repeat(const char *piece, int times)
{
    QString out;
    out.reserve(static_cast<qsizetype>(std::strlen(piece)) * times);
    for (int i = 0; i < times; ++i)
        out += QLatin1String(piece);
    return out;
}

// Layout tables inside layout tables, the way mass-mail tools write them: about 570 KB.
QString newsletter()
{
    QString html = QStringLiteral("<!doctype html><html><head><style>td{font-family:Arial}</style></head><body>");
    int block = 0;
    // Each block opens 24 tables and closes all 24, so the depth stays at 24 however long the text
    // grows. The two inner loops must keep the same count for that to hold.
    while (html.size() < 570 * 1024) {
        for (int depth = 0; depth < 24; ++depth)
            html += QStringLiteral("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
                                   "style=\"border-collapse:collapse;mso-table-lspace:0pt\"><tr><td align=\"center\" "
                                   "style=\"padding:4px 8px;color:#333333\">");
        html += QStringLiteral("<p style=\"margin:0\">Kampanya %1: <a href=\"https://example.test/u?id=%1&amp;k=x\" "
                               "target=\"_blank\"><img src=\"https://cdn.example.test/%1.png\" width=\"600\" "
                               "alt=\"Ürün görseli\"></a> Şimdi incele.</p>")
                    .arg(++block);
        for (int depth = 0; depth < 24; ++depth)
            html += QStringLiteral("</td></tr></table>");
    }
    return html + QStringLiteral("</body></html>");
}

// The input is held as a function and not as text, so it is built in the process that runs the
// case and adds nothing to the parent's memory.
struct Case {
    const char *name;
    std::function<QString()> input;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> list{
        {"newsletter-570k", newsletter},
        {"nested-div-100k", [] { return repeat("<div>", 100000) + repeat("</span></p>", 20000); }},
        {"unclosed-style-50k", [] { return repeat("<style", 50000); }},
        {"nested-cells-30k", [] { return repeat("<table><tr><td>", 30000); }},
        {"event-attributes-50k", [] { return QStringLiteral("<p ") + repeat("onclick=x ", 50000) + ">x</p>"; }},
        {"flat-lines-200k", [] { return repeat("<p>satır</p>\n", 200000); }},
    };
    return list;
}

int runOne(const Case &c)
{
    // Built before the timer starts, so its cost is missing from both times. It does count towards
    // the peak, which covers the whole life of the process.
    const QString input = c.input();
    QElapsedTimer timer;
    timer.start();
    const SanitizedMailHtml clean = sanitizeMailHtml(input, false);
    const qint64 sanitizeMs = timer.elapsed();
    timer.restart();
    const QString text = htmlToPlainText(input);
    const qint64 plainMs = timer.elapsed();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The temporary stream is destroyed at the end of this statement and flushes the line then.
    // The child leaves through _exit, which would drop text still in a buffer. On Linux ru_maxrss
    // is in KB, hence the division by 1024.
    QTextStream(stdout) << QStringLiteral(
                               "%1  input %2 KB  sanitize %3 ms  plain text %4 ms  peak %5 MB  (out %6 KB)\n")
                               .arg(QLatin1String(c.name), -22)
                               .arg(input.toUtf8().size() / 1024)
                               .arg(sanitizeMs)
                               .arg(plainMs)
                               .arg(usage.ru_maxrss / 1024)
                               .arg((clean.html.size() + text.size()) / 1024);
    return 0;
}

} // namespace

// With a name it runs that case here and returns 2 if there is no such case; without one it forks
// a child per case.
int main(int argc, char **argv)
{
    if (argc > 1) {
        for (const auto &c : cases())
            if (!std::strcmp(argv[1], c.name))
                return runOne(c);
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    for (const auto &c : cases()) {
        // A child inherits a copy of unflushed output and would print it a second time.
        std::fflush(stdout);
        const pid_t child = fork();
        // Ends the child at once, so it neither continues the loop nor runs the exit handlers
        // inherited from the parent.
        if (child == 0)
            _exit(runOne(c));
        int status = 0;
        // Waiting here keeps the cases one after another, so they do not compete for the
        // processor.
        waitpid(child, &status, 0);
        // A child killed by a signal, for example after running out of stack, is reported here and
        // the loop moves on to the next case.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::printf("%s  failed (status %d)\n", c.name, status);
    }
    return 0;
}
