#include "banner/BannerLoader.h"

#include "banner/Banner.h"
#include "banner/BannerBrowser.h"
#include "module/ModuleFile.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QList>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <utility>

namespace {

struct Waiting {
    QPointer<QWidget> parent;
    std::function<void(BannerBrowser *)> ready;
};

// One load per process. Loading maps and relocates the engine's libraries (a few hundred
// milliseconds), which is done off the GUI thread so that the window keeps answering.
struct ModuleLoad {
    QThread *thread = nullptr;
    BannerFactory factory = nullptr; // written by the thread before it finishes
    bool done = false;
    QList<Waiting> waiting;
};

ModuleLoad &load()
{
    static ModuleLoad state;
    return state;
}

BannerFactory resolveModule()
{
    const QString name = QStringLiteral("tavubanner.so");
    for (const QString &dir :
         {QCoreApplication::applicationDirPath(), QStringLiteral(TAVU_BANNER_MODULE_DIR)}) {
        const QString path = dir + QLatin1Char('/') + name;
        // A module cut short would kill the process inside the loader (SIGBUS on a page past
        // the file's end); it counts as missing instead.
        if (checkModuleFile(path) != ModuleFileCheck::Whole)
            continue;
        QLibrary module(path);
        module.setLoadHints(QLibrary::PreventUnloadHint); // the engine stays for the process's life
        if (auto factory = reinterpret_cast<BannerFactory>(module.resolve(kBannerFactoryName)))
            return factory;
    }
    return nullptr;
}

void create(const Waiting &w)
{
    if (w.parent)
        w.ready(load().factory ? load().factory(w.parent) : nullptr);
}

void waitForLoad()
{
    // The application is going away: a load still running is finished, not cut off.
    if (QThread *thread = std::exchange(load().thread, nullptr)) {
        thread->wait();
        delete thread;
    }
}

} // namespace

void loadBannerBrowser(QWidget *parent, std::function<void(BannerBrowser *)> ready)
{
    ModuleLoad &state = load();
    if (state.done) {
        create({parent, std::move(ready)});
        return;
    }
    state.waiting.append({parent, std::move(ready)});
    if (state.thread)
        return;
    shareGlContextWithEngine();
    state.thread = QThread::create([] { load().factory = resolveModule(); });
    QObject::connect(state.thread, &QThread::finished, QCoreApplication::instance(), [] {
        load().done = true;
        for (const Waiting &w : std::exchange(load().waiting, {}))
            create(w);
    });
    qAddPostRoutine(waitForLoad);
    state.thread->start();
}
