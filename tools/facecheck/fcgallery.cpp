/*
 * Keeps a SQLite index of the face embeddings of one folder's photos and finds the entries nearest
 * to a given embedding. Update brings the index into line with the folder, reusing a stored
 * embedding where the photo's content and the model version match. PrepareSearch then loads either
 * the entries themselves or an HNSW graph into memory, and Search ranks against whichever is
 * loaded. They share one connection and the counters in Private, so they must run in that order.
 * The graph file beside the database is a cache, tied to it by a generation number and a digest.
 */
#include "fcgallery.h"

#include "vqfaceengine.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QJsonArray>
#include <QMap>
#include <QSet>
#include <QStandardPaths>

#include <sqlite3.h>

#ifdef DVZ_WITH_HNSWLIB
// The graph's hand-written SIMD search prefetches one entry past the end of a neighbour list, a read
// outside its allocation; the plain distance loops cost microseconds beside a probe's embedding.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>
#include <cmath>
#include <mutex>

namespace
{
// Stored in the meta table. openAs calls an index with another value foreign and UpdateOnce then
// deletes and rebuilds it, so a change of the table layout needs a new string here.
const char* const kSchema = "dodivadezuz-gallery-1";
const qint64 kMaxPhotoBytes = 32 * 1024 * 1024;
// Bounds both the wait for SQLite's own locks and the wait for the ".lock" file, so a busy index
// can hold an update for up to 30 seconds at each.
const int kBusyTimeoutMs = 30000;

QString Text(sqlite3* db)
{
    // sqlite3_open_v2 leaves a null handle when it cannot allocate the connection, hence the text
    // for a null db.
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

// One prepared statement, finalized on scope exit.
class Stmt
{
public:
    // A failed prepare does not throw; callers see it through ok(). Finalizing the null statement
    // it leaves is harmless.
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_s, nullptr); }
    ~Stmt() { sqlite3_finalize(m_s); }
    bool ok() const { return m_rc == SQLITE_OK && m_s; }
    sqlite3_stmt* get() const { return m_s; }
    void Bind(int i, const QString& v)
    {
        const QByteArray b = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because b is gone when
        // this returns.
        sqlite3_bind_text(m_s, i, b.constData(), b.size(), SQLITE_TRANSIENT);
    }
    void Bind(int i, qint64 v) { sqlite3_bind_int64(m_s, i, v); }
    void BindBlob(int i, const QByteArray& v)
    {
        // A null array becomes SQL NULL, which the queries with "feature IS NOT NULL" rely on to
        // pass over refused photos.
        if (v.isNull())
            sqlite3_bind_null(m_s, i);
        else
            sqlite3_bind_blob(m_s, i, v.constData(), v.size(), SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(m_s); }
    void Reset()
    {
        // A stepped statement must be reset before it takes new values; clearing the bindings
        // keeps one row's values from reaching the next.
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    // Columns count from 0, while the parameters of Bind count from 1. An SQL NULL comes back as a
    // null string.
    QString Str(int c) const { return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_s, c))); }
    qint64 Int(int c) const { return sqlite3_column_int64(m_s, c); }
    QByteArray Blob(int c) const
    {
        const void* p = sqlite3_column_blob(m_s, c);
        // The bytes are copied because SQLite's pointer holds only until the next step or reset.
        return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(m_s, c)) : QByteArray();
    }

private:
    sqlite3_stmt* m_s = nullptr;
    int m_rc = SQLITE_ERROR;
};

// Runs one or several statements that return no rows of interest. The error text is written only
// on failure, so a caller can test it for emptiness later.
bool Exec(sqlite3* db, const char* sql, QString* error = nullptr)
{
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && error)
        *error = msg ? QString::fromUtf8(msg) : Text(db);
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

QByteArray ToBlob(const QVector<float>& f)
{
    // The raw floats in the machine's own byte order, 4 bytes each: a feature of 128 values makes
    // a blob of 512 bytes. The array is not null when there are values, so BindBlob stores a real
    // blob.
    return QByteArray(reinterpret_cast<const char*>(f.constData()), f.size() * int(sizeof(float)));
}

QVector<float> FromBlob(const QByteArray& b)
{
    // Bytes that do not fill a whole float are dropped: a blob of 10 bytes gives 2 values. Copying
    // also avoids reading floats from an unaligned address.
    QVector<float> f(b.size() / int(sizeof(float)));
    std::memcpy(f.data(), b.constData(), size_t(f.size()) * sizeof(float));
    return f;
}

// The formats the face engine reads, by their first bytes.
bool LooksLikeImage(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Eight bytes cover the longest signature here, that of PNG. A shorter file gives a shorter
    // head, which simply matches less.
    const QByteArray head = f.read(8);
    return head.startsWith("\xFF\xD8\xFF") || head.startsWith("\x89PNG\r\n\x1A\n") || head.startsWith("BM");
}

// Both arrays must hold at least n values. The result is the cosine only for vectors of unit
// length, and Search passes it on as a cosine.
double Dot(const float* a, const float* b, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i)
        s += double(a[i]) * double(b[i]);
    return s;
}

