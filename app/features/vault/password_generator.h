/*
 * Backs a password generator dialog and strength displays in QML. The generator state holds one
 * set of options and one password: a changed option is stored and announced, then a new password
 * is drawn. The score and label are computed from the text at each read. The strength singleton
 * rates text passed to it and keeps nothing.
 */
#pragma once

// The password generator dialog's state and the strength displays' reading of a text.

#include "app/features/vault/vault_tools.h"

#include <QColor>
#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace korva::vault {

// The colour of a strength level by its score: 0-1 danger, 2 orange, 3 amber, 4-5 success.
QColor strengthColor(int score, const QColor &danger, const QColor &success);

// Everything the strength bar and badge show for one text.
class KorvaStrength : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    static KorvaStrength *create(QQmlEngine *, QJSEngine *) { return new KorvaStrength; }

    Q_INVOKABLE int score(const QString &text) const;
    Q_INVOKABLE QString label(const QString &text) const;
    Q_INVOKABLE QColor color(int score, const QColor &danger, const QColor &success) const;
};

// Generates a password on construction. clear() empties it but leaves the options alone, so
// regenerate() or a changed option draws the next one.
class KorvaPasswordGeneratorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int length READ length WRITE setLength NOTIFY optionsChanged)
    Q_PROPERTY(bool upper READ upper WRITE setUpper NOTIFY optionsChanged)
    Q_PROPERTY(bool lower READ lower WRITE setLower NOTIFY optionsChanged)
    Q_PROPERTY(bool digits READ digits WRITE setDigits NOTIFY optionsChanged)
    Q_PROPERTY(bool symbols READ symbols WRITE setSymbols NOTIFY optionsChanged)
    Q_PROPERTY(bool avoidAmbiguous READ avoidAmbiguous WRITE setAvoidAmbiguous NOTIFY optionsChanged)
    Q_PROPERTY(QString value READ value NOTIFY valueChanged)
    Q_PROPERTY(int score READ score NOTIFY valueChanged)
    Q_PROPERTY(QString strengthLabel READ strengthLabel NOTIFY valueChanged)

public:
    static constexpr int kMinLength = 8;
    static constexpr int kMaxLength = 64;

    explicit KorvaPasswordGeneratorState(QObject *parent = nullptr);
    ~KorvaPasswordGeneratorState() override;

    const PasswordOptions &options() const { return _options; }
    int length() const { return _options.length; }
    // The slider's value, taken as the nearest whole number within 8 to 64.
    void setLength(int length);
    // Halves round away from zero: 15.5 gives 16, 15.4 gives 15. Slider moves that round to the
    // current length keep the password.
    Q_INVOKABLE void setLengthFromSlider(double value);
    bool upper() const { return _options.upper; }
    // Copies the options with one member changed; _set ignores an equal set, so writing back the
    // same value draws no new password.
    void setUpper(bool on) { _set(_options.copyWith({.upper = on})); }
    bool lower() const { return _options.lower; }
    void setLower(bool on) { _set(_options.copyWith({.lower = on})); }
    bool digits() const { return _options.digits; }
    void setDigits(bool on) { _set(_options.copyWith({.digits = on})); }
    bool symbols() const { return _options.symbols; }
    void setSymbols(bool on) { _set(_options.copyWith({.symbols = on})); }
    bool avoidAmbiguous() const { return _options.avoidAmbiguous; }
    void setAvoidAmbiguous(bool on) { _set(_options.copyWith({.avoidAmbiguous = on})); }

    QString value() const { return _value; }
    int score() const;
    QString strengthLabel() const;

    Q_INVOKABLE void regenerate();
    // Forgets the shown password (the dialog closed).
    Q_INVOKABLE void clear();

signals:
    void optionsChanged();
    // Also announces score and strengthLabel, which are derived from the value.
    void valueChanged();

private:
    void _set(const PasswordOptions &options);
    // Wipes the old text before moving the new one in, because _value no longer leads to it
    // afterwards. Emits valueChanged even when the text is equal.
    void _replace(QString value);

    PasswordOptions _options;
    QString _value;
};

} // namespace korva::vault
