#include "fcannotate.h"

#include "vqfaceengine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

bool FcLooksLikeImage(const QString& strPath)
{
    QFile f(strPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(12);
    return head.startsWith("\xFF\xD8\xFF")                          // JPEG
           || head.startsWith("\x89PNG\r\n\x1A\n")                 // PNG
           || head.startsWith("BM");                              // BMP: the formats the face engine reads
}

namespace
{
void Label(cv::Mat& img, const std::string& text, cv::Point at, double scale, const cv::Scalar& colour)
{
    int base = 0;
    const int thick = std::max(1, int(scale * 2));
    const cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thick, &base);
    at.x = std::clamp(at.x, 0, std::max(0, img.cols - sz.width));
    at.y = std::clamp(at.y, sz.height + 2, std::max(sz.height + 2, img.rows - base));
    cv::rectangle(img, cv::Point(at.x, at.y - sz.height - 2), cv::Point(at.x + sz.width, at.y + base),
                  cv::Scalar(0, 0, 0), cv::FILLED);
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thick, cv::LINE_AA);
}

std::string Num(double v, int prec)
{
    return v < 0 ? std::string("-") : QString::number(v, 'f', prec).toStdString();
}
} // namespace

bool FcAnnotate(const QString& strPhoto, const QString& strOut, QJsonObject& jsonFaces, QString& strError)
{
    VQFaceAnalysis a;
    if (!VQ_AnalyseImageFile(strPhoto, a, false)) {
        strError = QStringLiteral("cannot analyse %1: %2").arg(strPhoto, a.error.isEmpty() ? QStringLiteral("engine failed") : a.error);
        return false;
    }
    cv::Mat img = cv::imread(QFile::encodeName(strPhoto).toStdString(), cv::IMREAD_COLOR);
    if (img.empty()) {
        strError = QStringLiteral("cannot read the image %1").arg(strPhoto);
        return false;
    }
    const double scale = std::max(0.4, std::min(img.cols, img.rows) / 900.0);
    const int thick = std::max(2, int(scale * 3));
    QJsonArray boxes;
    for (int i = 0; i < a.faces.size(); ++i) {
        const VQFaceBox& b = a.faces.at(i);
        const cv::Scalar colour = i == 0 ? cv::Scalar(60, 220, 60) : cv::Scalar(40, 170, 255);
        cv::rectangle(img, cv::Rect(cvRound(b.x), cvRound(b.y), cvRound(b.w), cvRound(b.h)), colour, thick);
        Label(img, Num(b.confidence, 2), cv::Point(cvRound(b.x), cvRound(b.y) - thick), scale, colour);
        boxes.append(QJsonObject{{QStringLiteral("x"), b.x}, {QStringLiteral("y"), b.y}, {QStringLiteral("w"), b.w},
                                 {QStringLiteral("h"), b.h}, {QStringLiteral("confidence"), b.confidence}});
    }
    const std::string band = "faces " + std::to_string(a.faces.size()) + "  quality " + Num(a.quality, 0) + "  sharpness "
                             + Num(a.sharpness, 0) + "  exposure " + Num(a.exposure, 0);
    Label(img, band, cv::Point(4, 0), scale * 0.9, cv::Scalar(255, 255, 255));

    const std::string out = QFile::encodeName(strOut).toStdString();
    bool ok = false;
    try {
        ok = cv::imwrite(out, img);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) {
        strError = QStringLiteral("cannot write %1").arg(strOut);
        return false;
    }
    jsonFaces.insert(QStringLiteral("faces"), boxes);
    jsonFaces.insert(QStringLiteral("quality"), a.quality);
    jsonFaces.insert(QStringLiteral("sharpness"), a.sharpness);
    jsonFaces.insert(QStringLiteral("exposure"), a.exposure);
    return true;
}
