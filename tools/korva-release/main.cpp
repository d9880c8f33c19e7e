// korva-release: the publisher's side of signed updates.
//
//   korva-release keygen --out FILE
//   korva-release public-key --key FILE
//   korva-release manifest INSTALLER --platform P --version V --build N --host HOST [options] [--out FILE]
//   korva-release sign MANIFEST.json --key FILE [--key-id ID] [--out FILE]
//   korva-release verify MANIFEST.json --public-key B64 --key-id ID --host HOST [--platform P]
//   korva-release publish MANIFEST.json INSTALLER --dir FOLDER
//
// The private key is read from its file and never printed.

#include "tools/korva-release/release_signing.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace korva;
using release::ReleaseToolError;

// Both streams are made on first use and hold text back until flushed, so output has to end with
// Qt::endl or flush().
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// A mistake in how the command was called. main() turns it into exit code 2, while other
// exceptions give 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An option left out and one given an empty value look the same here, and both throw. Call it
// after parser.process(), which fills in the values.
QString required(const QCommandLineParser &parser, const QString &name)
{
    const QString value = parser.value(name);
    if (value.isEmpty())
        throw Usage("--" + name.toStdString() + " is required");
    return value;
}

// `what` only completes the error text, as in "give exactly one installer". Zero arguments are
// refused just like two.
QString onlyArgument(const QCommandLineParser &parser, const char *what)
{
    const QStringList args = parser.positionalArguments();
    if (args.size() != 1)
        throw Usage(std::string("give exactly one ") + what);
    return args.first();
}

void writeOutput(const QString &path, const QByteArray &text)
{
    // An empty path or "-" means standard output. A real path goes through writeAtomic.
    if (path.isEmpty() || path == QStringLiteral("-")) {
        out() << QString::fromUtf8(text);
        out().flush();
        return;
    }
    files::writeAtomic(path, text);
}

