/*
 * Rates texts for the strength displays and keeps the generator's password in step with its
 * options. Each rating first runs the text through estimateStrength, then reads a score or label
 * from the result. Option changes pass through _set, and each new password through _replace.
 */
#include "app/features/vault/password_generator.h"

#include "app/core/crypto.h"

#include <QtMath>

#include <algorithm>

namespace korva::vault {

QColor strengthColor(int score, const QColor &danger, const QColor &success)
{
    if (score <= 1)
        return danger;
    if (score == 2)
        return QColor(0xD9, 0x82, 0x2B);
    if (score == 3)
        return QColor(0xC9, 0xA2, 0x27);
    return success;
}

int KorvaStrength::score(const QString &text) const
{
    return strengthScore(estimateStrength(text));
}

QString KorvaStrength::label(const QString &text) const
{
    return strengthLabel(estimateStrength(text));
}

QColor KorvaStrength::color(int score, const QColor &danger, const QColor &success) const
{
    return strengthColor(score, danger, success);
}

KorvaPasswordGeneratorState::KorvaPasswordGeneratorState(QObject *parent) : QObject(parent)
{
    _replace(generatePassword(_options));
}

KorvaPasswordGeneratorState::~KorvaPasswordGeneratorState()
{
    crypto::cleanse(_value);
}

void KorvaPasswordGeneratorState::setLength(int length)
{
    // Clamped before _set compares: at 64, a request for 70 is no change and keeps the current
    // password.
    _set(_options.copyWith({.length = std::clamp(length, kMinLength, kMaxLength)}));
}

void KorvaPasswordGeneratorState::setLengthFromSlider(double value)
{
    setLength(static_cast<int>(std::lround(value)));
}

int KorvaPasswordGeneratorState::score() const
{
    return strengthScore(estimateStrength(_value));
}

QString KorvaPasswordGeneratorState::strengthLabel() const
{
    // Qualified because the member of the same name hides the free function here.
    return vault::strengthLabel(estimateStrength(_value));
}

void KorvaPasswordGeneratorState::regenerate()
{
    _replace(generatePassword(_options));
}

void KorvaPasswordGeneratorState::clear()
{
    _replace(QString());
}

void KorvaPasswordGeneratorState::_set(const PasswordOptions &options)
{
    if (options == _options)
        return;
    _options = options;
    // Sent before the password is replaced, so a directly connected handler that reads the value
    // now still gets the old one.
    emit optionsChanged();
    _replace(generatePassword(_options));
}

void KorvaPasswordGeneratorState::_replace(QString value)
{
    crypto::cleanse(_value);
    _value = std::move(value);
    emit valueChanged();
}

} // namespace korva::vault
