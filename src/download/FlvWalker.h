#pragma once

#include <QtGlobal>

// What the walk says about a finished file.
enum class FlvVerdict {
    Verified, // an FLV whose chain of tags ends exactly at the end of the file
    NotFlv,   // other binary content (or nothing, or bytes the walk did not see): no verdict
    WebPage,  // the file begins with text (an HTML or plain-text page) instead of a video
    Broken,   // an FLV whose chain breaks or ends short; whole up to wholeUpTo
};

struct FlvCheck {
    FlvVerdict verdict = FlvVerdict::NotFlv;
    qint64 wholeUpTo = 0; // Broken: the end of the last whole tag (with its size field); 0 if none
};

// Walks the structure of an FLV file in the blocks in which it is written, without a second
// look at the file: a 9-byte header (the signature "FLV" and the offset of the first tag),
// then tags, each an 11-byte header (type, 24-bit data size, timestamp, stream id), its data
// and the 4-byte size of the tag before. Data bytes are skipped by arithmetic, so a block
// costs a few comparisons per tag boundary it holds, not per byte.
//
// A tag is sound when its type is audio, video or script data (the filter bit allowed) and
// its stream id is 0. A size of the tag before that disagrees is only noted: some muxers
// write it wrong, and players play such files. The first unsound tag breaks the chain.
// Whether a tag's size fits shows at the end: a tag that runs past the end of the file is
// where the chain ends short. Joins do not judge sizes, so that a copy truncated on the
// server is never taken for another file.
//
// Joins: when a request continues the file, markJoin() says so. If the chain was a sound FLV
// up to there, the first tag headers completed after the join must be sound too; a broken one
// means the bytes since the join belong to another file, and joinFailed() tells so.
class FlvWalker final {
public:
    // Tag headers that must be sound after a join before it counts as sound. One random header
    // passes the type and stream id tests only rarely; a second makes a wrong join with a
    // matching first tag boundary practically impossible, and costs no more than waiting for
    // the next tag. A judgement left open by an interruption carries on into the next pass.
    static constexpr int kJoinTags = 2;
    // Leading bytes looked at to tell a text page from binary content.
    static constexpr qint64 kSniffBytes = 512;

    void feed(const char *data, qint64 size);

    // Bytes from position() on that the walk will not look at (inside tag data), and a way to
    // pass over them unread when the walk is primed from a file.
    qint64 skippable() const;
    void skip(qint64 size);

    // The bytes already walked are not those of the file (a read failed): no verdict, no joins.
    void abandon();

    // A new request continues the file at position().
    void markJoin();
    bool joinFailed() const { return m_joinFailed; }
    // Where the earliest join not yet vouched for by sound tags began; -1 if none is open.
    qint64 joinOffset() const { return m_joinAt; }

    qint64 position() const { return m_pos; }
    // Sizes of the tag before that disagreed with it.
    int sizeNotes() const { return m_sizeNotes; }

    // The verdict on a file of fileSize bytes whose every byte this walk has seen.
    FlvCheck verdict(qint64 fileSize) const;

private:
    enum class Stage : quint8 {
        Header,  // collecting the 9 header bytes
        Skip,    // passing over bytes not looked at (the header's rest, tag data)
        Link,    // collecting a previous-tag size and the next tag header (4 + 11 bytes)
        Stopped, // not an FLV, broken, or abandoned: nothing more to walk
    };

    void sniff(const char *data, qint64 size);
    void takeHeader();
    void takeSize();
    void takeTagHeader();
    void breakChain();

    qint64 m_pos = 0;     // bytes walked
    qint64 m_skipEnd = 0; // Skip: where it ends
    qint64 m_textRun = 0; // leading bytes that look like text, up to kSniffBytes
    qint64 m_wholeUpTo = 0;
    qint64 m_joinAt = -1;
    quint32 m_lastTagSize = 0; // 11 + data size of the tag before; 0 before the first tag
    int m_tags = 0;            // whole tags (with their size field) walked
    int m_sizeNotes = 0;
    int m_joinTagsLeft = 0;
    int m_have = 0; // bytes collected in m_buf
    unsigned char m_buf[15] = {};
    Stage m_stage = Stage::Header;
    bool m_signature = false; // "FLV" seen at the start
    bool m_broken = false;
    bool m_abandoned = false;
    bool m_joinFailed = false;
};
