#pragma once

#include "download/FileAttributes.h"

#include <QByteArray>
#include <QMap>

// File attributes held in memory, for tests: a file system that keeps them, one that keeps
// none (supported = false), or one whose writes fail (failSets).
class MemoryAttributes final : public FileAttributes {
public:
    AttributeValue get(const char *name, int maxSize) const override
    {
        if (!supported)
            return {AttributeStatus::NotSupported, {}};
        const auto it = values.constFind(QByteArray(name));
        if (it == values.constEnd())
            return {AttributeStatus::Missing, {}};
        if (it->size() > maxSize)
            return {AttributeStatus::Failed, {}};
        return {AttributeStatus::Ok, *it};
    }
    AttributeStatus set(const char *name, const QByteArray &value) override
    {
        if (!supported)
            return AttributeStatus::NotSupported;
        if (failSets)
            return AttributeStatus::Failed;
        values.insert(QByteArray(name), value);
        return AttributeStatus::Ok;
    }
    AttributeStatus remove(const char *name) override
    {
        if (!supported)
            return AttributeStatus::NotSupported;
        values.remove(QByteArray(name));
        return AttributeStatus::Ok;
    }

    QMap<QByteArray, QByteArray> values;
    bool supported = true;
    bool failSets = false;
};
