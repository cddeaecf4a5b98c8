#pragma once

// The exit statuses of a download from the command line (-o), as --help and the manual page
// document them. When several addresses end differently, the first of interrupted, failed,
// damaged is the program's status.
enum class ExitStatus {
    Complete = 0,      // every video is complete
    Failed = 1,        // a video could not be downloaded
    Usage = 2,         // the command line is wrong; nothing was downloaded
    Damaged = 3,       // complete, but the video is damaged or not a video at all
    Interrupted = 130, // stopped by Ctrl+C or SIGTERM; what was saved is continued next time
};
