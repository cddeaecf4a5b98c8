#include "app/AppStartup.h"
#include "app/RefusalBox.h"
#include "app/ScreenReaderTree.h"
#include "app/Unit_Main.h"
#include "banner/Banner.h"
#include "cli/CommandLineDownload.h"
#include "cli/DownloadProgram.h"
#include "startup/CommandLine.h"
#include "startup/RefusalPlace.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Read before there is an application, so --help and --version need no display.
    const CommandLine command = parseCommandLine(argumentsOf(argc, argv));
    // A download from the command line runs without a display, in the program that links no
    // GUI library; without that program, here, with no GUI application (so no platform
    // plug-in) and no web engine.
    if (command.outcome == CommandLineOutcome::Download) {
        const QString self = runningProgramFile();
        if (const QString helper = downloadProgramFor(self); !helper.isEmpty())
            execDownloadProgram(helper, self, argc, argv);
        return runCommandLineDownload(argc, argv, command, self);
    }
    if (command.outcome != CommandLineOutcome::Run) {
        const int status = finishCommandLine(command);
        if (command.outcome == CommandLineOutcome::Error && RefusalPlace::ofThisProcess().wantsBox())
            showRefusalBox(argc, argv, command.error);
        return status;
    }

    prepareWebEngineEnvironment();
    prepareScreenReaderTree();
    QApplication app(argc, argv);
    setUpApplication(app);
    TForm_Main window;
    window.takeStartAddress(command.address);
    window.show();
    window.activateWindow(); // the address box has the keyboard even without a window manager
    return app.exec();
}
