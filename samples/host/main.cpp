// A minimal host: measures one photo with the face detection thread, the way an exam client does
// (the thread object on the main thread, its event loop running, the result read after finished()).
//   sample_host PHOTO
#include <qfacedetectthread.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: sample_host PHOTO\n";
        return 2;
    }
    const QString photo = QString::fromLocal8Bit(argv[1]);
    if (!QFileInfo(photo).isReadable()) {
        err << "sample_host: cannot read " << photo << "\n";
        return 2;
    }

    QFaceDetectThread detect;
    ST_ImgFaceCheckPath img;
    img.strLocalPath = photo;
    detect.SetDetectImg(img);
    QObject::connect(&detect, &QThread::finished, &app, [&]() {
        const ST_ImgQUlityData r = detect.GetDetectRslt();
        out << "faces: " << r.iDetectFaceNum << ", quality: " << r.dQuality << "\n";
        out.flush();
        app.exit(r.iDetectFaceNum >= 0 ? 0 : 1);
    });
    detect.start();
    return app.exec();
}
