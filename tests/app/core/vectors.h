/*
 * Loads JSON vector files for tests and reads their hex fields; a file that does not open or parse
 * stops the run with qFatal.
 */
#pragma once

#include "app/core/json.h"

#include <QFile>
#include <QTest>

// Published vector files kept under tests/data/vectors.
inline korva::json::Json loadVectors(const char *relative)
{
    QFile file(QStringLiteral(KORVA_TESTDATA_DIR "/vectors/") + QString::fromLatin1(relative));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing vector file %s", relative);
    auto parsed = korva::json::parse(file.readAll());
    if (!parsed)
        qFatal("unreadable vector file %s", relative);
    return *parsed;
}

inline QByteArray hexField(const korva::json::Json &object, const char *key)
{
    // A missing key gives an empty array, the same as an empty field.
    return QByteArray::fromHex(QByteArray::fromStdString(object.value(key, std::string())));
}
