#include "app/core/iso_time.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>

namespace korva::isotime {

Micros nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

Micros fromDateTime(const QDateTime &dt)
{
    return dt.toMSecsSinceEpoch() * 1000;
}

QDateTime toDateTime(Micros micros)
{
    qint64 ms = micros / 1000;
    if (micros % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString format(Micros micros)
{
    qint64 rest = micros % 1000;
    if (rest < 0)
        rest += 1000;
    const QDateTime dt = toDateTime(micros);
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (rest != 0)
        text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

std::optional<Micros> parse(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-(\d\d)-(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?\s*(Z|z|[+-]\d\d(?::?\d\d)?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Fraction rounded to microseconds.
    qint64 fractionMicros = 0;
    QString fraction = m.captured(7);
    if (!fraction.isEmpty()) {
        const bool roundUp = fraction.size() > 6 && fraction.at(6) >= QLatin1Char('5');
        fraction = fraction.left(6).leftJustified(6, QLatin1Char('0'));
        fractionMicros = fraction.toLongLong() + (roundUp ? 1 : 0);
    }
    const QTime time(hour, minute, second);
    const QString zone = m.captured(8);
    QDateTime dt;
    if (zone.isEmpty()) {
        dt = QDateTime(date, time, Qt::LocalTime);
    } else if (zone == QLatin1String("Z") || zone == QLatin1String("z")) {
        dt = QDateTime(date, time, Qt::UTC);
    } else {
        const int sign = zone.at(0) == QLatin1Char('-') ? -1 : 1;
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int offH = digits.left(2).toInt();
        const int offM = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        dt = QDateTime(date, time, Qt::UTC).addSecs(-sign * (offH * 3600 + offM * 60));
    }
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch() * 1000 + fractionMicros;
}

} // namespace korva::isotime