// A row of the index as the update compares it with the folder.
struct Row
{
    // No real file has a size of -1, so a row that was never filled in cannot pass for an
    // unchanged photo.
    qint64 size = -1;
    // Milliseconds since the epoch, as UpdateOnce takes them from the file's last change.
    qint64 mtime = -1;
    QString sha;
    QString model;
    // 1 is a usable entry, 0 a photo without a face, more than 1 a photo of several people, and -1
    // a photo that was too large or could not be read.
    int faces = 0;
    QString reason;
    QString person;
};

// An entry held in memory for the exact search. The file is a bare name; Search joins it to the
// gallery folder.
struct Cached
{
    qint64 id;
    QString person;
    QString file;
    QVector<float> feature;
};
} // namespace

struct FcGallery::Private
{
    sqlite3* db = nullptr;
    QString indexPath;
    QString folder;
    QString version;
    // Counts rows with exactly one face and a stored feature; refused photos are not in it.
    // PrepareSearch chooses the kind of search by it.
    int entries = 0;
    // Counts calls of the face engine, failed ones too. It adds up over several updates of this
    // object and starts again from 0 on a rebuild after damage.
    int computed = 0;
    int removed = 0;
    QJsonArray refused;
    QJsonArray duplicates;
    QString search = QStringLiteral("exact");
    // Values per feature, worked out from the length of the stored blobs; 0 while there is no
    // usable entry. The graph takes in only rows of this length.
    int dim = 0;

    // Exact search: the entries themselves (a small gallery).
    QVector<Cached> cached;
    // Graph search: names and files read from the index for the matches alone.
    mutable std::mutex lookupMutex;
#ifdef DVZ_WITH_HNSWLIB
    // The graph keeps a pointer into the space, so the space must outlive it. Members are
    // destroyed in reverse order, which is why the space is declared first.
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
#endif

    ~Private() { Close(); }
    // Also needed after a failed open, since SQLite can hand back a handle together with an error.
    // Calling it twice does nothing more.
    void Close()
    {
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }

