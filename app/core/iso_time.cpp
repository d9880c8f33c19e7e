/*
 * Converts between points in time, kept as a signed count of microseconds since 1970 in UTC, and
 * ISO 8601 text or QDateTime. Formatting goes through a QDateTime, which holds only milliseconds,
 * and appends the remaining three digits itself. Parsing first tries a strict fixed-position
 * reader that does its own calendar arithmetic, and falls back to a regular expression with Qt's
 * date types. The functions keep no state between calls apart from that compiled expression.
 */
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
    // Division truncates toward zero, so times before 1970 need the step down to round to the
    // earlier millisecond: -1 gives 0, then -1.
    qint64 ms = micros / 1000;
    if (micros % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString format(Micros micros)
{
    // Matches the rounding down in toDateTime: for -1 the rest becomes 999, giving
    // 1969-12-31T23:59:59.999999Z.
    qint64 rest = micros % 1000;
    if (rest < 0)
        rest += 1000;
    const QDateTime dt = toDateTime(micros);
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (rest != 0)
        text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (year >= 1).
qint64 daysFromCivil(int year, int month, int day)
{
    // Counting years from March puts the leap day last, so month lengths follow one formula.
    // 1970-01-01 becomes year 1969, day 306.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // A 400-year era has 146097 days; for 1970-01-01, 4 * 146097 + 135080 - 719468 is 0.
    return qint64(era) * 146097 + dayOfEra - 719468;
}

bool validDate(int year, int month, int day)
{
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes the table below.
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The form the stores write, "YYYY-MM-DDTHH:MM:SS[.fff[fff]]Z", read without the general
// pattern: the big stores hold two of these per record. Nullopt hands anything else over.
std::optional<Micros> parseWritten(const QString &text)
{
    const qsizetype size = text.size();
    // No fraction, three digits or six; checking the length first keeps every fixed index below
    // within the text.
    if (size != 20 && size != 24 && size != 27)
        return std::nullopt;
    const QChar *c = text.constData();
    const auto digits = [c](int from, int count, int &out) {
        out = 0;
        for (int i = from; i < from + count; ++i) {
            const char16_t u = c[i].unicode();
            if (u < u'0' || u > u'9')
                return false;
            out = out * 10 + (u - u'0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, fraction = 0;
    if (c[4] != u'-' || c[7] != u'-' || c[10] != u'T' || c[13] != u':' || c[16] != u':' || c[size - 1] != u'Z')
        return std::nullopt;
    if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
        !digits(14, 2, minute) || !digits(17, 2, second))
        return std::nullopt;
    if (size > 20) {
        const int count = int(size) - 21;
        if (c[19] != u'.' || !digits(20, count, fraction))
            return std::nullopt;
        if (count == 3)
            fraction *= 1000;
    }
    if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const qint64 seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The fraction counts forward even before 1970: 23:59:59.999999 on 1969-12-31 is -1000000 +
    // 999999 = -1.
    return seconds * 1000000 + fraction;
}

} // namespace

std::optional<Micros> parse(const QString &text)
{
    if (const auto written = parseWritten(text))
        return written;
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
        // The seventh digit decides the rounding; later ones are ignored.
        const bool roundUp = fraction.size() > 6 && fraction.at(6) >= QLatin1Char('5');
        fraction = fraction.left(6).leftJustified(6, QLatin1Char('0'));
        // May reach 1000000, as for .9999995; the final addition then carries it into the next
        // second.
        fractionMicros = fraction.toLongLong() + (roundUp ? 1 : 0);
    }
    const QTime time(hour, minute, second);
    const QString zone = m.captured(8);
    QDateTime dt;
    if (zone.isEmpty()) {
        // Text without a zone is read in the machine's local time, so its result depends on where
        // it runs.
        dt = QDateTime(date, time, Qt::LocalTime);
    } else if (zone == QLatin1String("Z") || zone == QLatin1String("z")) {
        dt = QDateTime(date, time, Qt::UTC);
    } else {
        const int sign = zone.at(0) == QLatin1Char('-') ? -1 : 1;
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int offH = digits.left(2).toInt();
        const int offM = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        // The offset is subtracted to get UTC: 12:00+02:00 becomes 10:00.
        dt = QDateTime(date, time, Qt::UTC).addSecs(-sign * (offH * 3600 + offM * 60));
    }
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch() * 1000 + fractionMicros;
}

} // namespace korva::isotime
