// tavuvdl-download: the download from TavuVDL's command line (-o), handed over by TavuVDL
// itself. It links no GUI library, so that a download maps nothing a display would need.
#include "cli/CommandLineDownload.h"
#include "cli/DownloadProgram.h"
#include "startup/CommandLine.h"
#include "startup/ExitStatus.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    const HandedOver handed = handedOverArguments(argumentsOf(argc, argv));
    if (!handed.ok) {
        std::fputs("tavuvdl-download: 请使用 TavuVDL -o 路径 播放页面地址...\n", stderr);
        return int(ExitStatus::Usage);
    }
    const CommandLine command = parseCommandLine(handed.arguments);
    if (command.outcome != CommandLineOutcome::Download)
        return finishCommandLine(command);
    return runCommandLineDownload(argc, argv, command, handed.programFile);
}