    // A missing key, a missing table and a failed query all give an empty string. Callers build on
    // that: an empty generation reads as 0, an empty schema as not a gallery index.
    QString Meta(const char* key) const
    {
        Stmt s(db, "SELECT value FROM meta WHERE key=?1");
        if (!s.ok())
            return QString();
        s.Bind(1, QString::fromLatin1(key));
        return s.Step() == SQLITE_ROW ? s.Str(0) : QString();
    }
    // Inserts or overwrites the key. Within an open transaction the value is committed or rolled
    // back with the rest.
    bool SetMeta(const char* key, const QString& value)
    {
        Stmt s(db, "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        if (!s.ok())
            return false;
        s.Bind(1, QString::fromLatin1(key));
        s.Bind(2, value);
        return s.Step() == SQLITE_DONE;
    }

    // Opens the file as our index; false with why when it cannot, and *notOurs set when the file is
    // not one (damaged, foreign or of an older layout) rather than out of reach for now.
    bool OpenAs(const QString& path, QString& why, bool* notOurs = nullptr)
    {
        bool foreign = false;
        const bool ok = openAs(path, why, foreign);
        if (!ok && !foreign && db) {
            // The low byte is the primary code, whatever the extended detail: 267 (a kind of
            // corruption) & 0xff is 11, SQLITE_CORRUPT. It must be read before another call on the
            // connection replaces it.
            const int code = sqlite3_errcode(db) & 0xff;
            foreign = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        }
        if (notOurs)
            *notOurs = !ok && foreign;
        return ok;
    }

    // Ends in one of three ways: an empty database is set up, one with our schema is taken as it
    // is, and one with other tables or another schema is reported as foreign.
    bool openAs(const QString& path, QString& why, bool& foreign)
    {
        Close();
        // FULLMUTEX lets several threads use this one connection, which matters because a search
        // may run on another thread than the update.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr)
            != SQLITE_OK) {
            why = Text(db);
            return false;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        qint64 tables = 0;
        {
            // Opening reads nothing yet, so a file that is no database fails here. The inner scope
            // finalizes the count before the journal mode is changed: SQLite will not switch to
            // WAL while a read is open on the connection.
            Stmt t(db, "SELECT count(*) FROM sqlite_master");
            if (!t.ok() || t.Step() != SQLITE_ROW) {
                why = Text(db);
                return false;
            }
            tables = t.Int(0);
        }
        if (tables == 0) {
            // A new file: set it up, once even when two processes come at the same time.
            QString err;
            // The journal mode cannot change inside a transaction, so it comes first. BEGIN
            // IMMEDIATE takes the write lock: a second process waits here, then finds the tables
            // and the schema made and changes nothing.
            if (!Exec(db, "PRAGMA journal_mode=WAL", &err) || !Exec(db, "BEGIN IMMEDIATE", &err)) {
                why = err;
                return false;
            }
            const bool made = Exec(db,
                                   "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"
                                   "CREATE TABLE IF NOT EXISTS photos(id INTEGER PRIMARY KEY, file TEXT UNIQUE NOT NULL, "
                                   "person TEXT NOT NULL, size INTEGER, mtime INTEGER, sha256 TEXT, model TEXT, "
                                   "faces INTEGER, reason TEXT, feature BLOB);"
                                   "CREATE INDEX IF NOT EXISTS photos_sha ON photos(sha256, model);",
                                   &err)
                              && (!Meta("schema").isEmpty() || SetMeta("schema", QString::fromLatin1(kSchema)));
            if (!made || !Exec(db, "COMMIT", &err)) {
                Exec(db, "ROLLBACK");
                why = err.isEmpty() ? Text(db) : err;
                return false;
            }
            return true;
        }
        const QString schema = Meta("schema");
        // A database of some other program usually has no meta table; the query then fails to
        // prepare, the schema reads as empty, and the file counts as foreign.
        if (schema != QLatin1String(kSchema)) {
            why = schema.isEmpty() ? QStringLiteral("not a gallery index") : QStringLiteral("an index of another layout (%1)").arg(schema);
            foreign = true;
            return false;
        }
        Exec(db, "PRAGMA journal_mode=WAL");
        return true;
    }
};

FcGallery::FcGallery() : d(new Private) {}
FcGallery::~FcGallery() = default;

// The local static is made once even when threads ask for it at the same moment, and every caller
// shares the same state.
FcGallery& FcTheGallery()
{
    static FcGallery* g = new FcGallery(); // never destroyed: an identify thread may still search at exit
    return *g;
}

QString FcGallery::DefaultIndexPath(const QString& folder)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    // The canonical path makes a relative path, a symbolic link and the full path of one folder
    // share an index. It is empty for a folder that does not exist, and the absolute path then
    // stands in.
    const QString abs = QFileInfo(folder).canonicalFilePath().isEmpty() ? QFileInfo(folder).absoluteFilePath()
                                                                          : QFileInfo(folder).canonicalFilePath();
    // The first 20 hex digits, 80 bits of the hash, make a short file name that holds no character
    // of the folder's path.
    const QByteArray digest = QCryptographicHash::hash(abs.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return QDir(base).filePath(QStringLiteral("dodivadezuz/galleries/%1.sqlite").arg(QString::fromLatin1(digest)));
}

// Runs the update and, if SQLite reports damage while rows are read or written, deletes the index
// and runs it once more. The second result is final, so lasting damage cannot loop.
bool FcGallery::Update(const QString& folder, const QString& indexPath, QString& error, QStringList& notes)
{
    bool damaged = false;
    const bool ok = UpdateOnce(folder, indexPath, error, notes, damaged);
    if (ok || !damaged)
        return ok;
    // Found damaged past its first page: made again from the folder.
    d->Close();
    notes << QStringLiteral("gallery index %1: %2; rebuilt").arg(d->indexPath, error);
    error.clear();
    {
        // UpdateOnce gave up its lock before it read the rows, so it is taken again here to keep
        // other processes from opening the files while they are deleted.
        QLockFile setup(d->indexPath + QStringLiteral(".lock"));
        if (!setup.tryLock(kBusyTimeoutMs)) {
            error = QStringLiteral("gallery index %1: another process holds it (%2)").arg(d->indexPath, d->indexPath + QStringLiteral(".lock"));
            return false;
        }
        // The side files must go too: SQLite could play an old "-wal" into the new database, and
        // the graph's labels are row ids of the old one.
        for (const char* tail : {"", "-wal", "-shm", ".hnsw"})
            QFile::remove(d->indexPath + QLatin1String(tail));
    }
    d->computed = 0;
    return UpdateOnce(folder, indexPath, error, notes, damaged);
}

bool FcGallery::UpdateOnce(const QString& folder, const QString& indexPath, QString& error, QStringList& notes, bool& damaged)
{
    // Reads the connection's last error code, so it must be called before another statement
    // replaces that code. It returns false so that a caller can pass its result straight on.
    auto failed = [&](const QString& text) {
        const int code = sqlite3_errcode(d->db) & 0xff;
        damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        error = text;
        return false;
    };
    if (!QFileInfo(folder).isDir()) {
        error = QStringLiteral("--gallery %1: no such folder").arg(folder);
        return false;
    }
    d->folder = QFileInfo(folder).absoluteFilePath();
    d->indexPath = indexPath.isEmpty() ? DefaultIndexPath(folder) : QFileInfo(indexPath).absoluteFilePath();
    d->version = VQ_EmbeddingVersion();
    // The lock file lies in the same folder, so the folder must exist before the lock is tried.
    if (!QDir().mkpath(QFileInfo(d->indexPath).absolutePath())) {
        error = QStringLiteral("gallery index %1: cannot create its folder").arg(d->indexPath);
        return false;
    }
    // One process at a time opens, sets up or replaces the file: a new index made by two at once, or
    // one process's open failing while another sets it up, must not read as damage.
    QLockFile setup(d->indexPath + QStringLiteral(".lock"));
    if (!setup.tryLock(kBusyTimeoutMs)) {
        error = QStringLiteral("gallery index %1: another process holds it (%2)").arg(d->indexPath, d->indexPath + QStringLiteral(".lock"));
        return false;
    }
    QString why;
    bool notOurs = false;
    if (!d->OpenAs(d->indexPath, why, &notOurs)) {
        d->Close();
        // An index that is busy or cannot be reached for now is left as it is; deleting it would
        // throw away good embeddings.
        if (!notOurs) {
            error = QStringLiteral("gallery index %1: %2").arg(d->indexPath, why);
            return false;
        }
        // Damaged or foreign: put aside and made again (its embeddings are computed again).
        notes << QStringLiteral("gallery index %1: %2; rebuilt").arg(d->indexPath, why);
        for (const char* tail : {"", "-wal", "-shm", ".hnsw"})
            QFile::remove(d->indexPath + QLatin1String(tail));
        QString again;
        if (!d->OpenAs(d->indexPath, again)) {
            error = QStringLiteral("gallery index %1: cannot be written: %2").arg(d->indexPath, again);
            return false;
        }
    }
    // From here SQLite's own locking is enough. Holding this lock while photos are embedded would
    // keep other processes out for the whole run.
    setup.unlock();
    // Checked before photos are compared, because the version decides whether a stored embedding
    // is still current.
    if (d->version.isEmpty()) {
        error = QStringLiteral("the face engine's models were not found");
        return false;
    }
    // Read before write() stores the new one; a difference forces a write below even when no photo
    // changed.
    const QString oldFolder = d->Meta("folder");

    // What the index holds now.
    QHash<QString, Row> rows;
    {
        Stmt s(d->db, "SELECT file, size, mtime, sha256, model, faces, reason, person FROM photos");
        if (!s.ok())
            return failed(QStringLiteral("gallery index %1: %2").arg(d->indexPath, Text(d->db)));
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            Row r;
            r.size = s.Int(1);
            r.mtime = s.Int(2);
            r.sha = s.Str(3);
            r.model = s.Str(4);
            r.faces = int(s.Int(5));
            r.reason = s.Str(6);
            r.person = s.Str(7);
            rows.insert(s.Str(0), r);
        }
        // The loop also ends on an error. Going on with half the rows would make known photos look
        // new and computed again.
        if (rc != SQLITE_DONE)
            return failed(QStringLiteral("gallery index %1: %2").arg(d->indexPath, Text(d->db)));
    }

