#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

class QMimeData;

// An address handed over from outside the window: the command line, a drop, the clipboard.
// Such text is data; it becomes the address box's text only when it is one line of sane size.
enum class HandedOutcome {
    Ok,
    Empty,      // nothing but blanks and control characters
    TooLong,    // more than the address box holds
    NotOneLine, // a line break or another control character inside
    Several,    // a list of more than one entry
    LocalFile,  // a file of this machine, not an address
    NoText,     // a drop that carries neither a list of addresses nor text
};

struct HandedAddress {
    HandedOutcome outcome = HandedOutcome::Empty;
    QString address; // only when outcome is Ok
};

// What the address box holds at most (QLineEdit's own limit), so a longer text would be cut.
inline constexpr qsizetype kMaxAddressLength = 32767;

// Bytes from outside (a command-line argument) as UTF-8 text. When they are not UTF-8 the text
// holds a NUL where they were (an argument never holds one itself), so that it is refused as a
// control character is (handedAddress) rather than taken with U+FFFD in their place.
QString textFromBytes(QByteArrayView bytes);

// Blanks and control characters (codes up to 32) go from both ends, as at the start action;
// what is left must be short enough and hold no control character or line break.
HandedAddress handedAddress(QStringView text);

// A text/uri-list (RFC 2483): comments and blank lines skipped, exactly one entry wanted.
HandedAddress addressFromUriList(QByteArrayView list);

// A drop: its text/uri-list when it has one, else its text/plain.
HandedAddress addressFromDrop(const QMimeData &data);
