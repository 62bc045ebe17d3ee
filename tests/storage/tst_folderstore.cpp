// The folder store of VQDownload for real: objects land under root/bucket/key, whole or not at all,
// keys that would leave the root are refused, each requester has its own worker.

#include "storagetestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace StorageTest;

// Runs real uploads through the library's workers and checks both the report and the files on
// disk. Source() writes a local file, a Requester hands its path, bucket and key to its worker,
// and the state and URL that come back lead the test to the stored object. initTestCase() fixes
// the log file and the storage root once; init() then rewrites the storage settings before each
// test and data row, so a test may change them freely. Sources and the configured root share one
// temporary folder, which lets a test search it for objects stored in the wrong place.
class TestFolderStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void roundTrip_data();
    void roundTrip();
    void distinctKeysKeepDistinctFiles_data();
    void distinctKeysKeepDistinctFiles();
    void defaultRootIsTheUserDataFolder();
    void refusedTargets_data();
    void refusedTargets();
    void unreadableFile_data();
    void unreadableFile();
    void unknownBackend();
    void reportsComeInStartOrderFromALibraryThread();
    void concurrentUploadsFromManyThreads();
    void workerPerRequesterReleasedWithIt();
    void requesterGoneWithUploadsPending();

private:
    // Removed with its whole content when the test object is destroyed.
    QTemporaryDir m_tmp;
    // One level below m_tmp, so that a key climbing out of the root still lands where
    // refusedTargets() searches.
    QString m_root;
    QString m_log;
    QString Source(const QString& name, const QByteArray& bytes);
};