    // The folder's photos; the work to do is found before the index is locked for writing.
    struct Change
    {
        QString file;
        Row row;
        QByteArray feature; // null: refused or unchanged feature
        bool featureKept = false; // only the size and time changed
    };
    // Writes these changes (and drops) in one transaction.
    auto write = [&](const QVector<Change>& changes, const QStringList& gone) {
        QString err;
        // Taking the write lock at the start puts the wait for other writers here, not halfway
        // through, and lets the generation be read and raised without another process between the
        // two.
        if (!Exec(d->db, "BEGIN IMMEDIATE", &err))
            return failed(QStringLiteral("gallery index %1: %2").arg(d->indexPath, err));
        bool ok = true;
        {
            // The upsert keeps the id of an existing row, which a delete and insert would not; the
            // ids are the labels by which the graph's matches are looked up.
            Stmt put(d->db, "INSERT INTO photos(file, person, size, mtime, sha256, model, faces, reason, feature) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(file) DO UPDATE SET person=excluded.person, "
                            "size=excluded.size, mtime=excluded.mtime, sha256=excluded.sha256, model=excluded.model, "
                            "faces=excluded.faces, reason=excluded.reason, feature=excluded.feature");
            Stmt touch(d->db, "UPDATE photos SET size=?2, mtime=?3 WHERE file=?1");
            Stmt drop(d->db, "DELETE FROM photos WHERE file=?1");
            ok = put.ok() && touch.ok() && drop.ok();
            for (const Change& c : changes) {
                if (!ok)
                    break;
                // The put statement would overwrite the feature with NULL here, since a kept
                // feature is not loaded into the change.
                if (c.featureKept) {
                    touch.Bind(1, c.file);
                    touch.Bind(2, c.row.size);
                    touch.Bind(3, c.row.mtime);
                    ok = touch.Step() == SQLITE_DONE;
                    touch.Reset();
                    continue;
                }
                put.Bind(1, c.file);
                put.Bind(2, c.row.person);
                put.Bind(3, c.row.size);
                put.Bind(4, c.row.mtime);
                put.Bind(5, c.row.sha);
                put.Bind(6, c.row.model);
                put.Bind(7, qint64(c.row.faces));
                put.Bind(8, c.row.reason);
                put.BindBlob(9, c.feature);
                ok = put.Step() == SQLITE_DONE;
                put.Reset();
            }
            for (const QString& g : gone) {
                if (!ok)
                    break;
                drop.Bind(1, g);
                ok = drop.Step() == SQLITE_DONE;
                drop.Reset();
            }
        }
        const bool changed = !gone.isEmpty() || std::any_of(changes.begin(), changes.end(), [](const Change& c) { return !c.featureKept; });
        // A new generation makes the stored graph stale: with generation 4 and a graph recorded
        // under 4, this writes 5 and PrepareSearch builds anew. Changes of size and time alone
        // leave the graph in use.
        if (ok && changed)
            ok = d->SetMeta("generation", QString::number(d->Meta("generation").toLongLong() + 1));
        if (ok)
            ok = d->SetMeta("folder", d->folder) && d->SetMeta("model", d->version);
        if (!ok || !Exec(d->db, "COMMIT", &err)) {
            const QString text = err.isEmpty() ? Text(d->db) : err;
            // Comes before the rollback, which would replace the error code that failed() reads.
            failed(QStringLiteral("gallery index %1: cannot be written: %2").arg(d->indexPath, text));
            Exec(d->db, "ROLLBACK");
            return false;
        }
        return true;
    };
    QVector<Change> changes;
    QSet<QString> present;
    const QDir dir(folder);
    int unsupported = 0, folders = 0;
    // Only the folder itself is listed, not its subfolders, and in name order.
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (fi.isDir()) {
            ++folders;
            continue;
        }
        if (!LooksLikeImage(fi.filePath())) {
            ++unsupported;
            continue;
        }
        // With 100 new photos, batches of 32 are written before the 33rd, 65th and 97th, and the
        // last 4 go with the drops after the loop.
        if (changes.size() >= 32) { // a long first run keeps what it has done
            if (!write(changes, QStringList()))
                return false;
            changes.clear();
        }
        const QString file = fi.fileName();
        // Noted before the photo is judged, so a refused photo keeps its row and is not taken for
        // a deleted one.
        present.insert(file);
        const qint64 mtime = fi.lastModified().toMSecsSinceEpoch();
        const auto known = rows.constFind(file);
        // The cheap test, made without opening the file. It holds for refused photos as well, so
        // they are not tried again until the file or the model changes.
        if (known != rows.constEnd() && known->size == fi.size() && known->mtime == mtime && known->model == d->version)
            continue;
        Change c;
        c.file = file;
        c.row.size = fi.size();
        c.row.mtime = mtime;
        c.row.model = d->version;
        // The name up to the last dot, so "a.b.jpg" gives "a.b".
        c.row.person = fi.completeBaseName();
        QFile f(fi.filePath());
        // The size is tested first, so a huge file is never read into memory.
        if (fi.size() > kMaxPhotoBytes || !f.open(QIODevice::ReadOnly)) {
            c.row.reason = fi.size() > kMaxPhotoBytes ? QStringLiteral("%1 is larger than %2 MB").arg(file, QString::number(kMaxPhotoBytes >> 20))
                                                      : QStringLiteral("cannot read %1").arg(file);
            c.row.faces = -1;
            changes << c;
            continue;
        }
        const QByteArray bytes = f.readAll();
        c.row.sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        // Same content with a new time or size entry: the stored result still holds, provided it
        // came from the current model.
        if (known != rows.constEnd() && known->sha == c.row.sha && known->model == d->version) {
            c.row.faces = known->faces;
            c.row.reason = known->reason;
            c.featureKept = true; // touched, not changed
            changes << c;
            continue;
        }
        // The same bytes under another name (a renamed or copied photo) keep their embedding.
        {
            // Not a photo the engine could not read: its reason names the engine's error, so it is read again.
            Stmt s(d->db, "SELECT faces, reason, feature FROM photos WHERE sha256=?1 AND model=?2 AND faces>=0 LIMIT 1");
            // This looks in the database, so a copy is found once its twin's row is written. A
            // renamed photo still finds its old row, because drops are written after the loop.
            s.Bind(1, c.row.sha);
            s.Bind(2, d->version);
            if (s.ok() && s.Step() == SQLITE_ROW) {
                c.row.faces = int(s.Int(0));
                c.feature = s.Blob(2);
                // The stored reason names the other file, so the text is made again with this
                // one's name.
                if (c.row.faces != 1)
                    c.row.reason = c.row.faces == 0 ? QStringLiteral("no face in %1").arg(file)
                                                    : QStringLiteral("%1 faces in %2: a gallery photo shows one person").arg(c.row.faces).arg(file);
                changes << c;
                continue;
            }
        }
        VQFaceEmbeddings e;
        ++d->computed;
        if (!VQ_EmbedFaces(bytes, e)) {
            // A fault of the engine says nothing about the photo, so the update stops and records
            // nothing for it. Batches written before stay, and the next run goes on from them.
            if (e.failure == VQFaceFailure::EngineFault) {
                error = QStringLiteral("the face engine failed on %1: %2").arg(file, e.error);
                return false;
            }
            // Recorded like a refusal, so later runs skip the photo while it is unchanged.
            c.row.faces = -1;
            c.row.reason = QStringLiteral("%1 cannot be read by the face engine (%2)").arg(file, e.error);
        } else {
            c.row.faces = e.faces.size();
            // Only a single face gives a feature; otherwise it stays null and the reason says why.
            if (e.faces.size() == 1)
                c.feature = ToBlob(e.faces.first().feature);
            else if (e.faces.isEmpty())
                c.row.reason = QStringLiteral("no face in %1").arg(file);
            else
                c.row.reason = QStringLiteral("%1 faces in %2: a gallery photo shows one person").arg(e.faces.size()).arg(file);
        }
        changes << c;
    }
    QStringList gone;
    for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
        if (!present.contains(it.key()) && !it.key().startsWith(QChar(1))) // synthetic rows stay
            gone << it.key();
    }
    d->removed = gone.size();

    // Without a change this is skipped, so a repeated run on an unchanged folder takes no write
    // lock here.
    if (!changes.isEmpty() || !gone.isEmpty() || oldFolder != d->folder) {
        if (!write(changes, gone))
            return false;
    }

    // What the gallery is now: refusals and names given twice, said on every run.
    QMap<QString, QStringList> byName;
    d->refused = QJsonArray();
    d->duplicates = QJsonArray();
    {
        Stmt s(d->db, "SELECT file, person, faces, reason, length(feature) FROM photos ORDER BY file");
        d->entries = 0;
        d->dim = 0;
        // Starts as an error so that a failed prepare, which never enters the loop, is caught by
        // the check after it.
        int rc = SQLITE_ERROR;
        while (s.ok() && (rc = s.Step()) == SQLITE_ROW) {
            if (s.Int(2) == 1 && s.Int(4) > 0) {
                ++d->entries;
                // Bytes to values: a blob of 512 bytes gives 128.
                d->dim = int(s.Int(4) / qint64(sizeof(float)));
                // Case is folded, so "A.jpg" and "a.png" fall under one name.
                byName[s.Str(1).toCaseFolded()] << s.Str(0);
            } else {
                d->refused.append(QJsonObject{{QStringLiteral("file"), s.Str(0)}, {QStringLiteral("reason"), s.Str(3)}});
                notes << QStringLiteral("gallery: %1, left out").arg(s.Str(3));
            }
        }
        if (rc != SQLITE_DONE)
            return failed(QStringLiteral("gallery index %1: %2").arg(d->indexPath, Text(d->db)));
    }
    for (auto it = byName.constBegin(); it != byName.constEnd(); ++it) {
        if (it.value().size() < 2)
            continue;
        // The key is case-folded, so the name shown is taken from the first file instead.
        d->duplicates.append(QJsonObject{{QStringLiteral("name"), QFileInfo(it.value().first()).completeBaseName()},
                                         {QStringLiteral("files"), QJsonArray::fromStringList(it.value())}});
        notes << QStringLiteral("gallery: warning: the name %1 is given %2 times (%3); they count as one person")
                     .arg(QFileInfo(it.value().first()).completeBaseName(), QString::number(it.value().size()),
                          it.value().join(QStringLiteral(", ")));
    }
    if (unsupported > 0 || folders > 0)
        notes << QStringLiteral("gallery: skipped %1 file(s) that are not JPEG, PNG or BMP and %2 subfolder(s)").arg(unsupported).arg(folders);
    return true;
}

