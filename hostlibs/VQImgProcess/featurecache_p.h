#ifndef FEATURECACHE_P_H
#define FEATURECACHE_P_H

// The comparison features of recently compared photos: in an exam the live photo is compared with
// the same registered photo at every check, whose decoding, detection and embeddings are then done
// once. A photo is known by the SHA-256 of its encoded bytes together with everything that shapes
// its feature (the model files and the settings of decoding, detection and the human-face test), so
// a changed photo, model or setting is computed anew. Only features are kept, never failures; the
// least recently used entry goes first. Safe with many threads at once.

#include "modelset_p.h"

#include <QByteArray>
#include <QHash>

#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace VQEngine
{

class FeatureCache
{
public:
    // The one cache of the process (never destroyed: a check thread may still compare at exit).
    static FeatureCache& Instance();

    // What shapes a feature under cfg besides the photo: computed once per comparison.
    static QByteArray Setup(const Config& cfg);
    // The key of a photo under a setup.
    static QByteArray KeyFor(const QByteArray& photo, const QByteArray& setup);

    // The feature kept under key, made the most recently used; false when there is none.
    // capacity: the entries kept at most (older ones are dropped first).
    bool Find(const QByteArray& key, int capacity, std::vector<float>& feature);
    void Store(const QByteArray& key, const std::vector<float>& feature, int capacity);
    // Drops the least recently used entries beyond capacity.
    void Trim(int capacity);

private:
    using Entry = std::pair<QByteArray, std::vector<float>>;
    void trimLocked(int capacity);

    std::mutex m_mutex;
    std::list<Entry> m_entries; // most recently used first
    QHash<QByteArray, std::list<Entry>::iterator> m_index;
};

} // namespace VQEngine

#endif // FEATURECACHE_P_H