// Opening for writing truncates, so a reused name replaces the earlier content. Reuse a name only
// once the upload reading it has been reported, as Upload() ensures by waiting.
QString TestFolderStore::Source(const QString& name, const QByteArray& bytes)
{
    const QString path = m_tmp.filePath(QStringLiteral("src/") + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

// The log path is set before the first Requester exists, and m_root before init() writes it to the
// settings.
void TestFolderStore::initTestCase()
{
    m_log = UseOwnLogFile();
    QStandardPaths::setTestModeEnabled(true); // keeps the default root out of the real user folder
    QVERIFY(m_tmp.isValid());
    m_root = m_tmp.filePath(QStringLiteral("objects"));
}

// Qt Test calls this before every data row too. It undoes what defaultRootIsTheUserDataFolder()
// and unknownBackend() write, while the log setting, which is in another group, stays.
void TestFolderStore::init()
{
    WriteSettings({{QStringLiteral("backend"), QStringLiteral("folder")}, {QStringLiteral("root"), m_root}});
}

void TestFolderStore::roundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("file"); // the object's file under root/lumenvault
    // Zero bytes and line ends are included, so a copy that stops at a terminator or translates
    // text would show.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // The 17 extra bytes make the size odd, so copying in chunks of any larger power of two ends
    // with a partial chunk.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    // Varied content shows a shifted or lost piece that zeros would hide: bytes 1, 2 and 3 become
    // 16, 32 and 49. The largest product is about 412 million, within a 32-bit int.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 131) >> 3);
    const QString photo = "examserver/examMonitorData/img/faceComp/0123456789abcdef0123456789abcdef.jpg";
    QTest::newRow("photo under the key prefix") << photo << QByteArray("\xff\xd8\xff jpeg") << photo;
    QTest::newRow("every byte value") << "bytes/all.bin" << all << "bytes/all.bin";
    QTest::newRow("larger than one copy chunk") << "big/photo.PNG" << big << "big/photo.PNG";
    QTest::newRow("space and unicode in the key")
        << QString::fromUtf8("dir/photo é 1.jpg") << QByteArray("x") << QString::fromUtf8("dir/photo é 1.jpg");
    // Neither %zz nor %4 is a percent sign with two hex digits, so nothing here can be mistaken
    // for an escape.
    QTest::newRow("percent without an escape kept") << "100%/a%zz%4" << QByteArray("p") << "100%/a%zz%4";
    QTest::newRow("device name inside a longer name kept") << "console/nul_1.jpg" << QByteArray("c") << "console/nul_1.jpg";
    // Names Windows would change or refuse: escaped so the file name comes back as stored.
    QTest::newRow("photo without a suffix (empty file)") << "n/empty." << QByteArray() << "n/empty%2E";
    // Each path segment is treated by itself: the dot ending the folder and the one ending the
    // file both become %2E.
    QTest::newRow("trailing dot in a folder") << "dir./x." << QByteArray("d") << "dir%2E/x%2E";
    QTest::newRow("trailing space") << "x /y " << QByteArray("s") << "x%20/y%20";
    QTest::newRow("forbidden characters") << "a<b>c/\"q\"|?*" << QByteArray("f") << "a%3Cb%3Ec/%22q%22%7C%3F%2A";
    // Only the first letter is escaped, with its case kept: c is 63 and N is 4E in hex. That is
    // enough to break the device name, which a suffix such as .jpg does not do.
    QTest::newRow("device names") << "con/NUL.jpg" << QByteArray("n") << "%63on/%4EUL.jpg";
    // The superscript one counts as a device digit too.
    QTest::newRow("numbered device names") << "Com1/lpt9.txt/coM\u00b9" << QByteArray("m") << QString::fromUtf8("%43om1/%6Cpt9.txt/%63oM¹");
    // The name is judged up to its first dot with trailing spaces ignored, so this is aux. The
    // space itself stays, as it does not end the segment.
    QTest::newRow("device name before spaces and a suffix") << "t/aux .tar.gz" << QByteArray("a") << "t/%61ux .tar.gz";
    // The last dot needs an escape, and the %2E already in the key must stay distinguishable from
    // it, so its percent sign becomes %25: 50%2E. turns into 50%252E%2E.
    QTest::newRow("escape-like name with another cause") << "e1/50%2E." << QByteArray("e") << "e1/50%252E%2E";
    // Lower-case hex digits count as an escape as well, even when nothing else in the name needs
    // one.
    QTest::newRow("escape-like name alone") << "e2/x%2e" << QByteArray("e") << "e2/x%252e";
}

// The expected path comes from the file column, not from the key, so the escaping is checked
// against written-out names rather than computed ones.
void TestFolderStore::roundTrip()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, file);
    Requester r;
    const Report rep = r.Upload(Source(QStringLiteral("in.bin"), bytes), QStringLiteral("lumenvault"), key);
    QCOMPARE(rep.state, int(VQOSS_UPLOAD_OK));

    const QString target = QDir(m_root).filePath(QStringLiteral("lumenvault/") + file);
    const QUrl url(rep.url);
    QCOMPARE(url.scheme(), QStringLiteral("file"));
    // toLocalFile() decodes percent escapes once, so the URL has to encode the name's own percent
    // signs: a file x%2E must appear as x%252E, or it would come back as "x.".
    QCOMPARE(url.toLocalFile(), target);
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
    // The folder lists the object under its file name (Windows keeps it as written), and nothing else:
    // no temporary file survives the rename.
    QCOMPARE(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(target).fileName()});
}

// Pairs that would meet in one file if names were stored unescaped on Windows, or if escaping
// mapped two keys to one name.
void TestFolderStore::distinctKeysKeepDistinctFiles_data()
{
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("keyA");
    QTest::addColumn<QString>("keyB");
    QTest::newRow("trailing dot") << "lumenvault" << "p/x." << "p/x";
    QTest::newRow("trailing dots") << "lumenvault" << "p/x.." << "p/x.";
    QTest::newRow("trailing space") << "lumenvault" << "p/x " << "p/x";
    QTest::newRow("folder with a trailing dot") << "lumenvault" << "d./x" << "d/x";
    // The first key is stored as x%2E, so the second, which is literally that name, has to move on
    // to x%252E.
    QTest::newRow("escaped form as a key") << "lumenvault" << "p/x." << "p/x%2E";
    QTest::newRow("escaped device form as a key") << "lumenvault" << "p/nul" << "p/%4Eul";
    // The bucket column applies to the first upload only; the second goes to lumenvault. A device
    // name as bucket is thus accepted and kept apart.
    QTest::newRow("device name as the bucket") << "con" << "x.jpg" << "x.jpg";
}

