#include "fcannotate.h"

#include "imageencode_p.h"
#include "vqfaceengine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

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

QString FcImageProblem(const QString& strPath)
{
    if (!FcLooksLikeImage(strPath))
        return QStringLiteral("not a JPEG, PNG or BMP image");
    // The container is walked as the engine walks it before decoding (mapped, not read).
    QFile f(strPath);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read it");
    const qint64 size = f.size();
    uchar* p = size > 0 && size < (qint64(1) << 31) ? f.map(0, size) : nullptr;
    const QByteArray bytes = p ? QByteArray::fromRawData(reinterpret_cast<const char*>(p), int(size)) : f.readAll();
    VQImage::Header h;
    if (!VQImage::ReadHeader(bytes, h))
        return QStringLiteral("not a JPEG, PNG or BMP image");
    const char* kind = h.format == VQImage::Format::Jpeg ? "JPEG" : h.format == VQImage::Format::Png ? "PNG" : "BMP";
    if (h.excess.isEmpty() && (h.width <= 0 || h.height <= 0))
        return QStringLiteral("%1 without a valid size").arg(QLatin1String(kind));
    if (h.excess.isEmpty() && !h.complete)
        return QStringLiteral("truncated %1 file (it ends before the image does)").arg(QLatin1String(kind));
    return QString();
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

// The photo decoded in colour, upright, by the engine's own decoder (the same pixels the engine
// measured); only called once the engine has checked the file's kind and size.
bool ReadColour(const QString& strPhoto, cv::Mat& img, QString& strError)
{
    QFile f(strPhoto);
    QString why;
    if (!f.open(QIODevice::ReadOnly)) {
        why = f.errorString();
    } else {
        const QByteArray bytes = f.readAll();
        // Whole, as drawn on: the engine has taken the photo's declared size ([imgprocess] maxPixels),
        // and a photo that large needs more than the engine's per-decode share (it decodes reduced).
        if (VQImage::Decode(bytes, VQImage::kMaxSide * VQImage::kMaxSide, img, why, 0, nullptr, qint64(1) << 30, 0))
            return true;
    }
    strError = QStringLiteral("cannot read the image %1: %2").arg(strPhoto, why);
    return false;
}
} // namespace

namespace
{
const cv::Scalar kDescribed(60, 220, 60);  // green (BGR): the face the band describes
const cv::Scalar kOther(40, 170, 255);     // orange: every other face

// The photo with its findings drawn on it, and what was drawn.
bool Render(const QString& strPhoto, cv::Mat& img, QJsonObject& jsonFaces, QString& strError)
{
    VQFaceAnalysis a;
    if (!VQ_AnalyseImageFile(strPhoto, a, false)) {
        strError = QStringLiteral("cannot analyse %1: %2").arg(strPhoto, a.error.isEmpty() ? QStringLiteral("engine failed") : a.error);
        return false;
    }
    // The engine has checked the file's kind and declared size; only then is it decoded here.
    if (!ReadColour(strPhoto, img, strError))
        return false;
    // The band's measures are those of the largest face (by box area), as the engine defines them.
    int described = -1;
    for (int i = 0; i < a.faces.size(); ++i)
        if (described < 0 || a.faces.at(i).w * a.faces.at(i).h > a.faces.at(described).w * a.faces.at(described).h)
            described = i;
    const double scale = std::max(0.4, std::min(img.cols, img.rows) / 900.0);
    const int thick = std::max(2, int(scale * 3));
    QJsonArray boxes;
    for (int i = 0; i < a.faces.size(); ++i) {
        const VQFaceBox& b = a.faces.at(i);
        const cv::Scalar colour = i == described ? kDescribed : kOther;
        cv::rectangle(img, cv::Rect(cvRound(b.x), cvRound(b.y), cvRound(b.w), cvRound(b.h)), colour, i == described ? thick + 1 : thick);
        Label(img, Num(b.confidence, 2), cv::Point(cvRound(b.x), cvRound(b.y) - thick), scale, colour);
        boxes.append(QJsonObject{{QStringLiteral("x"), b.x}, {QStringLiteral("y"), b.y}, {QStringLiteral("w"), b.w},
                                 {QStringLiteral("h"), b.h}, {QStringLiteral("confidence"), b.confidence},
                                 {QStringLiteral("described"), i == described}});
    }
    const std::string band = "faces " + std::to_string(a.faces.size()) + "  quality " + Num(a.quality, 0) + "  sharpness "
                             + Num(a.sharpness, 0) + "  exposure " + Num(a.exposure, 0)
                             + (a.faces.size() > 1 ? "  (green face)" : "");
    Label(img, band, cv::Point(4, 0), scale * 0.9, cv::Scalar(255, 255, 255));
    // The legend, at the foot: what the colours and numbers are.
    const int line = int(32 * scale) + 4;
    Label(img, "green: the face the top line describes (the largest)", cv::Point(4, img.rows - 2 * line - 4), scale * 0.7, kDescribed);
    Label(img, "orange: other faces   numbers: detector confidence", cv::Point(4, img.rows - line - 4), scale * 0.7, kOther);
    jsonFaces.insert(QStringLiteral("faces"), boxes);
    jsonFaces.insert(QStringLiteral("described"), described);
    jsonFaces.insert(QStringLiteral("quality"), a.quality);
    jsonFaces.insert(QStringLiteral("sharpness"), a.sharpness);
    jsonFaces.insert(QStringLiteral("exposure"), a.exposure);
    return true;
}
} // namespace

bool FcAnnotate(const QString& strPhoto, const QString& strOut, QJsonObject& jsonFaces, QString& strError)
{
    cv::Mat img;
    QJsonObject drawn;
    if (!Render(strPhoto, img, drawn, strError))
        return false;
    if (!VQImage::WriteFile(img, strOut, strError))
        return false;
    jsonFaces = drawn;
    return true;
}

bool FcPhotoJpeg(const QString& strPhoto, bool bAnnotate, int iMaxSide, QByteArray& jpeg, QString& strError)
{
    cv::Mat img;
    QJsonObject drawn;
    if (bAnnotate) {
        if (!Render(strPhoto, img, drawn, strError))
            return false;
    } else {
        VQFaceAnalysis a;
        if (!VQ_AnalyseImageFile(strPhoto, a, false) && a.width <= 0) {
            // Only a photo the engine could decode is decoded here (its kind and size are checked).
            if (!a.error.contains(QLatin1String("model"))) {
                strError = a.error;
                return false;
            }
        }
        if (!ReadColour(strPhoto, img, strError))
            return false;
    }
    const double f = double(iMaxSide) / std::max(img.cols, img.rows);
    if (f < 1.0)
        cv::resize(img, img, cv::Size(), f, f, cv::INTER_AREA);
    QString why;
    if (!VQImage::Encode(img, VQImage::Format::Jpeg, jpeg, why, 85)) {
        strError = QStringLiteral("cannot encode %1: %2").arg(strPhoto, why);
        return false;
    }
    return true;
}
