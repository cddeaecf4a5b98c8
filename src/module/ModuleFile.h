#pragma once

#include <QString>

// Whether a shared object on disk can be handed to the dynamic loader without the loader
// touching bytes that are not there. The loader maps every segment the program headers name;
// a page of a mapping past the end of the file raises SIGBUS when it is read, which kills the
// process. A module cut short (an update or installation that ended early) must be refused
// before it is loaded.
enum class ModuleFileCheck {
    Whole,       // a native ELF shared object whose file holds every segment it names
    Missing,     // no such file, or it cannot be read
    NotLoadable, // not an ELF shared object for this machine
    CutShort,    // the header, the program header table or a segment reaches past the end
};

ModuleFileCheck checkModuleFile(const QString &path);
