/*
 * Reads the ELF header, then the program header table it points to, then checks each segment's
 * range against the file size, stopping at the first failure.
 */
#include "module/ModuleFile.h"

#include <QFile>

#include <elf.h>

#include <cstring>
#include <type_traits>

namespace {

constexpr unsigned char kNativeClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
using Ehdr = std::conditional_t<sizeof(void *) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void *) == 8, Elf64_Phdr, Elf32_Phdr>;

constexpr unsigned char nativeData()
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    return ELFDATA2LSB;
#else
    return ELFDATA2MSB;
#endif
}

// end = offset + size without overflow, and within the file.
bool fits(quint64 offset, quint64 size, quint64 fileSize)
{
    // The first test keeps the subtraction from wrapping: in a file of 100 bytes, offset 90 with
    // size 20 fails because only 10 remain.
    return offset <= fileSize && size <= fileSize - offset;
}

} // namespace

ModuleFileCheck checkModuleFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ModuleFileCheck::Missing;
    const quint64 fileSize = quint64(file.size());

    const QByteArray head = file.read(qint64(sizeof(Ehdr)));
    // Checked before the length, so an empty file is NotLoadable, while one that ends after the
    // magic but inside the header is CutShort.
    if (!head.startsWith(QByteArray::fromRawData(ELFMAG, SELFMAG)))
        return ModuleFileCheck::NotLoadable;
    if (quint64(head.size()) < sizeof(Ehdr))
        return ModuleFileCheck::CutShort;
    Ehdr header;
    std::memcpy(&header, head.constData(), sizeof header);
    if (header.e_ident[EI_CLASS] != kNativeClass || header.e_ident[EI_DATA] != nativeData()
        || header.e_type != ET_DYN)
        return ModuleFileCheck::NotLoadable;
    // PN_XNUM means the real count is kept in a section header, which is not read here.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM)
        return ModuleFileCheck::NotLoadable;

    const quint64 tableSize = quint64(header.e_phnum) * sizeof(Phdr);
    if (!fits(header.e_phoff, tableSize, fileSize) || !file.seek(qint64(header.e_phoff)))
        return ModuleFileCheck::CutShort;
    const QByteArray table = file.read(qint64(tableSize));
    if (quint64(table.size()) != tableSize)
        return ModuleFileCheck::CutShort;

    for (quint16 i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        std::memcpy(&segment, table.constData() + i * sizeof(Phdr), sizeof(Phdr));
        if (segment.p_type == PT_NULL)
            continue;
        // p_filesz, not p_memsz: memory beyond the file's part, such as .bss, is zero-filled and
        // needs no bytes on disk.
        if (!fits(segment.p_offset, segment.p_filesz, fileSize))
            return ModuleFileCheck::CutShort;
    }
    return ModuleFileCheck::Whole;
}
