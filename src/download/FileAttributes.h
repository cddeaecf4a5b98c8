#pragma once

#include <QByteArray>

#include <optional>

// What an attribute operation found.
enum class AttributeStatus {
    Ok,
    Missing,      // the file has no attribute of that name
    NotSupported, // the file system keeps no user attributes
    Failed,       // anything else: too large, no permission, an I/O error
};

struct AttributeValue {
    AttributeStatus status = AttributeStatus::Missing;
    QByteArray value; // only with Ok
};

// Named user attributes of one open file. Tests stand in for the file system here.
class FileAttributes {
public:
    virtual ~FileAttributes() = default;
    // Values larger than maxSize are not read: Failed.
    virtual AttributeValue get(const char *name, int maxSize) const = 0;
    virtual AttributeStatus set(const char *name, const QByteArray &value) = 0;
    // Missing counts as done.
    virtual AttributeStatus remove(const char *name) = 0;
};

// Extended attributes of an open file descriptor (fgetxattr and its kin). The descriptor
// stays the caller's.
class FdFileAttributes final : public FileAttributes {
public:
    explicit FdFileAttributes(int fd) : m_fd(fd) {}

    AttributeValue get(const char *name, int maxSize) const override;
    AttributeStatus set(const char *name, const QByteArray &value) override;
    AttributeStatus remove(const char *name) override;

private:
    int m_fd;
};