// Needs the open connection and the counts that Update leaves. Up to kFcGalleryExactLimit entries
// are held in memory and compared one by one; above it, the kept graph is loaded or a new one
// built. It must run again after the entries change.
bool FcGallery::PrepareSearch(QString& error, QStringList& notes)
{
    d->cached.clear();
#ifdef DVZ_WITH_HNSWLIB
    // Search prefers a graph whenever there is one, so an old one must go before the exact path is
    // taken; it must also go before its space is replaced below.
    d->graph.reset();
#endif
    if (d->entries <= kFcGalleryExactLimit) {
        d->search = QStringLiteral("exact");
        Stmt s(d->db, "SELECT id, person, file, feature FROM photos WHERE faces=1 AND feature IS NOT NULL");
        while (s.ok() && s.Step() == SQLITE_ROW)
            d->cached.append(Cached{s.Int(0), s.Str(1), s.Str(2), FromBlob(s.Blob(3))});
        return true;
    }
#ifdef DVZ_WITH_HNSWLIB
    d->search = QStringLiteral("hnsw");
    // One snapshot of the index while the graph is read or built: another process may add photos
    // meanwhile, and the graph holds no more entries than it was made for.
    Exec(d->db, "BEGIN");
    bool reading = true;
    auto endRead = [&] {
        // May be called on several paths; the flag lets only the first call commit.
        if (reading)
            Exec(d->db, "COMMIT");
        reading = false;
    };
    // The first read after BEGIN fixes the snapshot, so this generation belongs to the very rows
    // counted and added below.
    const QString generation = d->Meta("generation");
    qint64 count = 0;
    {
        // Both the capacity of a new graph and the number of points a loaded one must have.
        Stmt c(d->db, "SELECT count(*) FROM photos WHERE faces=1 AND length(feature)=?1");
        c.Bind(1, qint64(d->dim) * qint64(sizeof(float)));
        if (c.ok() && c.Step() == SQLITE_ROW)
            count = c.Int(0);
    }
    const QString file = d->indexPath + QStringLiteral(".hnsw");
    d->space.reset(new hnswlib::InnerProductSpace(size_t(d->dim)));
    // The graph file is trusted only under the digest the index keeps for it: hnswlib reads no checks.
    auto digestOf = [](const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        QCryptographicHash h(QCryptographicHash::Md5);
        h.addData(&f);
        return QString::fromLatin1(h.result().toHex());
    };
    const QString stored = d->Meta("graph");
    // The record is the generation and the digest with a space between: "7 ab12" fits only
    // generation 7 and a file whose digest is ab12. The file is hashed last, when the generation
    // already fits.
    if (!generation.isEmpty() && stored.section(QLatin1Char(' '), 0, 0) == generation && QFileInfo(file).isFile()
        && stored.section(QLatin1Char(' '), 1, 1) == digestOf(file)) {
        try {
            d->graph.reset(new hnswlib::HierarchicalNSW<float>(d->space.get(), QFile::encodeName(file).toStdString()));
            if (qint64(d->graph->cur_element_count) != count)
                d->graph.reset();
        } catch (const std::exception&) {
            d->graph.reset();
        }
    }
    if (!d->graph) {
        try {
            // The capacity is fixed here, at least 1. In hnswlib 16 is the number of links per
            // point and 100 the width of the candidate list while building.
            d->graph.reset(new hnswlib::HierarchicalNSW<float>(d->space.get(), size_t(std::max<qint64>(count, 1)), 16, 100));
            Stmt s(d->db, "SELECT id, feature FROM photos WHERE faces=1 AND feature IS NOT NULL");
            while (s.ok() && s.Step() == SQLITE_ROW) {
                const void* p = sqlite3_column_blob(s.get(), 1);
                // hnswlib copies dim values from the pointer and cannot check the length, so rows
                // of another length are passed over. The row id becomes the label that Search
                // looks up.
                if (p && sqlite3_column_bytes(s.get(), 1) == d->dim * int(sizeof(float)))
                    d->graph->addPoint(p, hnswlib::labeltype(s.Int(0)));
            }
        } catch (const std::exception& e) {
            endRead();
            d->graph.reset();
            error = QStringLiteral("gallery search index: %1").arg(QString::fromLocal8Bit(e.what()));
            return false;
        }
        // In WAL mode a read transaction can no longer turn into a write once another process has
        // committed after its snapshot.
        endRead(); // the graph's record below is a write
        // Kept for the next run; a failure to keep it costs only the time to build it again.
        const QString tmp = file + QStringLiteral(".%1.tmp").arg(QCoreApplication::applicationPid());
        try {
            // Recorded under the snapshot's generation, not the current one: if another process
            // has added photos since, the two differ and the next run builds again.
            d->graph->saveIndex(QFile::encodeName(tmp).toStdString());
            // Replaced in one step: a process reading the old graph keeps reading it whole.
            if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(file).constData()) == 0)
                d->SetMeta("graph", generation + QLatin1Char(' ') + digestOf(file));
        } catch (const std::exception&) {
            notes << QStringLiteral("gallery search index %1: not kept").arg(file);
        }
        // Clears a half-written file; after a successful rename nothing has this name any more.
        QFile::remove(tmp);
    }
    endRead();
    // The width of the candidate list at search time: a larger value finds true neighbours more
    // surely and takes longer.
    d->graph->setEf(100);
    return true;