void TestFolderStore::distinctKeysKeepDistinctFiles()
{
    QFETCH(QString, bucket);
    QFETCH(QString, keyA);
    QFETCH(QString, keyB);
    // Starts from an empty root, so files of earlier rows cannot stand in for this one's.
    QDir(m_root).removeRecursively();
    Requester r;
    const Report a = r.Upload(Source(QStringLiteral("a.bin"), "first"), bucket, keyA);
    const Report b = r.Upload(Source(QStringLiteral("b.bin"), "second"), QStringLiteral("lumenvault"), keyB);
    QCOMPARE(a.state, int(VQOSS_UPLOAD_OK));
    QCOMPARE(b.state, int(VQOSS_UPLOAD_OK));
    QVERIFY(a.url != b.url);
    // Both files are read only after both uploads, so a second upload overwriting the first would
    // show as "second" in fa.
    QFile fa(QUrl(a.url).toLocalFile()), fb(QUrl(b.url).toLocalFile());
    QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    QCOMPARE(fa.readAll(), QByteArray("first"));
    QCOMPARE(fb.readAll(), QByteArray("second"));
}

// With the storage group empty, the folder backend and its default root apply. The cleanup at the
// end deletes the whole dodivadezuz data folder, so this test depends on the test mode set in
// initTestCase().
void TestFolderStore::defaultRootIsTheUserDataFolder()
{
    WriteSettings({});
    Requester r;
    const Report rep = r.Upload(Source(QStringLiteral("d.jpg"), "d"), QStringLiteral("lumenvault"), QStringLiteral("t/d.jpg"));
    QCOMPARE(rep.state, int(VQOSS_UPLOAD_OK));
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             + QStringLiteral("/dodivadezuz/objects/lumenvault/t/d.jpg");
    QCOMPARE(QUrl(rep.url).toLocalFile(), expected);
    QVERIFY(QFile::exists(expected));
    // Test mode keeps this under ~/.qttest; leave nothing behind there either.
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/dodivadezuz")).removeRecursively();
}

// From objects/lumenvault, "../../escape.jpg" would reach m_tmp itself, and so would the bucket
// ".." from the root. The bucket "a/.." would stay inside the root and is refused all the same.
void TestFolderStore::refusedTargets_data()
{
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("key");
    QTest::newRow("parent segment") << "lumenvault" << "../../escape.jpg";
    QTest::newRow("parent inside") << "lumenvault" << "a/../../../escape.jpg";
    QTest::newRow("absolute") << "lumenvault" << QString(m_tmp.filePath("escape.jpg"));
    QTest::newRow("backslashes") << "lumenvault" << "..\\..\\escape.jpg";
    QTest::newRow("drive letter") << "lumenvault" << "C:/escape.jpg";
    QTest::newRow("empty key") << "lumenvault" << "";
    QTest::newRow("bucket climbing out") << ".." << "escape.jpg";
    QTest::newRow("bucket with a slash") << "a/.." << "escape.jpg";
    QTest::newRow("empty bucket") << "" << "escape.jpg";
}

