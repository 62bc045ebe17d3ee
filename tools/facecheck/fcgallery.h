#ifndef FCGALLERY_H
#define FCGALLERY_H

// The gallery of identify: one photo per known person in a folder, each file named after the person
// ("Grace Hopper.jpg"), and its index, which keeps every photo's face embedding between runs.
//
// The index is an SQLite file (WAL, a busy timeout: several facecheck processes may use it at once).
// A photo's embedding is keyed by the SHA-256 of its bytes and the engine's embedding version
// (VQ_EmbeddingVersion: the model files and the detection settings); a file whose size and time are
// unchanged is not read again, a changed one is hashed and embedded only when its bytes are new, a
// removed one is dropped. A photo with no face or several is kept in the index with its reason and
// refused. The default place is <cache>/dodivadezuz/galleries/<digest of the folder's path>.sqlite.
//
// Search: an exact scan below kFcGalleryExactLimit entries, above it an HNSW graph (hnswlib) kept in
// a file beside the index and rebuilt when the gallery has changed. Only the graph is held in memory
// (about 2.5 kB per entry: the 512 floats, the links and a lock, plus 2.6 MB of fixed locks); names and
// files are read from SQLite for the matches alone.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

const int kFcGalleryExactLimit = 400;

struct FcGalleryMatch
{
    qint64 id = 0;
    QString person;
    QString file;
    float score = 0; // 0..100, as the engine's comparison reports it
};

class FcGallery
{
public:
    FcGallery();
    ~FcGallery();
    FcGallery(const FcGallery&) = delete;
    FcGallery& operator=(const FcGallery&) = delete;

    // The index a gallery folder gets when none is named.
    static QString DefaultIndexPath(const QString& folder);

    // Opens the index (created, or rebuilt with a note when damaged or foreign) and brings it up to
    // date with the folder. False with error when the folder is missing or the index cannot be
    // written; notes: the photos refused and why, names given twice, a rebuilt index.
    bool Update(const QString& folder, const QString& indexPath, QString& error, QStringList& notes);
    // Prepares the search after Update (the graph above kFcGalleryExactLimit entries).
    bool PrepareSearch(QString& error, QStringList& notes);

    // The best matches of an embedding, best first, at most k. Thread-safe after PrepareSearch.
    QVector<FcGalleryMatch> Search(const QVector<float>& feature, int k) const;

    int Entries() const;     // photos with one face, searchable
    int People() const;      // distinct names among them
    // entries, people, embeddingsComputed, removed, refused [{file, reason}], duplicateNames, index, search
    QJsonObject Summary() const;

    // Closes the index (its write-ahead log folded into the file); the search is gone.
    void Close();

    // Inserts synthetic entries (benchmarks): embeddings of the engine's dimension under made-up names.
    bool AddSynthetic(const QVector<QVector<float>>& features, QString& error);

private:
    bool UpdateOnce(const QString& folder, const QString& indexPath, QString& error, QStringList& notes, bool& damaged);
    struct Private;
    std::unique_ptr<Private> d;
};

// The gallery of this process (identify reads it from its threads after the main thread set it up).
FcGallery& FcTheGallery();

#endif // FCGALLERY_H