// The key file is created before anything is printed, so a path that already exists ends in an
// exception and no public key is shown.
int keygen(QCommandLineParser &parser, const QStringList &args)
{
    parser.addOption(
        {QStringLiteral("out"), QStringLiteral("New private key file (must not exist)."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print the public key and key id as JSON.")});
    // process() ends the program itself for --help and for options it does not know. Each command
    // therefore adds its options first and can count on a parsed line afterwards.
    parser.process(args);
    const QString path = required(parser, QStringLiteral("out"));
    const QByteArray publicKey = release::generateKey(path);
    // 32 key bytes become 44 Base64 characters, the length the verify command asks for.
    const QString publicText = QString::fromLatin1(crypto::base64Encode(publicKey));
    const QString keyId = release::defaultKeyId(publicKey);
    if (parser.isSet(QStringLiteral("json"))) {
        json::Json report = json::Json::object();
        report["publicKey"] = publicText.toStdString();
        report["keyId"] = keyId.toStdString();
        report["privateKeyFile"] = json::utf8(path);
        out() << QString::fromUtf8(json::dump(report)) << Qt::endl;
        return 0;
    }
    out() << "Public key: " << publicText << "\n"
          << "Key id:     " << keyId << "\n"
          << "Private key written to " << path << " (mode 0600); keep it off build machines.\n"
          << "Build with: -DKORVA_RELEASE_PUBLIC_KEY=" << publicText << " -DKORVA_RELEASE_KEY_ID=" << keyId
          << " -DKORVA_RELEASE_HOST=<host>" << Qt::endl;
    return 0;
}

// Derives the public half from the private key file, so the values printed by keygen can be shown
// again at any time.
int publicKey(QCommandLineParser &parser, const QStringList &args)
{
    parser.addOption({QStringLiteral("key"), QStringLiteral("Private key file."), QStringLiteral("FILE")});
    parser.process(args);
    const QByteArray key = release::publicKeyOf(required(parser, QStringLiteral("key")));
    out() << "Public key: " << QString::fromLatin1(crypto::base64Encode(key)) << "\n"
          << "Key id:     " << release::defaultKeyId(key) << Qt::endl;
    return 0;
}

// Gathers the options into ManifestFields and leaves the checking of their content to
// makeManifest. The result carries no signature; that is the sign command's work.
int manifest(QCommandLineParser &parser, const QStringList &args)
{
    parser.addPositionalArgument(QStringLiteral("INSTALLER"), QStringLiteral("The installer file to describe."));
    parser.addOptions({
        {QStringLiteral("platform"), QStringLiteral("windows, android or linux."), QStringLiteral("NAME")},
        {QStringLiteral("version"), QStringLiteral("Release version, e.g. 1.0.18."), QStringLiteral("VERSION")},
        {QStringLiteral("build"), QStringLiteral("Build number, at least 1."), QStringLiteral("N")},
        {QStringLiteral("host"), QStringLiteral("Release host name."), QStringLiteral("HOST")},
        {QStringLiteral("download-url"), QStringLiteral("Installer address (default: the release folder)."),
         QStringLiteral("URL")},
        {QStringLiteral("notes-url"), QStringLiteral("Release notes address (default: /changelog/korva/VERSION)."),
         QStringLiteral("URL")},
        {QStringLiteral("published-at"), QStringLiteral("ISO 8601 time (default: now)."), QStringLiteral("TIME")},
        {QStringLiteral("mandatory"), QStringLiteral("Mark the release mandatory.")},
        {QStringLiteral("out"), QStringLiteral("Output file (default: standard output)."), QStringLiteral("FILE")},
    });
    parser.process(args);
    release::ManifestFields fields;
    fields.platform = required(parser, QStringLiteral("platform"));
    fields.version = required(parser, QStringLiteral("version"));
    bool ok = false;
    // ok is false for text such as "12a" and for numbers that do not fit in 64 bits. A missing
    // --build has already thrown in required().
    fields.build = required(parser, QStringLiteral("build")).toLongLong(&ok);
    if (!ok)
        throw Usage("--build must be a whole number");
    fields.host = required(parser, QStringLiteral("host"));
    // These three may stay empty; makeManifest then fills in its defaults.
    fields.downloadUrl = parser.value(QStringLiteral("download-url"));
    fields.notesUrl = parser.value(QStringLiteral("notes-url"));
    fields.publishedAt = parser.value(QStringLiteral("published-at"));
    fields.mandatory = parser.isSet(QStringLiteral("mandatory"));
    // The manifest is complete before writeOutput starts, so a refused one leaves an existing
    // output file untouched.
    writeOutput(parser.value(QStringLiteral("out")), release::makeManifest(onlyArgument(parser, "installer"), fields));
    return 0;
}

// Reads the manifest, has it signed and, without --out, replaces the unsigned file with the signed
// one. An empty key id makes signManifest derive one from the key.
int sign(QCommandLineParser &parser, const QStringList &args)
{
    parser.addPositionalArgument(QStringLiteral("MANIFEST"), QStringLiteral("Manifest to sign."));
    parser.addOptions({
        {QStringLiteral("key"), QStringLiteral("Private key file."), QStringLiteral("FILE")},
        {QStringLiteral("key-id"), QStringLiteral("Key id (default: derived from the key)."), QStringLiteral("ID")},
        {QStringLiteral("out"), QStringLiteral("Output file (default: the manifest itself)."), QStringLiteral("FILE")},
    });
    parser.process(args);
    const QString path = onlyArgument(parser, "manifest");
    const auto text = files::readAll(path);
    if (!text)
        throw ReleaseToolError("cannot read " + path.toStdString());
    const QByteArray signedText =
        release::signManifest(*text, required(parser, QStringLiteral("key")), parser.value(QStringLiteral("key-id")));
    // signManifest has returned by now, so a failed signature cannot damage the manifest that is
    // about to be overwritten.
    const QString target = parser.isSet(QStringLiteral("out")) ? parser.value(QStringLiteral("out")) : path;
    writeOutput(target, signedText);
    // The note goes to standard error, and is left out when the manifest itself goes to standard
    // output.
    if (target != QStringLiteral("-"))
        err() << "Signed " << target << Qt::endl;
    return 0;
}

// Runs the updater's own verifyJson with the key, key id and host given on the command line.
// Prints one OK line and returns 0, or prints the reason and returns 1.
int verify(QCommandLineParser &parser, const QStringList &args)
{
    parser.addPositionalArgument(QStringLiteral("MANIFEST"), QStringLiteral("Manifest to check."));
    parser.addOptions({
        {QStringLiteral("public-key"), QStringLiteral("Base64 public key (44 characters)."), QStringLiteral("B64")},
        {QStringLiteral("key-id"), QStringLiteral("Expected key id."), QStringLiteral("ID")},
        {QStringLiteral("host"), QStringLiteral("Release host name."), QStringLiteral("HOST")},
        {QStringLiteral("platform"), QStringLiteral("Platform asked for (default: the manifest's own)."),
         QStringLiteral("NAME")},
    });
    parser.process(args);
    const QString text = release::readManifestText(onlyArgument(parser, "manifest"));
    const auto key = crypto::base64Decode(required(parser, QStringLiteral("public-key")).toLatin1());
    // Text that is not Base64 and text of another length are both treated as a wrong call, with
    // exit code 2.
    if (!key || key->size() != 32)
        throw Usage("--public-key must be the 44-character Base64 text of a 32-byte key");
    QString platform = parser.value(QStringLiteral("platform"));
    // Without --platform the manifest is compared with its own platform, so a mix-up of platforms
    // shows up only when the option is given. Text that does not parse leaves the platform empty
    // and goes on to verifyJson.
    if (platform.isEmpty()) {
        const auto parsed = json::parse(text.toUtf8());
        platform = parsed ? json::stringMember(*parsed, "platform").value_or(QString()) : QString();
    }
    // Only a refusal by the updater's rules is caught here. A Usage thrown by required() inside
    // the block passes on to main() and gives 2 instead of 1.
    try {
        const auto m =
            updates::KorvaUpdateManifest::verifyJson(text, platform, *key, required(parser, QStringLiteral("key-id")),
                                                     required(parser, QStringLiteral("host")).toLower());
        out() << "OK " << updates::platformName(m.platform) << " " << m.displayVersion() << " " << m.size << " bytes "
              << m.sha256 << " " << m.downloadUrl.toString() << Qt::endl;
        return 0;
    } catch (const updates::KorvaUpdateException &e) {
        err() << e.message() << Qt::endl;
        return 1;
    }
}

// Takes the signed manifest first and the installer second, and prints where both ended up,
// installer first.
int publish(QCommandLineParser &parser, const QStringList &args)
{
    parser.addPositionalArgument(QStringLiteral("MANIFEST"), QStringLiteral("The signed manifest."));
    parser.addPositionalArgument(QStringLiteral("INSTALLER"), QStringLiteral("The installer it describes."));
    parser.addOption({QStringLiteral("dir"), QStringLiteral("Folder the release host serves as its root."),
                      QStringLiteral("FOLDER")});
    parser.process(args);
    // This name hides the korva::files namespace for the rest of the function.
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        throw Usage("give the manifest and the installer");
    const auto published = release::publishRelease(files.at(0), files.at(1), required(parser, QStringLiteral("dir")));
    out() << published.installerPath << "\n" << published.manifestPath << Qt::endl;
    return 0;
}

// Maps each command word to its handler. A new command needs an entry here and a place in the
// usage line that main() prints.
const std::map<QString, std::function<int(QCommandLineParser &, const QStringList &)>> kCommands = {
    {QStringLiteral("keygen"), keygen},     {QStringLiteral("public-key"), publicKey},
    {QStringLiteral("manifest"), manifest}, {QStringLiteral("sign"), sign},
    {QStringLiteral("verify"), verify},     {QStringLiteral("publish"), publish},
};

} // namespace

// Finds the command, hands it a fresh parser that knows only --help, and turns exceptions into
// exit codes: 2 for a wrong call, 1 for a failure during the work.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-release"));
    QStringList args = QCoreApplication::arguments();
    // Without arguments this is an empty string, which is not in the map, so the usage line
    // follows.
    const QString command = args.size() > 1 ? args.at(1) : QString();
    const auto it = kCommands.find(command);
    if (it == kCommands.end()) {
        err() << "usage: korva-release keygen|public-key|manifest|sign|verify|publish ... (--help after a command)"
              << Qt::endl;
        return 2;
    }
    // The parser must not take the command word for a positional argument. "korva-release sign
    // m.json --key k" becomes "korva-release m.json --key k", which leaves exactly one.
    args.removeAt(1);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("korva-release ") + command);
    parser.addHelpOption();
    try {
        return it->second(parser, args);
    } catch (const Usage &e) {
        // This handler has to stand before the one for std::exception, which would otherwise catch
        // Usage as well and return 1.
        err() << "korva-release " << command << ": " << e.what() << Qt::endl;
        return 2;
    } catch (const std::exception &e) {
        err() << "korva-release " << command << ": " << QString::fromUtf8(e.what()) << Qt::endl;
        return 1;
    }
}