void TestFolderStore::refusedTargets()
{
    QFETCH(QString, bucket);
    QFETCH(QString, key);
    Requester r;
    const Report rep = r.Upload(Source(QStringLiteral("e.jpg"), "e"), bucket, key);
    QCOMPARE(rep.state, int(VQOSS_BAD_TARGET));
    QVERIFY(rep.url.isEmpty());
    // The source is named e.jpg, so a hit for escape.jpg can only be a stored object. The next
    // check looks one level above m_tmp, which this search does not cover.
    QDirIterator it(m_tmp.path(), QStringList{QStringLiteral("escape.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY(!it.hasNext());
    QVERIFY(QFile::exists(m_tmp.path()) && !QFile::exists(QDir(m_tmp.path()).filePath("../escape.jpg")));
}

void TestFolderStore::unreadableFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << m_tmp.filePath("src/none.jpg");
    QTest::newRow("a folder") << m_tmp.path();
    QTest::newRow("empty path") << "";
}

void TestFolderStore::unreadableFile()
{
    QFETCH(QString, path);
    Requester r;
    const Report rep = r.Upload(path, QStringLiteral("lumenvault"), QStringLiteral("m/none.jpg"));
    QCOMPARE(rep.state, int(VQOSS_FILE_UNREADABLE));
    QVERIFY(rep.url.isEmpty());
    QVERIFY(!QFile::exists(QDir(m_root).filePath(QStringLiteral("lumenvault/m/none.jpg"))));
    // Polls, since the line may reach the file after the report has arrived.
    QTRY_VERIFY(ReadAll(m_log).contains("local file missing or unreadable: " + path.toUtf8())); // the cause is logged
}

// An unknown backend name is reported as not configured; it does not fall back to the folder store
// as a missing setting does.
void TestFolderStore::unknownBackend()
{
    WriteSettings({{QStringLiteral("backend"), QStringLiteral("tape")}});
    Requester r;
    QCOMPARE(r.Upload(Source(QStringLiteral("u.jpg"), "u"), QStringLiteral("lumenvault"), QStringLiteral("u.jpg")).state,
             int(VQOSS_NOT_CONFIGURED));
}

// Starts 20 uploads without waiting in between, then matches report i to key i.
void TestFolderStore::reportsComeInStartOrderFromALibraryThread()
{
    Requester r;
    const QString src = Source(QStringLiteral("o.jpg"), "order");
    QStringList keys;
    for (int i = 0; i < 20; ++i) {
        // The good key is added for i = 7 as well, although it is not uploaded, so that list
        // positions and report positions stay equal.
        keys.append(QStringLiteral("order/%1.jpg").arg(i));
        // A bad key in the middle fails early, and is still reported in its place.
        r.Worker()->ExecuteOssThread(src, QStringLiteral("lumenvault"), i == 7 ? QStringLiteral("../bad") : keys.last(), 1,
                                     QString());
    }
    QVERIFY(r.WaitFor(20));
    const QList<Report> reps = r.Reports();
    QCOMPARE(reps.size(), 20);
    for (int i = 0; i < 20; ++i) {
        // The report was taken by a direct connection, so its thread is the one that emitted the
        // signal.
        QVERIFY(reps.at(i).thread != QThread::currentThreadId());
        if (i == 7) {
            QCOMPARE(reps.at(i).state, int(VQOSS_BAD_TARGET));
        } else {
            QCOMPARE(reps.at(i).state, int(VQOSS_UPLOAD_OK));
            QVERIFY2(reps.at(i).url.endsWith(keys.at(i)), qPrintable(reps.at(i).url));
        }
    }
}

void TestFolderStore::concurrentUploadsFromManyThreads()
{
    const int kThreads = 12;
    const int kEach = 15;
    QList<QByteArray> contents;
    QStringList sources;
    for (int t = 0; t < kThreads; ++t) {
        // Letter and length both differ per thread, from 20000 times 'a' to 20011 times 'l', so a
        // file mixed from two uploads equals none of them.
        contents.append(QByteArray(20000 + t, char('a' + t)));
        sources.append(Source(QStringLiteral("c%1.jpg").arg(t), contents.last()));
    }
    // Held by pointer because a Requester deletes its object on destruction and must not be
    // duplicated. They outlive the threads, which use their workers.
    std::vector<std::unique_ptr<Requester>> reqs;
    for (int t = 0; t < kThreads; ++t)
        reqs.emplace_back(new Requester);

    // Every thread uploads its own file under its own keys, plus one key all threads share.
    QList<QThread*> threads;
    for (int t = 0; t < kThreads; ++t) {
        QOssThread* w = reqs[t]->Worker();
        const QString src = sources.at(t);
        threads.append(QThread::create([w, src, t] {
            for (int i = 0; i < kEach; ++i)
                w->ExecuteOssThread(src, QStringLiteral("lumenvault"),
                                    i == 0 ? QStringLiteral("shared.jpg") : QStringLiteral("c/%1/%2.jpg").arg(t).arg(i), 1,
                                    QString());
        }));
        threads.last()->start();
    }
    // A finished thread has only started its uploads; their reports are awaited below. The wait
    // must come before the delete, as destroying a running QThread aborts the program.
    for (QThread* th : threads) {
        QVERIFY(th->wait(20000));
        delete th;
    }
    QByteArray shared;
    for (int t = 0; t < kThreads; ++t) {
        QVERIFY(reqs[t]->WaitFor(kEach));
        const QList<Report> reps = reqs[t]->Reports();
        QCOMPARE(reps.size(), kEach);
        // Report 0 belongs to the shared key, whose file may hold another thread's bytes by now;
        // it is checked after the loop.
        for (int i = 1; i < kEach; ++i) {
            QCOMPARE(reps.at(i).state, int(VQOSS_UPLOAD_OK));
            QVERIFY(reps.at(i).url.endsWith(QStringLiteral("c/%1/%2.jpg").arg(t).arg(i)));
            QFile f(QUrl(reps.at(i).url).toLocalFile());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), contents.at(t));
        }
    }
    // The shared key holds one whole upload, never a mixture.
    QFile f(QDir(m_root).filePath(QStringLiteral("lumenvault/shared.jpg")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(contents.contains(f.readAll()));
}

void TestFolderStore::workerPerRequesterReleasedWithIt()
{
    QOssThreadMgr* mgr = QOssThreadMgr::Instance();
    QCOMPARE(QOssThreadMgr::Instance(), mgr);
    QVERIFY(mgr->GetOssThread(false, nullptr) == nullptr);

    // Reports of one requester never reach another.
    Requester a;
    Requester b;
    QVERIFY(a.Worker() && b.Worker() && a.Worker() != b.Worker());
    // Asking again for the same requester returns its existing worker.
    QCOMPARE(mgr->GetOssThread(false, a.Object()), a.Worker());
    QCOMPARE(a.Upload(Source(QStringLiteral("a.jpg"), "a"), QStringLiteral("lumenvault"), QStringLiteral("a.jpg")).state,
             int(VQOSS_UPLOAD_OK));
    // A stray report cannot be waited for, so it is given some time to arrive before b is found
    // empty.
    QTest::qWait(50);
    QVERIFY(b.Reports().isEmpty());

    // Thousands of check threads come and go; their workers go with them.
    QList<QPointer<QOssThread>> workers;
    // Each object is deleted at once, so the next may get the same address and must still be
    // served correctly. The QPointers turn null when the workers are destroyed, which may happen
    // later, hence the polling.
    for (int i = 0; i < 3000; ++i) {
        QObject* o = new QObject;
        workers.append(mgr->GetOssThread(false, o));
        delete o;
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(workers.begin(), workers.end(), [](const QPointer<QOssThread>& p) { return p.isNull(); }),
                             10000);
}

// Deletes each requester right after starting five uploads, 20 times over to vary the timing. What
// becomes of those uploads is left open; only the final one must succeed.
void TestFolderStore::requesterGoneWithUploadsPending()
{
    const QString src = Source(QStringLiteral("p.jpg"), QByteArray(200000, 'p'));
    for (int i = 0; i < 20; ++i) {
        auto* r = new Requester;
        for (int k = 0; k < 5; ++k)
            r->Worker()->ExecuteOssThread(src, QStringLiteral("lumenvault"), QStringLiteral("gone/%1-%2.jpg").arg(i).arg(k), 1,
                                          QString());
        delete r;
    }
    // The library is still sound afterwards.
    Requester r;
    QCOMPARE(r.Upload(src, QStringLiteral("lumenvault"), QStringLiteral("after.jpg")).state, int(VQOSS_UPLOAD_OK));
}

// Creates a QCoreApplication without a GUI, which the event processing in WaitFor() needs. The moc
// include below is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFolderStore)
#include "tst_folderstore.moc"
