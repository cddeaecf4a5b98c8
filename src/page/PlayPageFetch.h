#pragma once

#include "page/PageAnalysis.h"

#include <QString>

class HttpClient;

enum class PlayPageOutcome {
    Ok,
    FetchFailed,  // the page could not be fetched (no answer, an error status, a broken transfer)
    Disconnected, // the fetch was broken off from outside (a closed window, Ctrl+C)
    NoTitle,      // the page is no play page ("#1")
    NoStorage,    // the page names no video server ("#2")
};

struct PlayPage {
    PlayPageOutcome outcome = PlayPageOutcome::FetchFailed;
    PageInfo info; // Ok: the title and the video's and thumbnail's addresses
};

// Fetches the play page at address with the client as it is set up (proxy, time limits) and
// analyses it; the video's addresses are on the numbered server of serverHostTemplate.
PlayPage fetchPlayPage(HttpClient &http, const QString &address, const QString &serverHostTemplate);

// What the user is told when the start fails with outcome; empty for Ok.
QString playPageMessage(PlayPageOutcome outcome);

// The file name the save dialog proposes for a video of this title.
QString proposedFileName(const QString &title);
