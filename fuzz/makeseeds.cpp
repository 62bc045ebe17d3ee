// Builds the seeds of the image fuzz targets from the photos in samples/: small re-encodings in each
// format the engine reads, so that every seed fits the targets' -max_len.
// The face service's seeds that carry a photo are written here too, the photo in base64.
//   dvz_fuzz_seeds SAMPLES_DIR OUT_DIR      (writes OUT_DIR/imagedecode, detect and faceservice)

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
cv::Mat Scaled(const cv::Mat& img, int iWidth)
{
    cv::Mat out;
    cv::resize(img, out, cv::Size(iWidth, std::max(1, img.rows * iWidth / img.cols)), 0, 0, cv::INTER_AREA);
    return out;
}

std::string Base64(const std::vector<uchar>& data)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (i + 1 < data.size() ? unsigned(data[i + 1]) << 8 : 0)
            | (i + 2 < data.size() ? unsigned(data[i + 2]) : 0);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}

bool Write(const std::string& path, const cv::Mat& img, const std::vector<int>& params = {})
{
    if (cv::imwrite(path, img, params))
        return true;
    std::fprintf(stderr, "dvz_fuzz_seeds: cannot write %s\n", path.c_str());
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dvz_fuzz_seeds SAMPLES_DIR OUT_DIR\n");
        return 2;
    }
    const std::string samples = argv[1], out = argv[2];
    const std::string decodeDir = out + "/imagedecode", detectDir = out + "/detect", serviceDir = out + "/faceservice";
    for (const std::string& d : {out, decodeDir, detectDir, serviceDir})
        mkdir(d.c_str(), 0755);

    bool bOk = true;
    int n = 0;
    for (const char* name : {"exam_640x480_two_faces", "face_hopper", "face_astronaut", "noface_coffee"}) {
        const cv::Mat img = cv::imread(samples + "/" + name + ".jpg", cv::IMREAD_COLOR);
        if (img.empty()) {
            std::fprintf(stderr, "dvz_fuzz_seeds: cannot read %s/%s.jpg\n", samples.c_str(), name);
            return 1;
        }
        const std::string stem = std::to_string(n++) + "-" + name;
        // The container walk: every format and variant, tiny.
        cv::Mat grey;
        cv::cvtColor(Scaled(img, 24), grey, cv::COLOR_BGR2GRAY);
        bOk &= Write(decodeDir + "/" + stem + ".jpg", Scaled(img, 48), {cv::IMWRITE_JPEG_QUALITY, 60});
        bOk &= Write(decodeDir + "/" + stem + "-progressive.jpg", Scaled(img, 40),
                     {cv::IMWRITE_JPEG_QUALITY, 60, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
        bOk &= Write(decodeDir + "/" + stem + ".png", Scaled(img, 24));
        bOk &= Write(decodeDir + "/" + stem + "-grey.png", grey);
        bOk &= Write(decodeDir + "/" + stem + ".bmp", Scaled(img, 16));
        // Detection: small enough for a quick run, large enough to hold a face.
        bOk &= Write(detectDir + "/" + stem + ".jpg", Scaled(img, 112), {cv::IMWRITE_JPEG_QUALITY, 70});
        bOk &= Write(detectDir + "/" + stem + ".png", Scaled(img, 48));
    }

    // Requests of the face service with a small face photo; "@store@" is the folder store's file URL.
    const cv::Mat face = cv::imread(samples + "/face_hopper.jpg", cv::IMREAD_COLOR);
    std::vector<uchar> jpeg;
    if (face.empty() || !cv::imencode(".jpg", Scaled(face, 48), jpeg, {cv::IMWRITE_JPEG_QUALITY, 60})) {
        std::fprintf(stderr, "dvz_fuzz_seeds: cannot encode the face photo\n");
        return 1;
    }
    const std::string b64 = Base64(jpeg), stored = "@store@/fuzz-bucket/photo.jpg";
    bOk &= WriteText(serviceDir + "/baidu-match.txt", "baidu match\n--\n[{\"image\":\"" + b64
                     + "\",\"image_type\":\"BASE64\"},{\"image\":\"" + stored + "\",\"image_type\":\"URL\"}]");
    bOk &= WriteText(serviceDir + "/baidu-verify.txt", "baidu verify\n--\n[{\"image\":\"" + b64
                     + "\",\"image_type\":\"BASE64\",\"face_field\":\"quality\"}]");
    bOk &= WriteText(serviceDir + "/tencent-compare.txt", "tencent CompareFace 2020-03-03\n--\n{\"ImageA\":\"" + b64
                     + "\",\"UrlB\":\"" + stored + "\"}");
    bOk &= WriteText(serviceDir + "/tencent-live.txt", "tencent DetectLiveFace 2018-03-01\n--\n{\"Image\":\"" + b64 + "\"}");
    return bOk ? 0 : 1;
}
