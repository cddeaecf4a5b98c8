#pragma once

#include <QByteArray>

// Play pages as the page analysis reads them: the title is the line after the marked <h2>,
// and the storage location is the thumbnail address in the selector's changeThumbnail call.
// The pieces are separate so that a test can leave one out or break it.

// The title block: "<h2><!--  --><b>label</b>", the title line, "</h2>".
QByteArray playPageTitle(const QByteArray &titleLine, const QByteArray &label = "x");

// The selector whose change handler names the thumbnail; options go inside it as they are.
QByteArray playPageSelector(const QByteArray &thumbAddress, const QByteArray &options = {});

// A whole page around body; head, when given, goes inside <head>.
QByteArray htmlPage(const QByteArray &body, const QByteArray &head = {});

// The smallest complete play page: a title block and a selector.
QByteArray playPageOf(const QByteArray &titleLine, const QByteArray &thumbAddress,
                      const QByteArray &label = "x");