#else
    // Without hnswlib a gallery of whatever size is searched exactly, with its features held in
    // memory.
    Q_UNUSED(notes)
    d->search = QStringLiteral("exact");
    Stmt s(d->db, "SELECT id, person, file, feature FROM photos WHERE faces=1 AND feature IS NOT NULL");
    while (s.ok() && s.Step() == SQLITE_ROW)
        d->cached.append(Cached{s.Int(0), s.Str(1), s.Str(2), FromBlob(s.Blob(3))});
    Q_UNUSED(error)
    return true;
#endif
}

// Returns at most k matches, best first. The list is empty for an empty feature, a k of 0 or less,
// or a feature of another length than the entries.
QVector<FcGalleryMatch> FcGallery::Search(const QVector<float>& feature, int k) const
{
    QVector<FcGalleryMatch> out;
    if (k <= 0 || feature.isEmpty())
        return out;
#ifdef DVZ_WITH_HNSWLIB
    if (d->graph) {
        if (feature.size() != d->dim)
            return out;
        std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
        try {
            found = d->graph->searchKnn(feature.constData(), size_t(k));
        } catch (const std::exception&) {
            return out;
        }
        while (!found.empty()) { // farthest first
            FcGalleryMatch m;
            m.id = qint64(found.top().second);
            // The space's distance is 1 minus the inner product, so this turns it back: a distance
            // of 0.25 is a cosine of 0.75.
            m.score = VQ_ScoreFromCosine(1.0 - double(found.top().first));
            // The queue gives the farthest first, so putting each in front leaves the best at the
            // head.
            out.prepend(m);
            found.pop();
        }
        std::lock_guard<std::mutex> lock(d->lookupMutex);
        Stmt s(d->db, "SELECT person, file FROM photos WHERE id=?1");
        for (FcGalleryMatch& m : out) {
            // A row deleted since the graph was made is not found; its match stays, with id and
            // score but no person or file filled in.
            s.Bind(1, m.id);
            if (s.ok() && s.Step() == SQLITE_ROW) {
                m.person = s.Str(0);
                m.file = QDir(d->folder).filePath(s.Str(1));
            }
            s.Reset();
        }
        return out;
    }
#endif
    QVector<QPair<double, int>> scores;
    scores.reserve(d->cached.size());
    for (int i = 0; i < d->cached.size(); ++i) {
        const Cached& c = d->cached.at(i);
        // Dot reads the same number of values from both sides, so entries of another length are
        // left out.
        if (c.feature.size() == feature.size())
            scores.append(qMakePair(Dot(c.feature.constData(), feature.constData(), feature.size()), i));
    }
    // With k of 5 and 3 comparable entries, n is 3; sorting up to k would run past the end.
    const int n = std::min(k, int(scores.size()));
    // Orders just the first n. Equal scores go by position, so the same probe gives the same
    // order.
    std::partial_sort(scores.begin(), scores.begin() + n, scores.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
    for (int i = 0; i < n; ++i) {
        const Cached& c = d->cached.at(scores.at(i).second);
        FcGalleryMatch m;
        m.id = c.id;
        m.person = c.person;
        m.file = QDir(d->folder).filePath(c.file);
        m.score = VQ_ScoreFromCosine(scores.at(i).first);
        out.append(m);
    }
    return out;
}

int FcGallery::Entries() const
{
    return d->entries;
}

int FcGallery::People() const
{
    // Files that share a name count once: 10 entries, with one name given by 3 files, make 10 - 2
    // = 8 people.
    return d->entries - [this] {
        int extra = 0;
        for (const QJsonValue& v : d->duplicates)
            extra += v.toObject().value(QStringLiteral("files")).toArray().size() - 1;
        return extra;
    }();
}

QJsonObject FcGallery::Summary() const
{
    return QJsonObject{{QStringLiteral("folder"), d->folder},
                       {QStringLiteral("index"), d->indexPath},
                       {QStringLiteral("entries"), d->entries},
                       {QStringLiteral("people"), People()},
                       {QStringLiteral("embeddingsComputed"), d->computed},
                       {QStringLiteral("removed"), d->removed},
                       {QStringLiteral("refused"), d->refused},
                       {QStringLiteral("duplicateNames"), d->duplicates},
                       {QStringLiteral("search"), d->search}};
}

// Drops what Search ranks against and the connection. The counters and lists stay, so Summary
// still reports the last update.
void FcGallery::Close()
{
#ifdef DVZ_WITH_HNSWLIB
    d->graph.reset();
#endif
    d->cached.clear();
    d->Close();
}

bool FcGallery::AddSynthetic(const QVector<QVector<float>>& features, QString& error)
{
    // An Update must have opened the index first; this method does not open one.
    if (!d->db) {
        error = QStringLiteral("no gallery index open");
        return false;
    }
    QString err;
    if (!Exec(d->db, "BEGIN IMMEDIATE", &err)) {
        error = err;
        return false;
    }
    Stmt put(d->db, "INSERT INTO photos(file, person, size, mtime, sha256, model, faces, reason, feature) "
                    "VALUES(?1, ?2, 0, 0, ?3, ?4, 1, '', ?5) ON CONFLICT(file) DO NOTHING");
    bool ok = put.ok();
    // Numbers go on from the last call: 100 features take 0 to 99, and the next call starts at
    // 100. Read inside the write transaction, so two processes cannot take the same numbers.
    const qint64 base = d->Meta("synthetic").toLongLong();
    for (int i = 0; ok && i < features.size(); ++i) {
        const QString name = QStringLiteral("synthetic %1").arg(base + i);
        // Never a file of the folder: an update keeps these rows.
        put.Bind(1, QStringLiteral("\x01") + name);
        put.Bind(2, name);
        // Not a hex digest, so the lookup by content can never match a real photo to this row.
        put.Bind(3, QStringLiteral("synthetic-%1").arg(base + i));
        put.Bind(4, d->version);
        put.BindBlob(5, ToBlob(features.at(i)));
        ok = put.Step() == SQLITE_DONE;
        put.Reset();
    }
    // The new generation makes the kept graph stale, so the next PrepareSearch builds one that
    // holds these rows.
    ok = ok && d->SetMeta("synthetic", QString::number(base + features.size()))
         && d->SetMeta("generation", QString::number(d->Meta("generation").toLongLong() + 1));
    if (!ok || !Exec(d->db, "COMMIT", &err)) {
        error = err.isEmpty() ? Text(d->db) : err;
        Exec(d->db, "ROLLBACK");
        return false;
    }
    // Changed only after the commit, so a failed call leaves the counts as they were. Search sees
    // the new rows once PrepareSearch has run again.
    d->entries += features.size();
    if (!features.isEmpty())
        d->dim = features.first().size();
    return true;
}
