// Builds samples/ from the original photos (see samples/SOURCES.md for where each comes from):
//   dvz_make_samples <folder with the originals> <samples folder>
// The originals folder holds astronaut.png, chelsea.png, camera.png, coffee.png (scikit-image),
// grace_hopper.jpg (matplotlib), raccoon.ppm (SciPy's face.dat as a PPM) and rocket.jpg (scikit-image).

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>

namespace
{
std::string g_in, g_out;

cv::Mat load(const char* name)
{
    cv::Mat m = cv::imread(g_in + "/" + name, cv::IMREAD_COLOR);
    if (m.empty()) {
        std::fprintf(stderr, "cannot read %s/%s\n", g_in.c_str(), name);
        std::exit(1);
    }
    return m;
}

void save(const char* name, const cv::Mat& m, int quality = 90)
{
    const std::string path = g_out + "/" + name;
    if (!cv::imwrite(path, m, {cv::IMWRITE_JPEG_QUALITY, quality})) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Pastes src scaled to width w at (x, y) with a soft elliptical edge, so the seam does not look like a face edge.
void paste(cv::Mat& dst, const cv::Mat& src, int x, int y, int w, bool mirror = false)
{
    cv::Mat s;
    cv::resize(src, s, cv::Size(w, int(std::lround(double(src.rows) * w / src.cols))), 0, 0, cv::INTER_AREA);
    if (mirror)
        cv::flip(s, s, 1);
    cv::Mat mask(s.size(), CV_32F, cv::Scalar(0));
    cv::ellipse(mask, cv::Point(s.cols / 2, s.rows / 2), cv::Size(int(s.cols * 0.46), int(s.rows * 0.48)), 0, 0, 360, cv::Scalar(1), -1);
    const int k = (std::max(3, s.cols / 12)) | 1;
    cv::GaussianBlur(mask, mask, cv::Size(k, k), 0);
    for (int r = 0; r < s.rows; ++r) {
        const int yy = y + r;
        if (yy < 0 || yy >= dst.rows)
            continue;
        for (int c = 0; c < s.cols; ++c) {
            const int xx = x + c;
            if (xx < 0 || xx >= dst.cols)
                continue;
            const float a = mask.at<float>(r, c);
            cv::Vec3b& d = dst.at<cv::Vec3b>(yy, xx);
            const cv::Vec3b& v = s.at<cv::Vec3b>(r, c);
            for (int ch = 0; ch < 3; ++ch)
                d[ch] = cv::saturate_cast<uchar>(a * v[ch] + (1 - a) * d[ch]);
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <originals> <samples>\n", argv[0]);
        return 2;
    }
    g_in = argv[1];
    g_out = argv[2];

    const cv::Mat astronaut = load("astronaut.png"), hopper = load("grace_hopper.jpg"), cat = load("chelsea.png");
    const cv::Mat camera = load("camera.png"), coffee = load("coffee.png"), raccoon = load("raccoon.ppm");

    save("face_astronaut.jpg", astronaut, 92);
    save("face_hopper.jpg", hopper, 92);
    save("face_cameraman.jpg", camera, 92);
    save("animal_cat.jpg", cat, 92);
    cv::Mat r;
    cv::resize(raccoon, r, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    save("animal_raccoon.jpg", r, 90);
    save("noface_coffee.jpg", coffee, 90);

    // The same person again: turned 8 degrees, at 60% size, darker, recompressed.
    {
        cv::Mat rot, small, dark;
        const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(astronaut.cols / 2.f, astronaut.rows / 2.f), 8, 1.0);
        cv::warpAffine(astronaut, rot, m, astronaut.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        cv::resize(rot, small, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
        small.convertTo(dark, -1, 0.8, 0);
        save("face_astronaut_derived.jpg", dark, 70);
    }

    // Head-and-shoulder crops of the three people.
    const cv::Mat headA = astronaut(cv::Rect(120, 10, 250, 290));
    const cv::Mat headH = hopper(cv::Rect(90, 40, 360, 420));
    const cv::Mat headC = camera(cv::Rect(130, 50, 180, 210));

    // Exam camera: the candidate in front, someone smaller behind, at 640x480.
    {
        cv::Mat bg;
        cv::resize(coffee, bg, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        cv::GaussianBlur(bg, bg, cv::Size(9, 9), 0);
        paste(bg, headA, 470, 40, 110);
        paste(bg, headH, 120, 90, 340);
        save("exam_640x480_two_faces.jpg", bg, 90);
    }

    // Group: twelve faces from about 35 to 135 pixels and a cat on a 1280x800 background.
    {
        cv::Mat bg;
        cv::resize(coffee, bg, cv::Size(1280, 800), 0, 0, cv::INTER_AREA);
        cv::GaussianBlur(bg, bg, cv::Size(15, 15), 0);
        bg.convertTo(bg, -1, 0.7, 40);
        struct P { const cv::Mat* m; int x, y, w; bool mirror; };
        const P people[] = {
            {&headA, 40, 40, 260, false}, {&headH, 340, 60, 240, true}, {&headC, 620, 50, 220, false},
            {&headA, 900, 80, 200, true}, {&headH, 1120, 100, 140, false},
            {&headC, 60, 420, 160, true}, {&headA, 260, 440, 150, false}, {&headH, 450, 420, 130, false},
            {&headA, 620, 450, 120, true}, {&headC, 780, 430, 110, false}, {&headH, 940, 460, 100, true},
            {&headA, 1100, 470, 90, false},
        };
        for (const P& p : people)
            paste(bg, *p.m, p.x, p.y, p.w, p.mirror);
        // And a cat, which is no face to count.
        paste(bg, cat, 1040, 590, 230);
        save("group_12_faces_and_cat.jpg", bg, 90);
    }
    std::printf("samples written to %s\n", g_out.c_str());
    return 0;
}
