#pragma once

class FlvWalker;
class QIODevice;

// Walks the bytes a file already holds (a download continued from an earlier run), reading
// only what the walk looks at: headers and size fields, not tag data. Afterwards the walk
// stands at the file's end and the file's position is as it was. False when the file could
// not be read; the walk then gives no verdict and checks no join.
bool primeFlvWalker(FlvWalker &walker, QIODevice &file);
