/*
 * Maps each retry reason to a fixed text; nothing is kept between calls.
 */
#include "download/TransferProblemText.h"

QString transferProblemText(TransferProblem problem)
{
    switch (problem) {
    case TransferProblem::DiskFull:
        return QStringLiteral("磁盘已满，等待空闲空间……");
    case TransferProblem::WriteFailed:
        return QStringLiteral("写入文件失败，重新尝试……");
    case TransferProblem::UnusableAnswers:
        return QStringLiteral("服务器的应答无法用于续传，重新尝试……");
    case TransferProblem::None:
        break;
    }
    // Reached for None, and for a value that matches no enumerator.
    return {};
}
