/*
 * Passes a command line from one program to another within the same process. The sender locates
 * the helper and execs it with an option and its own path put before the user's arguments; the
 * receiver checks for that prefix and strips it.
 */
#include "cli/DownloadProgram.h"

#include "tavu_config.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <unistd.h>

namespace {

const QString kName = QStringLiteral("tavuvdl-download");
const QString kProgramOption = QStringLiteral("--program");

bool isProgram(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString runningProgramFile()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString downloadProgramFor(const QString &programFile)
{
    const QString beside = QFileInfo(programFile).absolutePath() + QLatin1Char('/') + kName;
    if (!programFile.isEmpty() && isProgram(beside))
        return beside;
    const QString installed = QStringLiteral(TAVU_HELPER_DIR "/") + kName;
    return isProgram(installed) ? installed : QString();
}

void execDownloadProgram(const QString &downloadProgram, const QString &programFile, int argc,
                         char *const argv[])
{
    QByteArray path = QFile::encodeName(downloadProgram);
    QByteArray option = kProgramOption.toUtf8();
    QByteArray program = QFile::encodeName(programFile);
    // These pointers lead into the byte arrays above, which must live until execv; the list also
    // has to end in a null.
    std::vector<char *> handed{path.data(), option.data(), program.data()};
    for (int i = 1; i < argc; ++i)
        handed.push_back(argv[i]);
    handed.push_back(nullptr);
    ::execv(handed.front(), handed.data());
}

HandedOver handedOverArguments(const QStringList &arguments)
{
    // The size is tested first, as at() needs a valid index. {helper, --program, /a/TavuVDL, -o,
    // x} yields /a/TavuVDL and {TavuVDL, -o, x}.
    if (arguments.size() < 3 || arguments.at(1) != kProgramOption || arguments.at(2).isEmpty())
        return {};
    return {true, arguments.at(2), QStringList{QStringLiteral("TavuVDL")} + arguments.mid(3)};
}
